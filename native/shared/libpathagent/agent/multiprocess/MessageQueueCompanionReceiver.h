#pragma once

#include <agent/multiprocess/CompanionReceiverBase.h>
#include <agent/multiprocess/SteadyClock.h>

#include <util/thread/ThreadWithResult.h>

#include <agent/multiprocess/RecoverableMessageQueue.h>

#include <atomic>
#include <functional>
#include <memory>

namespace agent::multiprocess {

/// The companion's end of the message-queue transport: the thread
/// "messagequeuecompanionreceiver" takes chunks from the shared queue, puts frames together per
/// sending process and message id, and dispatches each complete frame. Like the socket
/// receiver it calls onReceiveRound once per pass, so the shared congestion state stays current
/// whichever transport runs.
class MessageQueueCompanionReceiver final : public CompanionReceiverBase {
public:
    using MessageQueue = RecoverableMessageQueue;

    /// `clock` measures the age of partial frames (empty: the monotonic clock).
    MessageQueueCompanionReceiver(util::Log* log, std::shared_ptr<MessageQueue> messageQueue,
                                  std::function<bool()> debugEnabled, IMultiProcessHandler* handler,
                                  int receiveTimeoutMs, SteadyClock clock = {});
    ~MessageQueueCompanionReceiver() override;

    void start() override;
    /// Stops and joins the thread (within about one receive time-out); a second call does
    /// nothing.
    void stop() override;

private:
    void run();
    void dispatch(const unsigned char* begin, const unsigned char* end);

    std::unique_ptr<util::thread::ThreadWithResult<void>> m_thread;
    std::atomic<bool> stopRequested{false};
    std::shared_ptr<MessageQueue> messageQueue;
    std::function<bool()> debugEnabled;
    int receiveTimeoutMs;
    SteadyClock m_clock;
};

} // namespace agent::multiprocess
