/*
 * Runs a worker's recurring jobs from poll() and empties its command queue one last time in
 * finalPoll(). A poll goes from the configuration check to the once-per-second job and the
 * heartbeat, and ends by sending what the queue holds. The queue pointer is the one atomic member;
 * the two time stamps are plain, so polls must not overlap. Both entry points load the pointer
 * once and keep that queue for the whole call, so it must outlive the call.
 */
#include <agent/multiprocess/WorkerPeriodicallyTask.h>

#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdWorkerLifecycle.h>

#include <util/Log.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

namespace agent::multiprocess {

WorkerPeriodicallyTask::WorkerPeriodicallyTask(DebugLogger debugLogger, PerPollTask perPollTask,
                                               PerSecondTask perSecondTask,
                                               std::int32_t sendHeartbeats,
                                               FinalFlushWindow finalFlushWindow)
    : m_debugLogger(std::move(debugLogger)), m_perPollTask(std::move(perPollTask)),
      m_perSecondTask(std::move(perSecondTask)), m_sendHeartbeats(sendHeartbeats),
      m_finalFlushWindow(std::move(finalFlushWindow))
{
}

void WorkerPeriodicallyTask::setCmdQueue(CmdQueue* queue) noexcept
{
    // Release pairs with the acquire loads in poll() and finalPoll(): a thread that sees the
    // pointer also sees the queue as it was built before this store.
    m_commandQueue.store(queue, std::memory_order_release);
}

void WorkerPeriodicallyTask::poll(std::int64_t now)
{
    if (m_perPollTask) {
        m_perPollTask(false);
    }
    // Loaded after the per-poll task, so a queue set while that task runs already serves this
    // pass.
    CmdQueue* queue = m_commandQueue.load(std::memory_order_acquire);
    // Strictly more than the interval. The stamp becomes `now` instead of advancing by one
    // interval, so a late poll does not catch up: after a run at 5.0 s, a poll at 8.2 s runs the
    // job once and the next is due after 9.2 s.
    if (now - m_lastPerSecondRun > PER_SECOND_INTERVAL) {
        m_lastPerSecondRun = now;
        if (m_perSecondTask) {
            m_perSecondTask(m_debugLogger, queue);
        }
    }
    // The stamp moves even without a queue, so that heartbeat is skipped rather than deferred.
    if (m_sendHeartbeats != 0 && now - m_lastHeartbeat >= HEARTBEAT_INTERVAL) {
        m_lastHeartbeat = now;
        if (queue != nullptr) {
            (void)queue->push(std::make_unique<CmdWorkerLifecycle::Event>(
                static_cast<std::int32_t>(::getpid()), CmdWorkerLifecycle::WorkerState::HEARTBEAT));
        }
    }
    // Last, so that what this pass queued, the heartbeat included, can leave in the same pass.
    if (queue != nullptr) {
        queue->sendPending();
    }
}

void WorkerPeriodicallyTask::finalPoll(std::int64_t /*now*/)
{
    CmdQueue* queue = m_commandQueue.load(std::memory_order_acquire);
    if (queue == nullptr) {
        return;
    }
    // Bounded: an ending process must not wait long for a companion that may never come.
    const std::chrono::milliseconds window =
        m_finalFlushWindow ? std::max(m_finalFlushWindow(), std::chrono::milliseconds(0))
                           : FINAL_FLUSH_WINDOW;
    const std::size_t waiting = queue->size();
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + window;
    queue->sendPending();
    // The first attempt is made above whatever the window is: with a window of 0 ms this loop ends
    // at once and finish() below gets 50 ms.
    while (queue->size() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(FINAL_FLUSH_RETRY);
        queue->sendPending();
    }
    // Sent is not yet read: the companion tells the master's family by the process, so this
    // one stays until the companion has taken its last frames (bounded by what is left).
    queue->finish(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             deadline - std::chrono::steady_clock::now())
                                             .count(),
                                         FINAL_FLUSH_RETRY.count()));
    const std::size_t left = queue->size();
    util::Log* log = m_debugLogger.getUngatedLog();
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    // Quiet in the normal case: 3 commands gone after 4 ms log nothing, while the same 3 after 120
    // ms give the info line. The time includes finish().
    if (left != 0 && util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "WorkerPeriodicallyTask: {} commands could not reach the "
                                "companion before the worker ended (waited {} ms of {} ms)",
                                left, tookMs, window.count());
    } else if (waiting != 0 && util::Log::isLoggable(log, util::Log::LEVEL_INFO) &&
               std::chrono::milliseconds(tookMs) >= FINAL_FLUSH_RETRY) {
        // Worth a line: the worker's end waited for a companion.
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "WorkerPeriodicallyTask: {} commands reached the companion "
                                "after {} ms at the worker's end",
                                waiting, tookMs);
    }
}

} // namespace agent::multiprocess
