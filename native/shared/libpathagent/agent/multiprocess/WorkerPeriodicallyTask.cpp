#include <agent/multiprocess/WorkerPeriodicallyTask.h>

#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdWorkerLifecycle.h>

#include <unistd.h>

#include <memory>
#include <utility>

namespace agent::multiprocess {

WorkerPeriodicallyTask::WorkerPeriodicallyTask(DebugLogger debugLogger, PerPollTask perPollTask,
                                               PerSecondTask perSecondTask,
                                               std::int32_t sendHeartbeats)
    : m_debugLogger(std::move(debugLogger)), m_perPollTask(std::move(perPollTask)),
      m_perSecondTask(std::move(perSecondTask)), m_sendHeartbeats(sendHeartbeats)
{
}

void WorkerPeriodicallyTask::setCmdQueue(CmdQueue* queue) noexcept
{
    m_commandQueue.store(queue, std::memory_order_release);
}

void WorkerPeriodicallyTask::poll(std::int64_t now)
{
    if (m_perPollTask) {
        m_perPollTask(false);
    }
    CmdQueue* queue = m_commandQueue.load(std::memory_order_acquire);
    if (now - m_lastPerSecondRun > PER_SECOND_INTERVAL) {
        m_lastPerSecondRun = now;
        if (m_perSecondTask) {
            m_perSecondTask(m_debugLogger, queue);
        }
    }
    if (m_sendHeartbeats != 0 && now - m_lastHeartbeat >= HEARTBEAT_INTERVAL) {
        m_lastHeartbeat = now;
        if (queue != nullptr) {
            (void)queue->push(std::make_unique<CmdWorkerLifecycle::Event>(
                static_cast<std::int32_t>(::getpid()), CmdWorkerLifecycle::WorkerState::HEARTBEAT));
        }
    }
    if (queue != nullptr) {
        queue->sendPending();
    }
}

} // namespace agent::multiprocess
