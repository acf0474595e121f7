#include <agent/communication/FileUploadJob.h>

#include <agent/Agent.h>
#include <agent/IAgentModule.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/DispatcherException.h>
#include <agent/communication/FileUploadMessages.h>
#include <agent/communication/FileUploadStream.h>
#include <communication/TransportException.h>
#include <util/AgentLog.h>
#include <util/Condition.h>
#include <util/Log.h>
#include <util/ZipStream.h>
#include <util/consumption/ThreadRegistration.h>
#include <util/thread/AgentThread.h>
#include <util/thread/detail/Task.h>
#include <util/thread/detail/TaskOutcome.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace agent::communication {

using util::Log;

struct FileUploadJob::State {
    State(IAgentModule* agentModule, std::uint32_t requestId, std::int64_t handle,
          std::uint32_t type, std::int64_t target, std::int32_t size, Timing waits)
        : agent(agentModule), logHolder(agentModule->getLogShared()), log(agentModule->getLog()),
          dispatcher(agentModule->getDispatcher2()), requestMessageId(requestId),
          handleId(handle), targetType(type), targetId(target), chunkSize(size), timing(waits),
          zipStream(agentModule),
          stream(log, dispatcher,
                 [this](std::chrono::nanoseconds duration) { return pause(duration); },
                 waits.retryPause)
    {
    }

    /// Waits unless cancelled; false when cancelled.
    bool pause(std::chrono::nanoseconds duration)
    {
        std::unique_lock lock(pauseMutex);
        return !pauseWake.wait_for(lock, duration, [this] { return cancelled.load(); });
    }

    IAgentModule* agent;
    /// Keeps the log alive for a worker that outlives its owner.
    std::shared_ptr<util::AgentLog> logHolder;
    util::Log* log;
    Dispatcher& dispatcher;
    const std::uint32_t requestMessageId;
    const std::int64_t handleId;
    const std::uint32_t targetType;
    const std::int64_t targetId;
    std::int32_t chunkSize;
    const Timing timing;
    std::string pathPrefix;
    FinishedCallback finishedObserver;

    util::Condition condition{true};
    util::ZipStream zipStream;
    FileUploadStream stream;
    std::unique_ptr<dispatcher::ISyncConnection> connection;
    std::atomic<bool> cancelled{false};
    std::atomic<std::int32_t> errorCode{fileupload::INTERNAL_ERROR};

    std::mutex pauseMutex;
    std::condition_variable pauseWake;

    mutable std::mutex doneMutex;
    mutable std::condition_variable doneWake;
    bool done = false;
    bool success = false;
    std::atomic<std::thread::id> worker{};

    // The worker begins once start has stored the thread object: a job destroyed from its
    // finished callback must find it there.
    std::mutex startMutex;
    std::condition_variable startWake;
    bool published = false;

    util::thread::detail::TaskOutcome<void> outcome;
};

namespace fileuploadjob {

using State = FileUploadJob::State;

constexpr std::uint32_t COLLECTOR = PROTOCOLS__DISPATCHING__ENTITY__TYPE__COLLECTOR;
constexpr int MAX_ACCEPTANCE_REPETITIONS = 3;

template <class... Args>
void info(State& state, fmt::format_string<Args...> format, Args&&... args)
{
    if (Log::isLoggable(state.log, Log::LEVEL_INFO)) {
        Log::logFormatted(state.log, Log::LEVEL_INFO, format, std::forward<Args>(args)...);
    }
}

SendContext sendContext(const State& state)
{
    SendContext context;
    context.target = Target{static_cast<std::int32_t>(state.targetType), state.targetId};
    return context;
}

/// A FileUploadResponse with the handle id, filled further by the caller.
Protocols__Messages__FileUploadResponse* response(State& state)
{
    auto* message = FileUploadResponseMessage::create(state.dispatcher.getMessageAllocator());
    message->has_handleid = 1;
    message->handleid = state.handleId;
    return message;
}

void sendAcceptance(State& state)
{
    for (int repetitions = 0;; ++repetitions) {
        try {
            state.dispatcher.sendSyncResponse(&response(state)->base,
                                              PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_UPLOAD,
                                              sendContext(state), state.requestMessageId,
                                              state.connection.get());
            return;
        } catch (const ::communication::TransportException&) {
            if (repetitions >= MAX_ACCEPTANCE_REPETITIONS || !state.pause(state.timing.retryPause)) {
                throw;
            }
        } catch (const ResponseErrorException&) {
            throw;
        } catch (const std::exception&) {
            if (repetitions >= MAX_ACCEPTANCE_REPETITIONS) {
                throw;
            }
        }
    }
}

void sendAlive(State& state)
{
    try {
        auto* message = response(state);
        message->has_totalchunkcount = 1;
        message->totalchunkcount = -1;
        state.dispatcher.sendSyncEvent(&message->base,
                                       PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_UPLOAD,
                                       sendContext(state), state.connection.get());
        info(state, "FileUploadJob: send upload alive handleId: {}, processing progress: {}",
             state.handleId, -1);
    } catch (const std::exception& e) {
        info(state, "FileUploadJob: Exception happened during sending alive: {}", e.what());
    }
}

/// One attempt on the current connection: acceptance, then chunks as the archive grows.
bool attempt(State& state, util::consumption::ThreadRegistration* registration, bool first)
{
    try {
        sendAcceptance(state);
        state.stream.init(state.handleId, state.targetType, state.targetId, state.chunkSize,
                          state.connection.get());
        if (!first) {
            // The earlier attempt took the pending signal: look at the archive at once.
            state.condition.signal();
        }
        for (;;) {
            const bool signalled = state.condition.tryWait(state.timing.aliveInterval);
            if (state.cancelled.load()) {
                return false;
            }
            bool ok = true;
            bool archiveOpen = true;
            if (signalled) {
                archiveOpen = !state.zipStream.buffer().isSourceClosed();
                ok = state.stream.upload(state.zipStream, state.zipStream.buffer(), archiveOpen);
            } else {
                sendAlive(state);
            }
            util::consumption::reportLoopPass(registration);
            if (!archiveOpen) {
                return ok && !state.cancelled.load();
            }
            if (!ok) {
                return false;
            }
        }
    } catch (const std::exception& e) {
        info(state, "FileUploadJob: Failed to upload files: {}", e.what());
        return false;
    }
}

/// The URLs of the collector the job targets, when the agent knows that collector.
std::optional<std::vector<std::string>> collectorUrls(State& state)
{
    auto* full = dynamic_cast<Agent*>(state.agent);
    if (full == nullptr) {
        return std::nullopt;
    }
    const auto collectors = full->getDumpSupportingCollectors();
    const auto found = collectors.find(static_cast<std::int32_t>(state.targetId));
    if (found == collectors.end() || found->first != state.targetId) {
        return std::nullopt;
    }
    return found->second.uris;
}

bool uploadAll(State& state, util::consumption::ThreadRegistration* registration)
{
    if (state.targetType != COLLECTOR) {
        state.connection = state.dispatcher.createSyncConnection();
        return attempt(state, registration, true);
    }
    const std::optional<std::vector<std::string>> urls = collectorUrls(state);
    if (!urls) {
        info(state, "Could not find url for targetId: {}", state.targetId);
        state.connection = state.dispatcher.createSyncConnection();
        return attempt(state, registration, true);
    }
    bool first = true;
    for (const std::string& url : *urls) {
        state.connection = state.dispatcher.createPinnedSyncConnection(url);
        if (attempt(state, registration, first)) {
            info(state, "FileUploadJob: Successfully uploaded files using uri:{}", url);
            return true;
        }
        first = false;
        if (state.cancelled.load()) {
            return false;
        }
        // The archive cannot be produced again: bytes handed out are gone, and the next
        // server would receive a truncated archive whose digests still match.
        if (state.stream.consumedBytes() > 0) {
            info(state,
                 "FileUploadJob: {} bytes of the archive were consumed by the failed attempt; "
                 "not trying further URLs",
                 state.stream.consumedBytes());
            return false;
        }
    }
    return false;
}

void finish(State& state, bool success)
{
    if (!success) {
        try {
            auto* message = response(state);
            message->has_errorcode = 1;
            message->errorcode =
                static_cast<Protocols__Messages__FILEHANDLINGERRORCODE>(state.errorCode.load());
            state.dispatcher.sendSyncEvent(&message->base,
                                           PROTOCOLS__DISPATCHING__CONTENT__TYPE__FILE_UPLOAD,
                                           sendContext(state), state.connection.get());
        } catch (const std::exception& e) {
            info(state,
                 "FileUploadJob: Exception happened during sending FileUpload error message: {}",
                 e.what());
        }
    }
    state.connection.reset();
    if (state.finishedObserver) {
        try {
            state.finishedObserver(success);
        } catch (const std::exception& e) {
            if (Log::isLoggable(state.log, Log::LEVEL_WARNING)) {
                Log::logFormatted(state.log, Log::LEVEL_WARNING,
                                  "FileUploadJob: Exception thrown in finished callback! {}",
                                  e.what());
            }
        }
    }
}

void run(const std::shared_ptr<State>& self)
{
    State& state = *self;
    {
        std::unique_lock lock(state.startMutex);
        state.startWake.wait(lock, [&] { return state.published; });
    }
    state.worker.store(std::this_thread::get_id());
    std::unique_ptr<util::consumption::ThreadRegistration> registration;
    try {
        util::consumption::registerThread(registration, state.agent->getConsumptionHandler(),
                                          "fileuploadjob", false);
    } catch (const std::exception&) {
        // Self-monitoring is optional.
    }
    info(state, "FileUploadJob thread started (handleId: {}, targetId: {}, chunkSize: {}, {}",
         state.handleId, state.targetId, state.chunkSize,
         state.zipStream.buffer().isSourceClosed() ? "closed" : "open");
    bool success = false;
    try {
        success = uploadAll(state, registration.get());
    } catch (const std::exception& e) {
        info(state, "FileUploadJob: Failed to upload files: {}", e.what());
        success = false;
    }
    finish(state, success);
    info(state, "FileUploadJob thread (handleId: {}) finished - {}", state.handleId,
         success ? "success" : "failed");
    util::consumption::unregisterThread(registration);
    {
        std::lock_guard lock(state.doneMutex);
        state.done = true;
        state.success = success;
    }
    state.doneWake.notify_all();
}

} // namespace fileuploadjob

FileUploadJob::FileUploadJob(IAgentModule* agent, std::uint32_t requestMessageId,
                             std::int64_t handleId, std::uint32_t targetType,
                             std::int64_t targetId, std::int32_t chunkSize, Timing timing)
    : m_state(std::make_shared<State>(agent, requestMessageId, handleId, targetType, targetId,
                                      chunkSize, timing))
{
    if (chunkSize > MAX_CHUNK_SIZE) {
        if (Log::isLoggable(m_state->log, Log::LEVEL_WARNING)) {
            Log::logFormatted(m_state->log, Log::LEVEL_WARNING,
                              "FileUploadJob: unreasonable chunksize set ({}) restricting to max "
                              "allowed size ({})",
                              chunkSize, MAX_CHUNK_SIZE);
        }
        m_state->chunkSize = MAX_CHUNK_SIZE;
    }
}

FileUploadJob::~FileUploadJob()
{
    if (!m_thread) {
        return;
    }
    cancel(fileupload::CANCELED);
    // From inside the finished callback the worker is this thread; after a halt nobody waits
    // for a worker that may hang in a send. Either way it holds the state until it ends.
    if (m_state->worker.load() == std::this_thread::get_id() ||
        m_state->agent->isShutdownRequested()) {
        m_thread->detach();
        return;
    }
    try {
        m_thread->join();
    } catch (...) {
        // The body catches its own failures; nothing may leave a destructor.
    }
}

void FileUploadJob::setPathPrefix(const std::string& prefix)
{
    m_state->pathPrefix = prefix;
    if (!prefix.empty() && prefix.back() != '/') {
        m_state->pathPrefix += '/';
    }
}

void FileUploadJob::setFinishedCallback(FinishedCallback callback)
{
    m_state->finishedObserver = std::move(callback);
}

bool FileUploadJob::addFile(const std::string& path, const std::string& entryName,
                            std::int64_t start, std::int64_t size, std::size_t trustedLength)
{
    if (!m_state->zipStream.buffer().addSource(path, m_state->pathPrefix + entryName, start, size,
                                               trustedLength)) {
        return false;
    }
    signal();
    return true;
}

bool FileUploadJob::addStream(const std::string& entryName,
                              std::unique_ptr<std::istream> stream,
                              std::int64_t modificationTime)
{
    if (!m_state->zipStream.buffer().addSource({}, m_state->pathPrefix + entryName,
                                               std::move(stream), modificationTime)) {
        return false;
    }
    signal();
    return true;
}

void FileUploadJob::close()
{
    m_state->zipStream.buffer().closeSource();
    signal();
}

bool FileUploadJob::start(bool keepOpen)
{
    if (!keepOpen) {
        close();
    }
    std::shared_ptr<State> state = m_state;
    m_thread = std::make_unique<util::thread::AgentThread>(
        util::thread::AgentThreadAttributes{m_state->log, "fileuploadjob", 0},
        // The task owns the state, outcome slot included, until the thread is through.
        util::thread::detail::makeTask<void>([state] { fileuploadjob::run(state); }),
        &m_state->outcome);
    {
        std::lock_guard lock(m_state->startMutex);
        m_state->published = true;
    }
    m_state->startWake.notify_all();
    return true;
}

void FileUploadJob::cancel(std::int32_t errorCode)
{
    State& state = *m_state;
    state.errorCode.store(errorCode);
    state.cancelled.exchange(true);
    state.stream.cancel();
    {
        std::lock_guard lock(state.pauseMutex);
    }
    state.pauseWake.notify_all();
    try {
        state.condition.signal();
    } catch (const std::exception&) {
        // The flags are set: the worker sees them after its wait at the latest.
    }
}

void FileUploadJob::signal()
{
    try {
        m_state->condition.signal();
    } catch (const std::exception& e) {
        if (Log::isLoggable(m_state->log, Log::LEVEL_WARNING)) {
            Log::logFormatted(m_state->log, Log::LEVEL_WARNING,
                              "FileUploadJob: Failed to signal condition, upload will be "
                              "canceled! {}",
                              e.what());
        }
        cancel(fileupload::CANCELED);
    }
}

bool FileUploadJob::isFinished() const
{
    std::lock_guard lock(m_state->doneMutex);
    return m_state->done;
}

bool FileUploadJob::waitFinished(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_state->doneMutex);
    return m_state->doneWake.wait_for(lock, timeout, [this] { return m_state->done; });
}

bool FileUploadJob::succeeded() const
{
    std::lock_guard lock(m_state->doneMutex);
    return m_state->done && m_state->success;
}

std::int64_t FileUploadJob::getHandleId() const noexcept
{
    return m_state->handleId;
}

std::vector<std::string>& FileUploadJob::artifactNames() noexcept
{
    return m_artifactNames;
}

} // namespace agent::communication
