/*
 * Passes finished sub-path messages from the tracing core to the dispatcher. attach copies what is
 * needed from the agent, sendPaths lets the core serialise with the dispatcher's allocator, and
 * visit moves each message's bytes into the asynchronous send. attach has to come first, since the
 * other two assert that an agent is set.
 */
#include <agent/DefaultSubPathMessageProcessor.h>

#include <agent/PathAgent.h>
#include <agent/SubPathSender.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/SerializedUniqueMessage.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/linking/TraceId.h>
#include <util/IllegalStateException.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>

#include <fmt/format.h>

#include <utility>

namespace agent {

namespace {

/// The dispatcher the processor sends through; null without the server protocol.
communication::Dispatcher* subPathDispatcher(const PathAgent* agent, bool usesProtocol,
                                             communication::Dispatcher* dispatcher)
{
    // The assertion comes before the protocol test, so a processor that was not attached fails
    // even where it would have nothing to send.
    UTIL_ASSERT_TEXT(agent != nullptr, "pathAgent != __null");
    if (!usesProtocol) {
        return nullptr;
    }
    // Throwing here leaves a null result with one meaning for the callers: no server protocol,
    // nothing to do.
    if (dispatcher == nullptr) {
        UTIL_THROW(util::IllegalStateException("Dispatcher not available"));
    }
    return dispatcher;
}

} // namespace

void DefaultSubPathMessageProcessor::attach(PathAgent& agent)
{
    m_usesProtocol = agent.usesSorbanixProtocol();
    m_dispatcher = m_usesProtocol ? agent.tryGetDispatcher() : nullptr;
    m_log = agent.getLog();
    // The property's address is kept, not its value, so logDispatched asks for the current setting
    // at each message.
    m_logSendContext =
        &agent.getRuntimeConfig().registerBoolean("debugLogPathSendContextNative", false);
    m_pathAgent = &agent;
}

void DefaultSubPathMessageProcessor::sendPaths(correlation::Correlation& correlation,
                                               SubPathSender& sender, correlation::SendState state)
{
    if (communication::Dispatcher* dispatcher =
            subPathDispatcher(m_pathAgent, m_usesProtocol, m_dispatcher)) {
        correlation.sendPaths(dispatcher->getMessageAllocator(), sender, state);
    }
}

void DefaultSubPathMessageProcessor::visit(const communication::SendContext& sendContext,
                                           correlation::ISubPathMessageVisitor::Data& data)
{
    communication::Dispatcher* dispatcher =
        subPathDispatcher(m_pathAgent, m_usesProtocol, m_dispatcher);
    if (dispatcher == nullptr) {
        return;
    }
    communication::MessageAllocator* allocator = data.bytes.getAllocator();
    if (data.bytes.data() == nullptr || allocator == nullptr) {
        return;
    }
    // The size is read ahead of release() because the order in which call arguments are evaluated
    // is unspecified: inside the call, size() could run on a buffer already given up.
    const std::size_t size = data.bytes.size();
    // The wrapper owns the bytes from here: the dispatcher keeps them when it accepts the
    // message, otherwise they go back to their allocator with the wrapper.
    communication::SerializedUniqueMessage message(allocator, data.bytes.release(), size,
                                                   PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH);
    dispatcher->sendAsync(std::move(message), sendContext, 0);
    // The bytes are gone from data by now; the log line uses just the handle, the ids and the
    // sequence number.
    logDispatched(sendContext, data);
}

void DefaultSubPathMessageProcessor::logDispatched(
    const communication::SendContext& sendContext,
    const correlation::ISubPathMessageVisitor::Data& data)
{
    if (!m_logSendContext->get() || !util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    // Formatting is costly and happens per message, hence the two checks above. A message without
    // a trace id prints "NULL".
    const std::string line =
        fmt::format("Dispatched SubPathMessage: {} tagId({}) TraceId({}) seqNo({}) SendContext: {}",
                    correlation::logging::getPathHandleString(data.handle), data.tagId,
                    data.traceId != nullptr ? data.traceId->toString() : std::string("NULL"),
                    data.sequence, sendContext.toString());
    util::Log::logMessage(m_log, util::Log::LEVEL_DEBUG, line.c_str());
}

} // namespace agent
