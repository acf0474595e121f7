#pragma once

#include <apr_pools.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace osapi {
class InfoBase;
} // namespace osapi

namespace util {
class Condition;
class IClockProvider;
class IRuntime;
} // namespace util

namespace util::consumption {
class Handler;
} // namespace util::consumption

namespace util::timer {

/// The agent's periodic scheduler. One thread per started timer, named after it, wakes at the
/// base period P and runs the tasks that are due, keeping to a drift-free grid of ticks: a
/// tick that processing overran is skipped, not made up. A task runs every `multiplier` * P,
/// on a grid relative to its first examination or aligned to multiples of its interval on the
/// clock's scale; a task whose turn came too late (more than half its interval) waits for its
/// next turn. Shutdown tasks run once in the timer thread when it stops.
///
/// Runtime switches: "debugTimerNative" (the timer's debug lines), "debugTimerTaskProfilingNative"
/// (task profiling) and "debugTimerTaskProfilingIntervalNative" (profiled ticks per report).
///
/// Subclasses that override init or uninit must stop the timer in their own destructor: the
/// thread calls the hooks and must be gone before the subclass part is.
class Timer {
public:
    enum class ScheduleMode : std::int32_t {
        /// The first tick at once; tasks on a grid from their first examination.
        RELATIVE = 0,
        /// Ticks at multiples of P, tasks at multiples of their interval, on the clock's scale.
        ALIGNED = 1,
    };

    struct CurrentTask {
        std::string name;
        std::int64_t elapsedMicros;
    };

    /// No thread is started. `name` null names the timer by the hexadecimal address of its
    /// state. `clock` drives the ticks; `cpuTimeSource` (copied; may be null) feeds profiling;
    /// `wakeUp` null makes a single-signal condition. `steadyClock` measures how long tasks
    /// run (null: the process's monotonic clock). Whatever is passed by reference or pointer
    /// must outlive the timer. A null consumption handler is logged at severe level and throws
    /// std::runtime_error; a period below 1 ns throws util::IllegalArgumentException.
    Timer(IRuntime& runtime, const IClockProvider& clock,
          std::shared_ptr<consumption::Handler> consumptionHandler, std::int64_t periodNanos,
          bool quiet, const char* name, apr_pool_t* parentPool, ScheduleMode mode,
          const osapi::InfoBase* cpuTimeSource, std::unique_ptr<Condition> wakeUp,
          const IClockProvider* steadyClock = nullptr);
    /// Stops the timer; tasks not run are dropped.
    virtual ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /// Starts the timer thread unless one exists; a cancelled timer whose thread is still
    /// attached only warns. Failures to start the thread pass on.
    void start();
    /// Lets the thread finish its tick, its shutdown tasks and uninit, and end; it stays
    /// attached until stop.
    void cancel();
    /// As cancel, then waits for the thread and releases it; start may follow.
    void stop();

    /// Adds a task that the timer thread takes up at its next tick. `multiplier` 0 counts as 1.
    /// `atFront` puts it before the tasks already there; `runAtOnce` runs it (in relative
    /// mode) at its first examination instead of one interval later.
    void scheduleTask(std::function<void()> task, const std::string& name, std::uint16_t multiplier,
                      bool atFront, bool runAtOnce);
    /// Adds a task that the thread runs once when it stops (after a successful init).
    void scheduleShutdownTask(std::function<void()> task, const std::string& name);

    /// Whether any periodic task is scheduled (shutdown tasks do not count).
    bool hasTasks() const;
    /// The task now running and how long it has run, or "(none)" and 0.
    CurrentTask getCurrentTask() const;

    const std::string& getName() const noexcept;

protected:
    /// Called in the timer thread before its first tick; an exception ends the thread.
    virtual void init();
    /// Called in the timer thread when it ends, if init succeeded.
    virtual void uninit();

private:
    struct Data;
    std::unique_ptr<Data> m_data;
};

} // namespace util::timer
