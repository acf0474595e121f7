/*
 * Judges a running path by its age and its inactivity and returns the decision, leaving it to the
 * caller to carry it out. check() tests the lifetime first, then the short limit, and lets a path
 * that exceeds it go on under the long limit if a long-runner place is free. m_longRunners counts
 * the places taken; check() takes one and pathLeftSlot() returns it, so the two must stay balanced
 * for each path.
 */
#include <correlation/subpath/TimeoutHandler.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>

#include <limits>

namespace correlation {

namespace {

// Set until the long-runner threshold was reported; one message per process.
std::atomic<bool> s_thresholdNotReported{true};

constexpr std::int64_t NANOS_PER_MILLI_TIMEOUT_HANDLER = 1'000'000;

// A limit in milliseconds as nanoseconds; limits too large to express never pass.
std::int64_t toNanos(std::int64_t millis) noexcept
{
    // Dividing the maximum keeps the test itself from overflowing: 9,223,372,036,854 ms is still
    // multiplied, one more gives the maximum. check() passes only limits above 0.
    return millis > std::numeric_limits<std::int64_t>::max() / NANOS_PER_MILLI_TIMEOUT_HANDLER
               ? std::numeric_limits<std::int64_t>::max()
               : millis * NANOS_PER_MILLI_TIMEOUT_HANDLER;
}

void debugLine(Correlation& correlation, const char* what, const SubPath& path, const char* measure,
               std::int64_t nanos)
{
    if (!correlation.debugFlags().logPathLimitationReached.get()) {
        return;
    }
    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                            "Try to {} PATH {}, {} {} reached", what, path.getTagAndTraceIdString(),
                            measure, logging::getMillisecondsString(nanos));
}

} // namespace

TimeoutHandler::Decision TimeoutHandler::check(Correlation& correlation, SubPath& path,
                                               std::int64_t now)
{
    // Main and local paths may have ended and still wait for their local paths.
    const bool v2Path = (path.isMainPath() || path.isLocalPath()) && !path.isV2AddonSwitchedOff();
    if (path.isEnded() && !v2Path) {
        return KEEP;
    }
    const auto& settings = correlation.config().current();
    const std::int64_t maxLife = settings.maxPathLifeTimeMs;
    const std::int64_t age = now - path.coarseStart();
    // A lifetime of 0 or less turns this limit off.
    if (maxLife > 0 && age > toNanos(maxLife)) {
        debugLine(correlation, "stop", path, "age", age);
        return STOP;
    }
    const std::int64_t inactivity = now - path.coarseLastActivity();
    const std::int64_t shortLimit = settings.pathTimeoutMs;
    const std::int64_t longLimit = settings.longRunningPathTimeoutMs;
    // If either limit is 0 or less, inactivity is not judged at all, and no long-runner place is
    // taken.
    if (shortLimit <= 0 || longLimit <= 0) {
        return KEEP;
    }
    if (!path.isLongRunning()) {
        if (inactivity <= toNanos(shortLimit)) {
            return KEEP;
        }
        const std::uint32_t maxLongRunners = settings.maxLongRunningPaths;
        // The place is taken first and the old count tested afterwards, so two threads cannot both
        // get the last one. With a maximum of 2, an old count of 1 succeeds; an old count of 2 is
        // taken back and the path times out.
        if (m_longRunners.fetch_add(1, std::memory_order_relaxed) >= maxLongRunners) {
            m_longRunners.fetch_sub(1, std::memory_order_relaxed);
            // exchange() returns true to one caller only, so threads that hit the maximum together
            // log a single message.
            if (s_thresholdNotReported.exchange(false, std::memory_order_relaxed)) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                        "TimeoutHandler: Maximum long running path threshold of "
                                        "{} was reached at least once.",
                                        maxLongRunners);
            }
            debugLine(correlation, "timeout short-runner", path, "inactivity", inactivity);
            return TIME_OUT;
        }
        // The flag makes later checks skip the short limit; the place noted on the path is what
        // pathLeftSlot() later gives back.
        path.setLongRunning(true);
        path.takeLongRunnerPlace();
    }
    // A path that has just become a long-runner is tested here too: with a long limit of 300 s,
    // one first seen after 400 s idle times out in the same call.
    if (inactivity <= toNanos(longLimit)) {
        return KEEP;
    }
    debugLine(correlation, "timeout long-runner", path, "inactivity", inactivity);
    return TIME_OUT;
}

void TimeoutHandler::pathLeftSlot(SubPath& path) noexcept
{
    if (!path.giveLongRunnerPlaceBack()) {
        return;
    }
    // Never below 0: a wrapped count would time every idle path out as a short-runner.
    std::uint32_t count = m_longRunners.load(std::memory_order_relaxed);
    // A failed exchange reloads count, so the test for 0 is repeated on the current value before
    // the next try.
    while (count > 0 &&
           !m_longRunners.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
}

} // namespace correlation
