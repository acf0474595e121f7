#pragma once

#include <agent/ContentDomain.h>
#include <agent/multiprocess/CompanionEventReceiverBase.h>
#include <agent/multiprocess/ICommandSender.h>
#include <agent/multiprocess/WorkerEventBase.h>
#include <basics/logging/DebugLogger.h>
#include <util/LogWithThrottling.h>
#include <util/Result.h>
#include <util/RuntimeProperty.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace basics::container {
class FunctionRegistry;
} // namespace basics::container

namespace agent::multiprocess {

class CmdQueue;

/// Command 5: one item of content a worker propagates to the companion's content handlers,
/// serialised, with its domain and the hash of its type.
class CmdSendSerializedContent {
public:
    static constexpr std::uint32_t COMMAND_ID = 5;
    using DebugLogger = basics::logging::DebugLogger<util::RuntimeBooleanProperty>;

    class Event : public WorkerEventBase {
    public:
        Event(ContentDomain domain, std::uint64_t typeHash, std::string content)
            : m_domain(domain), m_typeHash(typeHash), m_content(std::move(content))
        {
        }
        bool send(IWorkerEventSender* sender, util::Log* log) override;
        /// "{contentDomain: <name>, typeHash: <n>, serializedContent: "<escaped, cut>"}".
        std::string describe() const;

    private:
        ContentDomain m_domain;
        std::uint64_t m_typeHash;
        std::string m_content;
    };

    class EventReceiver : public CompanionEventReceiverBase {
    public:
        /// Failures of the handlers (undecodable content as a warning, a throwing handler) are
        /// written through a log that passes one line per five minutes, or every line while
        /// the debug switch is on.
        EventReceiver(util::Log* log, util::RuntimeBooleanProperty debugSwitch);
        void setRegistry(std::shared_ptr<basics::container::FunctionRegistry> registry) noexcept
        {
            m_registry = std::move(registry);
        }
        void process(ByteView payload, util::Log* log) override;
        std::uint32_t getCommandId() const override { return COMMAND_ID; }

    private:
        std::shared_ptr<basics::container::FunctionRegistry> m_registry;
        DebugLogger m_debugLogger;
        util::LogWithThrottling m_failureLog;
    };

    /// The worker's entry point for content, through the multi-process handler.
    class CommandSender : public ICommandSender {
    public:
        explicit CommandSender(DebugLogger debugLogger) : m_debugLogger(std::move(debugLogger)) {}
        void setCmdQueue(CmdQueue* queue) override { m_queue = queue; }
        /// Success without a queue (nothing is sent); errors for empty content and a refused
        /// push.
        util::Result send(ContentDomain domain, std::size_t typeHash, std::string&& content);

    private:
        CmdQueue* m_queue = nullptr;
        DebugLogger m_debugLogger;
    };
};

} // namespace agent::multiprocess
