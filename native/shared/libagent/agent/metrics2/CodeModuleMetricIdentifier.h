#pragma once

// What identifies a code-module metric (a metric that a language SDK or bridge defines by
// name, type and number of dimensions), the pipeline's small enumerations with their checks
// and texts, and a subscription's Top-X settings. The numbers are those of the server's
// protocol enumerations, so values from server messages are used as they come.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::metrics2 {

enum class CodeModuleMetricsProvider : std::int16_t { UNKNOWN = 0, SORBANIXSDK = 1, JAVAPMI = 2 };

enum class MetricType : std::int8_t {
    UNKNOWN = 0,
    INTEGER_COUNTER = 1,
    FLOATING_POINT_COUNTER = 2,
    INTEGER_GAUGE = 3,
    FLOATING_POINT_GAUGE = 4,
    INTEGER_SUMMARY_STATISTICS = 5,
    FLOATING_POINT_SUMMARY_STATISTICS = 6,
};

enum class TopXCriterion : std::int8_t { UNKNOWN = 0, MIN = 1, MAX = 2, AVG = 3, COUNT = 4, SUM = 5 };

enum class TopXDirection : std::int8_t { UNKNOWN = 0, UPPER = 1, LOWER = 2 };

using SubscriptionId = std::uint64_t;

// Texts: the enumerator's name, or the type's prefix and the value in signed decimal.
std::string toString(CodeModuleMetricsProvider value);
std::string toString(MetricType value);
std::string toString(TopXCriterion value);
std::string toString(TopXDirection value);

bool isValidCodeModuleMetricsProvider(CodeModuleMetricsProvider value) noexcept;
bool isValidMetricType(MetricType value) noexcept;
bool isIntegerMetricType(MetricType value) noexcept;
bool isFloatMetricType(MetricType value) noexcept;
bool isValidTopXCriterion(TopXCriterion value) noexcept;
bool isValidTopXDirection(TopXDirection value) noexcept;

/// util::AssertionErrorException "<type> is not a valid integer metric type." unless the
/// type is an integer one (1, 3, 5).
void checkIntegerMetricType(MetricType value);
/// The same for the floating-point types (2, 4, 6).
void checkFloatMetricType(MetricType value);

/// A non-owning identifier: the name's bytes belong to the caller.
struct CodeModuleMetricIdentifierView {
    std::string_view metricName;
    CodeModuleMetricsProvider codeModuleMetricsProvider = CodeModuleMetricsProvider::UNKNOWN;
    MetricType metricType = MetricType::UNKNOWN;
    std::uint32_t dimensionCount = 0;
};

struct CodeModuleMetricIdentifier {
    std::string metricName;
    CodeModuleMetricsProvider codeModuleMetricsProvider = CodeModuleMetricsProvider::UNKNOWN;
    MetricType metricType = MetricType::UNKNOWN;
    std::uint32_t dimensionCount = 0;

    CodeModuleMetricIdentifier() = default;
    CodeModuleMetricIdentifier(std::string name, CodeModuleMetricsProvider provider,
                               MetricType type, std::uint32_t dimensions)
        : metricName(std::move(name)), codeModuleMetricsProvider(provider), metricType(type),
          dimensionCount(dimensions)
    {
    }
    explicit CodeModuleMetricIdentifier(const CodeModuleMetricIdentifierView& view)
        : metricName(view.metricName), codeModuleMetricsProvider(view.codeModuleMetricsProvider),
          metricType(view.metricType), dimensionCount(view.dimensionCount)
    {
    }

    CodeModuleMetricIdentifierView view() const noexcept
    {
        return {metricName, codeModuleMetricsProvider, metricType, dimensionCount};
    }
    friend bool operator==(const CodeModuleMetricIdentifier& a,
                           const CodeModuleMetricIdentifier& b) noexcept
    {
        return a.codeModuleMetricsProvider == b.codeModuleMetricsProvider &&
               a.metricType == b.metricType && a.dimensionCount == b.dimensionCount &&
               a.metricName == b.metricName;
    }
};

/// Provider and type, then the dimension count, then the name's MurmurHash64A, combined step
/// by step; equal identifiers hash equally.
std::size_t hashOf(const CodeModuleMetricIdentifierView& identifier) noexcept;

struct CodeModuleMetricIdentifierHash {
    using is_transparent = void;
    std::size_t operator()(const CodeModuleMetricIdentifier& identifier) const noexcept
    {
        return hashOf(identifier.view());
    }
};

/// Throws util::AssertionErrorException unless the provider and the type are valid and the
/// name is not empty, checked in that order.
void checkMetricIdentifier(const CodeModuleMetricIdentifierView& metricIdentifier);

/// "{prov=<provider>,type=<type>,ndim=<n>,name="<name>"}"; a name longer than 256 bytes shows
/// its first 256 bytes and a "+" after the closing quote.
std::string toString(const CodeModuleMetricIdentifierView& identifier);
inline std::string toString(const CodeModuleMetricIdentifier& identifier)
{
    return toString(identifier.view());
}

struct TopXSettings {
    TopXCriterion criterion = TopXCriterion::UNKNOWN;
    TopXDirection direction = TopXDirection::UNKNOWN;
    std::uint32_t limit = 0;
};

/// "{crit=<criterion>,dir=<direction>,limit=<n>}".
std::string toString(const TopXSettings& settings);
/// "{id=<signed id>,metric=<identifier>,topx=<settings>}".
std::string toString(const CodeModuleMetricIdentifierView& identifier, SubscriptionId id,
                     const TopXSettings& settings);

} // namespace agent::metrics2
