// The vorn v2 line writer on arbitrary dimension keys and values: the first byte picks the
// handlers and the validation and adaptation switches, the rest is split at NULs into a key, a
// value and a list element. Whatever is admitted, every written line must read back (with the
// independent reader of the tests) as exactly one line with exactly the stored dimensions, and
// the producer's own pair must stay as it was unless the input names its key.

#include "FuzzSupport.h"

#include <vornv2/Exception.h>
#include <vornv2/Metadata.h>
#include <vornv2/MetricBuilder.h>
#include <vornv2/Resource.h>
#include <vornv2/VornV2Options.h>
#include <vornv2/detail/DimensionRules.h>

#include <VornV2LineReader.h>
#include <util/RuntimeConfig.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzvornv2lines {

std::string_view nextPart(std::string_view& rest)
{
    const std::size_t nul = rest.find('\0');
    const std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
}

template <typename Add>
void tryAdd(Add&& add)
{
    try {
        add();
    } catch (const vornv2::Exception&) {
        // raise refused the pair
    }
}

// Exactly one line of the kind, with the stored pairs; the producer's pid among them once
// unless the input itself names that key.
void checkLine(const std::string& text, char kind, const vornv2::OwnDimensions& own,
               const vornv2::CustomerDimensions& customer, bool pidNamed)
{
    vornv2test::LineReader reader;
    const auto lines = reader.read(text);
    if (!lines || lines->size() != 1 || lines->front().kind != kind ||
        lines->front().dimensions != vornv2test::expectedDimensions(own, customer)) {
        __builtin_trap();
    }
    std::size_t pids = 0;
    for (const auto& [key, value] : lines->front().dimensions) {
        if (key == "process.pid") {
            ++pids;
            if (value.text != "42" && !pidNamed) {
                __builtin_trap();
            }
        }
    }
    if (pids != 1 && !pidNamed) {
        __builtin_trap();
    }
}

} // namespace fuzzvornv2lines

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace fuzzvornv2lines;
    if (size == 0) {
        return 0;
    }
    static fuzzsupport::ReadingLog log;
    const std::uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string key(nextPart(rest));
    const std::string value(nextPart(rest));
    const std::string element(nextPart(rest));
    const bool pidNamed =
        key == "process.pid" || value == "process.pid" || element == "process.pid";

    util::RuntimeConfig config;
    auto options = std::make_shared<vornv2::VornV2Options>(config);
    config.setBoolean("optionRuntimeValidateVornV2Values", (mode & 4) == 0,
                      util::RuntimeConfig::PRIORITY_HIGHEST, false);
    config.setBoolean("debugDisableResourceAttributesAdaptationNative", (mode & 8) != 0,
                      util::RuntimeConfig::PRIORITY_HIGHEST, false);
    const auto keyHandler = static_cast<vornv2::InvalidKeyHandler>(mode & 3);
    const auto dataHandler = static_cast<vornv2::InvalidDataHandler>((mode >> 4) & 3);

    vornv2::detail::checkStringValidity(value);

    vornv2::Resource resource(&log, options, keyHandler, dataHandler);
    resource.addDimension(vornv2::DimensionTarget::own, "process.pid", 42);
    tryAdd([&] { resource.addDimension(vornv2::DimensionTarget::customer, key, value); });
    tryAdd([&] { resource.addDimension(vornv2::DimensionTarget::own, value, key); });
    tryAdd([&] {
        resource.addDimension(vornv2::DimensionTarget::customerOverride, element,
                              vornv2::Kvp::Strings{value, element});
    });
    checkLine(fmt::format("{}", resource), '+', resource.own(), resource.customer(), pidNamed);

    vornv2::MetricBuilder builder(&log, options, vornv2::Type::gauge, "zq.fuzz",
                                  vornv2::type::NonBillable{});
    builder.addDimension(vornv2::DimensionTarget::own, "process.pid", 42, keyHandler, dataHandler);
    tryAdd([&] {
        builder.addDimension(vornv2::DimensionTarget::own, key, value, keyHandler, dataHandler);
    });
    tryAdd([&] {
        builder.addDimension(vornv2::DimensionTarget::customer, element, element, keyHandler,
                             dataHandler);
    });
    vornv2::Metric metric = builder.build();
    metric.addPayload(1, vornv2::Metric::TimePoint(std::chrono::milliseconds(1)));
    checkLine(fmt::format("{}", metric), 'm', metric.own(), metric.customer(), pidNamed);

    vornv2::Metadata metadata(builder);
    tryAdd([&] { metadata.displayName(value); });
    tryAdd([&] { metadata.unit(key); });
    vornv2test::LineReader reader;
    const auto metaLines = reader.read(fmt::format("{}", metadata));
    if (!metaLines || metaLines->size() > 1) {
        __builtin_trap();
    }
    return 0;
}
