#pragma once

#include <agent/TimerFactory.h>

#include <cstdint>
#include <memory>
#include <string>

namespace agent {

/// The timer factory of an agent: timers wired to the agent's runtime properties, its
/// thread-consumption handler and its operating-system information. Periods are microseconds.
class AgentTimerFactory : public TimerFactory {
public:
    using TimerFactory::TimerFactory;
    using TimerFactory::createManagedTimer;
    using TimerFactory::createTimer;

    /// Whether managed timers (threads attached to the monitored runtime) can be had.
    virtual bool isManaged() const = 0;
    /// A quiet timer on the given clock without task CPU profiling, tasks relative to their
    /// scheduling.
    virtual std::unique_ptr<util::timer::Timer>
    createRequestTimer(const util::IClockProvider& clock, std::int64_t periodMicros,
                       const std::string& threadName, apr_pool_t* parentPool) = 0;
    virtual std::unique_ptr<util::timer::Timer>
    createManagedTimer(const util::IClockProvider& clock, std::int64_t periodMicros,
                       const std::string& threadName, apr_pool_t* parentPool) = 0;
    /// A timer on the given clock that warns about long tasks and profiles them.
    virtual std::unique_ptr<util::timer::Timer>
    createTimer(const util::IClockProvider& clock, std::int64_t periodMicros,
                const std::string& threadName, apr_pool_t* parentPool) = 0;
    /// As createTimer, but on the agent's cluster-time clock (the argument is not used), tasks
    /// aligned to multiples of their interval.
    virtual std::unique_ptr<util::timer::Timer>
    createClockTimer(const util::IClockProvider& clock, std::int64_t periodMicros,
                     const std::string& threadName, apr_pool_t* parentPool) = 0;
};

} // namespace agent
