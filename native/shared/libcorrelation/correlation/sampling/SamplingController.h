#pragma once

#include <correlation/sampling/Entry.h>
#include <correlation/sampling/SamplingKey.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace correlation {
class Correlation;
} // namespace correlation

namespace correlation::sampling {

/// The sub-agent a controller serves, shared between the controller and the Correlation's
/// per-sub-agent map. A controller whose record is switched inactive is no longer consulted.
struct SamplingControllerKey {
    explicit SamplingControllerKey(std::uint64_t subAgentId) noexcept : id(subAgentId) {}
    const std::uint64_t id;
    std::atomic<bool> active{true};
};

/// When a sampling period is due: once per refresh period (60 s), on the monotonic clock.
class SamplingRefresher {
public:
    static constexpr std::int64_t DEFAULT_REFRESH_PERIOD = 60'000'000'000LL;

    /// True (and the period restarts) when more than the refresh period has passed since the
    /// last refresh; the first question starts the first period.
    bool isRefreshDue(std::int64_t nowNanos) noexcept;
    std::int64_t refreshPeriod() const noexcept { return m_refreshPeriod; }
    void setRefreshPeriod(std::int64_t nanos) noexcept { m_refreshPeriod = nanos; }

protected:
    std::int64_t m_lastRefresh = 0;
    std::int64_t m_refreshPeriod = DEFAULT_REFRESH_PERIOD;
};

/// The root paths of the current period per key hash; keys without a rule beyond the key
/// limit share the Rest record.
class RootPathStatistics {
public:
    struct Record {
        SamplingKey key;
        std::uint64_t count = 0;
        AnalyzerType analyzerType = AnalyzerType::None;
        std::optional<std::string> name;
        std::uint32_t sampled = 0;
        std::uint32_t ignored = 0;
    };

    void add(const SamplingKey& key, AnalyzerType type, const char* name, std::uint32_t maxKeys);
    void countSent(std::uint64_t hash, bool ignored);
    /// (total, records with the Rest record last, whether anything was counted); empties.
    std::tuple<std::uint64_t, std::vector<Record>, bool> takeAndReset();
    void clear();

private:
    static Record makeRest();

    mutable std::int32_t m_lock = 0;
    std::unordered_map<std::uint64_t, Record> m_records;
    Record m_rest = makeRest();
};

/// Adaptive traffic management of root paths: counts the root paths of each period and keeps
/// the number captured per period near a threshold (1000) by giving the paths an exponent
/// (captured with probability 2^-exponent). Until the first period ends the rest entry follows
/// the count of the running period (warm-up). Fixed and reduction rules of the URL and RPC
/// matchers give their keys an entry of their own; ignore rules the preset ignored entries.
///
/// notify, the counting and the decisions run on application threads; applySettings and
/// refresh on the sub-path sender thread. The controller locks itself.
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

    explicit SamplingController(std::shared_ptr<SamplingControllerKey> key);
    virtual ~SamplingController();

    SamplingController(const SamplingController&) = delete;
    SamplingController& operator=(const SamplingController&) = delete;

    /// One analysed root path: counts it and returns the entry that decides it; empty for an
    /// analyzer type of 12 or more.
    NotifyResult notify(Correlation& correlation, const SamplingKey& key, AnalyzerType type,
                        const char* name);
    /// Counts a root path start.
    void countRootPathStart() noexcept;
    /// Records how a root path of a key hash was decided (while root paths are logged).
    void countSampled(std::uint64_t hash, bool ignored);

    /// Takes the steering settings (threshold, Top-X size, bucket size, logging) of the
    /// Correlation's current configuration.
    void applySettings(const Correlation& correlation);
    /// Once per sending cycle: closes the period when it is due; true when this controller is
    /// no longer needed (threshold 0, or the closed period estimated no adaptively captured path).
    bool refresh(Correlation& correlation, bool refreshShared);
    /// Back to the initial values and into warm-up.
    void reset();
    /// Closes the period's statistics against a threshold and installs the next result set.
    ResultCounts snapshot(Correlation& correlation, std::uint64_t threshold);

    /// Whether the Correlation consults this controller: its sub-agent record is active and its
    /// threshold is not 0.
    bool isActive() const noexcept;
    std::uint64_t subAgentId() const noexcept { return m_key->id; }
    const std::shared_ptr<SamplingControllerKey>& key() const noexcept { return m_key; }

    std::uint64_t threshold() const noexcept { return m_threshold.load(std::memory_order_relaxed); }
    std::uint64_t overallCount() const noexcept;
    std::uint64_t periodCount() const noexcept;
    std::uint64_t estimate() const noexcept;
    bool isWarmup() const noexcept;
    /// The entry of the keys without an entry of their own.
    EntrySharedPtr restEntry() const;

private:
    struct Settings;
    Settings readSettings(const Correlation& correlation) const;
    void warmupRestAdaption();
    void setRestExponent(std::uint32_t exponent, std::uint64_t captureReason);
    void resetResult();
    EntrySharedPtr ruleEntry(const SamplingKey& key, bool fixed);
    NotifyResult resultFor(std::uint64_t hash) const;
    void setWarmup(Correlation* correlation, bool warmup);
    std::string logPrefix() const;
    void logRootPaths(Correlation& correlation,
                      const std::vector<RootPathStatistics::Record>& records,
                      std::size_t maxLines) const;

    const std::shared_ptr<SamplingControllerKey> m_key;
    const EntrySharedPtr m_ignoreEntryAtm;
    const EntrySharedPtr m_ignoreEntryFixed;

    std::atomic<std::uint64_t> m_threshold{DEFAULT_THRESHOLD};
    std::uint64_t m_adaptedThreshold = 0;
    std::uint32_t m_topXsize = DEFAULT_TOPX_SIZE;
    std::uint32_t m_maxKeys = DEFAULT_MAX_KEYS;
    std::uint32_t m_bucketSizePercent = DEFAULT_BUCKET_SIZE_PERCENT;

    mutable std::int32_t m_periodLock = 0;
    std::int64_t m_periodStart = 0;
    std::uint64_t m_overallCount = 0;
    std::uint64_t m_periodCount = 0;
    std::uint64_t m_estimate = 0;
    bool m_warmup = true;
    std::uint64_t m_nextWarmupCheck = 0;

    std::atomic<bool> m_reapplyFixed{true};
    std::atomic<bool> m_logEnabled{false};
    std::int32_t m_lastFixedExponent = -1;
    std::int32_t m_refreshLock = 0;

    RootPathStatistics m_statistics;

    // The installed result: the rest entry and the entries of fixed and reduction rule keys.
    mutable std::int32_t m_resultLock = 0;
    EntrySharedPtr m_rest;
    std::unordered_map<std::uint64_t, EntrySharedPtr> m_entries;
};

} // namespace correlation::sampling
