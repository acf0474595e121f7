/*
 * Keeps two maps from metric identifier to live metric, one for integer and one for double values.
 * update sorts the valid subscriptions by value kind and apply brings the entries in line;
 * createPending then gets each metric from the registry and attaches it to the shared bucket store
 * once the clock is available. collect drains the attached metrics into the sink. Calls on a live
 * manager hold its one mutex to their end, sink callbacks included, so a sink must not call back
 * into the manager.
 */
#include <agent/metrics2/detail/CodeModuleMetricSubscriptionManager.h>

#include <agent/metrics2/CodeModuleMetricRegistry.h>
#include <agent/metrics2/detail/MetricsClock.h>
#include <agent/metrics2/detail/TimeBucketStore.h>

#include <util/Log.h>
#include <util/LogThrottle.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace agent::metrics2::detail {

namespace {

constexpr std::int64_t HOUR_NANOS = std::chrono::nanoseconds(std::chrono::hours(1)).count();

using SettingsMap = std::unordered_map<CodeModuleMetricIdentifier, std::vector<SubscriptionSettings>,
                                       CodeModuleMetricIdentifierHash>;

// Casts the raw provider and type without checking them, so the result may hold values outside the
// enums; isValid and update test them before the subscription is used.
CodeModuleMetricIdentifierView identifierOf(const CodeModuleMetricSubscriptionManager::Subscription& s)
{
    return {s.metricName, static_cast<CodeModuleMetricsProvider>(s.provider),
            static_cast<MetricType>(s.metricType), s.dimensionCount};
}

TopXSettings topXOf(const CodeModuleMetricSubscriptionManager::Subscription& s)
{
    return {static_cast<TopXCriterion>(s.topXCriterion),
            static_cast<TopXDirection>(s.topXDirection), s.topXLimit};
}

// One subscribed metric. Its destructor detaches the metric, so the struct can be neither copied
// nor moved: a copy that went away would detach a series still in use. The map builds entries in
// place through operator[].
template <class T>
struct SubscribedMetric {
    util::Log* log = nullptr;
    std::shared_ptr<Metric<T>> metric;
    bool attached = false;
    std::vector<SubscriptionSettings> subscriptions;
    std::size_t maxEntries = 1;

    SubscribedMetric() = default;
    SubscribedMetric(const SubscribedMetric&) = delete;
    SubscribedMetric& operator=(const SubscribedMetric&) = delete;
    ~SubscribedMetric()
    {
        if (!metric) {
            return;
        }
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // process. Detaching drops only the time series; the metric lives on while anyone else
        // holds the shared pointer.
        try {
            metric->detach();
        } catch (const std::exception& e) {
            util::Log::logFormatted(log, util::Log::LEVEL_SEVERE, "Caught exception at {}:{} - {}",
                                    __FILE__, __LINE__, e.what());
        } catch (...) {
            util::Log::logFormatted(log, util::Log::LEVEL_SEVERE, "Caught unknown exception at {}:{}",
                                    __FILE__, __LINE__);
        }
    }
};

template <class T>
struct TypedSubscriptionManager {
    // Empty before the first list and while one is being applied, so a list that failed halfway
    // never counts as held.
    std::optional<std::int64_t> revision;
    std::unordered_map<CodeModuleMetricIdentifier, SubscribedMetric<T>, CodeModuleMetricIdentifierHash>
        entries;
    TimeBucketList<T> scratch;

    // Compares for equality, not order: with revision 7 held, both 8 and 6 are applied.
    bool upToDate(std::int64_t newRevision) const { return revision && *revision == newRevision; }
};

} // namespace

struct CodeModuleMetricSubscriptionManager::Impl {
    enum Warning { PROVIDER, TYPE, NAME, SUBSCRIPTION_ID, CRITERION, DIRECTION, LIMIT, WARNINGS };

    Impl(util::Log* log, CodeModuleMetricRegistry& registry, const IMetricsClock& clock,
         std::size_t maxRetired)
        : log(log), registry(registry), clock(clock),
          store(std::make_shared<TimeBucketStore>(log, clock, maxRetired)),
          refusedThrottle(HOUR_NANOS),
          warnings{util::LogThrottle(HOUR_NANOS), util::LogThrottle(HOUR_NANOS),
                   util::LogThrottle(HOUR_NANOS), util::LogThrottle(HOUR_NANOS),
                   util::LogThrottle(HOUR_NANOS), util::LogThrottle(HOUR_NANOS),
                   util::LogThrottle(HOUR_NANOS)}
    {
    }

    // Each kind of warning has its own throttle, so a flood of one kind does not hide another.
    void warn(Warning which, const char* text, const Subscription& subscription)
    {
        util::LogThrottle& throttle = warnings[which];
        if (throttle.shouldLog() && util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING, "{} {} {}", text,
                                    toString(identifierOf(subscription), subscription.subscriptionId,
                                             topXOf(subscription)),
                                    throttle.occurrenceNote());
        }
    }

    // Logs the first problem found and stops there. The metric type is left to update, which needs
    // it to choose the map. The caller must hold the mutex, as the throttles are shared.
    bool isValid(const Subscription& s)
    {
        const CodeModuleMetricIdentifierView id = identifierOf(s);
        const TopXSettings topX = topXOf(s);
        if (!isValidCodeModuleMetricsProvider(id.codeModuleMetricsProvider)) {
            warn(PROVIDER, "Code module metric subscription has invalid provider:", s);
            return false;
        }
        if (id.metricName.empty()) {
            warn(NAME, "Code module metric subscription has invalid name:", s);
            return false;
        }
        if (s.subscriptionId == 0) {
            warn(SUBSCRIPTION_ID, "Code module metric subscription has invalid subscription ID:", s);
            return false;
        }
        // Without dimensions there is nothing to rank, so the Top-X fields are not looked at: a
        // limit of 0 passes here but is refused with one dimension.
        if (id.dimensionCount == 0) {
            return true;
        }
        if (!isValidTopXCriterion(topX.criterion)) {
            warn(CRITERION, "Code module metric subscription has invalid top X criterion:", s);
            return false;
        }
        if (!isValidTopXDirection(topX.direction)) {
            warn(DIRECTION, "Code module metric subscription has invalid top X direction:", s);
            return false;
        }
        if (topX.limit == 0) {
            warn(LIMIT, "Code module metric subscription has invalid top X limit:", s);
            return false;
        }
        return true;
    }

    // Makes the entries match next, whose settings are moved out. Entries found in both keep their
    // metric and its time series; dropped ones are detached by their destructor, and new ones
    // start out pending.
    template <class T>
    void apply(TypedSubscriptionManager<T>& manager, SettingsMap& next, std::int64_t revision)
    {
        // Cleared first and set again only at the end: if something throws in between, the next
        // update with the same revision does the work again. A metric the registry refuses is no
        // failure here; it stays pending.
        manager.revision.reset();
        std::erase_if(manager.entries,
                      [&](const auto& entry) { return next.find(entry.first) == next.end(); });
        for (auto& [identifier, settings] : next) {
            SubscribedMetric<T>& entry = manager.entries[identifier];
            entry.log = log;
            entry.subscriptions = std::move(settings);
            // One time series serves all subscriptions of a metric, so the largest limit decides:
            // limits 10 and 25 give 2 * 25 = 50 entries. The limit is widened before doubling, so
            // a large one does not wrap where size_t has 64 bits.
            std::uint32_t largest = 0;
            for (const SubscriptionSettings& s : entry.subscriptions) {
                largest = std::max(largest, s.topX.limit);
            }
            entry.maxEntries = identifier.dimensionCount > 0 ? 2 * std::size_t{largest} : 0;
        }
        createPending(manager);
        manager.revision = revision;
    }

    template <class T>
    std::shared_ptr<Metric<T>> create(const CodeModuleMetricIdentifier& identifier)
    {
        if constexpr (std::is_same_v<T, std::int64_t>) {
            return registry.getOrCreateIntegerMetric(identifier.view());
        } else {
            return registry.getOrCreateFloatingPointMetric(identifier.view());
        }
    }

    // Latches: once the clock has been available it is not asked again here. collect asks the
    // clock itself each time.
    bool clockReady()
    {
        if (!clockIsReady && clock.isAvailable()) {
            clockIsReady = true;
        }
        return clockIsReady;
    }

    // Takes each entry as far as it can go. A metric obtained before the clock is ready is kept,
    // so a later call only has to attach it; a refused one stays null and is requested again next
    // time. Attached entries just get their current limit, which apply may have changed.
    template <class T>
    void createPending(TypedSubscriptionManager<T>& manager)
    {
        for (auto& [identifier, entry] : manager.entries) {
            if (!entry.metric) {
                entry.metric = create<T>(identifier);
                if (!entry.metric) {
                    if (refusedThrottle.shouldLog() &&
                        util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
                        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                                "Could not create subscribed code module metric {} {}",
                                                toString(identifier), refusedThrottle.occurrenceNote());
                    }
                    continue;
                }
            }
            if (entry.attached) {
                entry.metric->setMaxEntries(entry.maxEntries);
            } else if (clockReady()) {
                entry.metric->attach(store, entry.maxEntries);
                entry.attached = true;
            }
        }
    }

    template <class T, class Add>
    void collect(TypedSubscriptionManager<T>& manager, std::int64_t index, Add add)
    {
        for (auto& [identifier, entry] : manager.entries) {
            if (!entry.attached || !entry.metric) {
                continue;
            }
            entry.metric->collect(index, manager.scratch);
            // The sink is called even when no bucket was complete, so it must accept an empty
            // list.
            add(identifier.metricType, identifier.dimensionCount, manager.scratch,
                std::span<const SubscriptionSettings>(entry.subscriptions));
            manager.scratch.clear();
        }
    }

    util::Log* log;
    CodeModuleMetricRegistry& registry;
    const IMetricsClock& clock;
    std::shared_ptr<TimeBucketStore> store;
    mutable std::mutex mutex;
    bool clockIsReady = false;
    util::LogThrottle refusedThrottle;
    util::LogThrottle warnings[WARNINGS];
    // Declared after the store, so destroyed before it: the entries detach their metrics while the
    // store is still held.
    TypedSubscriptionManager<std::int64_t> integers;
    TypedSubscriptionManager<double> floats;
};

CodeModuleMetricSubscriptionManager::CodeModuleMetricSubscriptionManager(
    util::Log* log, CodeModuleMetricRegistry& registry, const IMetricsClock& clock,
    std::size_t maxRetiredTimeBucketCount)
    : m_impl(std::make_unique<Impl>(log, registry, clock, maxRetiredTimeBucketCount))
{
}

CodeModuleMetricSubscriptionManager::~CodeModuleMetricSubscriptionManager() = default;

bool CodeModuleMetricSubscriptionManager::isValidSubscription(const Subscription& subscription)
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->isValid(subscription);
}

// The value kinds keep separate revisions: if the floats failed after the integers were applied, a
// repeat redoes only the floats. An empty list with a new revision drops and detaches every
// metric.
void CodeModuleMetricSubscriptionManager::update(std::span<const Subscription> subscriptions,
                                                 std::int64_t revision)
{
    std::lock_guard lock(m_impl->mutex);
    Impl& impl = *m_impl;
    const bool integersCurrent = impl.integers.upToDate(revision);
    const bool floatsCurrent = impl.floats.upToDate(revision);
    if (integersCurrent && floatsCurrent) {
        return;
    }
    SettingsMap integerMap;
    SettingsMap floatMap;
    for (const Subscription& s : subscriptions) {
        const auto type = static_cast<MetricType>(s.metricType);
        SettingsMap* target = isIntegerMetricType(type) ? &integerMap
                              : isFloatMetricType(type) ? &floatMap
                                                        : nullptr;
        if (target == nullptr) {
            impl.warn(Impl::TYPE, "Code module metric subscription has invalid type:", s);
            continue;
        }
        // Subscriptions with the same identifier share one entry: IDs 11 and 12 on one metric give
        // one metric with two settings. Repeated subscription IDs are kept as they come.
        if (impl.isValid(s)) {
            (*target)[CodeModuleMetricIdentifier(identifierOf(s))].push_back(
                {s.subscriptionId, topXOf(s)});
        }
    }
    if (!integersCurrent) {
        impl.apply(impl.integers, integerMap, revision);
    }
    if (!floatsCurrent) {
        impl.apply(impl.floats, floatMap, revision);
    }
}

void CodeModuleMetricSubscriptionManager::createPendingMetrics()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->createPending(m_impl->integers);
    m_impl->createPending(m_impl->floats);
}

// One index is read for both kinds, so they are cut at the same bucket: with index 7, buckets up
// to 6 go out and 7 stays. Without cluster time nothing is moved.
void CodeModuleMetricSubscriptionManager::collect(ISubscriptionDataSink& sink)
{
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->clock.isAvailable()) {
        return;
    }
    const std::int64_t index = m_impl->clock.currentBucketIndex();
    m_impl->collect(m_impl->integers, index,
                    [&](MetricType type, std::uint32_t dimensions, auto& buckets, auto settings) {
                        sink.addIntegerBuckets(type, dimensions, buckets, settings);
                    });
    m_impl->collect(m_impl->floats, index,
                    [&](MetricType type, std::uint32_t dimensions, auto& buckets, auto settings) {
                        sink.addFloatingPointBuckets(type, dimensions, buckets, settings);
                    });
}

CodeModuleMetricSubscriptionManager::Stats CodeModuleMetricSubscriptionManager::getStats() const
{
    std::lock_guard lock(m_impl->mutex);
    Stats stats;
    const auto& ints = m_impl->integers;
    const auto& floats = m_impl->floats;
    if (ints.revision && floats.revision && *ints.revision == *floats.revision) {
        stats.revision = ints.revision;
    }
    // A metric with three subscriptions adds 3 to subscriptionCount but only 1 to activeEntries or
    // pendingEntries.
    auto count = [&stats](const auto& manager) {
        for (const auto& [identifier, entry] : manager.entries) {
            stats.subscriptionCount += entry.subscriptions.size();
            ++(entry.attached ? stats.activeEntries : stats.pendingEntries);
        }
    };
    count(ints);
    count(floats);
    stats.droppedTimeBuckets = m_impl->store->getDroppedBucketCount();
    return stats;
}

} // namespace agent::metrics2::detail
