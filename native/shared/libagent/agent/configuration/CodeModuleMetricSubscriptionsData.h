#pragma once

// The code-module metric subscriptions of the server's configuration: which metrics the
// server wants, each with its Top-X settings, under one revision.

#include <cstdint>
#include <string>
#include <vector>

namespace agent::configuration {

/// Never changed once built: a new revision replaces the whole record, so readers keep a
/// consistent snapshot through a shared pointer.
struct CodeModuleMetricSubscriptionsData {
    /// One subscription, in the server's order; fields the message lacks read 0 or empty.
    struct MetricSubscription {
        std::string metricName;
        /// The low 16 bits of the provider enum.
        std::int16_t provider = 0;
        /// The low 8 bits of the metric type enum.
        std::int8_t metricType = 0;
        std::uint32_t dimensionCount = 0;
        std::uint64_t subscriptionId = 0;
        std::int8_t topXCriterion = 0;
        std::int8_t topXDirection = 0;
        std::uint32_t topXLimit = 0;
    };
    using Subscription = MetricSubscription;

    std::int64_t revision = 0;
    std::vector<MetricSubscription> subscriptions;
};

} // namespace agent::configuration
