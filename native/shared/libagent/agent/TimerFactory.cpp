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
    return std::make_unique<util::timer::Timer>(
        m_runtime, clock, m_consumptionHandler, periodNanos, true, name, nullptr,
        util::timer::Timer::ScheduleMode::RELATIVE, nullptr, nullptr);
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
