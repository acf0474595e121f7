#include <agent/DefaultSubPathMessageProcessor.h>

#include <agent/PathAgent.h>
#include <agent/SubPathSender.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/SerializedUniqueMessage.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/linking/TraceId.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>

#include <fmt/format.h>

#include <utility>

namespace agent {

void DefaultSubPathMessageProcessor::sendPaths(correlation::Correlation& correlation,
                                               SubPathSender& sender,
                                               correlation::SendState state)
{
    UTIL_ASSERT_TEXT(pathAgent != nullptr, "pathAgent != __null");
    if (!pathAgent->usesSorbanixProtocol()) {
        return;
    }
    communication::Dispatcher& dispatcher = pathAgent->getDispatcher2();
    correlation.sendPaths(dispatcher.getMessageAllocator(), sender, state);
}

void DefaultSubPathMessageProcessor::visit(const communication::SendContext& sendContext,
                                           correlation::ISubPathMessageVisitor::Data& data)
{
    UTIL_ASSERT_TEXT(pathAgent != nullptr, "pathAgent != __null");
    if (!pathAgent->usesSorbanixProtocol()) {
        return;
    }
    communication::Dispatcher& dispatcher = pathAgent->getDispatcher2();
    communication::MessageAllocator* allocator = data.bytes.getAllocator();
    if (data.bytes.data() == nullptr || allocator == nullptr) {
        return;
    }
    const std::size_t size = data.bytes.size();
    // The wrapper owns the bytes from here: the dispatcher keeps them when it accepts the
    // message, otherwise they go back to their allocator with the wrapper.
    communication::SerializedUniqueMessage message(
        allocator, data.bytes.release(), size, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH);
    dispatcher.sendAsync(std::move(message), sendContext, 0);
    logDispatched(sendContext, data);
}

void DefaultSubPathMessageProcessor::logDispatched(
    const communication::SendContext& sendContext,
    const correlation::ISubPathMessageVisitor::Data& data)
{
    if (m_logSendContext == nullptr) {
        m_logSendContext =
            &pathAgent->getRuntimeConfig().registerBoolean("debugLogPathSendContextNative", false);
    }
    util::Log* log = pathAgent->getLog();
    if (!m_logSendContext->get() || !util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    const std::string line =
        fmt::format("Dispatched SubPathMessage: {} tagId({}) TraceId({}) seqNo({}) SendContext: {}",
                    correlation::logging::getPathHandleString(data.handle), data.tagId,
                    data.traceId != nullptr ? data.traceId->toString() : std::string("NULL"),
                    data.sequence, sendContext.toString());
    util::Log::logMessage(log, util::Log::LEVEL_DEBUG, line.c_str());
}

} // namespace agent
