#pragma once

#include <agent/AgentType.h>
#include <agent/SlimAgent.h>
#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/dispatcher/AgentInformation.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/CoreDispatcher.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>

#include <memory>

namespace agent::communication {

/// A slim agent with the least communication stack that sends synchronous requests: message
/// id counter, connection list, statistics, message allocator, asynchronous sender and core
/// dispatcher, built in this order and connected to the configured server. Members go in
/// reverse order, also when the construction fails half-way.
class SlimMessaging {
public:
    /// Throws IllegalStateException "!serverUrls.empty()" or "!serverUrls.front().empty()"
    /// without a usable server URL, before anything connects.
    SlimMessaging(AgentType agentType, std::shared_ptr<util::Log> log,
                  std::shared_ptr<util::RuntimeConfig> runtimeConfig,
                  std::shared_ptr<const Configuration> configuration);
    ~SlimMessaging();
    SlimMessaging(const SlimMessaging&) = delete;
    SlimMessaging& operator=(const SlimMessaging&) = delete;

    SlimAgent& getAgent() noexcept { return *m_agent; }
    MessageAllocator& getMessageAllocator() noexcept { return *m_allocator; }
    dispatcher::MessageIdCounter& getMessageIdCounter() noexcept { return m_messageIdCounter; }
    dispatcher::CoreDispatcher& getDispatcher() noexcept { return *m_dispatcher; }

private:
    std::unique_ptr<SlimAgent> m_agent;
    dispatcher::AgentInformation m_info;
    dispatcher::MessageIdCounter m_messageIdCounter;
    dispatcher::ConnectionList m_connections;
    DispatcherStatistics m_statistics;
    std::unique_ptr<MessageAllocator> m_allocator;
    std::unique_ptr<dispatcher::AsyncSender> m_asyncSender;
    std::unique_ptr<dispatcher::CoreDispatcher> m_dispatcher;
};

} // namespace agent::communication
