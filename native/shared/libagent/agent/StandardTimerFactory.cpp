#include <agent/StandardTimerFactory.h>

#include <agent/IAgentModule.h>
#include <util/timer/Timer.h>

namespace agent {

namespace standardtimerfactory {
constexpr std::int64_t NANOS_PER_MICRO = 1000;
} // namespace standardtimerfactory

StandardTimerFactory::StandardTimerFactory(IAgentModule* agent, IAgentModule* requestAgent)
    : AgentTimerFactory(*agent, agent->getConsumptionHandler()), m_agent(agent),
      m_requestAgent(requestAgent)
{
}

std::unique_ptr<util::timer::Timer>
StandardTimerFactory::createRequestTimer(const util::IClockProvider& clock,
                                         std::int64_t periodMicros,
                                         const std::string& threadName, apr_pool_t* parentPool)
{
    return makeTimer(*m_requestAgent, clock, m_requestAgent->getConsumptionHandler(),
                     periodMicros * standardtimerfactory::NANOS_PER_MICRO, true,
                     threadName.c_str(), parentPool, false, nullptr);
}

std::unique_ptr<util::timer::Timer>
StandardTimerFactory::createManagedTimer(const util::IClockProvider&, std::int64_t,
                                         const std::string&, apr_pool_t*)
{
    return nullptr;
}

std::unique_ptr<util::timer::Timer>
StandardTimerFactory::createTimer(const util::IClockProvider& clock, std::int64_t periodMicros,
                                  const std::string& threadName, apr_pool_t* parentPool)
{
    return makeTimer(*m_agent, clock, m_agent->getConsumptionHandler(),
                     periodMicros * standardtimerfactory::NANOS_PER_MICRO, false,
                     threadName.c_str(), parentPool, false, m_agent->getOsInfo());
}

std::unique_ptr<util::timer::Timer>
StandardTimerFactory::createClockTimer(const util::IClockProvider&, std::int64_t periodMicros,
                                       const std::string& threadName, apr_pool_t* parentPool)
{
    util::IClockProvider* clusterClock = m_agent->getClockProvider();
    if (clusterClock == nullptr) {
        return nullptr;
    }
    return makeTimer(*m_agent, *clusterClock, m_agent->getConsumptionHandler(),
                     periodMicros * standardtimerfactory::NANOS_PER_MICRO, false,
                     threadName.c_str(), parentPool, true, m_agent->getOsInfo());
}

} // namespace agent
