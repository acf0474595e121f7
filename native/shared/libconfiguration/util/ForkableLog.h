#pragma once

#include <util/AgentLog.h>
#include <util/AprShm.h>
#include <util/InterprocessMutex.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace util {

/// The agent log of a process that forks workers: the creator and every process forked from
/// it after construction write one rotation of files together. Each process keeps its own
/// stream on the shared file (appending, one write per line); the byte count of each slot and
/// the slot in use live in shared memory. A line costs two shared-memory reads while the file
/// is not full and nobody rotated; the process that finds the file full rotates under a
/// process-shared robust mutex, and the others follow at their next line by appending to
/// the new slot's file.
class ForkableLog : public AgentLog {
public:
    static constexpr int MAX_SLOTS = 100;

    /// The rotation state all processes share: plain, address-free data.
    struct SharedState {
        SharedState();
        ~SharedState();
        SharedState(const SharedState&) = delete;
        SharedState& operator=(const SharedState&) = delete;

        /// Bytes written into each slot by all processes (wraps after 4 GiB).
        std::atomic<std::uint32_t> writtenBytes[MAX_SLOTS];
        /// The slot every process writes into.
        std::atomic<std::int32_t> currentIndex{0};
        /// Serialises rotations between processes.
        InterprocessMutex mutex;
        /// Cleared before the creator destroys the mutex.
        std::atomic<bool> mutexValid{false};
    };

    /// As AgentLog's; also throws AprException when the shared segment cannot be made.
    explicit ForkableLog(bool registerListener);
    ~ForkableLog() override;

    void addWrittenBytes(std::uint32_t count) override;
    void rotateIfNeeded() override;

    /// Receives the rotation's diagnostic lines ("QQQ ..."); none by default.
    void setDiagnosticLog(std::unique_ptr<Log> diagnosticLog);

    /// The slot all processes write into (for tests and diagnostics).
    int getSharedIndex() const noexcept;

private:
    /// Opens the current slot truncated (the first file, or a slot this process rotated to).
    void openNextLog();
    /// Opens the current slot to append (a slot another process rotated to).
    void openNextLogForAppend();
    void diagnostic(const char* format, ...) __attribute__((format(printf, 2, 3)));

    AprShm<SharedState> m_sharedState;
    bool m_rotateWarningShown = false;
    std::unique_ptr<Log> m_diagnosticLog;
    bool m_openFailed = false;
};

} // namespace util
