#pragma once

#include <util/RuntimeProperty.h>

#include <agent/multiprocess/RecoverableMessageQueue.h>

#include <memory>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class CompanionReceiverBase;
class IMultiProcessHandler;
class IWorkerEventSender;

/// Makes both ends of the worker-to-companion transport for one multi-process handler. The
/// transport is chosen once, at construction, so that every process forked afterwards uses the
/// same one: the message queue when `disableSocket` (the value of
/// debugDisableCompanionWorkerSocketCommunicationNative) is set and the segment has a queue,
/// otherwise the socket of `communicationName`.
class CommandTransportFactory {
public:
    using MessageQueue = RecoverableMessageQueue;

    /// What a queue receiver waits for one message before its loop looks at the stop flag.
    static constexpr int QUEUE_RECEIVE_TIMEOUT_MS = 100;
    /// What a queue sender waits for room in a full queue per chunk.
    static constexpr int QUEUE_SEND_TIMEOUT_MS = 2000;

    struct Settings {
        /// The agent log; both ends write their warnings to it.
        util::Log* log = nullptr;
        /// May be null (then nothing asks for the worker threads or waits for the companion).
        IMultiProcessHandler* handler = nullptr;
        /// The socket's abstract name, made once before any fork.
        std::string communicationName;
        /// The segment's message queue; may be empty.
        std::shared_ptr<MessageQueue> messageQueue;
        /// debugLogCompanionWorkerCommunicationNative.
        util::RuntimeBooleanProperty communicationDebug;
    };

    CommandTransportFactory(bool disableSocket, Settings settings);

    bool usesMessageQueue() const noexcept { return m_useMessageQueue; }

    /// A worker's sender of the chosen transport.
    std::unique_ptr<IWorkerEventSender> buildWorkerSender() const;
    /// The companion's receiver of the chosen transport, not started.
    std::unique_ptr<CompanionReceiverBase> buildCompanionReceiver() const;

private:
    bool m_useMessageQueue;
    Settings m_settings;
};

} // namespace agent::multiprocess
