/*
 * Passes local-path calls on to the MainPathInfo held in the path's add-on, and decides when a
 * completed main path may stop waiting for local paths. Finalizing goes through
 * finalizeMainPathIf, which asks a callback given here for the verdict; the regular route and the
 * emergency route differ in that callback and in the tests made before it. The local link table is
 * shared: a local path reaches the one of its main path, so link records are handed back to the
 * same table from either side.
 */
#include <correlation/subpath/SubPath.h>

#include <correlation/CoarseClock.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>

#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <basics/time/Duration.h>

#include <fmt/format.h>

#include <iterator>

namespace correlation {

namespace {

// A path without main-path info yields null here, so callers must hold a path that has it; the
// assertion checks this before the dereference.
MainPathInfo& mainInfo(const SubPath& path)
{
    MainPathInfo* info = path.subPathV2AddOn.main();
    UTIL_ASSERT_TEXT(info != nullptr, "subPathV2AddOn.main");
    return *info;
}

} // namespace

bool SubPath::deregisterLocalPath(SubPath* localPath, HTrelline h)
{
    return mainInfo(*this).deregisterLocalPath(localPath, h);
}

void SubPath::releaseLocalPaths(Correlation& correlation)
{
    mainInfo(*this).releaseLocalPaths(correlation);
}

void SubPath::incDroppedLocalPaths()
{
    // Relaxed order is enough for a plain count: the increment must not get lost, but it publishes
    // no other data.
    mainInfo(*this).droppedCount.fetch_add(1, std::memory_order_relaxed);
}

// Can be called repeatedly: true means finalized, now or by an earlier call, and false means the
// path must be tried again later.
bool SubPath::tryToDisableLocalPaths(Correlation& correlation)
{
    UTIL_ASSERT_TEXT(hasMainPathInfo(), "hasMainPathInfo()");
    MainPathInfo& info = *subPathV2AddOn.main();
    if (isFinalized()) {
        return true;
    }
    // These tests come before the callback so that a path still in use does not reach the
    // finalizing step at all.
    if (!isCompleted() || isInUse() || (isIgnored() && ignoredLocalPaths() > 0) ||
        info.hasProcessingLocalPaths()) {
        return false;
    }
    // INT64_MAX marks a path without its own time-out. The configured value is in milliseconds and
    // the clock differences in nanoseconds, so 5000 becomes 5,000,000,000.
    const std::int64_t timeout =
        info.finalizingTimeout != INT64_MAX
            ? info.finalizingTimeout
            : correlation.config().current().finalizingMainPathTimeoutMs.get() * 1'000'000;
    bool exhausted = false;
    std::int64_t sinceUsage = 0;
    std::int64_t sinceEnded = 0;
    // With links left (or ignored) a local path may still come: only the finalizing time-out
    // after the last use ends the wait. The times are read under the locks, after any local
    // path that registered and ended meanwhile.
    const bool finalized = info.finalizeMainPathIf([&](bool allExhausted) {
        // Kept outside the callback because the log below picks its text by it. An ignored path
        // never counts as exhausted and has to wait for the time-out.
        exhausted = allExhausted && !isIgnored();
        if (exhausted) {
            return true;
        }
        const std::int64_t now = CoarseClock::now();
        sinceUsage = now - lastUsage();
        sinceEnded = now - info.lastEnded.load(std::memory_order_relaxed);
        // Both spans must have passed: with a time-out of 5 s, a last use 7 s ago and a local path
        // ended 3 s ago, the path stays open.
        return sinceUsage >= timeout && sinceEnded >= timeout;
    });
    if (!finalized) {
        return false;
    }
    const auto& flags = correlation.debugFlags();
    if (flags.logPathProcessing.get() || flags.logAdvancedPathSerializing.get()) {
        if (exhausted) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "FINALIZED: No processing Paths, all Local Links disabled {}",
                                    getDetailedDebugString(&correlation));
        } else {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "FINALIZED: lastUsage({}) lastEnded({}) timeOut({}) {}",
                                    basics::time::durationToString(sinceUsage),
                                    basics::time::durationToString(sinceEnded),
                                    basics::time::durationToString(timeout),
                                    getDetailedDebugString(&correlation));
        }
    }
    return true;
}

bool SubPath::tryToEmergencyDisableLocalPaths()
{
    UTIL_ASSERT_TEXT(hasMainPathInfo(), "hasMainPathInfo()");
    if (isFinalized()) {
        return true;
    }
    // Completion is still required, but use, running local paths and the time-out are not looked
    // at, since the callback agrees whatever the state of the links.
    return isCompleted() &&
           subPathV2AddOn.main()->finalizeMainPathIf([](bool /*allExhausted*/) { return true; });
}

// Lists timed-out paths only, so an empty result means that neither this path nor a registered
// local path has timed out.
std::string SubPath::getActivePathsDebugString(const Correlation& correlation) const
{
    UTIL_ASSERT_TEXT(!isLocalPath(), "! isLocalPath()");
    std::string text;
    if (isTimedOut()) {
        text = fmt::format("MAIN/NORMAL({})", getNodesDebugString(correlation));
    }
    if (const MainPathInfo* info = subPathV2AddOn.main()) {
        // Held for the whole walk, because local paths register and leave concurrently; slots of
        // the list may be null.
        util::detail::SpinWordGuard lock(info->localPathLock);
        for (const SubPath* local : info->plp) {
            if (local == nullptr || !local->isTimedOut()) {
                continue;
            }
            const LocalPathInfo* localInfo = local->subPathV2AddOn.local();
            fmt::format_to(std::back_inserter(text), " LOCAL({} localPId({}) {})",
                           logging::getPathHandleString(local->handle()),
                           localInfo != nullptr ? localInfo->localPathId : 0,
                           local->getNodesDebugString(correlation));
        }
    }
    return text;
}

// Null is a normal result for a path that has neither its own table nor a main path with one;
// callers must check.
MainPathInfo* SubPath::localLinkTable() const noexcept
{
    if (MainPathInfo* table = subPathV2AddOn.main()) {
        return table;
    }
    const SubPath* mainPath = mainPathOfLocal();
    return mainPath != nullptr ? mainPath->subPathV2AddOn.main() : nullptr;
}

void SubPath::handOverLocalLinks(Node& node) noexcept
{
    if (MainPathInfo* table = localLinkTable()) {
        // Released without a correlation to log to: a failed check of the records is
        // swallowed, the release goes on.
        try {
            node.handBackLocalLinks(*table, true);
        } catch (...) {
        }
    }
}

} // namespace correlation
