/*
 * Runs a pooled sub-path through its life: started once, ended by its caller or by force, then
 * reset for the next use. A time-out and a stop share one forced end, which fills in the duration
 * if none was recorded, closes open nodes and, on a main path, carries on to its local paths.
 * State lives in atomic flags written with release order, so a thread that sees a flag also sees
 * the values stored before it. The order of stores therefore matters: started and finalized are
 * set last. The debug texts are built from the same flags and so show the state at the moment of
 * the call.
 */
#include <correlation/subpath/SubPath.h>

#include <correlation/CoarseClock.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/linking/TraceId.h>

#include <osapi/IClock.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <basics/time/Duration.h>
#include <util/ThrottleNotes.h>

#include <fmt/format.h>

#include <algorithm>

namespace correlation {

namespace {

// The first time-outs and stops of the process are logged at info, later ones only with the
// debug switch.
std::atomic<int> s_timeOutCountdown{10};
std::atomic<int> s_stopCountdown{10};

// Takes one from the countdown and returns true, or returns false once it is used up. The value
// never drops below zero, so a counter set to 10 gives exactly ten true results, even with several
// threads calling.
bool countDown(std::atomic<int>& countdown) noexcept
{
    int value = countdown.load(std::memory_order_relaxed);
    while (value > 0) {
        // A failed exchange, which the weak form allows even without a competing thread, reloads
        // value, and the loop tests it again before the next try.
        if (countdown.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void logEndOfLife(Correlation& correlation, std::atomic<int>& countdown, const std::string& text)
{
    // With the debug switch on, the countdown is left untouched, so the info messages are still
    // available after the switch goes off.
    if (correlation.debugFlags().logPathLimitationReached.get()) {
        util::Log::logMessage(&correlation.log(), util::Log::LEVEL_DEBUG, text.c_str());
    } else if (countDown(countdown)) {
        util::Log::logMessage(&correlation.log(), util::Log::LEVEL_INFO, text.c_str());
    }
}

// A setting in milliseconds as a duration text.
std::string millisDuration(std::int64_t millis)
{
    // The formatter takes nanoseconds: 1500 ms becomes 1'500'000'000.
    return basics::time::durationToString(millis * 1'000'000);
}

} // namespace

bool SubPath::start(Correlation& correlation, Type type, const StartData& data)
{
    if (isStarted()) {
        UTIL_THROW(util::IllegalStateException("! isStarted()"));
    }
    // A tag id must be set before the start, because -1 is the value reset() leaves behind.
    UTIL_ASSERT_TEXT(m_tagId > -1, "properties.tagId > id::TAG_ID_INVALID");
    m_type = type;
    // The stamp is refreshed when the sender asked for it, and read as it is otherwise.
    std::int64_t coarseNow = CoarseClock::updateIfRequested();
    // Zero means that no refresh took place, so the stored stamp is read instead.
    if (coarseNow == 0) {
        coarseNow = CoarseClock::now();
    }
    // Age and inactivity count from the same stamp, so a path that has just started has neither.
    m_coarseStart = coarseNow;
    m_coarseLastActivity.store(coarseNow, std::memory_order_relaxed);
    m_osStartNanos = data.osStartNanos;
    m_startNanos = data.startNanos;
    // Samples are stamped on the Correlation's clock, as the path start is.
    m_autosensorReferenceTime = data.osStartNanos;
    m_lastUpdateNanos = data.startNanos;
    m_osLinkCreationNanos = data.osLinkCreationNanos;
    m_linkCreationNanos = data.linkCreationNanos;
    m_sensorId = data.sensorId;
    m_serverIdSource = data.serverIdSource;
    m_messageStatistics.foreignTag = data.hasForeignLink;
    setFlag(m_sensorSampled, data.sensorSampled);
    applyStartData(correlation, data);
    // A path begins a trace here without any link, from a link that starts a new trace, or
    // from another vendor's link.
    const bool root = (!data.hasIncomingLink && !data.hasForeignLink) ||
                      (data.hasIncomingLink && data.incomingLinkStartsTrace) || data.hasForeignLink;
    // A foreign link makes the path root even next to an incoming link that continues a trace; an
    // incoming link alone does so only when it starts a trace.
    setFlag(m_root, root);
    // The tag id goes into the upper 16 bits and leaves the lower 16 zero: tag id 0 gives 65536,
    // tag id 1 gives 131072. The cast comes first so that large tag ids wrap around as unsigned
    // numbers instead of overflowing a signed one.
    m_attachmentTable.setGeneration((static_cast<std::uint32_t>(m_tagId) + 1) * 65536u);
    // Set after all the start data, so that a thread which finds the path started can read the
    // fields above.
    setFlag(m_started, true);
    return root;
}

bool SubPath::end(Correlation& correlation, std::chrono::nanoseconds duration)
{
    UTIL_ASSERT_TEXT(isStarted(), "isStarted()");
    UTIL_ASSERT_TEXT(!isEnded(), "!isEnded()");
    // An open node counts as a missing exit only on a path that ran normally. Ignored, timed-out
    // and stopped paths, and those whose nodes timed out, are expected to have open nodes.
    if (!isIgnored() && hasOpenNode() && !isTimedOut() && !isStopped() &&
        agentError() != AGENT_ERROR_TIMEDOUT_NODES) {
        setAgentError(AGENT_ERROR_METHOD_EXIT_MISSING);
        if (correlation.shallLogWarning()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "{} inconsistency (MethodExitMissing): Path ended, but "
                                    "current method node misses exit call {}",
                                    getDebugString(),
                                    currentNode() != nullptr
                                        ? currentNode()->toDebugString(correlation)
                                        : std::string("currentNode"));
        }
    }
    // Stored before the ended flag, whose release order makes the duration visible to a thread
    // that sees the path ended.
    m_duration.store(duration.count(), std::memory_order_relaxed);
    setFlag(m_ended, true);
    markNodesUpdated();
    return true;
}

void SubPath::forceEnd(Correlation& correlation)
{
    // Only a local path may return here. A main path that has already ended goes on, since its
    // local paths may still be running.
    if (isLocalPath() && isEnded()) {
        return;
    }
    const std::int64_t cpuTime = correlation.getPathCpuTime(handle());
    const std::int64_t now = correlation.clock().now().time_since_epoch().count();
    // The clamp keeps a clock reading before the start from giving a negative duration, which
    // would read as still running.
    const std::int64_t elapsed = std::max<std::int64_t>(0, now - m_osStartNanos);
    // A duration recorded by end() is kept; -1 means none was.
    if (m_duration.load(std::memory_order_relaxed) == -1) {
        // A local path counts from the creation of its link, which includes the wait before its
        // start. With link 400, start 1000 and now 1600 it lasts 1200, while its nodes are closed
        // at 600, relative to the start.
        const std::int64_t value =
            isLocalPath() ? std::max<std::int64_t>(0, now - m_osLinkCreationNanos) : elapsed;
        m_duration.store(value, std::memory_order_relaxed);
    }
    closeOpenNodes(correlation, elapsed, cpuTime);
    setFlag(m_ended, true);
    if (isLocalPath()) {
        // Applies whichever caller forces the end, so a running local path that is stopped shows
        // both TIMEDOUT and STOPPED.
        setFlag(m_timedOut, true);
        setCompleted();
    } else if (MainPathInfo* info = subPathV2AddOn.main()) {
        info->forceEndLocalPaths(correlation);
    }
}

bool SubPath::timeOut(Correlation& correlation)
{
    forceEnd(correlation);
    // Set before the texts below are built, so that they contain TIMEDOUT.
    setFlag(m_timedOut, true);
    logEndOfLife(correlation, s_timeOutCountdown,
                 fmt::format("TIMED OUT ({}) {} {}", isLongRunning() ? "LONG" : "SHORT",
                             getDebugString(), ""));
    if (correlation.shallReport(Correlation::TIMED_OUT_PATHS)) {
        const auto& settings = correlation.config().current();
        util::Log::logFormatted(
            &correlation.log(), util::Log::LEVEL_INFO,
            "TIMED OUT path(s) {} : currentLong({}), maxLongRunningPaths({}), "
            "longRunningPathTimeoutMs({}), pathTimeoutMs({})",
            util::occurrenceNote(correlation.reportThrottle(Correlation::TIMED_OUT_PATHS)),
            correlation.timeoutHandler().longRunnerCount(), settings.maxLongRunningPaths.get(),
            millisDuration(settings.longRunningPathTimeoutMs),
            millisDuration(settings.pathTimeoutMs));
    }
    if (flag(m_nodeLimitLogged)) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                "NODE-PER-PATH-LIMIT: timed out path: {}", getDebugString());
    }
    // Comes last: a thread that sees FINALIZED also sees the duration, the end and the time-out
    // mark.
    setFinalized();
    return true;
}

bool SubPath::stop(Correlation& correlation)
{
    forceEnd(correlation);
    setFlag(m_stopped, true);
    logEndOfLife(correlation, s_stopCountdown, fmt::format("STOPPED {}", getDebugString()));
    if (correlation.shallReport(Correlation::STOPPED_PATHS)) {
        util::Log::logFormatted(
            &correlation.log(), util::Log::LEVEL_INFO, "STOPPED path(s) {} : maxPathLifeTimeMs({})",
            util::occurrenceNote(correlation.reportThrottle(Correlation::STOPPED_PATHS)),
            millisDuration(correlation.config().current().maxPathLifeTimeMs));
    }
    if (flag(m_nodeLimitLogged)) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                "NODE-PER-PATH-LIMIT: stopped path: {}", getDebugString());
    }
    setFinalized();
    return true;
}

void SubPath::warnAccessConflict(Correlation& correlation, const char* thisApi,
                                 const char* otherApi)
{
    bool expected = false;
    // Of several threads that meet the conflict, one wins the exchange and reports it. The mark
    // stays set even when warnings are switched off, so turning them on later logs nothing for
    // this path.
    if (!m_accessConflictWarned.compare_exchange_strong(expected, true,
                                                        std::memory_order_acq_rel)) {
        return;
    }
    setAgentError(AGENT_ERROR_ACCESS_CONFLICT);
    if (correlation.shallLogWarning()) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "PROHIBIT_ACCESSING_PATH: {}, This thread: called '{}', other "
                                "thread called '{}'. Stop warning for this path.",
                                getDebugString(), thisApi, otherApi);
    }
}

void SubPath::setAgentError(std::uint8_t error) noexcept
{
    std::uint8_t expected = 0;
    // Succeeds only while the error is 0, so the first one stays: after a missing exit (2), an
    // access conflict (1) changes nothing.
    m_agentError.compare_exchange_strong(expected, error, std::memory_order_relaxed);
}

void SubPath::resetLocksAfterFork() noexcept
{
    // Plain stores are enough, as a forked child starts with the forking thread alone.
    m_nextEventLock = 0;
    m_attachmentTable.resetLockAfterFork();
    subPathV2AddOn.resetLocksAfterFork();
    m_nodeListLock = 0;
    // The same walk as the release that follows makes.
    for (Node* node = m_nodeHead; node != nullptr; node = node->nextInPath()) {
        node->resetLocksAfterFork();
    }
}

void SubPath::reset() noexcept
{
    resetNextEventData();
    m_listPrev = nullptr;
    m_listNext = nullptr;
    m_messageStatistics = {};
    // The values for "not set" matter here: a tag id of -1 fails the assertion in start(), a
    // duration of -1 means running, and an agent error of 0 lets the next error be recorded.
    m_tagId = -1;
    m_sensorId = 0;
    m_serverIdSource = 0;
    m_type = Type::PATH;
    m_agentError.store(0, std::memory_order_relaxed);
    m_apiName.store("", std::memory_order_relaxed);
    m_osStartNanos = m_startNanos = m_lastUpdateNanos = 0;
    m_autosensorReferenceTime = -1;
    m_osLinkCreationNanos = m_linkCreationNanos = 0;
    m_duration.store(-1, std::memory_order_relaxed);
    m_coarseStart = 0;
    m_coarseLastActivity.store(0, std::memory_order_relaxed);
    // Clearing the started flag is what lets start() accept the object again instead of throwing.
    for (std::atomic<bool>* f :
         {&m_started, &m_ended, &m_timedOut, &m_stopped, &m_root, &m_sensorSampled, &m_finalized,
          &m_ignored, &m_accessConflictWarned, &m_localLinkRequested, &m_completed, &m_longRunning,
          &m_openNode, &m_nodeLimitLogged}) {
        f->store(false, std::memory_order_relaxed);
    }
    subPathV2AddOn.reset();
    m_localListPrev = nullptr;
    m_localListNext = nullptr;
    m_ignoredLocalPaths.store(0, std::memory_order_relaxed);
    m_sendDelay.store(0, std::memory_order_relaxed);
    m_skippedNodes.store(0, std::memory_order_relaxed);
    resetPathData();
    resetSampling();
    resetNodeList();
    resetSending();
    m_canaryBitMismatch.store(false, std::memory_order_relaxed);
}

std::string SubPath::getTagAndTraceIdString() const
{
    return fmt::format("tagId({}) TraceId({})", m_tagId,
                       m_traceId ? m_traceId->toString() : std::string("null"));
}

std::string SubPath::getDebugString() const
{
    std::string text;
    text.reserve(128);
    if (isRoot() && !isLocalPath()) {
        text += "ROOT ";
    }
    if (isFinalized()) {
        text += "FINALIZED ";
    }
    if (m_subAgentIdGiven) {
        fmt::format_to(std::back_inserter(text), "SubAgentId({}) ",
                       logging::getHexString(m_subAgentId));
    }
    // EXEC or ENDED follows the duration, not the ended flag. A running plain path with tag id 7
    // and no TraceId gives "PATH EXEC  tagId(7) TraceId(null) ".
    fmt::format_to(std::back_inserter(text), "{}{}{}{}{}{} ", isIgnored() ? "IGNORED " : "",
                   isLocalPath() ? "LOCAL " : (isMainPath() ? "MAIN " : "PATH "),
                   duration() < 0 ? "EXEC  " : "ENDED ", isTimedOut() ? "TIMEDOUT " : "",
                   isStopped() ? "STOPPED " : "", getTagAndTraceIdString());
    if (const std::int32_t ignoredLocal = ignoredLocalPaths(); ignoredLocal != 0) {
        fmt::format_to(std::back_inserter(text), "IgnLocalPaths({}) ", ignoredLocal);
    }
    if (!isNormalPath()) {
        const LocalPathInfo* local = subPathV2AddOn.local();
        fmt::format_to(std::back_inserter(text), "localPId({}) ",
                       local != nullptr ? local->localPathId : 0);
        if (isLocalPath()) {
            fmt::format_to(std::back_inserter(text), "parent(Pid={},Idx={}) ",
                           local->parentLocalPathId, local->parentNodeIndex);
        }
    }
    fmt::format_to(std::back_inserter(text), "sensorId({}) {}", m_sensorId,
                   logging::getPathHandleString(handle()));
    return text;
}

void SubPath::resetSampling() noexcept
{
    // Exponent 0 means 2^0 = 1: the path stands for itself alone.
    m_multiplicityExponent.store(0, std::memory_order_relaxed);
    m_linkSamplingDecision.reset();
    m_lockRequired.store(false, std::memory_order_relaxed);
}

} // namespace correlation
