#pragma once
// A dispatcher for tests of the layers above the server communication: it sends nothing,
// answers nothing and reports a queue fill that the test sets. Tests derive from it and
// override what they record.
#include <agent/communication/Dispatcher.h>
#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>

#include <cstdint>

namespace testsupport {

class NullDispatcher : public agent::communication::Dispatcher {
public:
    using ContentType = agent::communication::ContentType;
    using SendContext = agent::communication::SendContext;
    using ISyncConnection = agent::communication::dispatcher::ISyncConnection;

    explicit NullDispatcher(std::uint64_t allocatorLimit = 1 << 20) : allocator(allocatorLimit) {}

    void sendSyncEvent(ProtobufCMessage*, ContentType, const SendContext&,
                       ISyncConnection*) override
    {
    }
    void sendSyncResponse(ProtobufCMessage*, ContentType, const SendContext&, std::uint32_t,
                          ISyncConnection*) override
    {
    }
    std::optional<agent::communication::BaseMessageContext>
    sendSync0(ProtobufCMessage*, ContentType, const ProtobufCMessageDescriptor*, const SendContext&,
              ISyncConnection*) override
    {
        return std::nullopt;
    }
    agent::communication::MessageAllocator& getMessageAllocator() override { return allocator; }
    void updateServerUris(const PrioritizedUris&) override {}
    std::unique_ptr<ISyncConnection> createSyncConnection() override { return nullptr; }
    std::unique_ptr<ISyncConnection> createPinnedSyncConnection(const std::string&) override
    {
        return nullptr;
    }
    void sendAsync(agent::communication::DispatchableUniqueMessage&&, const SendContext&,
                   std::uint32_t) override
    {
    }
    void sendAsync(agent::communication::SerializedUniqueMessage&&, const SendContext&,
                   std::uint32_t) override
    {
    }
    void setHeartbeatSucceeded(bool) override {}
    SyncMultiResult sendSyncMulti(std::vector<SyncRequest>) override { return {}; }
    ::communication::UrlAvailabilityResult
    regularSwitchUrl(agent::communication::dispatcher::SwitchUrlReason,
                     const std::atomic<bool>&) override
    {
        return {};
    }
    std::optional<std::string> getCurrentUrl() override { return std::nullopt; }

    void start(StartCallback) override {}
    void wakeAsyncSender() override {}
    void flushAsyncSender() override {}
    mqcomm::ClientMessageQueueTransport* connectOsAgent() override { return nullptr; }
    void applyShortTimeout() override {}
    void shutdown() override {}
    void sendShutdownMessage() override {}
    double getAsyncQueueFillPercent() override { return queuePercent; }
    std::uint32_t getAsyncQueueSize() override { return 0; }
    agent::communication::DispatcherStatistics& getStatistics() override { return statistics; }
    void sendToOsAgent(ProtobufCMessage*, ContentType, std::int64_t, std::int32_t) override {}
    agent::communication::dispatcher::MessageIdCounter& getMessageIdCounter() override
    {
        return messageIds;
    }
    void registerRequestHandler(ContentType, RequestHandler, bool,
                                const ProtobufCMessageDescriptor*) override
    {
    }
    void registerRequestHandlerAsync(ContentType, AsyncRequestHandler, bool,
                                     const ProtobufCMessageDescriptor*) override
    {
    }

    agent::communication::MessageAllocator allocator;
    agent::communication::DispatcherStatistics statistics;
    agent::communication::dispatcher::MessageIdCounter messageIds;
    double queuePercent = 0.0;
};

} // namespace testsupport
