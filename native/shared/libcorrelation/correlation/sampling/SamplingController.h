#pragma once

#include <correlation/SamplingRefresher.h>
#include <correlation/sampling/EmergencySampling.h>
#include <correlation/sampling/Entry.h>
#include <correlation/sampling/PathThroughputObserver.h>
#include <correlation/sampling/RootPathStatistics.h>
#include <correlation/sampling/SamplingKey.h>
#include <correlation/sampling/TopXResultHandler.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace correlation {
class Correlation;
} // namespace correlation

namespace correlation::sampling {

class SharedGenerator;
struct TopXMap;

/// The sub-agent a controller serves, shared between the controller and the Correlation's
/// per-sub-agent map. A controller whose record is switched inactive is no longer consulted.
struct SamplingControllerKey {
    explicit SamplingControllerKey(std::uint64_t subAgentId) noexcept : id(subAgentId) {}
    const std::uint64_t id;
    std::atomic<bool> active{true};
};

/// Adaptive traffic management of root paths: counts the root paths of each period per key,
/// keeps the most frequent keys of each service kind as Top-X entries and gives every entry an
/// exponent (captured with probability 2^-exponent) so that about `threshold` root paths are
/// captured per period. Until the first period ends the rest entry follows the running
/// period's count (warm-up). A burst closes a period early; emergency sampling lowers the
/// threshold while the core skips paths.
///
/// notify, the counting and the decisions run on application threads; applySettings and
/// refresh on the sub-path sender thread. The steering values both sides touch are atomic;
/// the counters, the statistics and the result set have spin locks of their own.
class SamplingController : public SamplingRefresher {
public:
    static constexpr std::uint64_t DEFAULT_THRESHOLD = 1000;
    static constexpr std::uint32_t DEFAULT_TOPX_SIZE = 20;
    static constexpr std::uint32_t DEFAULT_MAX_KEYS = 2000;
    static constexpr std::uint32_t DEFAULT_BUCKET_SIZE_PERCENT = 5;

    /// The outcome of one processed period (all zero when it was not processed).
    struct ResultCounts {
        std::uint64_t restBuckets = 0;
        std::uint64_t all = 0;
        std::uint64_t atm = 0;
        std::uint64_t fixed = 0;
        std::uint64_t enforcedIgnored = 0;
    };

    /// `clock` null: the monotonic clock; `generator` null: each thread's own generator.
    explicit SamplingController(std::shared_ptr<SamplingControllerKey> key,
                                Clock clock = nullptr, SharedGenerator* generator = nullptr);
    ~SamplingController() override;

    /// One analysed root path: counts it and returns the entry that decides it; empty for an
    /// analyzer type of 12 or more.
    NotifyResult notify(Correlation& correlation, const SamplingKey& key, AnalyzerType type,
                        const char* name);
    /// Counts a root path start.
    void countRootPathStart() noexcept;
    /// Records how a root path of a key hash was decided (while root paths are logged).
    void countSampled(std::uint64_t hash, bool ignored);

    /// Takes the steering settings (threshold, Top-X size, bucket size, logging) of the
    /// Correlation's current configuration; the threshold stays while emergency sampling is on.
    void applySettings(Correlation& correlation);
    /// Once per sending cycle: closes the period when it is due or a burst calls for it; true
    /// when this controller is no longer needed (threshold 0, or the closed period estimated no
    /// adaptively captured path).
    bool refresh(Correlation& correlation, bool refreshSharedToo);
    /// Back to the initial values and into warm-up.
    void reset();
    /// In a forked child: the locks that the parent's other threads may have held are dropped
    /// (only the forking thread runs), then reset.
    void resetAfterFork();
    /// Closes the period's statistics against a threshold and installs the next result set.
    ResultCounts snapshot(Correlation& correlation, std::uint64_t threshold);

    /// Whether the Correlation consults this controller: its sub-agent record is active and its
    /// threshold is not 0.
    bool isActive() const noexcept;
    std::uint64_t subAgentId() const noexcept { return m_key->id; }
    const std::shared_ptr<SamplingControllerKey>& key() const noexcept { return m_key; }

    std::uint64_t threshold() const noexcept { return m_threshold.load(std::memory_order_relaxed); }
    void setThreshold(std::uint64_t threshold) noexcept
    {
        m_threshold.store(threshold, std::memory_order_relaxed);
    }
    /// The threshold becomes `desired` only while it is `expected`; true when it was.
    bool replaceThreshold(std::uint64_t expected, std::uint64_t desired) noexcept
    {
        return m_threshold.compare_exchange_strong(expected, desired, std::memory_order_relaxed);
    }
    std::uint64_t adaptedThreshold() const noexcept
    {
        return m_adaptedThreshold.load(std::memory_order_relaxed);
    }
    std::uint32_t topXsize() const noexcept { return m_topXsize.load(std::memory_order_relaxed); }
    std::uint64_t overallCount() const noexcept;
    std::uint64_t periodCount() const noexcept;
    std::uint64_t estimate() const noexcept;
    bool isWarmup() const noexcept { return m_warmup.load(std::memory_order_relaxed); }
    /// The entry of the keys without an entry of their own.
    EntrySharedPtr restEntry() const;
    const TopXResultHandler& result() const noexcept { return m_result; }
    const EmergencySampling& emergency() const noexcept { return m_emergency; }
    const PathThroughputObserver& throughput() const noexcept { return m_throughput; }
    /// The hash of "Resource", the key of every static resource.
    static std::uint64_t resourceHash() noexcept;

private:
    void warmupRestAdaption();
    ResultCounts processPeriod(Correlation& correlation, std::int64_t now, bool burst);
    TopXMap buildTopX(Correlation& correlation, std::uint64_t total,
                      std::vector<RootPathStatistics::Record>& records, std::uint64_t threshold);
    void setWarmup(Correlation* correlation, bool warmup);
    std::string logPrefix() const;
    void logRootPaths(Correlation& correlation,
                      const std::vector<RootPathStatistics::Record>& records,
                      std::size_t maxLines) const;
    void logPeriod(Correlation& correlation, bool burst, const ResultCounts& counts,
                   std::int64_t elapsed, std::uint64_t threshold) const;

    const std::shared_ptr<SamplingControllerKey> m_key;
    SharedGenerator* const m_generator;
    const EntrySharedPtr m_ignoreEntryAtm;
    const EntrySharedPtr m_ignoreEntryFixed;

    std::int64_t m_periodStart = 0; // under m_periodLock
    std::atomic<std::uint64_t> m_threshold{DEFAULT_THRESHOLD};
    std::atomic<std::uint64_t> m_adaptedThreshold{0};
    std::atomic<std::uint32_t> m_topXsize{DEFAULT_TOPX_SIZE};
    std::atomic<std::uint32_t> m_maxKeys{DEFAULT_MAX_KEYS};
    std::atomic<std::uint32_t> m_bucketSizePercent{DEFAULT_BUCKET_SIZE_PERCENT};

    mutable std::int32_t m_periodLock = 0;
    std::uint64_t m_overallCount = 0;    // under m_periodLock
    std::uint64_t m_periodCount = 0;     // under m_periodLock
    std::uint64_t m_estimate = 0;        // under m_periodLock
    std::atomic<bool> m_reapplyFixed{true};
    std::atomic<bool> m_logEnabled{false};
    std::atomic<bool> m_warmup{true};
    std::uint64_t m_nextWarmupCheck = 0; // under m_periodLock
    std::atomic<std::int32_t> m_lastFixedExponent{-1};
    std::int32_t m_refreshLock = 0;

    PathThroughputObserver m_throughput;
    RootPathStatistics m_statistics;
    TopXResultHandler m_result;
    EmergencySampling m_emergency;
};

} // namespace correlation::sampling
