// When a running path is sent as an update: long requests become visible before they end,
// and the agent does not keep many nodes of one path.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/subpath/MainPathInfo.h>

#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

namespace correlation {

namespace {

// Nanoseconds in a millisecond. The times in this code are nanoseconds while the settings are
// milliseconds, so a setting is multiplied by this before it is compared.
constexpr std::int64_t MILLI = 1'000'000;
constexpr std::int64_t KEEP_ALIVE_INTERVAL = 60'000 * MILLI;
constexpr std::int64_t QUICK_ACTIVITY_DELAY = 100 * MILLI;
constexpr std::int64_t THREE_SECONDS = 3'000 * MILLI;

} // namespace

const char* SubPath::getUpdateTypeString(UpdateType type) noexcept
{
    return type == UpdateType::V1 ? "V1" : "V2";
}

// The tests run in stages. Pruning, the end of a V1 path and the keep-alive interval count at any
// time. Before update mode, a threshold or the root node's age is needed, and either one also
// turns the mode on, although the method is const; nothing here turns it off again. In update
// mode, thresholds alone count until the updating time has passed, and after that changed data is
// enough.
bool SubPath::isUpdateCandidateAdvanced(Correlation& correlation, UpdateType type,
                                        std::int64_t now) const
{
    UTIL_ASSERT_TEXT(!isLocalPath(), "! isLocalPath()");
    const CorrelationRuntimeConfig::Values& settings = correlation.config().current();
    const bool debug = correlation.debugFlags().logAdvancedPathSerializing.get() &&
                       util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG);
    const char* typeText = getUpdateTypeString(type);
    // Logs the reason (its text made only when logged); true.
    const auto because = [&](const auto& reasonText) {
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG, "{}: {}", typeText,
                                    reasonText());
        }
        return true;
    };

    if (isPrunedBySubPathSampling()) {
        return true;
    }
    // An ended V2 path is not accepted here: it goes on to the tests below, because its local
    // paths may still bring data.
    if (type == UpdateType::V1 && isEnded()) {
        return true;
    }
    if (now > m_lastUpdateNanos + KEEP_ALIVE_INTERVAL) {
        return because(
            [&] { return fmt::format("SUBPATH_KEEP_ALIVE_INTERVAL {}", getDebugString()); });
    }

    // Nodes finished since the path was last selected, because markSelectedForUpdate() raises the
    // sent count to the finished count. With 1,050 finished, 1,000 sent and a threshold of 40, the
    // difference of 50 makes the path a candidate; a difference of exactly 40 does not.
    const std::int32_t newFinished = finishedNodeCount() - sentFinishedNodeCount();
    const auto nodeThreshold = static_cast<std::int64_t>(settings.nodesPerPathThreshold.get());
    const std::uint32_t localThreshold = settings.localPathsPerPathThreshold.get();
    // Kept as a lambda because it is needed at two points, before update mode and inside the
    // updating time, and the pool should not be asked on the other ways through.
    const auto thresholds = [&]() {
        if (newFinished > nodeThreshold) {
            return because([&] {
                return fmt::format("NODES_PER_PATH_THRESHOLD_REACHED {} > {}, {}", newFinished,
                                   nodeThreshold, getDebugString());
            });
        }
        // The outer optional tells whether a limit was reached; the inner one holds the text for
        // the log and may be empty, hence value_or.
        if (const auto pool = correlation.poolThresholdReached(debug)) {
            return because([&] {
                return fmt::format("RESOURCE_LIMIT_REACHED {}, {}", pool->value_or(""),
                                   getDebugString());
            });
        }
        if (type == UpdateType::V2 && getCurrentLocalPathCount(correlation, type)) {
            return because([&] {
                return fmt::format("LOCAL_PATH_PER_PATH_THRESHOLD_REACHED {} > {}, {}",
                                   subPathV2AddOn.main()->currentLocalPaths(), localThreshold,
                                   getDebugString());
            });
        }
        return false;
    };

    if (!isUpdateMode()) {
        if (thresholds()) {
            m_updateMode.store(true, std::memory_order_release);
            return true;
        }
        // Declared outside the locked block so that the spin lock covers only the reading of the
        // age; the comparison and the log text come after its release.
        std::int64_t age = 0;
        {
            // The root node's start is written under the node list lock by the path's thread.
            util::detail::SpinWordGuard lock(nodeListLockWord());
            age = getRootNodeAge(correlation).count();
        }
        // An age equal to the minimum is enough: with a setting of 500, the path enters update
        // mode at 500,000,000 ns.
        const std::int64_t minAge = settings.minRootNodeAgeMs.get() * MILLI;
        if (age >= minAge) {
            m_updateMode.store(true, std::memory_order_release);
            return because([&] {
                return fmt::format("ROOT_NODE_AGE_REACHED {} > {}, {}",
                                   logging::getMillisecondsString(age),
                                   logging::getMillisecondsString(minAge), getDebugString());
            });
        }
        return false;
    }

    const std::int64_t currentPeriod = now - m_lastUpdateNanos;
    // A main path with a single local link is updated like a normal path.
    const bool singleLink =
        type == UpdateType::V2 && hasMainPathInfo() && subPathV2AddOn.main()->singleLink.load();
    // With a V1 time of 1,000 ms and a V2 time of 5,000 ms, a V2 path with several links waits 5 s
    // between data updates, one with a single link 1 s.
    const std::int64_t updatingTime =
        (type == UpdateType::V1 || singleLink ? settings.v1UpdatingTimeMs.get()
                                              : settings.v2UpdatingTimeMs.get()) *
        MILLI;
    if (debug) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "currentPeriod {}, updatingTime {}", currentPeriod, updatingTime);
    }
    if (currentPeriod < updatingTime) {
        return thresholds();
    }
    if (sentFinishedNodeCount() < finishedNodeCount()) {
        return because(
            [&] { return fmt::format("FINISHED_NODES_COUNT_CHANGED {}", getDebugString()); });
    }
    // New autosensor data of the local links alone make a V2 update.
    const auto autosensorUpdate = [&]() {
        // isMainPath() must come first: main() is null for a path without that role.
        if (type == UpdateType::V2 && isMainPath() &&
            subPathV2AddOn.main()->newAutosensorData.load()) {
            return because(
                [&] { return fmt::format("ASYNC_AUTOSENSOR_UPDATE {}", getDebugString()); });
        }
        return false;
    };
    // While the path is in use, changed path data is no reason for an update; only the autosensor
    // flag is still looked at.
    if (isInUse()) {
        return autosensorUpdate();
    }
    if (type == UpdateType::V1) {
        if (isPathDataUpdated()) {
            return because(
                [&] { return fmt::format("NODE_PATH_DATA_UPDATE {}", getDebugString()); });
        }
        return false;
    }
    UTIL_ASSERT_TEXT(hasMainPathInfo(), "hasMainPathInfo()");
    if (subPathV2AddOn.main()->hasLocalPathProgress()) {
        return because([&] { return fmt::format("NODE_PATH_DATA_UPDATE {}", getDebugString()); });
    }
    // Path data of the main path itself must also wait for the V1 time. With V1 at 5,000 ms and V2
    // at 2,000 ms, progress of a local path counts after 2 s, but path data alone only after more
    // than 5 s.
    if (currentPeriod > settings.v1UpdatingTimeMs.get() * MILLI && isPathDataUpdated()) {
        return because([&] { return fmt::format("NODE_PATH_DATA_UPDATE {}", getDebugString()); });
    }
    return autosensorUpdate();
}

bool SubPath::shallV2Update() const
{
    UTIL_ASSERT_TEXT(hasMainPathInfo(), "hasMainPathInfo()");
    return subPathV2AddOn.main()->hasLocalPathProgress();
}

// A missing sampling value counts as false, and a root path is never pruned, even when it is
// ignored.
bool SubPath::isPrunedBySubPathSampling() const noexcept
{
    const std::optional<bool>& sampling = m_optionalPathData.subPathSampling;
    return sampling.has_value() && *sampling && !isRoot() && isIgnored();
}

// A coarser test than isUpdateCandidateAdvanced(): it uses only the path's own state, without
// settings, pool limits or update mode, so one new finished node can be enough.
bool SubPath::isQuickUpdateCandidate(std::int64_t now) const noexcept
{
    if (isPrunedBySubPathSampling()) {
        return true;
    }
    if (finishedNodeCount() != sentFinishedNodeCount() && lastActivityOffset() > 0) {
        return true;
    }
    // Changed path data counts once the path has rested for over 100 ms. With the last activity
    // 250 ms after the start, that is later than 350 ms after the start.
    if (!isInUse() && isPathDataUpdated() &&
        now > m_startNanos + lastActivityOffset() + QUICK_ACTIVITY_DELAY) {
        return true;
    }
    if (now > m_lastUpdateNanos + KEEP_ALIVE_INTERVAL) {
        return true;
    }
    if (isEnded()) {
        return true;
    }
    return isMainPath() && subPathV2AddOn.main()->newAutosensorData.load();
}

bool SubPath::isThreeSecondsSinceUpdate(std::int64_t now) const noexcept
{
    return now - m_lastUpdateNanos >= THREE_SECONDS;
}

// Makes the current state the baseline for the next decision: the finished node difference becomes
// 0 and the path data flag is cleared. m_lastUpdateNanos is not changed here, so the time tests
// still measure from the earlier update.
void SubPath::markSelectedForUpdate() noexcept
{
    setSentFinishedNodeCount(finishedNodeCount());
    clearNodesUpdated();
    m_pathDataUpdated.store(0, std::memory_order_relaxed);
}

void SubPath::touchLastActivity(std::int64_t now) noexcept
{
    // Stored relative to the start and never below 1, even if now equals or precedes the start,
    // because isQuickUpdateCandidate() ignores new finished nodes while the offset is 0.
    m_lastActivityOffset.store(std::max<std::int64_t>(1, now - m_startNanos),
                               std::memory_order_relaxed);
}

} // namespace correlation
