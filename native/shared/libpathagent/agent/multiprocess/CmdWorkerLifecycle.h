#pragma once

#include <agent/multiprocess/CompanionEventReceiverBase.h>
#include <agent/multiprocess/WorkerEventBase.h>

#include <cstdint>
#include <memory>

namespace agent::multiprocess {

class WorkerLifecycleManager;

/// Command 12: a worker started, stops or is alive.
class CmdWorkerLifecycle {
public:
    static constexpr std::uint32_t COMMAND_ID = 12;

    enum class WorkerState : std::uint8_t {
        START = 0,
        SHUTDOWN = 1,
        HEARTBEAT = 2,
    };

    class Event : public WorkerEventBase {
    public:
        Event(std::int32_t pid, WorkerState state) noexcept : m_pid(pid), m_state(state) {}
        bool send(IWorkerEventSender* sender, util::Log* log) override;

    private:
        std::int32_t m_pid;
        WorkerState m_state;
    };

    class EventReceiver : public CompanionEventReceiverBase {
    public:
        explicit EventReceiver(std::shared_ptr<WorkerLifecycleManager> manager);
        void process(ByteView payload, util::Log* log) override;
        std::uint32_t getCommandId() const override { return COMMAND_ID; }

    private:
        std::shared_ptr<WorkerLifecycleManager> m_manager;
    };
};

} // namespace agent::multiprocess
