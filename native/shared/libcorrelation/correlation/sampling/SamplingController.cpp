#include <correlation/sampling/SamplingController.h>

#include <correlation/Correlation.h>
#include <correlation/sampling/SamplingRpcMatcher.h>
#include <correlation/sampling/SamplingUrlMatcher.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <basics/time/Clocks.h>
#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <algorithm>
#include <cmath>

namespace correlation::sampling {

namespace {

constexpr std::uint8_t FIRST_UNSAMPLED_ANALYZER_TYPE = 12;
constexpr std::uint32_t MAX_EXPONENT = SamplingCountdown::MAX_EXPONENT;
constexpr std::uint32_t MAX_TOPX_SIZE = 100;

EntrySharedPtr makeIgnoreEntry(std::uint64_t captureReason)
{
    auto entry =
        std::make_shared<Entry>(SamplingKey{}, 0, AnalyzerType::None, captureReason, std::string());
    entry->setIgnored(true);
    entry->setExponent(MAX_EXPONENT);
    return entry;
}

EntrySharedPtr makeRestEntry(std::uint32_t exponent, std::uint64_t captureReason, const char* name)
{
    auto entry = std::make_shared<Entry>(SamplingKey{}, 0, AnalyzerType::None, captureReason, name);
    entry->setExponent(exponent);
    return entry;
}

// The smallest exponent that brings count down to the threshold (at most 15).
std::uint32_t exponentFor(std::uint64_t count, std::uint64_t threshold) noexcept
{
    std::uint32_t exponent = 0;
    while (count > threshold && exponent != MAX_EXPONENT) {
        count >>= 1;
        ++exponent;
    }
    return exponent;
}

} // namespace

bool SamplingRefresher::isRefreshDue(std::int64_t nowNanos) noexcept
{
    if (m_lastRefresh == 0) {
        m_lastRefresh = nowNanos;
    }
    if (nowNanos - m_lastRefresh > m_refreshPeriod) {
        m_lastRefresh = nowNanos;
        return true;
    }
    return false;
}

RootPathStatistics::Record RootPathStatistics::makeRest()
{
    Record rest;
    rest.name = "Rest";
    return rest;
}

void RootPathStatistics::add(const SamplingKey& key, AnalyzerType type, const char* name,
                             std::uint32_t maxKeys)
{
    util::detail::SpinWordGuard guard(m_lock);
    if (auto it = m_records.find(key.hash); it != m_records.end()) {
        ++it->second.count;
        return;
    }
    const std::size_t used = m_records.size() + (m_rest.count != 0 ? 1 : 0);
    // Keys of a URL or RPC rule always get their own record.
    if (used >= maxKeys && !key.fromRule()) {
        ++m_rest.count;
        return;
    }
    Record record;
    record.key = key;
    record.count = 1;
    record.analyzerType = type;
    if (name != nullptr) {
        record.name = name;
    }
    m_records.emplace(key.hash, std::move(record));
}

void RootPathStatistics::countSent(std::uint64_t hash, bool ignored)
{
    util::detail::SpinWordGuard guard(m_lock);
    auto it = m_records.find(hash);
    Record& record = it != m_records.end() ? it->second : m_rest;
    ++(ignored ? record.ignored : record.sampled);
}

std::tuple<std::uint64_t, std::vector<RootPathStatistics::Record>, bool>
RootPathStatistics::takeAndReset()
{
    std::vector<Record> records;
    std::uint64_t total = 0;
    {
        util::detail::SpinWordGuard guard(m_lock);
        if (m_records.empty() && m_rest.count == 0) {
            return {0, {}, false};
        }
        records.reserve(m_records.size() + 1);
        for (auto& [hash, record] : m_records) {
            total += record.count;
            records.push_back(std::move(record));
        }
        total += m_rest.count;
        records.push_back(std::move(m_rest));
        m_records.clear();
        m_rest = makeRest();
    }
    return {total, std::move(records), true};
}

void RootPathStatistics::clear()
{
    util::detail::SpinWordGuard guard(m_lock);
    m_records.clear();
    m_rest = makeRest();
}

struct SamplingController::Settings {
    std::int32_t fixedAgentExponent = -1;
    bool enableFixedReductionRuleBasedSampling = true;
    bool enableFixedExponentSampling = true;
    bool enableFixedUrlBasedSampling = false;
    bool enableEmergencySampling = false;

    bool fixedAgentSampling() const noexcept
    {
        return fixedAgentExponent >= 0 && fixedAgentExponent <= 7 &&
               (enableFixedExponentSampling || enableEmergencySampling);
    }
};

SamplingController::SamplingController(std::shared_ptr<SamplingControllerKey> key)
    : m_key(std::move(key)), m_ignoreEntryAtm(makeIgnoreEntry(TraceCaptureReason::ATM)),
      m_ignoreEntryFixed(makeIgnoreEntry(TraceCaptureReason::FIXED)),
      m_periodStart(basics::time::monotonicNanos()),
      m_rest(makeRestEntry(0, TraceCaptureReason::ATM, "Rest"))
{
}

SamplingController::~SamplingController() = default;

SamplingController::Settings SamplingController::readSettings(const Correlation& correlation) const
{
    const auto& c = correlation.config().current();
    Settings s;
    s.fixedAgentExponent = c.fixedAgentExponent;
    s.enableFixedReductionRuleBasedSampling = c.fixedReductionRuleBasedSampling;
    s.enableFixedExponentSampling = c.fixedExponentSampling;
    s.enableFixedUrlBasedSampling = c.fixedUrlBasedSampling;
    s.enableEmergencySampling = c.emergencySampling;
    return s;
}

bool SamplingController::isActive() const noexcept
{
    return m_key->active.load(std::memory_order_relaxed) && threshold() != 0;
}

std::uint64_t SamplingController::overallCount() const noexcept
{
    util::detail::SpinWordGuard guard(m_periodLock);
    return m_overallCount;
}

std::uint64_t SamplingController::periodCount() const noexcept
{
    util::detail::SpinWordGuard guard(m_periodLock);
    return m_periodCount;
}

std::uint64_t SamplingController::estimate() const noexcept
{
    util::detail::SpinWordGuard guard(m_periodLock);
    return m_estimate;
}

bool SamplingController::isWarmup() const noexcept
{
    util::detail::SpinWordGuard guard(m_periodLock);
    return m_warmup;
}

EntrySharedPtr SamplingController::restEntry() const
{
    util::detail::SpinWordGuard guard(m_resultLock);
    return m_rest;
}

void SamplingController::countRootPathStart() noexcept
{
    util::detail::SpinWordGuard guard(m_periodLock);
    ++m_overallCount;
    ++m_periodCount;
}

void SamplingController::countSampled(std::uint64_t hash, bool ignored)
{
    m_statistics.countSent(hash, ignored);
}

void SamplingController::setRestExponent(std::uint32_t exponent, std::uint64_t captureReason)
{
    {
        // The same decision again keeps the entry (and its place in the countdown).
        util::detail::SpinWordGuard guard(m_resultLock);
        if (m_rest->exponent() == std::min(exponent, MAX_EXPONENT) &&
            m_rest->captureReason() == captureReason) {
            return;
        }
    }
    EntrySharedPtr rest = makeRestEntry(exponent, captureReason, "Warmup");
    util::detail::SpinWordGuard guard(m_resultLock);
    m_rest.swap(rest);
}

void SamplingController::resetResult()
{
    EntrySharedPtr rest = makeRestEntry(0, TraceCaptureReason::ATM, "Rest");
    decltype(m_entries) entries;
    util::detail::SpinWordGuard guard(m_resultLock);
    m_rest.swap(rest);
    m_entries.swap(entries);
    // The old entries go when the lock is released (paths still deciding keep theirs).
}

EntrySharedPtr SamplingController::ruleEntry(const SamplingKey& key, bool fixed)
{
    {
        util::detail::SpinWordGuard guard(m_resultLock);
        if (auto it = m_entries.find(key.hash); it != m_entries.end()) {
            return it->second;
        }
    }
    auto entry = std::make_shared<Entry>(
        SamplingKey{}, 0, AnalyzerType::None,
        fixed ? TraceCaptureReason::FIXED : TraceCaptureReason::ATM, fixed ? "Fixed" : "Reduction");
    entry->setExponent(static_cast<std::uint32_t>(std::max(key.factor, 0)));
    entry->setFixed(fixed);
    util::detail::SpinWordGuard guard(m_resultLock);
    return m_entries.try_emplace(key.hash, std::move(entry)).first->second;
}

NotifyResult SamplingController::resultFor(std::uint64_t hash) const
{
    util::detail::SpinWordGuard guard(m_resultLock);
    if (auto it = m_entries.find(hash); it != m_entries.end()) {
        return {it->second, hash};
    }
    return {m_rest, hash};
}

void SamplingController::warmupRestAdaption()
{
    util::detail::SpinWordGuard guard(m_periodLock);
    const std::uint64_t count = m_periodCount;
    if (count < m_nextWarmupCheck) {
        return;
    }
    // Checkpoints 0, 3, 12, 39, 120, 363, ...
    m_nextWarmupCheck = (m_nextWarmupCheck + 1) * 3;
    setRestExponent(exponentFor(count, threshold()), TraceCaptureReason::ATM);
}

NotifyResult SamplingController::notify(Correlation& correlation, const SamplingKey& key,
                                        AnalyzerType type, const char* name)
{
    if (static_cast<std::uint8_t>(type) >= FIRST_UNSAMPLED_ANALYZER_TYPE) {
        return {};
    }
    const Settings settings = readSettings(correlation);
    const bool fixedAgentSampling = settings.fixedAgentSampling();
    if (isWarmup()) {
        if (fixedAgentSampling) {
            setRestExponent(static_cast<std::uint32_t>(settings.fixedAgentExponent),
                            TraceCaptureReason::FIXED);
        } else {
            warmupRestAdaption();
        }
    }
    if (settings.enableFixedUrlBasedSampling && key.isFixed()) {
        ruleEntry(key, true);
    } else if (settings.enableFixedReductionRuleBasedSampling && key.isReduction()) {
        ruleEntry(key, false);
    }
    bool expected = true;
    if (m_reapplyFixed.compare_exchange_strong(expected, false)) {
        if (fixedAgentSampling) {
            setRestExponent(static_cast<std::uint32_t>(settings.fixedAgentExponent),
                            TraceCaptureReason::FIXED);
        } else if (m_lastFixedExponent != settings.fixedAgentExponent) {
            setRestExponent(static_cast<std::uint32_t>(std::max(m_lastFixedExponent, 0)),
                            TraceCaptureReason::ATM);
        }
        m_lastFixedExponent = settings.fixedAgentExponent;
    }
    countRootPathStart();
    m_statistics.add(key, type, name, m_maxKeys);
    if (key.isIgnored()) {
        return {fixedAgentSampling ? m_ignoreEntryFixed : m_ignoreEntryAtm, key.hash};
    }
    return resultFor(key.hash);
}

void SamplingController::applySettings(const Correlation& correlation)
{
    const auto& c = correlation.config().current();
    m_threshold.store(c.agentRootPathThresholdValid ? c.agentRootPathThreshold.get()
                                                    : c.adaptiveSamplingRootPathThreshold.get(),
                      std::memory_order_relaxed);
    const std::uint32_t topX = c.adaptiveSamplingTopXLimit;
    m_topXsize = topX == 0 ? DEFAULT_TOPX_SIZE : std::min(topX, MAX_TOPX_SIZE);
    const std::uint32_t bucket = c.adaptiveSamplingBucketSizePercent;
    if (bucket >= 1 && bucket <= 100) {
        m_bucketSizePercent = bucket;
    }
    m_logEnabled.store(correlation.debugFlags().logAdaptiveSampling.get(),
                       std::memory_order_relaxed);
}

std::string SamplingController::logPrefix() const
{
    return fmt::format("Traffic Management [{:#018x}]:", m_key->id);
}

void SamplingController::setWarmup(Correlation* correlation, bool warmup)
{
    {
        util::detail::SpinWordGuard guard(m_periodLock);
        if (m_warmup == warmup) {
            return;
        }
        m_warmup = warmup;
    }
    if (correlation != nullptr && m_logEnabled.load(std::memory_order_relaxed) &&
        util::Log::isLoggable(&correlation->log(), util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&correlation->log(), util::Log::LEVEL_DEBUG, "{} warmup phase {}",
                                logPrefix(), warmup ? "enabled" : "disabled");
    }
}

bool SamplingController::refresh(Correlation& correlation, bool refreshShared)
{
    (void)refreshShared; // The controller keeps no counter shared between processes.
    if (threshold() == 0) {
        return true;
    }
    const std::int64_t now = basics::time::monotonicNanos();
    util::detail::SpinWordGuard refreshGuard(m_refreshLock);
    if (!isRefreshDue(now)) {
        return false;
    }
    correlation.state().getData()->counters.increment(CorrelationState::SAMPLING_CYCLES);
    std::int64_t elapsed = 0;
    {
        util::detail::SpinWordGuard guard(m_periodLock);
        elapsed = now - m_periodStart;
        if (elapsed <= 0) {
            elapsed = m_refreshPeriod;
        }
        m_periodStart = now;
        m_periodCount = 0;
    }
    const std::uint64_t thr = threshold();
    const ResultCounts counts = snapshot(correlation, thr);
    if (m_logEnabled.load(std::memory_order_relaxed) && counts.all != 0 &&
        util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG)) {
        const double seconds = std::nearbyint(static_cast<double>(elapsed) / 1e9);
        util::Log::logFormatted(
            &correlation.log(), util::Log::LEVEL_DEBUG,
            "{} {} TopX rootpaths = All({}) ATM({}) FIXED({}) ENF.IGN({}) period={}s Overall({}) "
            "buckets({},size={}%)settings(threshold={}(adapted:{}),topXsize={})",
            logPrefix(), "", counts.all, counts.atm, counts.fixed, counts.enforcedIgnored,
            static_cast<std::int64_t>(seconds), overallCount(), counts.restBuckets,
            m_bucketSizePercent, thr, m_adaptedThreshold, m_topXsize);
    }
    m_reapplyFixed.store(true);
    return counts.atm == 0;
}

SamplingController::ResultCounts SamplingController::snapshot(Correlation& correlation,
                                                              std::uint64_t thr)
{
    setWarmup(&correlation, false);
    auto [total, records, counted] = m_statistics.takeAndReset();
    const Settings settings = readSettings(correlation);
    const bool logEnabled = m_logEnabled.load(std::memory_order_relaxed) &&
                            util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG);
    bool process = counted;
    if (counted && total < thr) {
        const char* reason = nullptr;
        const SamplingUrlMatcher* url = correlation.getUrlMatcher();
        const SamplingRpcMatcher* rpc = correlation.getRpcMatcher();
        if (settings.fixedAgentExponent >= 0 && settings.fixedAgentExponent <= 7) {
            reason = "but fixedAgentExponent is configured";
        } else if (url != nullptr && url->hasEffectiveRules()) {
            reason = "but ignoring/reduction/fixed URL requests is active";
        } else if (rpc != nullptr && rpc->hasEffectiveRules()) {
            reason = "but ignoring/reduction/fixed RPC requests is active";
        } else if (m_logEnabled.load(std::memory_order_relaxed) &&
                   correlation.debugFlags().logAdaptiveSamplingMaxRootPaths.get() > 0) {
            reason = "but counting & logging of root paths is active";
        }
        if (reason != nullptr) {
            if (logEnabled) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "{} Processing even count={} < threshold={}, {}",
                                        logPrefix(), total, thr, reason);
            }
        } else {
            if (logEnabled) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "{} Not processing because count={} < threshold={}",
                                        logPrefix(), total, thr);
            }
            process = false;
        }
    }
    if (!process) {
        resetResult();
        return {};
    }
    correlation.state().getData()->counters.increment(CorrelationState::TOPX_COMPUTATIONS);
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.count != b.count ? a.count > b.count : a.key.hash < b.key.hash;
    });
    const std::int32_t maxRootPaths =
        correlation.debugFlags().logAdaptiveSamplingMaxRootPaths.get();
    if (logEnabled && maxRootPaths > 0) {
        logRootPaths(correlation, records,
                     static_cast<std::size_t>(std::clamp(maxRootPaths, 50, 500)));
    }
    m_adaptedThreshold = thr;

    // One exponent for every adaptively sampled path (the rest entry); rule keys keep theirs.
    ResultCounts counts;
    counts.all = total;
    std::uint64_t adaptive = 0;
    for (const RootPathStatistics::Record& record : records) {
        if (record.key.isIgnored()) {
            counts.enforcedIgnored += record.count;
        } else if ((settings.enableFixedUrlBasedSampling && record.key.isFixed()) ||
                   (settings.enableFixedReductionRuleBasedSampling && record.key.isReduction())) {
            const auto exponent = std::min<std::uint32_t>(
                static_cast<std::uint32_t>(std::max(record.key.factor, 0)), MAX_EXPONENT);
            counts.fixed += record.count >> exponent;
        } else {
            adaptive += record.count;
        }
    }
    std::uint32_t exponent = 0;
    std::uint64_t reason = TraceCaptureReason::ATM;
    if (settings.fixedAgentSampling()) {
        exponent = static_cast<std::uint32_t>(settings.fixedAgentExponent);
        reason = TraceCaptureReason::FIXED;
        counts.fixed += adaptive >> exponent;
    } else {
        exponent = exponentFor(adaptive, thr);
        counts.atm = adaptive >> exponent;
    }
    counts.restBuckets = 1;
    EntrySharedPtr rest = makeRestEntry(exponent, reason, "Rest");
    {
        util::detail::SpinWordGuard guard(m_resultLock);
        m_rest.swap(rest);
    }
    {
        util::detail::SpinWordGuard guard(m_periodLock);
        m_estimate = counts.atm;
    }
    return counts;
}

void SamplingController::logRootPaths(Correlation& correlation,
                                      const std::vector<RootPathStatistics::Record>& records,
                                      std::size_t maxLines) const
{
    util::Log* log = &correlation.log();
    const std::string prefix = logPrefix();
    std::uint64_t total = 0;
    for (const RootPathStatistics::Record& record : records) {
        total += record.count;
    }
    util::Log::logFormatted(
        log, util::Log::LEVEL_DEBUG,
        "{:>10} ----- Processed {} root paths with {} unique hashes in the last interval -----",
        prefix, total, records.size());
    const std::size_t lines = std::min(maxLines, records.size());
    for (std::size_t i = 0; i < lines; ++i) {
        const RootPathStatistics::Record& r = records[i];
        const double multiplicity =
            r.sampled == 0 ? 1.0 : static_cast<double>(r.count) / static_cast<double>(r.sampled);
        util::Log::logFormatted(
            log, util::Log::LEVEL_DEBUG, "{:>10} {:>7} : Smp{:>6} | Ign{:>6} | {:<19} of {}({})",
            prefix, r.count, r.sampled, r.ignored,
            fmt::format("exp({:3.1f}) mul({:3.1f})", std::log2(multiplicity), multiplicity),
            analyzerTypeName(r.analyzerType), r.name ? *r.name : "<none>");
    }
    if (records.size() > lines) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{:>10} {} log lines/hashes skipped",
                                prefix, records.size() - lines);
    }
}

void SamplingController::reset()
{
    {
        util::detail::SpinWordGuard guard(m_periodLock);
        m_warmup = true;
        m_nextWarmupCheck = 0;
        m_periodStart = basics::time::monotonicNanos();
        m_overallCount = 0;
        m_periodCount = 0;
        m_estimate = 0;
    }
    m_bucketSizePercent = DEFAULT_BUCKET_SIZE_PERCENT;
    m_topXsize = DEFAULT_TOPX_SIZE;
    m_maxKeys = DEFAULT_MAX_KEYS;
    m_threshold.store(DEFAULT_THRESHOLD, std::memory_order_relaxed);
    m_adaptedThreshold = 0;
    m_reapplyFixed.store(true);
    m_statistics.clear();
    resetResult();
    m_lastRefresh = basics::time::monotonicNanos();
}

} // namespace correlation::sampling
