#pragma once

#include <agent/multiprocess/CompanionEventReceiverBase.h>
#include <agent/multiprocess/WorkerEventBase.h>
#include <instrumentation/core/MethodDescriptor.h>

#include <cstdint>
#include <memory>

namespace instrumentation::core {
class IMethodRegistry;
} // namespace instrumentation::core

namespace agent::multiprocess {

/// Command 1: a method a worker registered, copied into the companion's method registry so
/// that the workers' sub-paths can refer to it by id.
class CmdAddMethod {
public:
    static constexpr std::uint32_t COMMAND_ID = 1;

    class Event : public WorkerEventBase {
    public:
        explicit Event(instrumentation::core::MethodDescriptorPtr descriptor)
            : m_descriptor(std::move(descriptor))
        {
        }
        bool send(IWorkerEventSender* sender, util::Log* log) override;

    private:
        instrumentation::core::MethodDescriptorPtr m_descriptor;
    };

    class EventReceiver : public CompanionEventReceiverBase {
    public:
        explicit EventReceiver(instrumentation::core::IMethodRegistry* registry = nullptr) noexcept
            : m_methodRegistry(registry)
        {
        }
        void setMethodRegistry(instrumentation::core::IMethodRegistry* registry) noexcept
        {
            m_methodRegistry = registry;
        }
        void process(ByteView payload, util::Log* log) override;
        std::uint32_t getCommandId() const override { return COMMAND_ID; }

    private:
        instrumentation::core::IMethodRegistry* m_methodRegistry;
    };
};

} // namespace agent::multiprocess
