#include <agent/module/FileUploadModule.h>

#include <agent/IAgentModule.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/MessageAllocator.h>
#include <util/Log.h>

#include <atomic>
#include <limits>

namespace agent::module {

namespace fileuploadmodule {

/// Numbers the requests without a handle id, for the log only; handlers run on several
/// dispatcher threads.
std::atomic<std::int64_t> requestsWithoutHandleId{std::numeric_limits<std::int64_t>::min()};

} // namespace fileuploadmodule

using communication::fileupload::errorCodeName;
using communication::fileupload::fileTypeName;
using util::Log;

void FileUploadModule::init(IAgentModule* agent)
{
    requireSorbanixProtocol(agent,
                            "virtual void agent::module::FileUploadModule::init(agent::IAgentModule*)");
    m_agent = agent;
    m_dispatcher = &agent->getDispatcher2();
    m_dispatcher->registerRequestHandlerAsync(
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_UPLOAD,
        [this](const communication::BaseMessageContext& request,
               communication::MessageAllocator& allocator) {
            onFileUploadRequest(communication::FileUploadRequestContext(request), allocator);
        },
        false, communication::FileUploadRequestMessage::descriptor());
    // A one-way event: the handler answers nothing.
    m_dispatcher->registerRequestHandler(
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_TRANSFER_CANCEL,
        [this](const communication::BaseMessageContext& event,
               communication::MessageAllocator&) -> ProtobufCMessage* {
            onFileTransferCancel(communication::FileTransferCancelContext(event));
            return nullptr;
        },
        false, communication::FileTransferCancelEventMessage::descriptor());
}

void FileUploadModule::registerHandler(std::int32_t fileTypeId, Handler handler)
{
    auto [entry, added] = m_handlers.try_emplace(fileTypeId);
    if (!added && m_agent != nullptr) {
        Log* log = m_agent->getLog();
        if (Log::isLoggable(log, Log::LEVEL_WARNING)) {
            Log::logFormatted(log, Log::LEVEL_WARNING,
                              "FileUploadModule: replacing handler for fileTypeId {} ({})",
                              fileTypeName(fileTypeId), fileTypeId);
        }
    }
    entry->second = std::move(handler);
}

void FileUploadModule::addCancelHandler(CancelHandler handler)
{
    m_cancelHandlers.push_back(std::move(handler));
}

void FileUploadModule::onFileUploadRequest(const communication::FileUploadRequestContext& request,
                                           communication::MessageAllocator& allocator)
{
    Log* log = m_agent == nullptr ? nullptr : m_agent->getLog();
    const std::int32_t fileTypeId = request->filetypeid;
    const std::int64_t handleId =
        request->has_handleid ? request->handleid
                              : fileuploadmodule::requestsWithoutHandleId.fetch_add(1);
    std::int32_t errorCode = communication::fileupload::NO_ERROR;
    const auto found = m_handlers.find(fileTypeId);
    if (found == m_handlers.end() || !found->second) {
        if (Log::isLoggable(log, Log::LEVEL_INFO)) {
            Log::logFormatted(log, Log::LEVEL_INFO,
                              "No handler for FileUploadRequest of type {} ({}) received, "
                              "HandleId={}",
                              fileTypeName(fileTypeId), fileTypeId, handleId);
        }
        errorCode = communication::fileupload::UNSUPPORTED_FILETYPEID;
    } else {
        try {
            found->second(request, allocator);
            return;
        } catch (const std::exception& e) {
            if (Log::isLoggable(log, Log::LEVEL_WARNING)) {
                Log::logFormatted(log, Log::LEVEL_WARNING,
                                  "Exception in FileUploadRequest handler, HandleId={}: {}",
                                  handleId, e.what());
            }
            errorCode = communication::fileupload::INTERNAL_ERROR;
        }
    }
    sendError(request, allocator, errorCode);
}

void FileUploadModule::sendError(const communication::FileUploadRequestContext& request,
                                 communication::MessageAllocator& allocator,
                                 std::int32_t errorCode)
{
    const std::int64_t server =
        request->has_requestingserver ? request->requestingserver : request.getSenderId();
    auto* response = communication::FileUploadResponseMessage::create(allocator);
    communication::DispatchableUniqueMessage message(response, allocator);
    response->has_errorcode = 1;
    response->errorcode = static_cast<Protocols__Messages__FILEHANDLINGERRORCODE>(errorCode);
    if (request->has_handleid) {
        response->has_handleid = 1;
        response->handleid = request->handleid;
    }
    communication::SendContext context;
    context.target = communication::Target::Server(server);
    m_dispatcher->sendAsync(std::move(message), context, request.getMessageId());
}

void FileUploadModule::onFileTransferCancel(const communication::FileTransferCancelContext& event)
{
    Log* log = m_agent == nullptr ? nullptr : m_agent->getLog();
    const std::int64_t handleId = event->handleid;
    for (const CancelHandler& handler : m_cancelHandlers) {
        try {
            handler(event);
        } catch (const std::exception& e) {
            if (Log::isLoggable(log, Log::LEVEL_WARNING)) {
                Log::logFormatted(log, Log::LEVEL_WARNING,
                                  "Exception in FileUploadCancel handler, handleId={}: {}",
                                  handleId, e.what());
            }
        }
    }
}

} // namespace agent::module
