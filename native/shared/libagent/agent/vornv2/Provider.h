#pragma once

#include <vornv2/Resource.h>

#include <resourceattributes/ResourceAttributeTypes.h>
#include <util/Result.h>

#include <iterator>
#include <string>
#include <string_view>

namespace osapi {
class Info;
}

namespace agent::vornv2 {

class Interval;

/// A source of vorn v2 metrics that the module samples at every tick and composes into each
/// report. The module owns its providers and drives them from one thread.
class Provider {
public:
    using LineOutput = std::back_insert_iterator<std::string>;

    virtual ~Provider() = default;

    /// The provider's qualified class name, for the module's log lines.
    virtual std::string_view name() const = 0;
    /// Fixed for the provider's life: the realm whose resource attributes go with its lines.
    virtual ::resourceattributes::Realm realm() const = 0;
    /// The provider's own resource dimensions (may be empty).
    virtual ::vornv2::Resource resources() const = 0;
    /// Measures and adds one payload per measured value; an error carries a text to log.
    virtual util::Result addPayloads(const Interval& interval, const osapi::Info& info) = 0;
    /// vornv2::Metric::clearPayloads on every metric: payloads go, last readings stay.
    virtual void clearPayloads() = 0;
    /// vornv2::Metric::reset on every metric: payloads and last readings go.
    virtual void reset() = 0;
    /// Appends the metric lines of all metrics in the provider's fixed order.
    virtual void composeMetrics(LineOutput out) const = 0;
    /// Appends one metadata line per metric in the same order.
    virtual void composeMetadata(LineOutput out) const = 0;
};

} // namespace agent::vornv2
