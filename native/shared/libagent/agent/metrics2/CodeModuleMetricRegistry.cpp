/*
 * Hands out shared handles to metrics, one live metric per identifier, and forgets a metric once
 * its last handle is gone. A request has its value type checked, goes to the pair of maps of its
 * provider, made on first use, and ends in getOrCreate on the integer or the floating-point map.
 * The maps refer to metrics weakly, so the handles alone keep them alive, and a handle's deleter
 * reports back to the map to remove the entry. The provider table has one lock and each map its
 * own; the table's lock is released before a map's is taken.
 */
#include <agent/metrics2/CodeModuleMetricRegistry.h>

#include <util/Log.h>
#include <util/LogThrottle.h>
#include <util/Preconditions.h>
#include <util/SpinLock.h>

#include <boost/container/small_vector.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>

namespace agent::metrics2 {

namespace detail {

struct IdentifierViewHash {
    std::size_t operator()(const CodeModuleMetricIdentifierView& view) const noexcept
    {
        return hashOf(view);
    }
};

// Has to agree with hashOf, so it compares the same four fields. The name comes last, so its bytes
// are looked at only when the numbers match.
struct IdentifierViewEqual {
    bool operator()(const CodeModuleMetricIdentifierView& a,
                    const CodeModuleMetricIdentifierView& b) const noexcept
    {
        return a.codeModuleMetricsProvider == b.codeModuleMetricsProvider &&
               a.metricType == b.metricType && a.dimensionCount == b.dimensionCount &&
               a.metricName == b.metricName;
    }
};

/// The metrics of one provider and value type. Keys are views into the entries' own shared
/// identifiers, so a lookup by the caller's view allocates nothing.
template <class T>
class CodeModuleMetricMap : public std::enable_shared_from_this<CodeModuleMetricMap<T>> {
public:
    using MetricPtr = std::shared_ptr<Metric<T>>;

    CodeModuleMetricMap(util::Log* log, std::size_t maxMetricCount)
        : m_log(log), m_maxCount(maxMetricCount),
          m_throttle(std::chrono::nanoseconds(std::chrono::minutes(10)).count())
    {
        m_entries.max_load_factor(1.0F);
    }

    /// Runs when the last handle of a metric goes: unlinks its entry unless a newer metric
    /// of the same identifier took it over, then deletes the metric.
    struct Deleter {
        // Weak, so that a handle may outlive the registry: lock() then yields nothing and the
        // metric is simply deleted.
        std::weak_ptr<CodeModuleMetricMap> map;
        // Shared with the map entry, so release can still read the identifier while it erases that
        // entry.
        std::shared_ptr<const CodeModuleMetricIdentifier> identifier;

        void operator()(Metric<T>* metric) const noexcept
        {
            if (identifier) {
                if (auto owner = map.lock()) {
                    owner->release(*identifier);
                }
            }
            delete metric;
        }
    };

    // Lookup, check and insertion happen under one lock, so two threads asking for the same
    // identifier get the same metric.
    MetricPtr getOrCreate(const CodeModuleMetricIdentifierView& identifier)
    {
        std::lock_guard lock(m_lock);
        auto found = m_entries.end();
        if (!m_entries.empty()) {
            found = m_entries.find(identifier);
            if (found != m_entries.end()) {
                // An entry may be found whose metric has already expired: the last handle is gone,
                // but its deleter has not yet had the lock.
                if (MetricPtr live = found->second.metric.lock()) {
                    return live;
                }
            }
        }
        // Reached only without a live metric; a live one passed this check when it was created.
        checkMetricIdentifier(identifier);
        // Expired entries count until their deleter has run. With a limit of 2, metrics are
        // created at counts 0 and 1, and a third identifier is refused at 2.
        if (m_count < m_maxCount) {
            if (found != m_entries.end()) {
                // The old metric is on its way out; its deleter will find the new one here.
                MetricPtr metric(new Metric<T>(identifier.dimensionCount),
                                 Deleter{this->weak_from_this(), found->second.identifier});
                // The entry and its key are reused, so m_count stays as it is.
                found->second.metric = metric;
                return metric;
            }
            auto key = std::make_shared<const CodeModuleMetricIdentifier>(identifier);
            MetricPtr metric(new Metric<T>(identifier.dimensionCount),
                             Deleter{this->weak_from_this(), key});
            // The key has to view the shared copy, not the caller's identifier, whose bytes need
            // not outlast the call. The entry owns that copy and so keeps its own key valid.
            m_entries.emplace(key->view(), Entry{key, metric});
            ++m_count;
            return metric;
        }
        if (m_throttle.shouldLog() && util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "Refusing to create new code module metric because max count "
                                    "has been reached (max count {}, metric {}) {}",
                                    m_maxCount, toString(identifier), m_throttle.occurrenceNote());
        }
        return {};
    }

    std::size_t count() const
    {
        std::lock_guard lock(m_lock);
        return m_count;
    }

private:
    struct Entry {
        std::shared_ptr<const CodeModuleMetricIdentifier> identifier;
        std::weak_ptr<Metric<T>> metric;
    };

    void release(const CodeModuleMetricIdentifier& identifier) noexcept
    {
        std::lock_guard lock(m_lock);
        if (m_entries.empty()) {
            return;
        }
        const auto found = m_entries.find(identifier.view());
        // If a newer metric sits in this entry, it is not expired and stays; its own deleter
        // removes the entry later. If both are gone, the first deleter to arrive erases the entry
        // and the second finds nothing.
        if (found != m_entries.end() && found->second.metric.expired()) {
            m_entries.erase(found);
            --m_count;
        }
    }

    util::Log* m_log;
    const std::size_t m_maxCount;
    mutable util::SpinLock m_lock;
    util::LogThrottle m_throttle;
    std::unordered_map<CodeModuleMetricIdentifierView, Entry, IdentifierViewHash,
                       IdentifierViewEqual>
        m_entries;
    std::size_t m_count = 0;
};

} // namespace detail

struct CodeModuleMetricRegistry::Impl {
    struct SubRegistry {
        std::shared_ptr<detail::CodeModuleMetricMap<std::int64_t>> integers;
        std::shared_ptr<detail::CodeModuleMetricMap<double>> floats;
    };

    Impl(util::Log* log, std::size_t maxMetricCount) : log(log), maxMetricCount(maxMetricCount) {}

    SubRegistry& newSubRegistryNoLock(CodeModuleMetricsProvider codeModuleMetricsProvider)
    {
        // An invalid provider fails here, before the table is changed.
        UTIL_ASSERT(isValidCodeModuleMetricsProvider(codeModuleMetricsProvider));
        // Both maps get the full limit: with 100, one provider can have 100 integer and 100
        // floating-point metrics.
        SubRegistry sub{
            std::make_shared<detail::CodeModuleMetricMap<std::int64_t>>(log, maxMetricCount),
            std::make_shared<detail::CodeModuleMetricMap<double>>(log, maxMetricCount)};
        return providers.emplace(codeModuleMetricsProvider, std::move(sub)).first->second;
    }

    // Returns copies of the two pointers, so the caller uses the maps without holding the table's
    // lock.
    SubRegistry subRegistry(CodeModuleMetricsProvider provider)
    {
        std::lock_guard guard(lock);
        const auto found = providers.find(provider);
        return found != providers.end() ? found->second : newSubRegistryNoLock(provider);
    }

    util::Log* log;
    const std::size_t maxMetricCount;
    mutable util::SpinLock lock;
    std::map<CodeModuleMetricsProvider, SubRegistry> providers;
};

CodeModuleMetricRegistry::CodeModuleMetricRegistry(util::Log* log, std::size_t maxMetricCount)
    : m_impl(std::make_unique<Impl>(log, maxMetricCount))
{
}

CodeModuleMetricRegistry::~CodeModuleMetricRegistry() = default;

std::shared_ptr<Metric<std::int64_t>>
CodeModuleMetricRegistry::getOrCreateIntegerMetric(const CodeModuleMetricIdentifierView& identifier)
{
    // Comes before the table is touched, so a wrong type does not create maps for a new provider.
    checkIntegerMetricType(identifier.metricType);
    return m_impl->subRegistry(identifier.codeModuleMetricsProvider).integers->getOrCreate(identifier);
}

std::shared_ptr<Metric<double>> CodeModuleMetricRegistry::getOrCreateFloatingPointMetric(
    const CodeModuleMetricIdentifierView& identifier)
{
    checkFloatMetricType(identifier.metricType);
    return m_impl->subRegistry(identifier.codeModuleMetricsProvider).floats->getOrCreate(identifier);
}

// Copies the pointers under the table's lock, then counts map by map under each map's own lock.
// The sum is no single snapshot if metrics come or go meanwhile. Up to 64 providers need no heap
// allocation for the copies.
std::size_t CodeModuleMetricRegistry::getMetricCount() const
{
    boost::container::small_vector<Impl::SubRegistry, 64> subs;
    {
        std::lock_guard guard(m_impl->lock);
        for (const auto& [provider, sub] : m_impl->providers) {
            subs.push_back(sub);
        }
    }
    std::size_t total = 0;
    for (const auto& sub : subs) {
        total += sub.integers->count() + sub.floats->count();
    }
    return total;
}

} // namespace agent::metrics2
