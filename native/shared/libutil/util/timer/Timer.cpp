#include <util/timer/Timer.h>

#include <basics/time/Clocks.h>
#include <osapi/InfoBase.h>
#include <util/AgentShutdownException.h>
#include <util/AprPool.h>
#include <util/Condition.h>
#include <util/DebugLog.h>
#include <util/IClockProvider.h>
#include <util/IRuntime.h>
#include <util/Log.h>
#include <util/Mutex.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>
#include <util/consumption/ThreadRegistration.h>
#include <util/thread/ThreadWithResult.h>
#include <util/timer/TimerStatistics.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace util::timer {

namespace {

constexpr const char* NO_HANDLER_TEXT = "util::Timer::Timer(): consumptionHandler must not be NULL";
constexpr std::int64_t WARN_DURATION_NANOS = 500'000'000;

struct ActiveTask {
    std::function<void()> task;
    std::uint16_t multiplier;
    std::string name;
    bool runAtOnce;
    std::int64_t nextDue = 0; // 0 until first examined
};

struct PendingTask {
    std::function<void()> task;
    std::uint16_t multiplier;
    std::string name;
    bool runAtOnce;
    std::int64_t nextDue = 0;
    bool atFront;
};

struct ShutdownTask {
    std::function<void()> task;
    std::string name;
};

/// a mod m in [0, m) also for negative a (a clock read before the reference).
std::int64_t floorMod(std::int64_t a, std::int64_t m) noexcept
{
    const std::int64_t r = a % m;
    return r < 0 ? r + m : r;
}

/// The first multiple of m at or after t.
std::int64_t roundUp(std::int64_t t, std::int64_t m) noexcept
{
    const std::int64_t r = floorMod(t, m);
    return r == 0 ? t : t + (m - r);
}

/// The smallest t + k*step (k >= 0) that is not below the limit.
std::int64_t stepUpTo(std::int64_t t, std::int64_t limit, std::int64_t step) noexcept
{
    if (t >= limit) {
        return t;
    }
    // One division instead of a loop: after a long stall (or a clock jump) the loop would
    // turn once per missed interval.
    const std::int64_t steps = (limit - t + step - 1) / step;
    return t + steps * step;
}

std::chrono::nanoseconds asDuration(std::int64_t nanos)
{
    return std::chrono::nanoseconds(nanos);
}

/// Calls unregisterThread when the timer thread leaves its body, also by an exception.
class RegistrationGuard {
public:
    explicit RegistrationGuard(std::unique_ptr<consumption::ThreadRegistration>& registration)
        : m_registration(registration)
    {
    }
    ~RegistrationGuard()
    {
        try {
            consumption::unregisterThread(m_registration);
        } catch (...) {
        }
    }
    RegistrationGuard(const RegistrationGuard&) = delete;
    RegistrationGuard& operator=(const RegistrationGuard&) = delete;

private:
    std::unique_ptr<consumption::ThreadRegistration>& m_registration;
};

} // namespace

struct Timer::Data {
    Data(Timer& owner, IRuntime& runtime, const IClockProvider& clock,
         std::shared_ptr<consumption::Handler> handler, std::int64_t periodNanos, bool quiet,
         const char* timerName, apr_pool_t* parentPool, ScheduleMode mode,
         const osapi::InfoBase* cpuTimeSource, std::unique_ptr<Condition> wakeUpEvent,
         const IClockProvider* steady)
        : owner(owner), runtime(runtime), log(runtime.getLog()), clock(clock), pool(parentPool),
          mode(mode),
          wakeUp(wakeUpEvent ? std::move(wakeUpEvent) : std::make_unique<Condition>(true)),
          stateMutex(pool), taskMutex(pool), period(periodNanos), quiet(quiet),
          debugSwitch(runtime.getRuntimeConfig().registerBoolean("debugTimerNative", false)),
          profilingSwitch(
              runtime.getRuntimeConfig().registerBoolean("debugTimerTaskProfilingNative", false)),
          profilingInterval(runtime.getRuntimeConfig().registerInteger(
              "debugTimerTaskProfilingIntervalNative", 6)),
          debugLog(log, debugSwitch), consumptionHandler(std::move(handler)),
          name(timerName != nullptr ? std::string(timerName)
                                    : fmt::format("{:x}", reinterpret_cast<std::uintptr_t>(this))),
          steadyClock(steady)
    {
        if (cpuTimeSource != nullptr) {
            cpuTimes.emplace(*cpuTimeSource);
        }
    }

    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const
    {
        if (DebugLog::isEnabled(&debugLog, Log::LEVEL_DEBUG)) {
            DebugLog::logFormatted(&debugLog, Log::LEVEL_DEBUG, format,
                                   std::forward<Args>(args)...);
        }
    }

    template <typename... Args>
    void logAt(int level, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (Log::isLoggable(log, level)) {
            Log::logFormatted(log, level, format, std::forward<Args>(args)...);
        }
    }

    std::int64_t clockNow() const { return clock.now().time_since_epoch().count(); }

    std::int64_t steadyNow() const
    {
        return steadyClock != nullptr ? steadyClock->now().time_since_epoch().count()
                                      : basics::time::monotonicNanos();
    }

    void threadFunction();
    void threadBody();
    void runMainLoop(bool& initialized, consumption::ThreadRegistration* registration);
    /// false ends the loop.
    bool initialize();
    void processTick(std::int64_t now);
    void examineTask(ActiveTask& task, std::int64_t now, bool profiling);
    void runTask(ActiveTask& task, bool profiling);
    void runShutdownTasks(bool initialized);

    Timer& owner;
    IRuntime& runtime;
    Log* log;
    const IClockProvider& clock;
    AprPool pool;
    ScheduleMode mode;
    std::optional<osapi::InfoBase> cpuTimes;
    std::unique_ptr<Condition> wakeUp;
    Mutex stateMutex; // start, cancel and stop
    Mutex taskMutex;  // the three lists and the current task; never held while a task runs
    std::int64_t period;
    bool quiet;
    std::list<ActiveTask> active; // changed by the timer thread only
    std::list<PendingTask> pending;
    std::list<ShutdownTask> shutdown;
    std::unique_ptr<thread::ThreadWithResult<void>> thread;
    std::atomic<bool> cancelled{false};
    RuntimeBooleanProperty debugSwitch;
    RuntimeBooleanProperty profilingSwitch;
    RuntimeIntegerProperty profilingInterval;
    DebugLog debugLog;
    std::shared_ptr<consumption::Handler> consumptionHandler;
    std::string name;
    TimerStatistics statistics;
    const ActiveTask* currentTask = nullptr;
    std::int64_t currentTaskStart = 0;
    const IClockProvider* steadyClock;
};

void Timer::Data::threadFunction()
{
    try {
        threadBody();
    } catch (...) {
        Log::logUnexpectedException(log, "in timer thread (threadFunction)");
    }
}

void Timer::Data::threadBody()
{
    std::unique_ptr<consumption::ThreadRegistration> registration;
    consumption::registerThread(registration, consumptionHandler, name, true);
    RegistrationGuard unregister(registration);

    debug("Timer {}: timer thread started, beginning timer loop", name);
    bool initialized = false;
    runMainLoop(initialized, registration.get());
    debug("Timer {}: timer loop stopped", name);

    runShutdownTasks(initialized);

    if (initialized) {
        debug("Timer {}: calling uninit...", name);
        try {
            owner.uninit();
        } catch (...) {
        }
    } else {
        debug("Timer {}: skipping uninit (not initialized)", name);
    }
    debug("Timer {}: timer thread terminating, bye", name);
}

void Timer::Data::runShutdownTasks(bool initialized)
{
    std::list<ShutdownTask> tasks;
    {
        std::lock_guard lock(taskMutex);
        tasks.swap(shutdown);
    }
    if (tasks.empty()) {
        debug("Timer {}: no shutdown tasks to execute", name);
    }
    for (const ShutdownTask& task : tasks) {
        if (!initialized) {
            debug("Timer {}: skipping shutdown task '{}' (not initialized)", name, task.name);
            continue;
        }
        debug("Timer {}: executing shutdown task '{}'...", name, task.name);
        try {
            task.task();
        } catch (const std::exception& e) {
            logAt(Log::LEVEL_WARNING, "Exception occurred while executing shutdown task '{}': {}",
                  task.name, e.what());
        } catch (...) {
            logAt(Log::LEVEL_WARNING, "Unexpected exception occurred while shutdown task '{}'",
                  task.name);
        }
    }
}

bool Timer::Data::initialize()
{
    debug("Timer {}: initializing timer thread...", name);
    try {
        owner.init();
        return true;
    } catch (const AgentShutdownException& e) {
        logAt(Log::LEVEL_INFO, "Timer {}: initializing timer thread failed: {}", name, e.what());
    } catch (const std::exception& e) {
        logAt(Log::LEVEL_WARNING, "Timer {}: initializing timer thread failed: {}", name, e.what());
    } catch (...) {
        logAt(Log::LEVEL_WARNING, "Timer {}: initializing timer thread failed (unknown exception)",
              name);
    }
    return false;
}

void Timer::Data::runMainLoop(bool& initialized, consumption::ThreadRegistration* registration)
{
    // The ticks fall on reference + k * period; relative mode takes the first tick as the
    // reference and has it at once, aligned mode waits for the next multiple of the period.
    std::int64_t reference = 0;
    bool haveReference = false;
    std::int64_t wait = 0;
    if (mode == ScheduleMode::ALIGNED) {
        const std::int64_t now = clockNow();
        reference = now - floorMod(now, period) + period;
        haveReference = true;
        wait = reference - now;
    }
    while (!cancelled.load()) {
        consumption::reportLoopPass(registration);
        try {
            if (wakeUp->tryWait(asDuration(wait))) {
                continue; // woken early: look at the flag, then wait out the same time
            }
            if (cancelled.load()) {
                break;
            }
            if (!initialized) {
                if (!initialize()) {
                    break;
                }
                initialized = true;
            }
            const std::int64_t now = clockNow();
            if (!haveReference) {
                reference = now;
                haveReference = true;
            }
            processTick(now);
            wait = period - floorMod(clockNow() - reference, period);
        } catch (...) {
            Log::logUnexpectedException(log, "in timer thread (runMainLoop)");
        }
    }
}

void Timer::Data::processTick(std::int64_t now)
{
    const bool profiling = profilingSwitch.get();
    {
        std::lock_guard lock(taskMutex);
        for (PendingTask& task : pending) {
            ActiveTask adopted{std::move(task.task), task.multiplier, std::move(task.name),
                               task.runAtOnce, task.nextDue};
            if (task.atFront) {
                active.push_front(std::move(adopted));
            } else {
                active.push_back(std::move(adopted));
            }
        }
        pending.clear();
    }
    // Only this thread changes the active list, so it is walked without the mutex.
    for (ActiveTask& task : active) {
        if (cancelled.load()) {
            break;
        }
        examineTask(task, now, profiling);
    }
    if (profiling) {
        statistics.report(log, name, profilingInterval.get());
    }
}

void Timer::Data::examineTask(ActiveTask& task, std::int64_t now, bool profiling)
{
    const std::int64_t interval = static_cast<std::int64_t>(task.multiplier) * period;
    const std::int64_t halfPeriod = period / 2;
    if (task.nextDue == 0) {
        if (mode == ScheduleMode::ALIGNED) {
            task.nextDue = roundUp(now, interval);
        } else {
            task.nextDue = task.runAtOnce ? now : now + interval;
        }
    }
    // Catch up on turns long past; the last one stays, to be run or found too late.
    task.nextDue = stepUpTo(task.nextDue, now + halfPeriod - interval, interval);
    const bool due = task.nextDue < now + halfPeriod && now < task.nextDue + interval / 2;
    debug("Timer {}: at {} checking task scheduled for {} ({}) => {} ({}, {})", name,
          asDuration(now), asDuration(task.nextDue), asDuration(task.nextDue - now),
          due ? "run" : "don't run", task.name, task.multiplier);
    if (!due) {
        return;
    }
    // Before the run, so that a failing task keeps its schedule.
    task.nextDue = stepUpTo(task.nextDue, now + halfPeriod, interval);
    try {
        runTask(task, profiling);
    } catch (const std::exception& e) {
        logAt(Log::LEVEL_WARNING, "Exception occurred while executing timer task '{}': {}",
              task.name, e.what());
    } catch (...) {
        logAt(Log::LEVEL_WARNING, "Unexpected exception occurred while executing timer task '{}'",
              task.name);
    }
}

void Timer::Data::runTask(ActiveTask& task, bool profiling)
{
    std::optional<std::int64_t> cpuBefore;
    if (profiling && cpuTimes) {
        osapi::info::CpuTimes times;
        if (cpuTimes->threadCpuTimes(times).isSuccess()) {
            cpuBefore = times.user + times.system;
        }
    }
    const std::int64_t start = steadyNow();
    {
        std::lock_guard lock(taskMutex);
        currentTask = &task;
        currentTaskStart = start;
    }
    try {
        task.task();
    } catch (...) {
        std::lock_guard lock(taskMutex);
        currentTask = nullptr;
        throw;
    }
    const std::int64_t duration = steadyNow() - start;
    {
        std::lock_guard lock(taskMutex);
        currentTask = nullptr;
    }
    std::optional<std::int64_t> cpuUsed;
    if (cpuBefore) {
        osapi::info::CpuTimes times;
        if (cpuTimes->threadCpuTimes(times).isSuccess()) {
            cpuUsed = times.user + times.system - *cpuBefore;
        }
    }
    if (!quiet && duration > WARN_DURATION_NANOS && duration > period / 2) {
        logAt(Log::LEVEL_WARNING,
              "Timer task '{}' took {} to execute (which is more than half of the timer's period)",
              task.name, asDuration(duration));
    } else {
        debug("Timer task '{}' took {} to execute", task.name, asDuration(duration));
    }
    if (profiling) {
        statistics.record(task.name, duration / 1000,
                          cpuUsed ? std::optional<std::int64_t>(*cpuUsed / 1000) : std::nullopt);
    }
}

Timer::Timer(IRuntime& runtime, const IClockProvider& clock,
             std::shared_ptr<consumption::Handler> consumptionHandler, std::int64_t periodNanos,
             bool quiet, const char* name, apr_pool_t* parentPool, ScheduleMode mode,
             const osapi::InfoBase* cpuTimeSource, std::unique_ptr<Condition> wakeUp,
             const IClockProvider* steadyClock)
{
    if (!consumptionHandler) {
        Log* log = runtime.getLog();
        if (Log::isLoggable(log, Log::LEVEL_SEVERE)) {
            log->log(NO_HANDLER_TEXT, Log::LEVEL_SEVERE, 0);
        }
        throw std::runtime_error(NO_HANDLER_TEXT);
    }
    // The tick arithmetic divides by the period.
    UTIL_REQUIRE_ARGUMENT(periodNanos > 0);
    m_data = std::make_unique<Data>(*this, runtime, clock, std::move(consumptionHandler),
                                    periodNanos, quiet, name, parentPool, mode, cpuTimeSource,
                                    std::move(wakeUp), steadyClock);
}

Timer::~Timer()
{
    try {
        stop();
    } catch (...) {
    }
}

void Timer::start()
{
    Data& data = *m_data;
    std::lock_guard lock(data.stateMutex);
    if (!data.thread) {
        data.cancelled.store(false);
        data.thread = std::make_unique<thread::ThreadWithResult<void>>(
            thread::AgentThreadAttributes{data.log, data.name, 0}, &Data::threadFunction, &data);
        data.debug("Timer {}: started", data.name);
    } else if (data.cancelled.load()) {
        data.logAt(Log::LEVEL_WARNING, "Timer {}: start called in canceled state - ignoring",
                   data.name);
    }
}

void Timer::cancel()
{
    Data& data = *m_data;
    std::lock_guard lock(data.stateMutex);
    data.cancelled.store(true);
    data.wakeUp->signal();
    data.debug("Timer {}: canceled", data.name);
}

void Timer::stop()
{
    Data& data = *m_data;
    std::lock_guard lock(data.stateMutex);
    data.cancelled.store(true);
    data.wakeUp->signal();
    if (data.thread) {
        data.thread.reset(); // joins: the shutdown tasks and uninit have run
        data.debug("Timer {}: stopped", data.name);
    }
}

void Timer::scheduleTask(std::function<void()> task, const std::string& name,
                         std::uint16_t multiplier, bool atFront, bool runAtOnce)
{
    Data& data = *m_data;
    data.debug("Timer {}: scheduling task '{}'", data.name, name);
    // An interval of 0 would never advance the task's turn: the tick would spin forever.
    const std::uint16_t effective = multiplier == 0 ? 1 : multiplier;
    std::lock_guard lock(data.taskMutex);
    data.pending.push_back(PendingTask{std::move(task), effective, name, runAtOnce, 0, atFront});
}

void Timer::scheduleShutdownTask(std::function<void()> task, const std::string& name)
{
    Data& data = *m_data;
    data.debug("Timer {}: scheduling shutdown task '{}'", data.name, name);
    std::lock_guard lock(data.taskMutex);
    data.shutdown.push_back(ShutdownTask{std::move(task), name});
}

bool Timer::hasTasks() const
{
    Data& data = *m_data;
    std::lock_guard lock(data.taskMutex);
    return !data.active.empty() || !data.pending.empty();
}

Timer::CurrentTask Timer::getCurrentTask() const
{
    Data& data = *m_data;
    std::lock_guard lock(data.taskMutex);
    if (data.currentTask == nullptr) {
        return CurrentTask{"(none)", 0};
    }
    return CurrentTask{data.currentTask->name, (data.steadyNow() - data.currentTaskStart) / 1000};
}

const std::string& Timer::getName() const noexcept
{
    return m_data->name;
}

void Timer::init() {}

void Timer::uninit() {}

} // namespace util::timer
