#pragma once

#include <correlation/CorrelationDebugFlags.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/CorrelationStartupConfig.h>
#include <correlation/Handles.h>
#include <correlation/ShallLogWarningLog.h>
#include <correlation/WarningLimiter.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/subpath/SubPathUniquePtr.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace osapi {
class IClock;
class ICurrentThreadCpuTime;
} // namespace osapi

namespace util {
class IClockProvider;
class Log;
class RuntimeConfig;
} // namespace util

namespace correlation {

class SubPath;
class SubPathAccessor;

/// The tracing core of one process: owns the path pool and the accessor from path handles to
/// running sub-paths. Built once per process (again in a forked child through resetAfterFork).
class Correlation {
public:
    Correlation(bool workerMode, CorrelationState* correlationState, util::RuntimeConfig& config,
                const CorrelationRuntimeConfig::ExternDefaults& externDefaults,
                const CorrelationStartupConfig& startupConfig, util::Log& log,
                const osapi::IClock* clock,
                const osapi::ICurrentThreadCpuTime* currentThreadCpuTime,
                const util::IClockProvider* clockProvider);
    virtual ~Correlation();

    Correlation(const Correlation&) = delete;
    Correlation& operator=(const Correlation&) = delete;

    /// (stop, result): the early answer of a handle operation, or stop == false to go on.
    std::pair<bool, bool> checkHandle(HTrelline handle) const noexcept;
    /// The next tag id of a new path; never negative.
    std::int32_t nextTagId() noexcept;
    /// The next method-node serial number: 1 .. 0x7ffffffe, then on from 2; never 0.
    std::uint32_t nextNodeSerialNo() noexcept;
    /// The given time point when it is not negative, else the clock's now.
    std::int64_t getTimestampOrNow(std::int64_t nanos) const;

    /// Clears the active flag; returns whether it was set.
    bool deactivate();
    bool isActive() const noexcept { return m_active.load(std::memory_order_acquire); }
    bool isWorkerMode() const noexcept { return m_workerMode; }
    bool isPathCreationDisabled() const noexcept { return m_startup.pathCreationDisabled; }

    /// A sub-path from the path pool, not started; null when the pool limit is reached.
    SubPathUniquePtr allocateSubPath();
    /// Gives a sub-path back to the pool. One that an API call still holds goes back once the
    /// call has left it (at a later release).
    void releaseSubPath(SubPath* subPath) noexcept;
    /// Sub-paths handed out and not yet released.
    std::uint32_t pathsInUse() const noexcept;

    /// In a forked child: drops every path of the parent process.
    void resetAfterFork();

    bool shallLogWarning() { return m_warningLimiter.shallLog(); }

    SubPathAccessor& accessor() noexcept { return *m_accessor; }
    const CorrelationRuntimeConfig& config() const noexcept { return m_config; }
    const CorrelationDebugFlags& debugFlags() const noexcept { return m_debugFlags; }
    const CorrelationStartupConfig& startupConfig() const noexcept { return m_startup; }
    CorrelationState& state() noexcept { return *m_state; }
    util::Log& log() noexcept { return m_log; }
    /// The log whose warnings pass the warning limiter.
    util::Log& warningLog() noexcept { return m_warningLog; }
    const osapi::IClock& clock() const noexcept { return *m_clock; }
    const util::IClockProvider& clockProvider() const noexcept { return *m_clockProvider; }

    /// The accessor's per-lane size for a configured size (256..8191; 1 without path creation).
    static std::uint32_t accessorLaneSize(std::uint32_t configured, bool pathCreationDisabled);

protected:
    // The counters behind nextTagId and nextNodeSerialNo.
    std::atomic<std::uint32_t> m_localTagId{0};
    std::atomic<std::uint32_t> m_nodeSerialNo{0};

private:
    void releaseAllPaths() noexcept;

    const bool m_workerMode;
    util::Log& m_log;
    CorrelationStartupConfig m_startup;
    std::atomic<bool> m_active{true};
    const osapi::IClock* m_clock;
    const osapi::ICurrentThreadCpuTime* m_currentThreadCpuTime;
    const util::IClockProvider* m_clockProvider;
    CorrelationState* m_state;
    CorrelationState::Data* m_stateData = nullptr;
    CorrelationRuntimeConfig m_config;
    CorrelationDebugFlags m_debugFlags;
    WarningLimiter m_warningLimiter;
    ShallLogWarningLog m_warningLog;
    std::unique_ptr<SubPathAccessor> m_accessor;

    // The path pool: its sub-paths live as long as this object (lookups without a lock may
    // still hold a pointer to a released one).
    mutable std::int32_t m_poolLock = 0;
    std::deque<SubPath> m_pathStorage;
    std::vector<SubPath*> m_freePaths;
    std::vector<SubPath*> m_deferredPaths;
    std::uint32_t m_pathLimit;
};

} // namespace correlation
