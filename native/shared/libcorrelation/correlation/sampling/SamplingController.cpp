/*
 * Decides how densely new root paths are captured, by counting them during a period and deriving a
 * sampling exponent per key at its end. Each path enters through notify, which counts its key and
 * answers from the current result; countSampled later reports what became of it. refresh closes a
 * period, regularly or early on a burst, and runs processPeriod, snapshot and buildTopX to replace
 * that result. Until the first period ends, a warm-up estimate steers the shared rest entry. Locks
 * nest in one order: the refresh lock, then the period lock, then those of the statistics and the
 * result.
 */
#include <correlation/sampling/SamplingController.h>

#include <correlation/Correlation.h>
#include <correlation/CorrelationDebugFlags.h>
#include <correlation/sampling/SamplingRpcMatcher.h>
#include <correlation/sampling/SamplingSettings.h>
#include <correlation/sampling/SamplingUrlMatcher.h>
#include <correlation/sampling/TopXAdaption.h>
#include <correlation/sampling/TopXMap.h>
#include <correlation/sampling/WebRequestKeyBuilder.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <algorithm>
#include <cmath>

namespace correlation::sampling {

namespace {

// Analyzer types from this value on get an empty result from notify and are not counted at all.
constexpr std::uint8_t FIRST_UNSAMPLED_ANALYZER_TYPE = 12;
constexpr std::uint32_t MAX_TOPX_SIZE = 100;
// A burst scales the threshold to the elapsed part of the period, counting at least this.
constexpr std::int64_t MIN_BURST_PERIOD = 10'000'000'000LL;

// Ignored keys share one of two such entries, which differ only in their capture reason, so notify
// can answer them without an entry per key.
EntrySharedPtr makeIgnoreEntry(std::uint64_t captureReason, SharedGenerator* generator)
{
    auto entry = std::make_shared<Entry>(SamplingKey{}, 0, AnalyzerType::None, captureReason,
                                         std::string(), generator);
    entry->setState(SamplingCountdown::MAX_EXPONENT, captureReason, true, false);
    return entry;
}

// The smallest exponent that brings count down to the threshold (at most 15).
std::uint32_t exponentFor(std::uint64_t count, std::uint64_t threshold) noexcept
{
    // Each step halves the count, as one more exponent halves the captured paths: 1000 against a
    // threshold of 300 goes to 500, then 250, giving 2. At the cap the remaining count can still
    // lie above the threshold.
    std::uint32_t exponent = 0;
    while (count > threshold && exponent != SamplingCountdown::MAX_EXPONENT) {
        count >>= 1;
        ++exponent;
    }
    return exponent;
}

std::uint64_t percentOf(std::uint64_t part, std::uint64_t whole) noexcept
{
    return whole == 0 ? 0 : part * 100 / whole;
}

} // namespace

SamplingController::SamplingController(std::shared_ptr<SamplingControllerKey> key, Clock clock,
                                       SharedGenerator* generator)
    : SamplingRefresher(nullptr, false, clock), m_key(std::move(key)), m_generator(generator),
      m_ignoreEntryAtm(makeIgnoreEntry(TraceCaptureReason::ATM, generator)),
      m_ignoreEntryFixed(makeIgnoreEntry(TraceCaptureReason::FIXED, generator)),
      m_periodStart(now()), m_throughput(now()), m_result(generator)
{
}

SamplingController::~SamplingController() = default;

std::uint64_t SamplingController::resourceHash() noexcept
{
    return resourceName().hash();
}

// A threshold of 0 switches sampling off just as the key's flag does; refresh treats it the same
// way.
bool SamplingController::isActive() const noexcept
{
    return m_key->active.load(std::memory_order_relaxed) && threshold() != 0;
}

// Runs on across periods, unlike periodCount, so that the burst check can take differences between
// two readings. Only reset sets it back to 0.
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

EntrySharedPtr SamplingController::restEntry() const
{
    return m_result.getEntries().second;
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

// Runs before the current path is counted, so the first path sees a count of 0 and sets exponent
// 0. At checkpoint 120 with a threshold of 50 the count is halved twice (60, 30) and the rest
// entry gets exponent 2. The spread of the checkpoints keeps this work rare as traffic grows.
void SamplingController::warmupRestAdaption()
{
    util::detail::SpinWordGuard guard(m_periodLock);
    const std::uint64_t count = m_periodCount;
    if (count < m_nextWarmupCheck) {
        return;
    }
    // Checkpoints 0, 3, 12, 39, 120, 363, ...
    m_nextWarmupCheck = (m_nextWarmupCheck + 1) * 3;
    // The period lock is still held here, so code that holds a lock of the result must not ask for
    // the period lock, or two threads could wait for each other.
    m_result.setRestExponent(exponentFor(count, threshold()), TraceCaptureReason::ATM);
}

// The order matters: warm-up and rule keys change the result first, then the path is counted, and
// the lookup comes last so that it sees those changes. An empty result is returned before anything
// is counted.
NotifyResult SamplingController::notify(Correlation& correlation, const SamplingKey& key,
                                        AnalyzerType type, const char* name)
{
    if (static_cast<std::uint8_t>(type) >= FIRST_UNSAMPLED_ANALYZER_TYPE) {
        return {};
    }
    const SamplingSettings settings = SamplingSettings::read(correlation);
    const bool fixedAgentSampling = settings.fixedAgentSampling();
    if (isWarmup()) {
        if (fixedAgentSampling) {
            m_result.warmupFixed(settings.fixedAgentExponent, key);
        } else {
            warmupRestAdaption();
        }
    }
    // Keys of fixed and reduction rules are entered at once instead of at the end of the period,
    // so their first path can already find them. Each kind depends on its own setting.
    if (settings.enableFixedUrlBasedSampling && key.isFixed()) {
        m_result.addFixed(key);
    } else if (settings.enableFixedReductionRuleBasedSampling && key.isReduction()) {
        m_result.addReduction(key);
    }
    // A failed exchange overwrites this variable, so it has to be a fresh local for each call.
    bool expected = true;
    if (m_reapplyFixed.compare_exchange_strong(expected, false)) {
        // Exactly one path after each period brings the rest entry to the fixed exponent.
        const std::int32_t last = m_lastFixedExponent.load(std::memory_order_relaxed);
        if (fixedAgentSampling) {
            m_result.setRestExponent(static_cast<std::uint32_t>(settings.fixedAgentExponent),
                                     TraceCaptureReason::FIXED);
        } else if (last != settings.fixedAgentExponent) {
            m_result.setRestExponent(static_cast<std::uint32_t>(std::max(last, 0)),
                                     TraceCaptureReason::ATM);
        }
        m_lastFixedExponent.store(settings.fixedAgentExponent, std::memory_order_relaxed);
    }
    countRootPathStart();
    // Under fixed sampling the average is not fed, nor is it when burst checking is off, which
    // saves the clock read and the lock.
    if (!fixedAgentSampling && correlation.config().current().adaptiveSamplingBurstChecking) {
        m_throughput.addPath(now());
    }
    // Ignored keys are counted too, so this has to stay ahead of the early return below.
    m_statistics.add(key, type, name, m_maxKeys.load(std::memory_order_relaxed));
    if (key.isIgnored()) {
        return {fixedAgentSampling ? m_ignoreEntryFixed : m_ignoreEntryAtm, key.hash};
    }
    return m_result.getNotifyResult(key.hash);
}

void SamplingController::applySettings(Correlation& correlation)
{
    const auto& c = correlation.config().current();
    if (!m_emergency.isActive()) {
        // Emergency sampling owns the threshold while it is on.
        m_threshold.store(c.agentRootPathThresholdValid ? c.agentRootPathThreshold.get()
                                                        : c.adaptiveSamplingRootPathThreshold.get(),
                          std::memory_order_relaxed);
    }
    const std::uint32_t topX = c.adaptiveSamplingTopXLimit;
    // 0 selects the default and 250 is cut to 100. The bucket size below is handled differently: a
    // value outside 1 to 100 is dropped and the former one stays in force.
    m_topXsize.store(topX == 0 ? DEFAULT_TOPX_SIZE : std::min(topX, MAX_TOPX_SIZE),
                     std::memory_order_relaxed);
    const std::uint32_t bucket = c.adaptiveSamplingBucketSizePercent;
    if (bucket >= 1 && bucket <= 100) {
        m_bucketSizePercent.store(bucket, std::memory_order_relaxed);
    }
    m_logEnabled.store(correlation.debugFlags().logAdaptiveSampling.get(),
                       std::memory_order_relaxed);
}

std::string SamplingController::logPrefix() const
{
    // The id is padded to 16 hex digits after 0x, so 0x2a prints as 0x000000000000002a and the
    // prefixes of several controllers line up.
    return fmt::format("Traffic Management [{:#018x}]:", m_key->id);
}

void SamplingController::setWarmup(Correlation* correlation, bool warmup)
{
    // The exchange lets only the call that really changes the phase go on, so each change is
    // logged at most once. reset passes no correlation and changes the phase silently.
    if (m_warmup.exchange(warmup) == warmup) {
        return;
    }
    if (correlation != nullptr && m_logEnabled.load(std::memory_order_relaxed) &&
        util::Log::isLoggable(&correlation->log(), util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&correlation->log(), util::Log::LEVEL_DEBUG, "{} warmup phase {}",
                                logPrefix(), warmup ? "enabled" : "disabled");
    }
}

// Returns true when sampling is off or when the processed period ended with no adaptively counted
// paths, which includes a period that snapshot skipped. It returns false when no period was due.
// The refresh lock is held throughout, so two callers cannot close the same period twice.
bool SamplingController::refresh(Correlation& correlation, bool refreshSharedToo)
{
    if (threshold() == 0) {
        return true;
    }
    const std::int64_t nowNanos = now();
    util::detail::SpinWordGuard refreshGuard(m_refreshLock);
    if (correlation.config().current().adaptiveSamplingBurstChecking &&
        m_throughput.shouldTrigger(correlation, overallCount(), threshold(), nowNanos,
                                   m_refreshPeriod)) {
        const ResultCounts counts = processPeriod(correlation, nowNanos, true);
        // A burst counts as a refresh, so the next regular period is measured from here.
        m_lastRefresh.store(nowNanos, std::memory_order_relaxed);
        return counts.atm == 0;
    }
    if (isRefreshDue(nowNanos)) {
        if (refreshSharedToo) {
            refreshShared(nowNanos);
        }
        const ResultCounts counts = processPeriod(correlation, nowNanos, false);
        // Restarts the burst window, so no burst check follows within 10 s of a regular period.
        m_throughput.setLastCheck(nowNanos);
        return counts.atm == 0;
    }
    return false;
}

SamplingController::ResultCounts
SamplingController::processPeriod(Correlation& correlation, std::int64_t nowNanos, bool burst)
{
    correlation.state().getData()->counters.increment(CorrelationState::SAMPLING_CYCLES);
    std::int64_t elapsed = 0;
    {
        util::detail::SpinWordGuard guard(m_periodLock);
        elapsed = nowNanos - m_periodStart;
        // The divisions below need a positive time, so a clock that has not moved on is read as
        // one full period.
        if (elapsed <= 0) {
            elapsed = m_refreshPeriod;
        }
        m_periodStart = nowNanos;
        m_periodCount = 0;
    }
    std::uint64_t thr = threshold();
    if (burst && m_refreshPeriod >= MIN_BURST_PERIOD) {
        // k is the full period in percent of the elapsed time. With a 60 s period, a burst after
        // 20 s gives k = 300 and a threshold of 1000 becomes 333; after 5 s the second term limits
        // k to 600, as if 10 s had passed, giving 166. Without that limit a very short burst would
        // shrink the threshold towards 0.
        const std::int64_t k =
            std::min(100 * m_refreshPeriod / elapsed, 100 * m_refreshPeriod / MIN_BURST_PERIOD);
        if (k > 0) {
            thr = thr * 100 / static_cast<std::uint64_t>(k);
        }
    }
    const ResultCounts counts = snapshot(correlation, thr);
    if (m_logEnabled.load(std::memory_order_relaxed)) {
        logPeriod(correlation, burst, counts, elapsed, thr);
    }
    // Evaluated after the snapshot: this period has already used its own copy of the threshold, so
    // a change made here counts from the next one.
    if (correlation.config().current().emergencySampling) {
        m_emergency.evaluate(correlation);
    }
    // Set last, once the new result is in place, because that result has a fresh rest state which
    // the next path must bring to the fixed exponent.
    m_reapplyFixed.store(true);
    return counts;
}

SamplingController::ResultCounts SamplingController::snapshot(Correlation& correlation,
                                                              std::uint64_t thr)
{
    // The first period to end closes the warm-up, even if its traffic is too low to be processed;
    // from then on notify no longer adjusts the rest entry by checkpoints.
    setWarmup(&correlation, false);
    auto [total, records, counted] = m_statistics.takeAndReset();
    const bool logEnabled = m_logEnabled.load(std::memory_order_relaxed) &&
                            util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG);
    bool process = counted;
    if (counted && total < thr) {
        // The text is also the decision: a period below the threshold is processed only if one of
        // the cases sets it. A count of 400 against 1000 with none of them leads to the reset
        // below, while a count equal to the threshold is processed anyway.
        const char* reason = nullptr;
        const SamplingUrlMatcher* url = correlation.getUrlMatcher();
        const SamplingRpcMatcher* rpc = correlation.getRpcMatcher();
        if (SamplingSettings::isFixedAgentExponent(correlation.config().current().fixedAgentExponent)) {
            reason = "but fixedAgentExponent is configured";
        } else if (url != nullptr && url->hasRules() && url->hasEffectiveRules()) {
            reason = "but ignoring/reduction/fixed URL requests is active";
        } else if (rpc != nullptr && rpc->hasRules() && rpc->hasEffectiveRules()) {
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
        // Everything is captured until the next processed period.
        m_result.reset();
        return {};
    }
    const TopXMap map = buildTopX(correlation, total, records, thr);
    UTIL_ASSERT_TEXT(map.restPtr != nullptr, "topXmap.restPtr!=nullptr");
    const TopXMap::Counts counts = map.resultCounts();
    {
        // buildTopX has stored the estimate of its adaption; this replaces it with the count taken
        // from the finished map, which also covers fixed sampling, where no adaption runs.
        util::detail::SpinWordGuard guard(m_periodLock);
        m_estimate = counts.adaptive;
    }
    m_result.setTopX(map);
    // The values are assigned by position, so their order must follow the fields of ResultCounts.
    return {map.restBuckets, total, counts.adaptive, counts.fixed, counts.enforcedIgnored};
}

TopXMap SamplingController::buildTopX(Correlation& correlation, std::uint64_t total,
                                      std::vector<RootPathStatistics::Record>& records,
                                      std::uint64_t thr)
{
    correlation.state().getData()->counters.increment(CorrelationState::TOPX_COMPUTATIONS);
    // Equal counts are ordered by hash, as the map they came from has no stable order. The Rest
    // record is sorted in by its count and is no longer last. logRootPaths relies on this order to
    // print the busiest keys first.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.count != b.count ? a.count > b.count : a.key.hash < b.key.hash;
    });
    const bool logEnabled = m_logEnabled.load(std::memory_order_relaxed);
    const std::int32_t maxRootPaths =
        correlation.debugFlags().logAdaptiveSamplingMaxRootPaths.get();
    if (logEnabled && maxRootPaths > 0 &&
        util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG)) {
        // Any positive setting turns the listing on, but it is held between 50 and 500 lines: 10
        // prints up to 50.
        logRootPaths(correlation, records,
                     static_cast<std::size_t>(std::clamp(maxRootPaths, 50, 500)));
    }
    m_adaptedThreshold.store(thr, std::memory_order_relaxed);
    const SamplingSettings settings = SamplingSettings::read(correlation);
    const std::uint32_t topXsize = m_topXsize.load(std::memory_order_relaxed);
    TopXMap map = buildTopXMap(correlation, records, topXsize, settings, m_generator);
    // A fixed exponent needs neither buckets nor a threshold, so the map is finished here and the
    // estimate is left to snapshot.
    if (settings.fixedAgentSampling()) {
        map.applyFixedExponent();
        return map;
    }
    map.assignInitialExponents(total, m_bucketSizePercent.load(std::memory_order_relaxed),
                               topXsize, thr);
    std::uint64_t estimate = 0;
    // The initial exponents are only a starting point; one of two adaptions then fits them to the
    // threshold. Which one runs depends on whether reduction rules are enabled.
    if (settings.enableFixedReductionRuleBasedSampling) {
        TopXAdaption adaption(map, resourceHash(), thr, logPrefix());
        estimate = adaption.adapt(thr);
    } else {
        TopXsortedVector adaption(map, resourceHash(), thr, logPrefix(),
                                  logEnabled ? &correlation.log() : nullptr);
        estimate = adaption.adapt(correlation, thr);
    }
    util::detail::SpinWordGuard guard(m_periodLock);
    m_estimate = estimate;
    return map;
}

void SamplingController::logPeriod(Correlation& correlation, bool burst,
                                   const ResultCounts& counts, std::int64_t elapsed,
                                   std::uint64_t thr) const
{
    util::Log* log = &correlation.log();
    if (counts.all == 0 || !util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    const std::string prefix = logPrefix();
    const auto seconds =
        static_cast<std::int64_t>(std::nearbyint(static_cast<double>(elapsed) / 1e9));
    util::Log::logFormatted(
        log, util::Log::LEVEL_DEBUG,
        "{} {} TopX rootpaths = All({}) ATM({}) FIXED({}) ENF.IGN({}) period={}s Overall({}) "
        "buckets({},size={}%)settings(threshold={}(adapted:{}),topXsize={})",
        prefix, burst ? " BURST" : "", counts.all, counts.atm, counts.fixed,
        counts.enforcedIgnored, seconds, overallCount(), counts.restBuckets,
        m_bucketSizePercent.load(std::memory_order_relaxed), thr, adaptedThreshold(), topXsize());
    auto [entries, rest] = m_result.getEntries();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a->count() > b->count(); });
    const auto line = [&](const Entry& entry) {
        const std::uint32_t exponent = entry.exponent();
        // The captured count is computed from the exponent, not measured: 1000 paths at exponent 3
        // show as 125 with mul(8). Its share is taken within its own group, fixed or adaptive,
        // while the first percentage refers to all paths.
        const std::uint64_t captured = entry.count() >> exponent;
        const bool ignored = entry.isIgnored();
        const bool fixed = entry.isFixed();
        const std::string exponentText =
            ignored ? std::string("#### ignored ####")
                    : fmt::format("{} exp({}) mul({})", fixed ? "FIX" : "   ", exponent,
                                  std::uint64_t{1} << exponent);
        const std::string shareText =
            fixed     ? fmt::format("Fixed:{:>3} %", percentOf(captured, counts.fixed))
            : ignored ? std::string("----------")
                      : fmt::format("  Atm:{:>3} %", percentOf(captured, counts.atm));
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                "{} {:>7} : {:>3} % - {:<20} -> {:>4} ({:>11})  of {}", prefix,
                                entry.count(), percentOf(entry.count(), counts.all), exponentText,
                                captured, shareText, entry.describe());
    };
    for (const EntrySharedPtr& entry : entries) {
        if (entry->count() != 0) {
            line(*entry);
        }
    }
    // The rest entry is printed last and even with a count of 0, unlike the entries above.
    line(*rest);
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
        // The multiplicity is measured from what was really captured: 800 paths with 100 sampled
        // give mul(8.0) and exp(3.0). With nothing sampled it is set to 1, which avoids a division
        // by zero and prints exp(0.0).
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

void SamplingController::resetAfterFork()
{
    // Only the forking thread lives on in the child, so a lock held by another thread would never
    // be released. All of them are cleared before reset, which takes several itself and would
    // otherwise spin forever.
    m_periodLock = 0;
    m_refreshLock = 0;
    m_ignoreEntryAtm->resetLockAfterFork();
    m_ignoreEntryFixed->resetLockAfterFork();
    m_throughput.resetLockAfterFork();
    m_statistics.resetLockAfterFork();
    m_result.resetLocksAfterFork();
    reset();
}

void SamplingController::reset()
{
    const std::int64_t nowNanos = now();
    {
        util::detail::SpinWordGuard guard(m_periodLock);
        // With the warm-up on and its checkpoint back at 0, the very next path sets the rest
        // exponent anew.
        setWarmup(nullptr, true);
        m_nextWarmupCheck = 0;
        m_periodStart = nowNanos;
        // Configured values fall back to the defaults here and stay there until applySettings runs
        // again.
        m_bucketSizePercent.store(DEFAULT_BUCKET_SIZE_PERCENT, std::memory_order_relaxed);
        m_topXsize.store(DEFAULT_TOPX_SIZE, std::memory_order_relaxed);
        m_maxKeys.store(DEFAULT_MAX_KEYS, std::memory_order_relaxed);
        m_threshold.store(DEFAULT_THRESHOLD, std::memory_order_relaxed);
        m_adaptedThreshold.store(0, std::memory_order_relaxed);
        m_overallCount = 0;
        m_periodCount = 0;
        m_reapplyFixed.store(true);
        m_estimate = 0;
        m_statistics.clear();
        m_result.reset();
    }
    // Starts a full period from now, in step with m_periodStart above.
    m_lastRefresh.store(nowNanos, std::memory_order_relaxed);
}

} // namespace correlation::sampling
