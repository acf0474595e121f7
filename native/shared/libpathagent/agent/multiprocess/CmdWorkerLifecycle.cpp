#include <agent/multiprocess/CmdWorkerLifecycle.h>

#include <agent/multiprocess/CommandLog.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/PrimitiveSerializer.h>
#include <agent/multiprocess/WorkerLifecycleManager.h>
#include <util/Preconditions.h>

#include <utility>

namespace agent::multiprocess {

bool CmdWorkerLifecycle::Event::send(IWorkerEventSender* sender, util::Log* log)
{
    UTIL_ASSERT(sender != nullptr);
    wire::Buffer& buffer = sender->beginEvent(COMMAND_ID);
    wire::appendInt(buffer, m_pid);
    wire::appendInt(buffer, m_state);
    const bool sent = sender->send();
    if (sent) {
        commandlog::debug(log, "CmdWorkerLifecycle::Event::send pid({}) state({})", m_pid,
                          static_cast<int>(m_state));
    }
    return sent;
}

CmdWorkerLifecycle::EventReceiver::EventReceiver(std::shared_ptr<WorkerLifecycleManager> manager)
    : m_manager(std::move(manager))
{
}

void CmdWorkerLifecycle::EventReceiver::process(ByteView payload, util::Log* /*log*/)
{
    const auto pid = PrimitiveSerializer::toInt<std::int32_t>(payload);
    const auto state = PrimitiveSerializer::toInt<WorkerState>(payload);
    if (m_manager == nullptr) {
        return;
    }
    switch (state) {
    case WorkerState::START:
        m_manager->onWorkerStart(pid);
        break;
    case WorkerState::SHUTDOWN:
        m_manager->onWorkerShutdown(pid);
        break;
    case WorkerState::HEARTBEAT:
        m_manager->onWorkerHeartbeat(pid);
        break;
    default:
        // A newer worker's state this companion does not know.
        break;
    }
}

} // namespace agent::multiprocess
