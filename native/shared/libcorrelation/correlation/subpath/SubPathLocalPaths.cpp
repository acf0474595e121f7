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
    mainInfo(*this).droppedCount.fetch_add(1, std::memory_order_relaxed);
}

bool SubPath::tryToDisableLocalPaths(Correlation& correlation)
{
    UTIL_ASSERT_TEXT(hasMainPathInfo(), "hasMainPathInfo()");
    MainPathInfo& info = *subPathV2AddOn.main();
    if (isFinalized()) {
        return true;
    }
    if (!isCompleted() || isInUse() || (isIgnored() && ignoredLocalPaths() > 0) ||
        info.hasProcessingLocalPaths()) {
        return false;
    }
    const auto& flags = correlation.debugFlags();
    const bool verbose = flags.logPathProcessing.get() || flags.logAdvancedPathSerializing.get();
    if (!info.allLinksExhausted() || isIgnored()) {
        const std::int64_t timeout =
            info.finalizingTimeout != INT64_MAX
                ? info.finalizingTimeout
                : correlation.config().current().finalizingMainPathTimeoutMs.get() * 1'000'000;
        const std::int64_t now = CoarseClock::now();
        const std::int64_t sinceUsage = now - lastUsage();
        const std::int64_t sinceEnded = now - info.lastEnded.load(std::memory_order_relaxed);
        if (sinceUsage < timeout || sinceEnded < timeout) {
            return false;
        }
        if (verbose) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "FINALIZED: lastUsage({}) lastEnded({}) timeOut({}) {}",
                                    basics::time::durationToString(sinceUsage),
                                    basics::time::durationToString(sinceEnded),
                                    basics::time::durationToString(timeout),
                                    getDetailedDebugString(&correlation));
        }
    } else if (verbose) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "FINALIZED: No processing Paths, all Local Links disabled {}",
                                getDetailedDebugString(&correlation));
    }
    setFinalized();
    return true;
}

bool SubPath::tryToEmergencyDisableLocalPaths()
{
    UTIL_ASSERT_TEXT(hasMainPathInfo(), "hasMainPathInfo()");
    if (isFinalized()) {
        return true;
    }
    if (!isCompleted() || subPathV2AddOn.main()->hasProcessingLocalPaths()) {
        return false;
    }
    setFinalized();
    return true;
}

std::string SubPath::getActivePathsDebugString(const Correlation& correlation) const
{
    UTIL_ASSERT_TEXT(!isLocalPath(), "! isLocalPath()");
    std::string text;
    if (isTimedOut()) {
        text = fmt::format("MAIN/NORMAL({})", getNodesDebugString(correlation));
    }
    if (const MainPathInfo* info = subPathV2AddOn.main()) {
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

} // namespace correlation
