#pragma once

#include <cstdint>
#include <memory>

typedef struct apr_pool_t apr_pool_t;

namespace osapi {
class InfoBase;
} // namespace osapi

namespace util {
class IClockProvider;
class IRuntime;
namespace consumption {
class Handler;
} // namespace consumption
namespace timer {
class Timer;
} // namespace timer
} // namespace util

namespace agent {

/// Makes the timers of the periodic message centre. The standard factory makes plain timers
/// and no managed one: its threads are never attached to the monitored runtime.
class TimerFactory {
public:
    /// The runtime and the handler must outlive the factory and its timers.
    TimerFactory(util::IRuntime& runtime,
                 std::shared_ptr<util::consumption::Handler> consumptionHandler);
    virtual ~TimerFactory();
    TimerFactory(const TimerFactory&) = delete;
    TimerFactory& operator=(const TimerFactory&) = delete;

    /// A timer driven by the clock (which must outlive it); no thread starts yet.
    virtual std::unique_ptr<util::timer::Timer>
    createTimer(const char* name, std::int64_t periodNanos, const util::IClockProvider& clock);
    /// A timer whose thread is attached to the monitored runtime; none here.
    virtual std::unique_ptr<util::timer::Timer>
    createManagedTimer(const char* name, std::int64_t periodNanos,
                       const util::IClockProvider& clock);
    virtual bool supportsManagedThreads() const;

protected:
    /// The one place a timer is built; periods in nanoseconds.
    static std::unique_ptr<util::timer::Timer>
    makeTimer(util::IRuntime& runtime, const util::IClockProvider& clock,
              std::shared_ptr<util::consumption::Handler> consumptionHandler,
              std::int64_t periodNanos, bool quiet, const char* name, apr_pool_t* parentPool,
              bool aligned, const osapi::InfoBase* cpuTimeSource);

private:
    util::IRuntime& m_runtime;
    std::shared_ptr<util::consumption::Handler> m_consumptionHandler;
};

} // namespace agent
