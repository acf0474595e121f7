// The requests the server places in its answers: intake on the exchanging thread, the two
// handler tables, the two queues and the threads that call the handlers.

#include <agent/communication/dispatcher/CoreDispatcher.h>

#include <agent/communication/ICommunication.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <util/consumption/ThreadRegistration.h>
#include <util/thread/ThreadWithResult.h>

#include <chrono>
#include <exception>

namespace agent::communication::dispatcher {

namespace corerequests {

constexpr const char* REQUEST_THREAD = "sorbanixrequesthandler";
constexpr const char* MANAGED_REQUEST_THREAD = "sorbanixrequesthandlermanaged";

const char* requestTypeName(const BaseMessageContext& request)
{
    const ProtobufCMessage* content = request.getContent().get();
    return content == nullptr || content->descriptor == nullptr ? "<unknown>"
                                                                : content->descriptor->name;
}

} // namespace corerequests

using detail::logAt;
using util::Log;

bool CoreDispatcher::RequestQueue::push(BaseMessageContext request, bool front)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            return false;
        }
        if (front) {
            m_queue.push_front(std::move(request));
        } else {
            m_queue.push_back(std::move(request));
        }
    }
    m_condition.notify_one();
    return true;
}

std::optional<BaseMessageContext> CoreDispatcher::RequestQueue::pop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        if (!m_queue.empty()) {
            BaseMessageContext request = std::move(m_queue.front());
            m_queue.pop_front();
            return request;
        }
        if (!m_running) {
            return std::nullopt;
        }
        m_condition.wait(lock);
    }
}

std::optional<BaseMessageContext> CoreDispatcher::RequestQueue::tryPop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty()) {
        return std::nullopt;
    }
    BaseMessageContext request = std::move(m_queue.front());
    m_queue.pop_front();
    return request;
}

void CoreDispatcher::RequestQueue::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    m_condition.notify_all();
}

std::deque<BaseMessageContext> CoreDispatcher::RequestQueue::close()
{
    std::deque<BaseMessageContext> left;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        m_closed = true;
        left.swap(m_queue);
    }
    m_condition.notify_all();
    return left;
}

void CoreDispatcher::noteRequestDroppedWhileStopping(int contentType)
{
    m_requestsDroppedWhileStopping.fetch_add(1);
    // Those before stop's count are in it.
    if (m_dropsReported.load() && !m_lateDropLogged.exchange(true)) {
        logAt(m_log, Log::LEVEL_WARNING,
              "Dispatcher stopped: a server request of type {} ({}) carried in an answer that "
              "came after the stop was dropped; later ones are only counted",
              contentTypeName(contentType), contentType);
    }
}

CoreDispatcher::HandlerEntry&
CoreDispatcher::handlerEntry(std::map<std::int32_t, HandlerEntry>& table, ContentType contentType,
                             bool managed, const ProtobufCMessageDescriptor* unpackDescriptor)
{
    HandlerEntry& entry = table[contentType];
    entry.managed = managed;
    entry.descriptor = unpackDescriptor;
    return entry;
}

void CoreDispatcher::registerRequestHandler(ContentType contentType, RequestHandler handler,
                                            bool managed,
                                            const ProtobufCMessageDescriptor* unpackDescriptor)
{
    std::lock_guard<std::mutex> lock(m_registryMutex);
    handlerEntry(m_handlers, contentType, managed, unpackDescriptor).handler = std::move(handler);
}

void CoreDispatcher::registerRequestHandlerAsync(ContentType contentType,
                                                 AsyncRequestHandler handler, bool managed,
                                                 const ProtobufCMessageDescriptor* unpackDescriptor)
{
    std::lock_guard<std::mutex> lock(m_registryMutex);
    handlerEntry(m_asyncHandlers, contentType, managed, unpackDescriptor).asyncHandler =
        std::move(handler);
}

void CoreDispatcher::takeRequest(const Protocols__Dispatching__Message& message)
{
    if (message.target != PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT) {
        const ProtobufCEnumValue* name = protobuf_c_enum_descriptor_get_value(
            &protocols__dispatching__entity__type__descriptor, message.target);
        logAt(m_log, Log::LEVEL_WARNING, "Received a request with non-agent entity type {} ({})",
              name == nullptr ? "<unknown>" : name->name, static_cast<int>(message.target));
        return;
    }
    const int contentType = message.contenttype;
    bool managed = false;
    std::optional<BaseMessageContext> request;
    {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        const HandlerEntry* entry = nullptr;
        if (auto found = m_handlers.find(contentType); found != m_handlers.end()) {
            entry = &found->second;
        } else if (auto async = m_asyncHandlers.find(contentType); async != m_asyncHandlers.end()) {
            entry = &async->second;
        }
        if (entry == nullptr || entry->descriptor == nullptr) {
            logAt(m_log, Log::LEVEL_WARNING, "Could not find a handler for type {} ({}), skipped.",
                  contentTypeName(contentType), contentType);
            return;
        }
        managed = entry->managed;
        if (managed && !m_managedThreadsSupported.load()) {
            logAt(m_log, Log::LEVEL_WARNING,
                  "Could not dispatch message with type {} ({}), because it needs a managed "
                  "thread, skipped.",
                  contentTypeName(contentType), contentType);
            return;
        }
        ProtobufCMessage* content =
            protobuf_c_message_unpack(entry->descriptor, m_allocator.getProtobufCAllocator(),
                                      message.messagecontent.len, message.messagecontent.data);
        if (content == nullptr) {
            logAt(m_log, Log::LEVEL_WARNING, "Could not unpack request with type {} ({}), skipped.",
                  contentTypeName(contentType), contentType);
            return;
        }
        request.emplace(content, &m_allocator, &message);
        // Not once stop has joined the threads: nothing would join this one.
        if (managed && m_managedRequestThread == nullptr && !m_requestThreadsJoined) {
            startRequestHandlerThread(true);
        }
    }
    const bool high = message.priority == PROTOCOLS__DISPATCHING__PRIORITY__HIGH;
    if (!(managed ? m_managedQueue : m_normalQueue).push(std::move(*request), high)) {
        noteRequestDroppedWhileStopping(contentType);
    }
}

void CoreDispatcher::startRequestHandlerThread(bool managed)
{
    // Under the registry mutex.
    (managed ? m_managedRequestThread : m_requestThread) =
        std::make_unique<util::thread::ThreadWithResult<void>>(
            util::thread::AgentThreadAttributes{
                m_log,
                managed ? corerequests::MANAGED_REQUEST_THREAD : corerequests::REQUEST_THREAD, 0},
            [this, managed] { runRequestHandler(managed); });
}

void CoreDispatcher::runRequestHandler(bool managed)
{
    const char* name =
        managed ? corerequests::MANAGED_REQUEST_THREAD : corerequests::REQUEST_THREAD;
    std::unique_ptr<util::consumption::ThreadRegistration> registration;
    try {
        util::consumption::registerThread(registration, m_consumptionHandler, name, true);
    } catch (const std::exception& e) {
        logAt(m_log, Log::LEVEL_WARNING, "Could not register thread {}: {}", name, e.what());
    }
    bool attached = true;
    if (managed) {
        try {
            attachThread(corerequests::REQUEST_THREAD);
        } catch (const std::exception& e) {
            m_managedThreadsSupported.store(false);
            logAt(m_log, Log::LEVEL_SEVERE, "Could not attach thread to runtime: {}", e.what());
            attached = false;
        }
    }
    RequestQueue& queue = managed ? m_managedQueue : m_normalQueue;
    const char* kind = managed ? "managed " : "";
    while (attached) {
        try {
            std::optional<BaseMessageContext> request = queue.pop();
            if (!request) {
                break;
            }
            handleRequest(*request);
        } catch (const std::exception& e) {
            logAt(m_log, Log::LEVEL_SEVERE, "Exception handling {}requests: {}", kind, e.what());
        } catch (...) {
            logAt(m_log, Log::LEVEL_SEVERE, "Unknown error handling {}requests", kind);
        }
        util::consumption::reportLoopPass(registration.get());
    }
    if (managed && attached) {
        try {
            detachThread();
        } catch (const std::exception& e) {
            logAt(m_log, Log::LEVEL_SEVERE, "Could not detach thread from runtime: {}", e.what());
        }
    }
    util::consumption::unregisterThread(registration);
}

void CoreDispatcher::handleRequest(const BaseMessageContext& request)
{
    RequestHandler handler;
    AsyncRequestHandler asyncHandler;
    {
        std::lock_guard<std::mutex> lock(m_registryMutex);
        if (auto found = m_handlers.find(request.getContentType()); found != m_handlers.end()) {
            handler = found->second.handler;
        } else if (auto async = m_asyncHandlers.find(request.getContentType());
                   async != m_asyncHandlers.end()) {
            asyncHandler = async->second.asyncHandler;
        } else {
            return;
        }
    }
    const bool timed = m_debugCommunication.get() && Log::isLoggable(m_log, Log::LEVEL_DEBUG);
    const auto started = std::chrono::steady_clock::now();
    ProtobufCMessage* answer = nullptr;
    try {
        if (handler) {
            answer = handler(request, m_allocator);
        } else if (asyncHandler) {
            asyncHandler(request, m_allocator);
        }
    } catch (const std::exception& e) {
        logAt(m_log, Log::LEVEL_SEVERE, "Exception handling request {}[{}]: {}",
              corerequests::requestTypeName(request), request.getMessageId(), e.what());
        return;
    }
    if (timed) {
        logAt(m_log, Log::LEVEL_DEBUG, "Handling request {}[contenttype={} messageid={}] took {}us",
              corerequests::requestTypeName(request), request.getContentType(),
              request.getMessageId(),
              std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count());
    }
    if (answer == nullptr) {
        return;
    }
    // The answer travels packed, under the request's content type.
    const std::size_t size = protobuf_c_message_get_packed_size(answer);
    void* data = m_allocator.alloc(size == 0 ? 1 : size);
    if (data == nullptr) {
        MessageAllocator::freeMessage(answer, m_allocator);
        throw OutOfMessageBuffersException(size);
    }
    protobuf_c_message_pack(answer, static_cast<std::uint8_t*>(data));
    MessageAllocator::freeMessage(answer, m_allocator);
    m_asyncSender.sendAsyncGeneric0(
        SerializedUniqueMessage(&m_allocator, data, size, request.getContentType()),
        answerContextFor(request),
        request.getMessageId(), PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE);
}

} // namespace agent::communication::dispatcher
