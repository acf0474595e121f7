/*
 * Turns each finished sub-path message into a command on the worker's queue instead of dispatching
 * it itself. sendPaths() has the correlation write messages into this processor's allocator, and
 * visit() moves a message's bytes into the command. The allocator must therefore outlive the
 * commands that hold its bytes.
 */
#include <agent/multiprocess/WorkerProxySubPathMessageProcessor.h>

#include <agent/SubPathSender.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdSendSubPath.h>
#include <correlation/Correlation.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <memory>
#include <utility>

namespace agent::multiprocess {

WorkerProxySubPathMessageProcessor::WorkerProxySubPathMessageProcessor(util::Log* log) : m_log(log)
{
}

void WorkerProxySubPathMessageProcessor::setCmdQueue(CmdQueue* queue)
{
    m_commandQueue.store(queue, std::memory_order_release);
}

void WorkerProxySubPathMessageProcessor::visit(const communication::SendContext& sendContext,
                                               correlation::ISubPathMessageVisitor::Data& data)
{
    CmdQueue* queue = m_commandQueue.load(std::memory_order_acquire);
    if (queue == nullptr) {
        return;
    }
    // Checked before the move below, which hands the bytes over, and after the queue check, so a
    // message dropped for want of a queue is not examined.
    UTIL_ASSERT_TEXT(data.bytes.data() != nullptr, "msgData.msg != 0");
    // The event owns the bytes from here; a refused event gives them back to the allocator.
    if (queue->push(std::make_unique<CmdSendSubPath::Event>(sendContext, std::move(data.bytes),
                                                            data.tagId, data.sequence))) {
        return;
    }
    // A refused message is lost: unlike the registration proxies, this one keeps no record to send
    // again. The throttle returns 0 while no warning is due, otherwise the failures since the last
    // one.
    if (const std::uint64_t failures = m_queueFailureThrottle.onFailure(); failures != 0) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "WorkerProxySubPathMessageProcessor: failed to queue %u "
                             "CmdSendSubPath(s)",
                             static_cast<unsigned>(failures));
    }
}

void WorkerProxySubPathMessageProcessor::sendPaths(correlation::Correlation& correlation,
                                                   SubPathSender& sender,
                                                   correlation::SendState state)
{
    correlation.sendPaths(m_allocator, sender, state);
}

} // namespace agent::multiprocess
