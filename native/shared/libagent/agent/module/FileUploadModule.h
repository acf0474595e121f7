#pragma once

#include <agent/communication/FileUploadMessages.h>
#include <agent/module/Module.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace agent::communication {
class Dispatcher;
class MessageAllocator;
} // namespace agent::communication

namespace agent::module {

/// Receives the server's upload requests and cancellations and hands each to whoever registered
/// for the requested file type. It runs no upload itself: a handler answers the request and
/// runs the upload (a communication::FileUploadJob); when there is no handler for the type, or
/// the handler throws, the module answers the server with an error response.
class FileUploadModule final : public Module {
public:
    /// Called on the dispatcher's request thread; hands longer work to other threads. A
    /// handler that returns has answered the request (or will).
    using Handler = std::function<void(const communication::FileUploadRequestContext& request,
                                       communication::MessageAllocator& allocator)>;
    /// Called on the dispatcher's request thread for each cancellation, by every handler.
    using CancelHandler =
        std::function<void(const communication::FileTransferCancelContext& event)>;

    /// Requires the server protocol; registers the request and cancel handlers with the
    /// dispatcher.
    void init(IAgentModule* agent) override;

    /// Registers before the first request (during module initialisation); the maps are not
    /// locked. A second handler for a type replaces the first, with a warning.
    void registerHandler(std::int32_t fileTypeId, Handler handler);
    void addCancelHandler(CancelHandler handler);

    void onFileUploadRequest(const communication::FileUploadRequestContext& request,
                             communication::MessageAllocator& allocator);
    void onFileTransferCancel(const communication::FileTransferCancelContext& event);

private:
    /// The error answer: to the requesting server (else the request's sender), with the handle
    /// id only when the request carried one.
    void sendError(const communication::FileUploadRequestContext& request,
                   communication::MessageAllocator& allocator, std::int32_t errorCode);

    IAgentModule* m_agent = nullptr;
    communication::Dispatcher* m_dispatcher = nullptr;
    std::map<std::int32_t, Handler> m_handlers;
    std::vector<CancelHandler> m_cancelHandlers;
};

} // namespace agent::module
