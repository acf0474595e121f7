#pragma once

#include <agent/communication/FileUploadJob.h>
#include <agent/communication/FileUploadMessages.h>
#include <agent/module/Module.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace agent::module {

namespace detail {

/// The window of files a request asks for, in microseconds since the epoch: files changed
/// strictly between from and to are collected.
struct UploadWindow {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

/// The window of a descriptor's times (milliseconds): one millisecond wider on each side; the
/// end is `now` (microseconds) without timestampTo, the largest time when `now` is negative.
/// Values beyond the microsecond range saturate. Throws std::runtime_error "SupportArchiveUpload:
/// timestamp mismatch ..." when the end lies before the start.
UploadWindow requestWindow(std::uint64_t timestampFrom, std::optional<std::uint64_t> timestampTo,
                           std::int64_t nowMicros);

/// When host and cluster clocks (microseconds) differ by more than a day, the window widens by
/// the difference on the side the host's file times are off to; whether it changed.
bool adjustWindow(UploadWindow& window, std::int64_t hostMicros, std::int64_t clusterMicros);

/// One accepted request: the kind of files, their window and the upload job that sends them.
struct Upload {
    IAgentModule* agent = nullptr;
    std::int32_t fileTypeId = 0;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::unique_ptr<communication::FileUploadJob> job;
    /// Set on cancel and shutdown: the collection stops adding files.
    std::atomic<bool> cancelled{false};

    /// Reads the request's descriptor and window and creates the job (not started). Throws
    /// for an unreadable descriptor, an inverted window and a collector id 0 or -1.
    Upload(IAgentModule* agent, const communication::FileUploadRequestContext& request,
           const communication::FileUploadJob::Timing& timing);
    /// Widens the window by the difference of host and cluster clocks beyond a day
    /// (util::AssertionErrorException without a cluster clock).
    void adjustTimestamps();
};

} // namespace detail

/// Answers the server's requests for support data: the support archive (logs and
/// configuration), support-alert artifacts, diagnostic files, crash reports and memory dumps.
/// Each request starts a communication::FileUploadJob whose archive entries lie below
/// "AGENT/<agent id in 16 hex digits>/"; the files are collected on the agent's task executor
/// while the job already sends. Text files go through the secret masking
/// (detail::openMaskedFile); binary configuration stays out.
class SupportArchiveUploadModule final : public Module {
public:
    SupportArchiveUploadModule();
    ~SupportArchiveUploadModule() override;

    /// Registers with the agent's file upload module for the five kinds and for cancellations.
    void init(IAgentModule* agent) override;
    /// Cancels every running upload and waits for them to end, at most the shutdown wait.
    void shutdown(IAgentModule* agent) override;

    void onFileUploadRequest(const communication::FileUploadRequestContext& request);
    void onFileTransferCancel(const communication::FileTransferCancelContext& event);

    /// Tests shorten the jobs' waits and the shutdown's bound (10 s).
    void setTiming(const communication::FileUploadJob::Timing& timing);
    void setShutdownWait(std::chrono::milliseconds wait);
    std::size_t runningUploads() const;

    /// The shared part: pending tasks and job callbacks hold it, not the module.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace agent::module
