#pragma once

#include <agent/multiprocess/CompanionEventReceiverBase.h>
#include <agent/multiprocess/WorkerEventBase.h>

#include <cstdint>
#include <set>
#include <string>

namespace instrumentation::core {
class IDeployedSensors;
} // namespace instrumentation::core

namespace agent::multiprocess {

/// Command 6: the sensors a worker deployed on a method.
class CmdRegisterInstrumentedMethod {
public:
    static constexpr std::uint32_t COMMAND_ID = 6;

    class Event : public WorkerEventBase {
    public:
        Event(std::uint64_t methodId, std::set<std::string> texts)
            : m_methodId(methodId), m_texts(std::move(texts))
        {
        }
        /// An empty set travels as the one empty text.
        bool send(IWorkerEventSender* sender, util::Log* log) override;

    private:
        std::uint64_t m_methodId;
        std::set<std::string> m_texts;
    };

    class EventReceiver : public CompanionEventReceiverBase {
    public:
        explicit EventReceiver(instrumentation::core::IDeployedSensors* sensors = nullptr) noexcept
            : m_deployedSensors(sensors)
        {
        }
        void setDeployedSensors(instrumentation::core::IDeployedSensors* sensors) noexcept
        {
            m_deployedSensors = sensors;
        }
        void process(ByteView payload, util::Log* log) override;
        std::uint32_t getCommandId() const override { return COMMAND_ID; }

    private:
        instrumentation::core::IDeployedSensors* m_deployedSensors;
    };
};

} // namespace agent::multiprocess
