#include <agent/TimerFactory.h>

#include <util/Condition.h>
#include <util/timer/Timer.h>

#include <utility>

namespace agent {

TimerFactory::TimerFactory(util::IRuntime& runtime,
                           std::shared_ptr<util::consumption::Handler> consumptionHandler)
    : m_runtime(runtime), m_consumptionHandler(std::move(consumptionHandler))
{
}

TimerFactory::~TimerFactory() = default;

std::unique_ptr<util::timer::Timer> TimerFactory::createTimer(const char* name,
                                                              std::int64_t periodNanos,
                                                              const util::IClockProvider& clock)
{
    return makeTimer(m_runtime, clock, m_consumptionHandler, periodNanos, true, name, nullptr,
                     false, nullptr);
}

std::unique_ptr<util::timer::Timer>
TimerFactory::makeTimer(util::IRuntime& runtime, const util::IClockProvider& clock,
                        std::shared_ptr<util::consumption::Handler> consumptionHandler,
                        std::int64_t periodNanos, bool quiet, const char* name,
                        apr_pool_t* parentPool, bool aligned, const osapi::InfoBase* cpuTimeSource)
{
    return std::make_unique<util::timer::Timer>(
        runtime, clock, std::move(consumptionHandler), periodNanos, quiet, name, parentPool,
        aligned ? util::timer::Timer::ScheduleMode::ALIGNED
                : util::timer::Timer::ScheduleMode::RELATIVE,
        cpuTimeSource, nullptr);
}

std::unique_ptr<util::timer::Timer> TimerFactory::createManagedTimer(const char*, std::int64_t,
                                                                     const util::IClockProvider&)
{
    return nullptr;
}

bool TimerFactory::supportsManagedThreads() const
{
    return false;
}

} // namespace agent
