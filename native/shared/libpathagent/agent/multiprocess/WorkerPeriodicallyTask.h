#pragma once

#include <agent/SubPathSender.h>
#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace agent::multiprocess {

class CmdQueue;

/// The worker's periodic work, polled by its sub-path sender thread: the check of the shared
/// configuration on every poll, the once-per-second work, optional heartbeats, and the flush
/// of the command queue. Runs on the sender thread only; the queue is set from any thread.
class WorkerPeriodicallyTask final : public IPollingTask {
public:
    using DebugLogger = basics::logging::DebugLogger<util::RuntimeBooleanProperty>;
    /// Given false: a periodic poll, not the worker's start.
    using PerPollTask = std::function<void(bool)>;
    using PerSecondTask = std::function<void(const DebugLogger&, CmdQueue*)>;

    static constexpr std::int64_t PER_SECOND_INTERVAL = 1'000'000'000;
    static constexpr std::int64_t HEARTBEAT_INTERVAL = 10'000'000'001;
    /// How long an ending worker may wait for a companion to take its commands; asked at the
    /// worker's end, so that a setting changed meanwhile counts.
    using FinalFlushWindow = std::function<std::chrono::milliseconds()>;

    /// Long enough for the watchdog to notice a lost companion (one pass) and for the new one
    /// to start listening.
    static constexpr std::chrono::milliseconds FINAL_FLUSH_WINDOW{10000};
    static constexpr std::chrono::milliseconds FINAL_FLUSH_RETRY{50};

    /// An empty window function gives FINAL_FLUSH_WINDOW.
    WorkerPeriodicallyTask(DebugLogger debugLogger, PerPollTask perPollTask,
                           PerSecondTask perSecondTask, std::int32_t sendHeartbeats,
                           FinalFlushWindow finalFlushWindow = {});

    /// Not owned; null while the worker has none.
    void setCmdQueue(CmdQueue* queue) noexcept;

    /// `now`: monotonic nanoseconds.
    void poll(std::int64_t now) override;
    /// The worker ends: flushes the command queue, retrying for at most the final flush window
    /// while the companion cannot take it (e.g. while the watchdog makes a new one, which the
    /// transport's connection attempts wait for); what is still left is counted and warned of.
    void finalPoll(std::int64_t now) override;

private:
    DebugLogger m_debugLogger;
    PerPollTask m_perPollTask;
    PerSecondTask m_perSecondTask;
    std::int32_t m_sendHeartbeats;
    FinalFlushWindow m_finalFlushWindow;
    std::atomic<CmdQueue*> m_commandQueue{nullptr};
    std::int64_t m_lastPerSecondRun = 0;
    std::int64_t m_lastHeartbeat = 0;
};

} // namespace agent::multiprocess
