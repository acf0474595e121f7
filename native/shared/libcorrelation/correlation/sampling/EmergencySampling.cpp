/*
 * Cuts sampling down when too many paths are skipped for lack of resources, and eases it back as
 * that stops. Each evaluate turns counter deltas into a skipped ratio, records it with the current
 * level, and lets decide activate, escalate, hold, step down or deactivate. In adaptive mode the
 * lever is the sampling controller's threshold, in fixed mode the agent exponent. The values from
 * before activation are saved then and handed back on deactivation, together with the last value
 * set here.
 */
#include <correlation/sampling/EmergencySampling.h>

#include <correlation/Correlation.h>
#include <correlation/CorrelationDebugFlags.h>
#include <correlation/sampling/SamplingController.h>

#include <util/Log.h>

#include <algorithm>

namespace correlation::sampling {

namespace {

constexpr CorrelationState::Counter SKIP_COUNTERS[] = {
    CorrelationState::SKIPPED_PATH_ACCESSOR, CorrelationState::SKIPPED_AGENT_RESOURCE,
    CorrelationState::SKIPPED_NODE_POOL, CorrelationState::SKIPPED_PATH_POOL,
    CorrelationState::SKIPPED_ATTACHMENT_POOL};

// The cast turns negative exponents into very large numbers, so they count as adaptive too: -1
// becomes 4294967295.
bool isAdaptiveExponent(std::int32_t exponent) noexcept
{
    return static_cast<std::uint32_t>(exponent) > EmergencySampling::MAX_FIXED_EXPONENT;
}

// Keeps a negative delta from becoming a huge unsigned count.
std::uint64_t positive(std::int64_t value) noexcept
{
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

} // namespace

// Lowers the threshold by the skipped percentage: 1000 at 30% gives 1000 * 70 / 100 = 700. From
// 100% on the factor would be zero or wrap around, so such ratios act like 99%, and 1000 becomes
// 10. The product is 128 bits wide so that large thresholds don't overflow, and the result is at
// least 1.
std::uint64_t EmergencySampling::reduceThreshold(std::uint64_t threshold,
                                                 std::uint64_t skippedRatio) noexcept
{
    const unsigned __int128 reduced =
        skippedRatio < 100 ? static_cast<unsigned __int128>(threshold) * (100 - skippedRatio)
                           : threshold;
    return reduced < 100 ? 1 : static_cast<std::uint64_t>(reduced / 100);
}

// Tells whether a kept record made at the given level reached the limit. decide asks this about
// the level it wants to step down to.
bool EmergencySampling::hasUnsafeHistory(std::int32_t level, std::uint64_t percent) const noexcept
{
    return std::any_of(m_history.begin(), m_history.end(), [&](const HistoryRecord& record) {
        return record.level == level && record.skippedRatio >= percent;
    });
}

// Changes made here go through this method so that m_setThreshold holds the last value set, which
// deactivate needs.
void EmergencySampling::setThreshold(Correlation& correlation, std::uint64_t value)
{
    correlation.defaultSamplingController().setThreshold(value);
    m_setThreshold = value;
}

void EmergencySampling::setExponent(Correlation& correlation, std::int32_t value)
{
    correlation.setFixedAgentExponent(value);
    m_setExponent = value;
}

void EmergencySampling::evaluate(Correlation& correlation)
{
    const auto& settings = correlation.config().current();
    // The setting is read as a signed number: a negative one means every ratio counts.
    const auto configured =
        static_cast<std::int32_t>(settings.emergencySamplingSkippedRatioThresholdPercent.get());
    const std::uint64_t limit = configured > 0 ? static_cast<std::uint64_t>(configured) : 0;

    const CorrelationState::Snapshot current =
        CorrelationState::Counters::takeSnapshot(*correlation.state().getData());
    const CorrelationState::Snapshot delta =
        CorrelationState::Counters::delta(m_previousCounters, current);
    // An overflowed delta says nothing usable about the ratio, so the round ends before the
    // history, level or sampling values change.
    if (delta.overflow) {
        return;
    }
    const std::uint64_t started = positive(delta[CorrelationState::PATHS]);
    std::uint64_t skipped = 0;
    for (const CorrelationState::Counter counter : SKIP_COUNTERS) {
        skipped += positive(delta[counter]);
    }
    // Whole percent, rounded down: 30 skipped against 200 started is 15. Skips are counted apart
    // from starts, so the ratio can exceed 100. With no starts it is 0, even if paths were
    // skipped.
    const std::uint64_t skippedRatio = started >= 1 ? skipped * 100 / started : 0;
    const auto poolUtil = static_cast<std::int32_t>(correlation.getResourceUsagePercent());

    // Recorded before decide runs, so the level is the one in force while these counts were
    // gathered, not the one chosen from them.
    m_history.push_back({skippedRatio, poolUtil, m_level});
    if (m_history.size() > HISTORY_SIZE) {
        m_history.pop_front();
    }
    const std::int32_t exponent = settings.fixedAgentExponent;
    // While active, the mode comes from the exponent saved at activation, since the current one
    // may have been changed here. Adaptive activation saves -1, which reads as adaptive again, so
    // the mode stays put until deactivation.
    const bool adaptive = isAdaptiveExponent(m_active ? m_savedExponent : exponent);
    util::Log* log = &correlation.log();
    const bool logging = correlation.debugFlags().logAdaptiveSampling.get() &&
                         util::Log::isLoggable(log, util::Log::LEVEL_DEBUG);
    if (logging) {
        util::Log::logFormatted(
            log, util::Log::LEVEL_DEBUG,
            "EmergencySampling evaluate: started={}, skipped={}, skippedRatio={}%, poolUtil={}%, "
            "threshold={}%, active={}, level={}, mode={}, exponent={}, adaptiveThreshold={}",
            started, skipped, skippedRatio, poolUtil, limit, m_active, m_level,
            adaptive ? "adaptive" : "fixed", exponent,
            correlation.defaultSamplingController().threshold());
    }
    // The decision is made and applied whether or not logging is on; the message is just its
    // description.
    const std::optional<std::string> message =
        decide(correlation, started, skippedRatio, poolUtil, limit, adaptive);
    if (message && logging) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}", *message);
    }
}

// Takes at most one step per call and returns its description, or nothing when there is no change
// to report. The order of the checks matters: inactive first, then no traffic, then a high ratio,
// and last the ways back down.
std::optional<std::string> EmergencySampling::decide(Correlation& correlation,
                                                     std::uint64_t started,
                                                     std::uint64_t skippedRatio,
                                                     std::int32_t poolUtil, std::uint64_t limit,
                                                     bool adaptive)
{
    SamplingController& controller = correlation.defaultSamplingController();
    const std::uint64_t threshold = controller.threshold();
    const std::int32_t exponent = correlation.config().current().fixedAgentExponent;
    if (!m_active) {
        // With a limit of 0 this does not hold for any ratio, so the first evaluation activates.
        if (skippedRatio < limit) {
            return std::nullopt;
        }
        m_active = true;
        m_level = 1;
        if (adaptive) {
            m_savedExponent = -1;
            m_savedThreshold = threshold;
            setThreshold(correlation, reduceThreshold(threshold, skippedRatio));
            return fmt::format("EmergencySampling activated (adaptive): skippedRatio={}% "
                               "poolUtil={}%, threshold {} -> {}, level={}",
                               skippedRatio, poolUtil, threshold, m_setThreshold, m_level);
        }
        m_savedExponent = exponent;
        // An exponent already at its largest stays there, yet the level still becomes 1.
        setExponent(correlation, exponent < MAX_FIXED_EXPONENT ? exponent + 1 : exponent);
        return fmt::format("EmergencySampling activated (fixed): skippedRatio={}% poolUtil={}%, "
                           "exponent {} -> {}, level={}",
                           skippedRatio, poolUtil, exponent, m_setExponent, m_level);
    }
    // No path started in this round: emergency sampling ends at once from whatever level, without
    // looking at pool use or history.
    if (started == 0) {
        return deactivate(correlation, skippedRatio, poolUtil, adaptive);
    }
    if (skippedRatio >= limit) {
        if (adaptive) {
            // Reductions build on the current threshold, not the saved one: at 20% skipped, 1000
            // goes to 800 and then to 640.
            ++m_level;
            setThreshold(correlation, reduceThreshold(threshold, skippedRatio));
            return fmt::format("EmergencySampling escalate (adaptive): skippedRatio={}% "
                               "poolUtil={}%, threshold {} -> {}, level={}",
                               skippedRatio, poolUtil, threshold, m_setThreshold, m_level);
        }
        // The level is left alone here as well, so that each level above 1 stands for one raise of
        // the exponent.
        if (exponent > MAX_FIXED_EXPONENT - 1) {
            return std::nullopt; // the exponent is at its largest
        }
        ++m_level;
        setExponent(correlation, exponent + 1);
        return fmt::format("EmergencySampling escalate (fixed): skippedRatio={}% poolUtil={}%, "
                           "exponent {} -> {}, level={}",
                           skippedRatio, poolUtil, exponent, m_setExponent, m_level);
    }
    // From here on the ratio is below the limit; pool use can still block the way down.
    const bool capacitySafe = poolUtil <= SAFE_POOL_UTIL;
    if (m_level <= 1) {
        if (!capacitySafe) {
            return fmt::format("EmergencySampling hold (deactivation blocked): skippedRatio={}% "
                               "poolUtil={}% >= {}%, keeping level={}",
                               skippedRatio, poolUtil, SAFE_POOL_UTIL + 1, m_level);
        }
        return deactivate(correlation, skippedRatio, poolUtil, adaptive);
    }
    // Going from level 1 to 2 leaves a level 1 record that reached the limit. With the limit
    // unchanged, the step back waits until newer records push that one out of the history, which
    // damps swinging between two levels.
    const bool historySafe = !hasUnsafeHistory(m_level - 1, limit);
    if (!historySafe || !capacitySafe) {
        return fmt::format("EmergencySampling hold: skippedRatio={}% poolUtil={}%, "
                           "historySafe={}, capacitySafe={}, keeping level={}",
                           skippedRatio, poolUtil, historySafe, capacitySafe, m_level);
    }
    --m_level;
    if (adaptive) {
        // Halfway back to the saved threshold; one that is already above it stays.
        const std::uint64_t relaxed =
            threshold < m_savedThreshold ? threshold + (m_savedThreshold - threshold) / 2
                                         : threshold;
        setThreshold(correlation, relaxed);
        return fmt::format("EmergencySampling step-down (adaptive): skippedRatio={}% "
                           "poolUtil={}%, threshold {} -> {}, level={}",
                           skippedRatio, poolUtil, threshold, relaxed, m_level);
    }
    // Takes back one raise; the original exponent itself returns through deactivate.
    setExponent(correlation, exponent - 1);
    return fmt::format("EmergencySampling step-down (fixed): skippedRatio={}% poolUtil={}%, "
                       "exponent {} -> {}, level={}",
                       skippedRatio, poolUtil, exponent, m_setExponent, m_level);
}

std::string EmergencySampling::deactivate(Correlation& correlation, std::uint64_t skippedRatio,
                                          std::int32_t poolUtil, bool adaptive)
{
    m_level = 0;
    m_active = false;
    // Old records would otherwise block step-downs in the next emergency.
    m_history.clear();
    if (adaptive) {
        SamplingController& controller = correlation.defaultSamplingController();
        // The message below reads the threshold back from the controller, so it reports the value
        // in force rather than assuming the saved one.
        controller.replaceThreshold(m_setThreshold, m_savedThreshold);
        return fmt::format("EmergencySampling deactivated (adaptive): skippedRatio={}% "
                           "poolUtil={}%, restored threshold to {}",
                           skippedRatio, poolUtil, controller.threshold());
    }
    correlation.replaceFixedAgentExponent(m_setExponent, m_savedExponent);
    return fmt::format("EmergencySampling deactivated (fixed): skippedRatio={}% poolUtil={}%, "
                       "restored exponent to {}",
                       skippedRatio, poolUtil, correlation.config().current().fixedAgentExponent.get());
}

} // namespace correlation::sampling
