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
/// the new slot's file. A process that cannot open the next file keeps writing into the one
/// it has.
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

    /// The shared rotation state itself, for tests that leave it as a dying process could.
    SharedState& sharedStateForTesting() noexcept { return *m_sharedState; }

private:
    /// Opens the current slot truncated (the very first file); false when it cannot.
    bool openNextLog(int sharedIndex);
    /// Opens `slot` to append (a slot another process rotated to) and makes it this process's;
    /// false when it cannot, and the process stays on the slot whose stream is still open (a
    /// stream goes only once the new one is open).
    bool openSlotForAppend(int slot, int sharedIndex);
    /// A slot's file could not be opened while the shared slot was sharedIndex: no new
    /// attempt until that changes, and one warning line into the file still open.
    void openFailed(const std::string& name, int error, int sharedIndex);
    void diagnostic(const char* format, ...) __attribute__((format(printf, 2, 3)));

    AprShm<SharedState> m_sharedState;
    bool m_rotateWarningShown = false;
    std::unique_ptr<Log> m_diagnosticLog;
    /// The shared slot at the last failed open, or -1. A worker that dropped its user after
    /// the fork cannot open the files its root master makes: it writes on into its current
    /// file and tries again only when the shared slot changes, never once per line.
    int m_failedAtSharedIndex = -1;
};

} // namespace util
