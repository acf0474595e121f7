#pragma once

// One upload the server asked for: a ZIP archive produced while it is sent, in chunks, by a
// worker thread of its own over a synchronous connection of the dispatcher.

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace agent {
class IAgentModule;
} // namespace agent

namespace util::thread {
class AgentThread;
} // namespace util::thread

namespace agent::communication {

/// The waits of an upload job; tests shorten them.
struct FileUploadTiming {
    /// No new data for this long while the archive is open: the server hears the upload is
    /// alive.
    std::chrono::nanoseconds aliveInterval = std::chrono::seconds(10);
    /// The pause before a send is repeated after a transport failure.
    std::chrono::nanoseconds retryPause = std::chrono::seconds(2);
};

/// How an owner uses a job:
///
///     auto job = std::make_unique<FileUploadJob>(agent, request.getMessageId(), handleId,
///                                                targetType, targetId, chunkSize);
///     job->setPathPrefix("AGENT/1234/");
///     job->setFinishedCallback([](bool success) { ... });  // runs on the worker thread
///     job->start(true);            // accepts at once, then waits for data
///     job->addFile(path, "logs/a.log");
///     job->addStream("info.txt", std::move(text), 0);
///     job->close();                // the rest goes out, the last chunk says complete
///
/// `cancel` (any thread) ends a running upload: the server hears the code given. The job ends
/// successfully when the whole archive was sent and acknowledged on one connection; otherwise
/// the server hears one error response with the job's error code (INTERNAL_ERROR, or the code
/// given to `cancel`). Either way the finished callback runs once, on the worker thread, after
/// the last message. The job may be destroyed from inside that callback, provided the owner
/// calls it no more once `start` has returned.
///
/// Destruction cancels the job (CANCELED) and waits for the worker, except when the agent was
/// asked to halt: then the worker is let go and ends by itself, holding the job's state (its
/// archive, buffers, connection and the agent log) until then. The agent and its dispatcher
/// must outlive the job, as the agent is never destroyed after a halt.
class FileUploadJob {
public:
    /// The largest chunk; larger sizes are clamped with a warning.
    static constexpr std::int32_t MAX_CHUNK_SIZE = 67108864;

    using Timing = FileUploadTiming;
    using FinishedCallback = std::function<void(bool success)>;

    /// `targetType` is a protocols.dispatching.ENTITY_TYPE and names, with `targetId`, where
    /// every message of the job goes; a COLLECTOR target is tried on each of that collector's
    /// URLs the agent knows, in order. `requestMessageId` is the message id of the
    /// FileUploadRequest the job answers.
    FileUploadJob(IAgentModule* agent, std::uint32_t requestMessageId, std::int64_t handleId,
                  std::uint32_t targetType, std::int64_t targetId, std::int32_t chunkSize,
                  Timing timing = {});
    ~FileUploadJob();

    FileUploadJob(const FileUploadJob&) = delete;
    FileUploadJob& operator=(const FileUploadJob&) = delete;

    /// Put in front of every entry name; a '/' is appended when missing. Set before adding.
    void setPathPrefix(const std::string& prefix);
    /// Set before `start`.
    void setFinishedCallback(FinishedCallback callback);

    /// Adds `size` bytes (-1: to the end) of the file from `start` as the entry prefix + name.
    /// False (logged by the archive) for a file that cannot be examined, is no regular file or
    /// is shorter than `start`, an unsafe entry name, or a closed archive. `trustedLength`: see
    /// util::ZipStreamBuf::addSource (a listed file's FileListEntry::trustedLength).
    bool addFile(const std::string& path, const std::string& entryName, std::int64_t start = 0,
                 std::int64_t size = -1, std::size_t trustedLength = 0);
    /// Adds the stream's content as the entry prefix + name, with the modification time in
    /// microseconds since the epoch (0: now). False for a closed archive or an unsafe name.
    bool addStream(const std::string& entryName, std::unique_ptr<std::istream> stream,
                   std::int64_t modificationTime);
    /// No more entries: the archive ends after the last one added.
    void close();
    /// Starts the worker thread "fileuploadjob"; unless `keepOpen`, closes the archive first.
    /// Call it once.
    bool start(bool keepOpen);
    /// Ends the upload with the given FILEHANDLING_ERROR_CODE (normally CANCELED).
    void cancel(std::int32_t errorCode);

    /// Whether the worker has finished (after the finished callback).
    bool isFinished() const;
    /// Waits at most `timeout` for the worker to finish; whether it has.
    bool waitFinished(std::chrono::milliseconds timeout) const;
    /// The outcome once finished: whether the whole archive was acknowledged.
    bool succeeded() const;

    std::int64_t getHandleId() const noexcept;
    /// Names the owner attaches to the job (the job does not read them).
    std::vector<std::string>& artifactNames() noexcept;

    /// The job's state, shared with its worker thread.
    struct State;

private:
    void signal();

    std::shared_ptr<State> m_state;
    std::unique_ptr<util::thread::AgentThread> m_thread;
    std::vector<std::string> m_artifactNames;
};

} // namespace agent::communication
