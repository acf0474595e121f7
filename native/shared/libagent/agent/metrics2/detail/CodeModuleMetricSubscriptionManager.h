#pragma once

// Turns the server's subscription list into live metrics: validates the subscriptions, groups
// them by metric, creates the metrics in the registry, attaches their time series once
// cluster time is known, and on each report cycle hands every subscribed metric's complete
// buckets with its subscriptions to a sink (the report serializer).

#include <agent/configuration/CodeModuleMetricSubscriptionsData.h>
#include <agent/metrics2/CodeModuleMetricIdentifier.h>
#include <agent/metrics2/detail/TimeBucket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace util {
class Log;
}

namespace agent::metrics2 {
class CodeModuleMetricRegistry;
}

namespace agent::metrics2::detail {

class IMetricsClock;

struct SubscriptionSettings {
    SubscriptionId subscriptionId = 0;
    TopXSettings topX;
};

/// Receives one metric's complete buckets (their ownership passes to the sink) with the
/// metric's subscriptions.
class ISubscriptionDataSink {
public:
    virtual ~ISubscriptionDataSink() = default;
    virtual void addIntegerBuckets(MetricType metricType, std::uint32_t dimensionCount,
                                   TimeBucketList<std::int64_t>& buckets,
                                   std::span<const SubscriptionSettings> subscriptions) = 0;
    virtual void addFloatingPointBuckets(MetricType metricType, std::uint32_t dimensionCount,
                                         TimeBucketList<double>& buckets,
                                         std::span<const SubscriptionSettings> subscriptions) = 0;
};

class CodeModuleMetricSubscriptionManager {
public:
    using Subscription = configuration::CodeModuleMetricSubscriptionsData::Subscription;

    struct Stats {
        /// Present only when both value kinds are at the same revision.
        std::optional<std::int64_t> revision;
        std::size_t subscriptionCount = 0;
        std::size_t pendingEntries = 0;
        std::size_t activeEntries = 0;
        std::size_t droppedTimeBuckets = 0;
    };

    CodeModuleMetricSubscriptionManager(util::Log* log, CodeModuleMetricRegistry& registry,
                                        const IMetricsClock& clock,
                                        std::size_t maxRetiredTimeBucketCount);
    ~CodeModuleMetricSubscriptionManager();
    CodeModuleMetricSubscriptionManager(const CodeModuleMetricSubscriptionManager&) = delete;
    CodeModuleMetricSubscriptionManager& operator=(const CodeModuleMetricSubscriptionManager&) =
        delete;

    /// Applies a list; the revision already held changes nothing.
    void update(std::span<const Subscription> subscriptions, std::int64_t revision);
    /// Retries creating and attaching the metrics of entries that are not attached.
    void createPendingMetrics();
    void collect(ISubscriptionDataSink& sink);
    Stats getStats() const;

    /// Whether the subscription is used, checked in the order of its warnings (provider, name,
    /// id, then Top-X for metrics with dimensions).
    bool isValidSubscription(const Subscription& subscription);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace agent::metrics2::detail
