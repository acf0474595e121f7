/*
 * Gives code module metric identifiers and their enums a readable text, validity checks and a
 * hash. The enum texts are the building blocks: the identifier and subscription texts nest them,
 * and the metric type checks put them into the message they throw. The validity functions only
 * answer yes or no, and checkMetricIdentifier combines two of them with a test for an empty name.
 * Nothing here keeps state.
 */
#include <agent/metrics2/CodeModuleMetricIdentifier.h>

#include <basics/hash/MurmurHash.h>
#include <util/AssertionErrorException.h>
#include <util/Preconditions.h>

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>

namespace agent::metrics2 {

namespace {

// The enum's number is the index into names, so each list must follow the numeric order of its
// enum without gaps. A number past the list falls back to the prefix: metric type 9 becomes
// "MetricType_9".
template <class Enum>
std::string enumText(Enum value, std::initializer_list<const char*> names, const char* prefix)
{
    const auto number = static_cast<int>(value);
    if (number >= 0 && static_cast<std::size_t>(number) < names.size()) {
        return names.begin()[number];
    }
    return fmt::format("{}{}", prefix, number);
}

constexpr std::size_t NAME_TEXT_LIMIT = 256;

} // namespace

std::string toString(CodeModuleMetricsProvider value)
{
    return enumText(value, {"UNKNOWN", "SORBANIXSDK", "JAVAPMI"}, "CodeModuleMetricsProvider_");
}

std::string toString(MetricType value)
{
    return enumText(value,
                    {"UNKNOWN", "INTEGER_COUNTER", "FLOATING_POINT_COUNTER", "INTEGER_GAUGE",
                     "FLOATING_POINT_GAUGE", "INTEGER_SUMMARY_STATISTICS",
                     "FLOATING_POINT_SUMMARY_STATISTICS"},
                    "MetricType_");
}

std::string toString(TopXCriterion value)
{
    return enumText(value, {"UNKNOWN", "MIN", "MAX", "AVG", "COUNT", "SUM"}, "TopXCriterion_");
}

std::string toString(TopXDirection value)
{
    return enumText(value, {"UNKNOWN", "UPPER", "LOWER"}, "TopXDirection_");
}

bool isValidCodeModuleMetricsProvider(CodeModuleMetricsProvider value) noexcept
{
    return value == CodeModuleMetricsProvider::SORBANIXSDK ||
           value == CodeModuleMetricsProvider::JAVAPMI;
}

bool isValidMetricType(MetricType value) noexcept
{
    const auto number = static_cast<int>(value);
    // Refuses 0, which prints as UNKNOWN. The upper bound has to move together with the name list
    // in toString when a type is added.
    return number >= 1 && number <= 6;
}

bool isIntegerMetricType(MetricType value) noexcept
{
    // UNKNOWN and unlisted numbers are neither integer nor floating point, so false here does not
    // imply that isFloatMetricType is true.
    return value == MetricType::INTEGER_COUNTER || value == MetricType::INTEGER_GAUGE ||
           value == MetricType::INTEGER_SUMMARY_STATISTICS;
}

bool isFloatMetricType(MetricType value) noexcept
{
    return value == MetricType::FLOATING_POINT_COUNTER ||
           value == MetricType::FLOATING_POINT_GAUGE ||
           value == MetricType::FLOATING_POINT_SUMMARY_STATISTICS;
}

bool isValidTopXCriterion(TopXCriterion value) noexcept
{
    const auto number = static_cast<int>(value);
    // The bounds match the name list of toString: 1 is MIN and 5 is SUM, while 0 is UNKNOWN and
    // refused.
    return number >= 1 && number <= 5;
}

bool isValidTopXDirection(TopXDirection value) noexcept
{
    return value == TopXDirection::UPPER || value == TopXDirection::LOWER;
}

void checkIntegerMetricType(MetricType value)
{
    if (!isIntegerMetricType(value)) {
        // The message uses the enum's text, so even a number without a name can be recognised in
        // it.
        UTIL_THROW(util::AssertionErrorException(toString(value) +
                                                 " is not a valid integer metric type."));
    }
}

void checkFloatMetricType(MetricType value)
{
    if (!isFloatMetricType(value)) {
        UTIL_THROW(util::AssertionErrorException(toString(value) +
                                                 " is not a valid floating point metric type."));
    }
}

std::size_t hashOf(const CodeModuleMetricIdentifierView& identifier) noexcept
{
    std::size_t seed = 0;
    // Packs provider and type into one number, the type in the low eight bits: provider 2 and type
    // 3 give 2 * 256 + 3 = 515. The mask keeps an outsized type from spilling into the provider's
    // bits.
    boost::hash_combine(seed, static_cast<int>(identifier.codeModuleMetricsProvider) << 8 |
                                  (static_cast<int>(identifier.metricType) & 0xff));
    boost::hash_combine(seed, identifier.dimensionCount);
    // The name's characters are hashed, not its address, so views of equal names in different
    // buffers get the same hash.
    boost::hash_combine(seed, basics::hash::murmurHash64A(identifier.metricName.data(),
                                                          identifier.metricName.size(), 0));
    return seed;
}

// Requires a known provider, a known type and a name that is not empty. The dimension count is not
// examined, so zero passes.
void checkMetricIdentifier(const CodeModuleMetricIdentifierView& metricIdentifier)
{
    UTIL_ASSERT(isValidCodeModuleMetricsProvider(metricIdentifier.codeModuleMetricsProvider));
    UTIL_ASSERT(isValidMetricType(metricIdentifier.metricType));
    UTIL_ASSERT(!metricIdentifier.metricName.empty());
}

std::string toString(const CodeModuleMetricIdentifierView& identifier)
{
    // A name of exactly 256 characters is printed whole; one of 300 shows its first 256 and a "+"
    // after the closing quote, so a shortened name can be told from a complete one.
    const bool cut = identifier.metricName.size() > NAME_TEXT_LIMIT;
    return fmt::format("{{prov={},type={},ndim={},name=\"{}\"{}}}",
                       toString(identifier.codeModuleMetricsProvider),
                       toString(identifier.metricType), identifier.dimensionCount,
                       identifier.metricName.substr(0, NAME_TEXT_LIMIT), cut ? "+" : "");
}

std::string toString(const TopXSettings& settings)
{
    return fmt::format("{{crit={},dir={},limit={}}}", toString(settings.criterion),
                       toString(settings.direction), settings.limit);
}

std::string toString(const CodeModuleMetricIdentifierView& identifier, SubscriptionId id,
                     const TopXSettings& settings)
{
    // The metric part comes from the identifier's own toString, so the name limit applies here
    // too.
    return fmt::format("{{id={},metric={},topx={}}}", static_cast<std::int64_t>(id),
                       toString(identifier), toString(settings));
}

} // namespace agent::metrics2
