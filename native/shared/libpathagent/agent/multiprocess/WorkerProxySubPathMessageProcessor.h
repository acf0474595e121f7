#pragma once

#include <agent/SubPathMessageProcessor.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/multiprocess/ICommandSender.h>
#include <agent/multiprocess/detail/QueueFailureThrottle.h>

#include <atomic>
#include <cstdint>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class CmdQueue;

/// A worker's sub-path message processor: each finished message goes to the companion as
/// CmdSendSubPath, which dispatches it in the worker's place. The messages are written into the
/// processor's own allocator (32 MiB at most) and stay there until their command is sent.
/// Called on the worker's sub-path sender thread.
class WorkerProxySubPathMessageProcessor final : public SubPathMessageProcessor,
                                                 public ICommandSender {
public:
    static constexpr std::uint64_t ALLOCATOR_LIMIT = 33'554'432;

    explicit WorkerProxySubPathMessageProcessor(util::Log* log);

    void setCmdQueue(CmdQueue* queue) override;

    /// Without a queue the message is dropped. A data record without a message bytes fails
    /// the assertion "msgData.msg != 0".
    void visit(const communication::SendContext& sendContext,
               correlation::ISubPathMessageVisitor::Data& data) override;
    void sendPaths(correlation::Correlation& correlation, SubPathSender& sender,
                   correlation::SendState state) override;

    communication::MessageAllocator& getAllocator() noexcept { return m_allocator; }

private:
    util::Log* m_log;
    std::atomic<CmdQueue*> m_commandQueue{nullptr};
    communication::MessageAllocator m_allocator{ALLOCATOR_LIMIT};
    detail::QueueFailureThrottle m_queueFailureThrottle;
};

} // namespace agent::multiprocess
