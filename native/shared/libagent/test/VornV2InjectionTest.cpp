// Hostile dimension keys and values never add a dimension or a line: every written resource,
// metric and metadata line is read back by an independent reader and carries exactly the
// dimensions that were stored, under every handler and with validation and adaptation off.

#include <vornv2/Exception.h>
#include <vornv2/Metadata.h>
#include <vornv2/MetricBuilder.h>
#include <vornv2/Resource.h>
#include <vornv2/VornV2Options.h>

#include <LogTestSupport.h>
#include <VornV2LineReader.h>
#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornv2injectiontest {

using vornv2::DimensionTarget;
using vornv2::InvalidDataHandler;
using vornv2::InvalidKeyHandler;
using vornv2::Kvp;

std::vector<std::string> hostileTexts()
{
    return {
        "\"",
        "\\",
        "\\\"",
        "a\",injected=\"1",
        "x\",process.pid=\"7",
        "x\\\",process.pid=7,y=\"",
        "v\" gauge,1 1\nzq.fake,process.pid=1 gauge,",
        "line\nbreak",
        "cr\rhere",
        std::string("nul\0in", 6),
        "tab\tbell\x07",
        "del\x7f",
        "nel\xC2\x85",
        "ls\xE2\x80\xA8ps\xE2\x80\xA9",
        "[\"list\"]",
        "a=b,c=d",
        "process.pid=7",
        "k\\=v",
        "end\\",
        "sp ace",
        "plain",
    };
}

struct Mode {
    InvalidKeyHandler keyHandler;
    InvalidDataHandler dataHandler;
    bool validate;
    bool adaptationDisabled;
};

std::vector<Mode> allModes()
{
    std::vector<Mode> modes;
    for (int h = 0; h < 4; ++h) {
        for (int switches = 0; switches < 4; ++switches) {
            modes.push_back({static_cast<InvalidKeyHandler>(h), static_cast<InvalidDataHandler>(h),
                             (switches & 1) == 0, (switches & 2) != 0});
        }
    }
    return modes;
}

class VornV2Injection : public testing::Test {
protected:
    std::shared_ptr<vornv2::VornV2Options> optionsFor(const Mode& mode)
    {
        auto options = std::make_shared<vornv2::VornV2Options>(config);
        const int p = util::RuntimeConfig::PRIORITY_HIGHEST;
        config.setBoolean("optionRuntimeValidateVornV2Values", mode.validate, p, false);
        config.setBoolean("debugDisableResourceAttributesAdaptationNative", mode.adaptationDisabled,
                          p, false);
        return options;
    }

    // Adds the pair; under raise a refused pair throws and changes nothing.
    template <typename Add>
    static void tryAdd(Add&& add)
    {
        try {
            add();
        } catch (const vornv2::Exception&) {
        }
    }

    static void expectReadBack(const std::string& text, char kind, const vornv2::OwnDimensions& own,
                               const vornv2::CustomerDimensions& customer)
    {
        vornv2test::LineReader reader;
        const auto lines = reader.read(text);
        ASSERT_TRUE(lines.has_value()) << reader.error() << " in: " << text;
        ASSERT_EQ(1u, lines->size()) << text;
        EXPECT_EQ(kind, lines->front().kind);
        const auto& dimensions = lines->front().dimensions;
        EXPECT_EQ(vornv2test::expectedDimensions(own, customer), dimensions) << text;
        // The producer's own pair is there once and unchanged.
        std::size_t pids = 0;
        for (const auto& [key, value] : dimensions) {
            if (key == "process.pid") {
                ++pids;
                EXPECT_EQ(vornv2test::toReadValue(Kvp(42)), value);
            }
        }
        EXPECT_EQ(1u, pids) << text;
    }

    util::RuntimeConfig config;
    logtest::RecordingLog log;
};

TEST_F(VornV2Injection, hostileValuesAndKeysNeverAddADimensionOrALine)
{
    for (const Mode& mode : allModes()) {
        for (const std::string& hostile : hostileTexts()) {
            SCOPED_TRACE(testing::Message()
                         << "handler " << static_cast<int>(mode.keyHandler) << " validate "
                         << mode.validate << " adaptation off " << mode.adaptationDisabled
                         << " text '" << hostile << "'");
            auto options = optionsFor(mode);
            vornv2::Resource resource(&log, options, mode.keyHandler, mode.dataHandler);
            resource.addDimension(DimensionTarget::own, "process.pid", 42);
            tryAdd([&] {
                resource.addDimension(DimensionTarget::customer, "primary_tags.t", hostile);
            });
            tryAdd([&] { resource.addDimension(DimensionTarget::own, "text", hostile); });
            tryAdd([&] {
                resource.addDimension(DimensionTarget::customer, "list",
                                      Kvp::Strings{"ok", hostile});
            });
            tryAdd([&] { resource.addDimension(DimensionTarget::customer, hostile, "v"); });
            tryAdd([&] { resource.addDimension(DimensionTarget::own, hostile, 1); });
            expectReadBack(fmt::format("{}", resource), '+', resource.own(), resource.customer());

            vornv2::MetricBuilder builder(&log, options, vornv2::Type::gauge, "zq.m",
                                          vornv2::type::NonBillable{});
            builder.addDimension(DimensionTarget::own, "process.pid", 42, mode.keyHandler,
                                 mode.dataHandler);
            tryAdd([&] {
                builder.addDimension(DimensionTarget::customer, "primary_tags.t", hostile,
                                     mode.keyHandler, mode.dataHandler);
            });
            tryAdd([&] {
                builder.addDimension(DimensionTarget::own, hostile, hostile, mode.keyHandler,
                                     mode.dataHandler);
            });
            vornv2::Metric metric = builder.build();
            metric.addPayload(1, vornv2::Metric::TimePoint(std::chrono::milliseconds(5)));
            const std::string line = fmt::format("{}", metric);
            expectReadBack(line, 'm', metric.own(), metric.customer());
            EXPECT_TRUE(line.ends_with(" gauge,1 5\n")) << line;

            vornv2::Metadata metadata(builder);
            tryAdd([&] { metadata.displayName(hostile); });
            tryAdd([&] { metadata.description(hostile); });
            const std::string meta = fmt::format("{}", metadata);
            vornv2test::LineReader reader;
            const auto metaLines = reader.read(meta);
            ASSERT_TRUE(metaLines.has_value()) << reader.error() << " in: " << meta;
            EXPECT_LE(metaLines->size(), 1u);
        }
    }
}

TEST_F(VornV2Injection, readerSeesEscapedValuesAsTheStoredText)
{
    // The reader is independent of the writer: check it on hand-written lines first.
    vornv2test::LineReader reader;
    const auto lines = reader.read("zq.a\\,b,k=\"x\\\"y\",n=-1,l=[\"p\",\"q\\\\\"] gauge,1 5\n"
                                   "+ a=true\n+\n# zq.a gauge zq.meta.unit=\"\"\n");
    ASSERT_TRUE(lines.has_value()) << reader.error();
    ASSERT_EQ(4u, lines->size());
    EXPECT_EQ("zq.a\\,b", (*lines)[0].key);
    ASSERT_EQ(3u, (*lines)[0].dimensions.size());
    EXPECT_EQ("x\"y", (*lines)[0].dimensions[0].second.text);
    EXPECT_EQ((std::vector<std::string>{"p", "q\\"}), (*lines)[0].dimensions[2].second.items);
    EXPECT_EQ("gauge,1 5", (*lines)[0].payload);
    EXPECT_EQ('+', (*lines)[2].kind);
    for (const char* broken : {"zq.a,k=\"x\" gauge,1 5", "zq.a,k=\"x gauge,1 5\n",
                               "zq.a,k=\"x\\y\" gauge,1 5\n", "zq.a,k=x\"y gauge,1 5\n",
                               "zq.a,k gauge,1 5\n", "+ a=1 b=2\n", "zq.a,k=1\r gauge,1 5\n"}) {
        EXPECT_FALSE(reader.read(broken).has_value()) << broken;
    }
}

} // namespace vornv2injectiontest
