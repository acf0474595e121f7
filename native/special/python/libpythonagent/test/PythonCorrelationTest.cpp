// The Python tracing layer over a real tracing core on fake collaborators: paths from every kind
// of incoming tag, method nodes, local links, outgoing tags in each tagging mode, the refusal
// of arguments no sensor can mean, and what its debug lines show.

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <basics/string/Hex.h>
#include <correlation/Correlation.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/linking/TraceId.h>
#include <util/RuntimeConfig.h>

#include <AgentLogTestSupport.h>
#include <CorrelationTestSupport.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pythoncorrelationtest {

using technology::python::tracing::BlobTraceTags;
using technology::python::tracing::PythonCorrelation;
using technology::python::tracing::SerializedTags;
using technology::python::tracing::TraceContextInput;
using technology::python::tracing::TraceContextTags;
using Text = basics::string::EncodedString;

constexpr std::int32_t HTTP = 1;
/// A sensor id the core has no name for.
constexpr std::int32_t NO_SENSOR = 4;
constexpr const char* W3C_TRACE_ID = "0af7651916cd43dd8448eb211c80319c";
constexpr const char* TRACEPARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

class PythonCorrelationTest : public ::testing::Test, public correlationtest::CorrelationCollaborators {
protected:
    void SetUp() override
    {
        core = build(config, startup, log);
        agentId.initialize();
        correlation::Correlation::InitializeArgs args;
        args.clusterId = 43;
        args.localPathsEnabled = true;
        core->initialize(args);
        flags = technology::python::PythonAgentFlags::create(config);
        layer = std::make_unique<PythonCorrelation>(core.get(), &log, flags.get());
    }
    void TearDown() override { correlation::Correlation::threadLinkSlot().reset(); }

    void setDebug(bool on)
    {
        config.setBoolean("debugPythonLogCorrelation", on, util::RuntimeConfig::PRIORITY_OPTION,
                          false);
    }

    /// The trace id of the path in hex; empty when the core has none for it.
    std::string traceIdOf(correlation::HTrelline path)
    {
        const auto context = core->getCurrentNodeContext(path);
        if (!context || !context->traceId) {
            return {};
        }
        const auto& bytes = context->traceId->bytes();
        return basics::string::toHex(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    /// A path with an open method node, as a sensor has it when it makes an outgoing call.
    correlation::HTrelline pathWithNode(const TraceContextTags& tags = {})
    {
        const correlation::HTrelline path = layer->startPathWithTags(tags, HTTP);
        EXPECT_NE(path, 0U);
        EXPECT_NE(layer->methodEnter(path, 11, 0), 0);
        return path;
    }

    std::size_t warnings(const std::string& part) const
    {
        std::size_t n = 0;
        for (const auto& message : log.messages()) {
            n += message.level == util::Log::LEVEL_WARNING &&
                 message.text.find(part) != std::string::npos;
        }
        return n;
    }

    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    logtest::KeepingAgentLog log;
    std::unique_ptr<correlation::Correlation> core;
    std::shared_ptr<technology::python::PythonAgentFlags> flags;
    std::unique_ptr<PythonCorrelation> layer;
};

TEST_F(PythonCorrelationTest, PathsContinueTheTraceOfEveryKindOfIncomingTag)
{
    // The binary tag of an outgoing call of a W3C-started path carries its trace id on.
    const correlation::HTrelline caller = pathWithNode({Text(TRACEPARENT), Text(), Text()});
    TraceContextInput none;
    SerializedTags out;
    std::int32_t size = 0;
    const std::optional<std::string> blob = layer->createAddSerializeLinkToBlob(
        caller, HTTP, false, PythonCorrelation::TAGGING_ZQ_ONLY, none, out, size);
    ASSERT_TRUE(blob.has_value());
    ASSERT_EQ(size, static_cast<std::int32_t>(blob->size()));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob->data());
    SerializedTags text;
    ASSERT_TRUE(layer->createAddSerializeLink(caller, HTTP, false,
                                              PythonCorrelation::TAGGING_ZQ_ONLY, none, text));
    ASSERT_FALSE(text.tag.empty());

    const struct {
        const char* name;
        std::function<correlation::HTrelline()> start;
    } cases[] = {
        {"W3C traceparent", [&] { return layer->startPathWithTags({Text(TRACEPARENT), Text(), Text()}, HTTP); }},
        {"vendor tag text", [&] { return layer->startPathWithTags({Text(), Text(), text.tag}, HTTP); }},
        {"byte tag", [&] { return layer->startPathWithByteTag(bytes, size, HTTP); }},
        {"blob tags", [&] { return layer->startPathWithBlobTags({Text(), Text(), bytes, size}, HTTP); }},
        {"blob tags with W3C texts",
         [&] { return layer->startPathWithBlobTags({Text(TRACEPARENT), Text(), bytes, size}, HTTP); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const correlation::HTrelline path = c.start();
        ASSERT_NE(path, 0U);
        EXPECT_EQ(traceIdOf(path), W3C_TRACE_ID);
        core->endPath(path, -1);
    }
}

TEST_F(PythonCorrelationTest, TagsThatGiveNoLinkOpenRootPaths)
{
    const std::uint8_t garbage[] = {1, 2, 3};
    const struct {
        const char* name;
        std::function<correlation::HTrelline()> start;
    } cases[] = {
        {"no link", [&] { return layer->startPath(correlation::INVALID_LINK, HTTP); }},
        {"three empty texts", [&] { return layer->startPathWithTags({}, HTTP); }},
        {"null byte tag of size 0", [&] { return layer->startPathWithByteTag(nullptr, 0, HTTP); }},
        // The W3C texts go with the blob only: without one they are not looked at.
        {"blob size 0 with W3C texts",
         [&] { return layer->startPathWithBlobTags({Text(TRACEPARENT), Text(), garbage, 0}, HTTP); }},
        {"null blob with W3C texts",
         [&] { return layer->startPathWithBlobTags({Text(TRACEPARENT), Text(), nullptr, 3}, HTTP); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const correlation::HTrelline path = c.start();
        ASSERT_NE(path, 0U);
        EXPECT_NE(traceIdOf(path), W3C_TRACE_ID);
        EXPECT_EQ(traceIdOf(path).size(), 32U);
        core->endPath(path, -1);
    }
}

TEST_F(PythonCorrelationTest, ArgumentsNoSensorCanMeanAreRefusedWithOneWarningAndNoRead)
{
    // A small buffer: a size beyond it must never be read (the sanitizer build would tell).
    const std::uint8_t small[8] = {};
    const struct {
        const char* name;
        std::function<correlation::HTrelline()> start;
        const char* warning;
    } cases[] = {
        {"null byte tag of positive size", [&] { return layer->startPathWithByteTag(nullptr, 5, HTTP); },
         "PythonCorrelation::startPathWithByteTag byteTag size > 0 but no byteTag given."},
        {"negative byte tag size", [&] { return layer->startPathWithByteTag(small, -1, HTTP); },
         "byteTag size -1 outside 0..16384"},
        {"byte tag larger than the format", [&] { return layer->startPathWithByteTag(small, 1 << 20, HTTP); },
         "byteTag size 1048576 outside 0..16384"},
        {"negative blob size",
         [&] { return layer->startPathWithBlobTags({Text(), Text(), small, -8}, HTTP); },
         "blobSize -8 outside 0..16384"},
        {"blob larger than the format",
         [&] { return layer->startPathWithBlobTags({Text(), Text(), small, 16385}, HTTP); },
         "blobSize 16385 outside 0..16384"},
        {"unknown sensor, link", [&] { return layer->startPath(correlation::INVALID_LINK, NO_SENSOR); },
         "PythonCorrelation::startPath: unknown sensor id 4, refused"},
        {"unknown sensor, tags", [&] { return layer->startPathWithTags({}, NO_SENSOR); },
         "PythonCorrelation::startPathWithTags: unknown sensor id 4"},
        {"unknown sensor, byte tag", [&] { return layer->startPathWithByteTag(nullptr, 0, 1234567); },
         "PythonCorrelation::startPathWithByteTag: unknown sensor id 1234567"},
        {"unknown sensor, blob", [&] { return layer->startPathWithBlobTags({}, NO_SENSOR); },
         "PythonCorrelation::startPathWithBlobTags: unknown sensor id 4"},
        {"unknown sensor, local path", [&] { return layer->startLocalPath(1, NO_SENSOR); },
         "PythonCorrelation::startLocalPath: unknown sensor id 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(c.start(), 0U);
        EXPECT_EQ(warnings(c.warning), 1U);
        EXPECT_EQ(warnings(""), 1U);
    }

    const correlation::HTrelline path = pathWithNode();
    log.clear();
    EXPECT_EQ(layer->createLocalLink(path, NO_SENSOR, false), 0);
    EXPECT_EQ(warnings("PythonCorrelation::createLocalLink: unknown sensor id 4"), 1U);

    for (const std::int32_t mode : {-1, 3, 256 + 1}) {
        SCOPED_TRACE(mode);
        log.clear();
        SerializedTags out{Text("tp"), Text("ts"), Text("tag")};
        EXPECT_FALSE(layer->createAddSerializeLink(path, HTTP, false, mode, {}, out));
        EXPECT_EQ(out.tag.text(), "tag");
        EXPECT_EQ(out.traceParent.text(), "tp");
        std::int32_t size = 99;
        EXPECT_FALSE(layer->createAddSerializeLinkToBlob(path, HTTP, false, mode, {}, out, size));
        EXPECT_EQ(size, 0);
        EXPECT_EQ(warnings("unknown tagging mode " + std::to_string(mode) + ", refused"), 2U);
    }
    log.clear();
    SerializedTags out;
    EXPECT_FALSE(layer->createAddSerializeLink(path, NO_SENSOR, false, 1, {}, out));
    EXPECT_TRUE(out.tag.empty());
    EXPECT_EQ(warnings("PythonCorrelation::createAddSerializeLink: unknown sensor id 4"), 1U);
}

TEST_F(PythonCorrelationTest, MethodNodesGetSerialNumbersAndAnExceptionEndsTheirNode)
{
    const correlation::HTrelline path = layer->startPath(correlation::INVALID_LINK, HTTP);
    ASSERT_NE(path, 0U);
    const correlation::SerialNo outer = layer->methodEnter(path, 11, 0x00021001);
    const correlation::SerialNo inner = layer->methodEnter(path, 12, 0);
    EXPECT_GT(outer, 0);
    EXPECT_GT(inner, 0);
    EXPECT_NE(outer, inner);

    layer->methodException(path, inner);
    // The exception ended the inner node: its normal exit finds nothing to end, the outer one
    // is the current node again.
    correlation::MethodNodeParameter exit;
    exit.serialNo = inner;
    EXPECT_FALSE(core->methodExitInternal(path, exit, false));
    exit.serialNo = outer;
    EXPECT_TRUE(core->methodExitInternal(path, exit, false));

    // No path: the core refuses the node, and no serial number is handed out for it.
    EXPECT_EQ(layer->methodEnter(0, 11, 0), 0);
    core->endPath(path, -1);
}

TEST_F(PythonCorrelationTest, ALocalLinkStartsALocalPathOfTheSameTrace)
{
    const correlation::HTrelline path = pathWithNode({Text(TRACEPARENT), Text(), Text()});
    const correlation::HLink link = layer->createLocalLink(path, 3, false);
    ASSERT_NE(link, 0);
    const correlation::HTrelline local = layer->startLocalPath(link, 3);
    ASSERT_NE(local, 0U);
    EXPECT_NE(local, path);
    EXPECT_EQ(traceIdOf(local), W3C_TRACE_ID);
    core->endPath(local, -1);
    EXPECT_EQ(layer->createLocalLink(0, 3, false), 0);
}

TEST_F(PythonCorrelationTest, OutgoingTagsFollowTheTaggingMode)
{
    const correlation::HTrelline path = pathWithNode({Text(TRACEPARENT), Text(), Text()});
    const TraceContextInput input{Text(TRACEPARENT), Text("other=1")};
    const std::string untouched = "untouched";
    const struct {
        std::int32_t mode;
        bool tag;
        bool w3c;
    } cases[] = {
        {PythonCorrelation::TAGGING_ZQ_ONLY, true, false},
        {PythonCorrelation::TAGGING_ZQ_AND_TC, true, true},
        {PythonCorrelation::TAGGING_TC_ONLY, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SerializedTags out{Text(untouched), Text(untouched), Text()};
        ASSERT_TRUE(layer->createAddSerializeLink(path, HTTP, false, c.mode, input, out));
        EXPECT_EQ(!out.tag.empty(), c.tag);
        if (!c.tag) {
            EXPECT_EQ(out.tag, Text()); // CCSID and flag cleared too
        }
        if (c.w3c) {
            EXPECT_NE(out.traceParent.text().find(W3C_TRACE_ID), std::string::npos)
                << out.traceParent.text();
            EXPECT_NE(out.traceState.text().find("other=1"), std::string::npos)
                << out.traceState.text();
        } else {
            EXPECT_EQ(out.traceParent.text(), untouched);
            EXPECT_EQ(out.traceState.text(), untouched);
        }

        SerializedTags blobOut{Text(untouched), Text(untouched), Text()};
        std::int32_t size = -5;
        const std::optional<std::string> blob =
            layer->createAddSerializeLinkToBlob(path, HTTP, false, c.mode, input, blobOut, size);
        EXPECT_EQ(blob.has_value(), c.tag);
        EXPECT_EQ(size, blob ? static_cast<std::int32_t>(blob->size()) : 0);
        EXPECT_EQ(blobOut.traceParent.text().find(W3C_TRACE_ID) != std::string::npos, c.w3c);
    }

    // Tags of a link the sensor asks for by handle; a link the core does not know gives none.
    const correlation::HLink link = core->createLink(path, correlation::Link::SpanIdUniqueness::DEFAULT, {});
    ASSERT_NE(link, 0);
    EXPECT_FALSE(layer->getVendorTag(link).empty());
    const std::string traceParent = layer->getTraceparentTag(link);
    EXPECT_EQ(traceParent.substr(0, 36), std::string("00-") + W3C_TRACE_ID + "-");
    EXPECT_EQ(traceParent.size(), 55U);
    EXPECT_FALSE(layer->getTracestateTag(link, false).empty());
    core->deleteLink(link);
    for (const correlation::HLink gone : {correlation::HLink{0}, link}) {
        EXPECT_EQ(layer->getVendorTag(gone), "");
        EXPECT_EQ(layer->getTraceparentTag(gone), "");
        EXPECT_EQ(layer->getTracestateTag(gone, true), "");
    }
}

TEST_F(PythonCorrelationTest, DebugLinesShowIncomingTagsWithoutCredentialsOrQueryValues)
{
    const TraceContextTags tags{Text("00-https://alice:s3cret@example.com/x?token=t0ps3cret&id=1"),
                                Text("zq=1"), Text("FW4;https://bob@host/p?session=abcdef")};
    layer->startPathWithTags(tags, HTTP);
    layer->startPathWithBlobTags({tags.traceParent, tags.traceState, nullptr, 0}, HTTP);
    EXPECT_TRUE(log.containing("PythonCorrelation::startPath").empty()) << "flag off";

    setDebug(true);
    layer->startPathWithTags(tags, HTTP);
    layer->startPathWithBlobTags({tags.traceParent, tags.traceState, nullptr, 0}, HTTP);
    const auto lines = log.containing("PythonCorrelation::startPath");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].rfind("PythonCorrelation::startPath trace-context: traceParent: '", 0), 0U)
        << lines[0];
    EXPECT_NE(lines[0].find("', traceState: 'zq=1', zqTag: '"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("PythonCorrelation::startPath: blob: 0x0, blobSize: 0, (w3c: "
                             "traceParent: '",
                             0),
              0U)
        << lines[1];
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        for (const char* secret : {"alice", "s3cret", "t0ps3cret", "bob", "abcdef"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << secret;
        }
        EXPECT_NE(line.find("example.com/x?token="), std::string::npos);
        EXPECT_NE(line.find("&id="), std::string::npos);
    }
    EXPECT_NE(lines[0].find("host/p?session="), std::string::npos);
}

} // namespace pythoncorrelationtest
