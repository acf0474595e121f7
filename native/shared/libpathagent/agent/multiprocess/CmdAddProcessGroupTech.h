#pragma once

#include <agent/ProcessGroupTechnology.h>
#include <agent/multiprocess/CompanionEventReceiverBase.h>
#include <agent/multiprocess/WorkerEventBase.h>

#include <cstdint>

namespace agent {
class PathAgent;
} // namespace agent

namespace agent::multiprocess {

/// Command 10: a process-group technology a worker learnt. The payload carries the version
/// before the edition; the receiver hands them on in the worker's order.
class CmdAddProcessGroupTech {
public:
    static constexpr std::uint32_t COMMAND_ID = 10;

    class Event : public WorkerEventBase {
    public:
        explicit Event(ProcessGroupTechnology technology) : m_technology(std::move(technology)) {}
        bool send(IWorkerEventSender* sender, util::Log* log) override;

    private:
        ProcessGroupTechnology m_technology;
    };

    class EventReceiver : public CompanionEventReceiverBase {
    public:
        explicit EventReceiver(PathAgent* agent = nullptr) noexcept : m_agent(agent) {}
        void setAgent(PathAgent* agent) noexcept { m_agent = agent; }
        void process(ByteView payload, util::Log* log) override;
        std::uint32_t getCommandId() const override { return COMMAND_ID; }

    private:
        PathAgent* m_agent;
    };
};

} // namespace agent::multiprocess
