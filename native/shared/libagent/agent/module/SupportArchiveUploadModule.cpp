#include <agent/module/SupportArchiveUploadModule.h>

#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Target.h>
#include <agent/module/FileUploadModule.h>
#include <agent/module/detail/SupportArchiveLineProcessingFilter.h>
#include <agent/module/supportarchive/SupportArchiveFiles.h>
#include <agent/supportalert/SupportAlertDirectoryName.h>
#include <basics/path/Path.h>
#include <util/AprPool.h>
#include <util/AssertionErrorException.h>
#include <util/Directory.h>
#include <util/LocalClockProvider.h>
#include <util/Log.h>
#include <util/TaskExecutor.h>

#include <protocols/messages/SupportArchiveDescriptor.pb-c.h>

#include <apr_time.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace agent::module {

using communication::FileUploadJob;
using supportarchive::FileList;
using util::Log;

// Named, not anonymous: unity builds put other modules' helpers beside these.
namespace supportarchiveupload {

constexpr std::int32_t kSupportArchive = PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE;
constexpr std::int32_t kArtifacts = PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE_ARTIFACTS;
constexpr std::int32_t kDiagnosticFiles =
    PROTOCOLS__MESSAGES__FILETYPEID__SUPPORTARCHIVE_DIAGNOSTICFILES;
constexpr std::int32_t kCrashAlert = PROTOCOLS__MESSAGES__FILETYPEID__CRASH_ALERT;
constexpr std::int32_t kMemoryDump = PROTOCOLS__MESSAGES__FILETYPEID__MEMORY_DUMP;
constexpr std::int32_t kKinds[] = {kSupportArchive, kArtifacts, kDiagnosticFiles, kCrashAlert,
                                   kMemoryDump};

constexpr std::int64_t kOneDayMicros = 86400000000;
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinTime = std::numeric_limits<std::int64_t>::min();
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);

std::int64_t saturated(__int128 value)
{
    return value > kMaxTime ? kMaxTime
                            : (value < kMinTime ? kMinTime : static_cast<std::int64_t>(value));
}

template <class... Args>
void logAt(Log* log, int level, fmt::format_string<Args...> format, Args&&... args)
{
    if (Log::isLoggable(log, level)) {
        Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

// The local-time text of a time in milliseconds, as APR writes it ("Tue Dec 15 22:44:02 2026").
std::string localTimeText(std::int64_t micros)
{
    char text[APR_CTIME_LEN] = {};
    apr_ctime(text, micros);
    return text;
}

bool isConfigurationFile(const std::string& path)
{
    constexpr std::string_view suffix = ".conf";
    if (path.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.begin(), suffix.end(),
                      path.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
                          return a ==
                                 ((b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b);
                      });
}

// Artifact names select directory names only; one that would climb out of the folder is
// dropped (it could match nothing, but it never reaches a path).
bool climbsOut(const std::string& name)
{
    const std::string normal = basics::path::normalize("./" + name);
    std::size_t start = 0;
    while (start <= normal.size()) {
        const std::size_t end = std::min(normal.find('/', start), normal.size());
        if (std::string_view(normal).substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

void dropClimbingNames(std::vector<std::string>& names)
{
    names.erase(std::remove_if(names.begin(), names.end(), climbsOut), names.end());
}

communication::Target targetOf(IAgentModule* agent, std::int32_t server)
{
    if (auto* full = dynamic_cast<Agent*>(agent); full != nullptr) {
        if (full->getDumpSupportingCollectors().contains(server)) {
            return communication::Target::Collector(server);
        }
    }
    return communication::Target::Server(server);
}

// The directories of base named by a support alert time stamp inside the window (or, with
// names, exactly those names), each with every file below it as prefix + name + "/...".
// Links among them are not followed.
void scanTimestampedDirectories(const std::string& base, const std::string& prefix,
                                const std::vector<std::string>& names, std::int64_t from,
                                std::int64_t to, FileList& list, Log* log)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it(base, error);
    if (error) {
        return;
    }
    std::vector<std::string> taken;
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code statusError;
        if (it->symlink_status(statusError).type() != fs::file_type::directory) {
            continue;
        }
        const std::string name = it->path().filename().string();
        if (!names.empty()) {
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                continue;
            }
        } else {
            std::int64_t timestamp = 0;
            std::uint64_t pid = 0;
            if (!supportalert::parseSupportAlertDirectoryName(name, timestamp, pid) ||
                !(from < timestamp && timestamp <= to)) {
                continue;
            }
        }
        taken.push_back(name);
    }
    // In name order (time order for time stamps), whatever the directory's order.
    std::sort(taken.begin(), taken.end());
    for (const std::string& name : taken) {
        util::AprPool pool;
        util::getFilesFromDirectory(base + "/" + name, nullptr, nullptr, 0, 0, list, prefix + name,
                                    pool.get(), false, log, kMaxTime);
    }
}

} // namespace supportarchiveupload

namespace sau = supportarchiveupload;

namespace detail {

UploadWindow requestWindow(std::uint64_t timestampFrom, std::optional<std::uint64_t> timestampTo,
                           std::int64_t nowMicros)
{
    UploadWindow window;
    // The server's unsigned milliseconds may lie beyond the range of microseconds: saturate.
    window.from = sau::saturated((static_cast<__int128>(timestampFrom) - 1) * 1000);
    if (timestampTo) {
        window.to = sau::saturated((static_cast<__int128>(*timestampTo) + 1) * 1000);
    } else {
        window.to = nowMicros;
        if (nowMicros < 0) {
            window.to = sau::kMaxTime;
            return window;
        }
    }
    if (window.to < window.from) {
        throw std::runtime_error(
            fmt::format("SupportArchiveUpload: timestamp mismatch from={}, has_to={}, to={}",
                        timestampFrom, timestampTo ? 1 : 0, timestampTo.value_or(0)));
    }
    return window;
}

bool adjustWindow(UploadWindow& window, std::int64_t hostMicros, std::int64_t clusterMicros)
{
    const __int128 difference = static_cast<__int128>(hostMicros) - clusterMicros;
    if (difference >= -sau::kOneDayMicros && difference <= sau::kOneDayMicros) {
        return false;
    }
    if (difference < 0) {
        window.from = sau::saturated(window.from + difference);
    } else {
        window.to = sau::saturated(window.to + difference);
    }
    return true;
}

Upload::Upload(IAgentModule* agentModule, const communication::FileUploadRequestContext& request,
               const communication::FileUploadJob::Timing& timing)
    : agent(agentModule), fileTypeId(request->filetypeid)
{
    Log* log = agent->getLog();
    communication::MessageAllocator& allocator = agent->getDispatcher2().getMessageAllocator();
    const ProtobufCBinaryData& packed = request->filedescriptor;
    Protocols__Messages__SupportArchiveDescriptor* descriptor =
        protocols__messages__support_archive_descriptor__unpack(allocator.getProtobufCAllocator(),
                                                                packed.len, packed.data);
    if (descriptor == nullptr) {
        throw std::runtime_error("SupportArchiveUpload: can't get support archive descriptor len=" +
                                 std::to_string(packed.len));
    }
    std::vector<std::string> artifactNames;
    std::optional<std::uint64_t> timestampTo;
    const std::uint64_t timestampFrom = descriptor->timestampfrom;
    try {
        for (std::size_t i = 0; i < descriptor->n_artifactnames; ++i) {
            const Protocols__Dispatching__String* name = descriptor->artifactnames[i];
            if (name != nullptr && name->has_value && name->value.len > 0) {
                artifactNames.emplace_back(reinterpret_cast<const char*>(name->value.data),
                                           name->value.len);
            }
        }
        if (descriptor->has_timestampto) {
            timestampTo = descriptor->timestampto;
        }
    } catch (...) {
        communication::MessageAllocator::freeMessage(&descriptor->base, allocator);
        throw;
    }
    communication::MessageAllocator::freeMessage(&descriptor->base, allocator);

    if (Log::isLoggable(log, Log::LEVEL_INFO)) {
        const auto asMicros = [](std::uint64_t millis) {
            return sau::saturated(static_cast<__int128>(millis) * 1000);
        };
        Log::logFormatted(log, Log::LEVEL_INFO, "Requested {} from {} to {}",
                          communication::fileupload::fileTypeName(fileTypeId),
                          sau::localTimeText(asMicros(timestampFrom)),
                          timestampTo ? sau::localTimeText(asMicros(*timestampTo)) : "NOW");
    }
    const UploadWindow window = requestWindow(timestampFrom, timestampTo, apr_time_now());
    from = window.from;
    to = window.to;
    adjustTimestamps();

    const std::int32_t server = request->has_requestingserver ? request->requestingserver : 0;
    const communication::Target target = sau::targetOf(agent, server);
    job = std::make_unique<FileUploadJob>(
        agent, request.getMessageId(), request->has_handleid ? request->handleid : 0,
        static_cast<std::uint32_t>(target.type), target.id, request->chunksize, timing);
    sau::dropClimbingNames(artifactNames);
    job->artifactNames() = std::move(artifactNames);
}

void Upload::adjustTimestamps()
{
    util::IClockProvider* clusterClock = agent->getClockProvider();
    if (clusterClock == nullptr) {
        UTIL_THROW(util::AssertionErrorException("Assertion \"clusterClock != nullptr\" failed."));
    }
    // Without cluster time there is nothing to compare (and its clock refuses to tell).
    if (!clusterClock->isSynchronized()) {
        return;
    }
    const std::int64_t cluster = clusterClock->nowMicros();
    const std::int64_t host = util::LocalClockProvider().nowMicros();
    UploadWindow window{from, to};
    if (!adjustWindow(window, host, cluster)) {
        return;
    }
    sau::logAt(agent->getLog(), Log::LEVEL_INFO,
               "Adjusting server timestamps because difference between server and host exceeds one "
               "day.Server time: {}Host time: {}Request from: {} adjusted to: {}Request to: {} "
               "adjusted to: {}",
               sau::localTimeText(cluster), sau::localTimeText(host), sau::localTimeText(from),
               sau::localTimeText(window.from), sau::localTimeText(to),
               sau::localTimeText(window.to));
    from = window.from;
    to = window.to;
}

} // namespace detail

struct SupportArchiveUploadModule::State {
    IAgentModule* agent = nullptr;
    std::mutex mutex;
    std::list<std::shared_ptr<detail::Upload>> uploads;
    FileUploadJob::Timing timing;
    std::chrono::milliseconds shutdownWait{10000};
    bool shutDown = false;

    void onFileUploadRequest(const std::shared_ptr<State>& self,
                             const communication::FileUploadRequestContext& request);
    void onFileTransferCancel(const communication::FileTransferCancelContext& event);
    void prepareUpload(const std::shared_ptr<detail::Upload>& upload);
    void collectFiles(detail::Upload& upload);
    void finishUpload(const std::shared_ptr<detail::Upload>& upload);
    static void onUploadFinished(const std::weak_ptr<State>& state,
                                 const std::weak_ptr<detail::Upload>& upload);
};

SupportArchiveUploadModule::SupportArchiveUploadModule() : m_state(std::make_shared<State>()) {}

SupportArchiveUploadModule::~SupportArchiveUploadModule() = default;

void SupportArchiveUploadModule::init(IAgentModule* agent)
{
    requireSorbanixProtocol(
        agent,
        "virtual void agent::module::SupportArchiveUploadModule::init(agent::IAgentModule*)");
    m_state->agent = agent;
    FileUploadModule* fileUpload = agent->getFileUploadModule();
    if (fileUpload == nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            "Assertion \"fileUpload\" failed. fileUpload != nullptr"));
    }
    // The handlers hold the shared state, not the module.
    for (const std::int32_t kind : sau::kKinds) {
        fileUpload->registerHandler(
            kind, [state = m_state](const communication::FileUploadRequestContext& request,
                                    communication::MessageAllocator&) {
                state->onFileUploadRequest(state, request);
            });
    }
    fileUpload->addCancelHandler(
        [state = m_state](const communication::FileTransferCancelContext& event) {
            state->onFileTransferCancel(event);
        });
}

void SupportArchiveUploadModule::onFileUploadRequest(
    const communication::FileUploadRequestContext& request)
{
    m_state->onFileUploadRequest(m_state, request);
}

void SupportArchiveUploadModule::onFileTransferCancel(
    const communication::FileTransferCancelContext& event)
{
    m_state->onFileTransferCancel(event);
}

void SupportArchiveUploadModule::State::onFileUploadRequest(
    const std::shared_ptr<State>& self, const communication::FileUploadRequestContext& request)
{
    State& state = *this;
    if (agent == nullptr || agent->isShuttingDown()) {
        return;
    }
    {
        std::lock_guard lock(state.mutex);
        if (state.shutDown) {
            return;
        }
    }
    util::TaskExecutor* executor = agent->getTaskExecutor();
    if (executor == nullptr) {
        throw std::runtime_error("SupportArchiveUpload: no task executor");
    }
    const std::string prefix = fmt::format("AGENT/{:016x}/", agent->getAgentId().get());
    auto upload = std::make_shared<detail::Upload>(agent, request, state.timing);
    upload->job->setPathPrefix(prefix);
    upload->job->setFinishedCallback([weakState = std::weak_ptr<State>(self),
                                      weakUpload = std::weak_ptr<detail::Upload>(upload)](bool) {
        State::onUploadFinished(weakState, weakUpload);
    });
    upload->job->start(true);

    std::lock_guard lock(state.mutex);
    state.uploads.push_back(upload);
    try {
        executor->addTask([self, upload] { self->prepareUpload(upload); });
    } catch (const std::exception& e) {
        // No collection will run: the job ends now and tells the server.
        sau::logAt(agent->getLog(), Log::LEVEL_WARNING,
                   "SupportArchiveUpload: failure to add files handleId: {}: {}",
                   upload->job->getHandleId(), e.what());
        upload->cancelled.store(true);
        upload->job->cancel(communication::fileupload::CANCELED);
    }
}

void SupportArchiveUploadModule::State::onFileTransferCancel(
    const communication::FileTransferCancelContext& event)
{
    State& state = *this;
    std::lock_guard lock(state.mutex);
    for (const auto& upload : state.uploads) {
        if (upload->job != nullptr && upload->job->getHandleId() == event->handleid) {
            sau::logAt(state.agent == nullptr ? nullptr : state.agent->getLog(), Log::LEVEL_INFO,
                       "SupportArchiveUpload: upload canceled, HandleId: {}", event->handleid);
            upload->cancelled.store(true);
            upload->job->cancel(communication::fileupload::CANCELED);
            return;
        }
    }
}

void SupportArchiveUploadModule::shutdown(IAgentModule*)
{
    State& state = *m_state;
    {
        std::lock_guard lock(state.mutex);
        state.shutDown = true;
        for (const auto& upload : state.uploads) {
            upload->cancelled.store(true);
            if (upload->job != nullptr) {
                upload->job->cancel(communication::fileupload::CANCELED);
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + state.shutdownWait;
    while (runningUploads() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(sau::kShutdownPoll);
    }
}

void SupportArchiveUploadModule::setTiming(const communication::FileUploadJob::Timing& timing)
{
    m_state->timing = timing;
}

void SupportArchiveUploadModule::setShutdownWait(std::chrono::milliseconds wait)
{
    m_state->shutdownWait = wait;
}

std::size_t SupportArchiveUploadModule::runningUploads() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->uploads.size();
}

void SupportArchiveUploadModule::State::prepareUpload(const std::shared_ptr<detail::Upload>& upload)
{
    Log* log = agent->getLog();
    try {
        if (upload->job == nullptr) {
            UTIL_THROW(util::AssertionErrorException("Assertion \"uploadJob != 0\" failed."));
        }
        collectFiles(*upload);
        upload->job->close();
    } catch (const std::exception& e) {
        sau::logAt(log, Log::LEVEL_WARNING,
                   "SupportArchiveUpload: failure to add files handleId: {}: {}",
                   upload->job != nullptr ? upload->job->getHandleId() : 0, e.what());
        if (upload->job != nullptr) {
            upload->job->cancel(communication::fileupload::CANCELED);
        }
    }
}

void SupportArchiveUploadModule::State::collectFiles(detail::Upload& upload)
{
    Log* log = agent->getLog();
    Configuration* configuration = agent->getConfiguration();
    if (configuration == nullptr) {
        throw std::runtime_error("no configuration");
    }
    const std::string& dataStorage = configuration->detectedPaths.dataStoragePath;
    const std::vector<std::string>& names = upload.job->artifactNames();
    FileList list;
    const auto scan = [&](const char* below, const char* prefix) {
        if (!dataStorage.empty()) {
            sau::scanTimestampedDirectories(dataStorage + below, prefix, names, upload.from,
                                            upload.to, list, log);
        }
    };
    switch (upload.fileTypeId) {
    case sau::kSupportArchive: {
        sau::logAt(log, Log::LEVEL_INFO, "SupportArchiveUpload: SUPPORTARCHIVE");
        std::set<std::string> logDirectories;
        supportarchive::collectSupportArchiveFiles(log, *configuration, logDirectories, upload.from,
                                                   upload.to, list);
        break;
    }
    case sau::kArtifacts:
        sau::logAt(log, Log::LEVEL_INFO, "SupportArchiveUpload: ARTIFACTS");
        scan("/supportalerts", "supportalerts/");
        break;
    case sau::kDiagnosticFiles:
        sau::logAt(log, Log::LEVEL_INFO, "SupportArchiveUpload: DIAGNOSTICFILES");
        supportarchive::collectDiagnosticFiles(log, configuration->detectedPaths.logPath,
                                               upload.from, upload.to, list);
        break;
    case sau::kCrashAlert:
        sau::logAt(log, Log::LEVEL_INFO, "SupportArchiveUpload: CRASH_ALERT");
        scan("/crashreports", "crashalerts/");
        break;
    case sau::kMemoryDump:
        scan("/memorydump", "memorydump/");
        break;
    default:
        break;
    }

    for (auto& entry : list) {
        if (upload.cancelled.load()) {
            return;
        }
        const std::int64_t size = entry->value == sau::kMaxTime ? -1 : entry->value;
        // Every text file is masked (configuration, logs, and what else was taken); only
        // binary files go as they are.
        // Read only below the folder each listing started from: a folder in between that was
        // swapped for a link since (the support-alerts folder is writable by all) leads nowhere.
        const std::size_t trusted = entry->trustedLength;
        if (sau::isConfigurationFile(entry->fullPath) ||
            detail::looksLikeText(entry->fullPath, trusted)) {
            upload.job->addStream(entry->relativePath,
                                  detail::openMaskedFile(entry->fullPath, size, trusted),
                                  entry->modificationTime);
        } else {
            upload.job->addFile(entry->fullPath, entry->relativePath, entry->start, size, trusted);
        }
        entry.reset();
    }
}

void SupportArchiveUploadModule::State::finishUpload(const std::shared_ptr<detail::Upload>& upload)
{
    std::lock_guard lock(mutex);
    // Under the lock: a cancellation meanwhile waits until the worker has ended.
    upload->job.reset();
    uploads.remove(upload);
}

void SupportArchiveUploadModule::State::onUploadFinished(
    const std::weak_ptr<State>& weakState, const std::weak_ptr<detail::Upload>& weakUpload)
{
    // Gone: std::bad_weak_ptr, which the job logs as its callback's failure.
    std::shared_ptr<State> state(weakState);
    std::shared_ptr<detail::Upload> upload(weakUpload);
    util::TaskExecutor* executor = state->agent->getTaskExecutor();
    try {
        if (executor != nullptr) {
            executor->addTask([state, upload] { state->finishUpload(upload); });
            return;
        }
    } catch (const std::exception&) {
        // The executor has shut down: finish here (the job lets its own worker go).
    }
    state->finishUpload(upload);
}

} // namespace agent::module
