#include <util/consumption/ThreadRegistration.h>

#include <basics/time/Clocks.h>
#include <osapi/ThreadClockPThreads.h>
#include <util/consumption/ConsumptionLevel.h>
#include <util/consumption/Handler.h>
#include <util/consumption/ThreadHandler.h>
#include <util/thread/ThreadName.h>

#include <mutex>
#include <utility>

namespace util::consumption {

ThreadRegistration::ThreadRegistration(std::shared_ptr<ThreadHandler> threadHandler)
    : m_handler(std::move(threadHandler)), m_clock(osapi::createThreadClock()),
      m_registeredAt(basics::time::monotonicNanos())
{
}

ThreadRegistration::~ThreadRegistration()
{
    m_clock->detach();
}

Consumption ThreadRegistration::measure()
{
    if (!m_handler || m_handler->getLevel() < LEVEL_COUNT) {
        return {};
    }
    const std::uint32_t passes = m_passes.exchange(0, std::memory_order_relaxed);
    std::uint64_t total = 0;
    {
        std::lock_guard guard(m_lock);
        m_totalPasses += passes;
        total = m_totalPasses;
    }
    std::int64_t cpu = 0;
    if (!m_clock->cpuTime(cpu) || cpu < 0) {
        cpu = 0;
    }
    const std::int64_t real = basics::time::monotonicNanos() - m_registeredAt;
    return Consumption{static_cast<std::uint64_t>(cpu), 0,
                       real > 0 ? static_cast<std::uint64_t>(real) : 0, total};
}

void ThreadRegistration::reportLoopPass()
{
    if (!m_handler || m_handler->getLevel() < LEVEL_COUNT) {
        return;
    }
    m_passes.fetch_add(1, std::memory_order_relaxed);
    m_clock->update();
}

void registerThread(std::unique_ptr<ThreadRegistration>& registration,
                    const std::shared_ptr<Handler>& handler, const std::string& name,
                    bool nameThread)
{
    auto made = std::make_unique<ThreadRegistration>(handler ? handler->getThreadHandler()
                                                             : std::shared_ptr<ThreadHandler>());
    if (made->getThreadHandler()) {
        made->setId(made->getThreadHandler()->addThread(*made, name));
    }
    registration = std::move(made);
    if (nameThread) {
        thread::setCurrentThreadName(name);
    }
}

void reportLoopPass(ThreadRegistration* registration)
{
    if (registration != nullptr) {
        registration->reportLoopPass();
    }
}

void unregisterThread(std::unique_ptr<ThreadRegistration>& registration)
{
    if (!registration) {
        return;
    }
    const std::shared_ptr<ThreadHandler> handler = registration->getThreadHandler();
    if (handler) {
        if (handler->getLevel() >= LEVEL_COUNT) {
            registration->getClock().update();
        }
        handler->removeThread(*registration);
    }
    registration.reset();
}

} // namespace util::consumption
