#include <agent/SlimAgent.h>

#include <agent/Configuration.h>
#include <agent/communication/TenantCredentials.h>
#include <osapi/IClock.h>
#include <osapi/SystemIdentity.h>
#include <osapi/clocks/ClockChoice.h>
#include <util/LocalClockProvider.h>
#include <util/Log.h>
#include <util/NotImplementedException.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>

namespace agent {

namespace slimagent {

std::string readHostName(util::Log* log)
{
    std::string name;
    const util::Result result = osapi::getHostName(name);
    if (result.isSuccess()) {
        return name;
    }
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logPrintf(log, util::Log::LEVEL_INFO, "Cannot get host name: %s",
                             result.toString().c_str());
    }
    return "unknown";
}

} // namespace slimagent

SlimAgent::SlimAgent(AgentType agentType, std::shared_ptr<util::Log> log,
                     std::shared_ptr<util::RuntimeConfig> runtimeConfig,
                     std::shared_ptr<const Configuration> configuration)
    : m_agentType(agentType), m_log(std::move(log)),
      m_runtimeConfig(UTIL_REQUIRE_NOT_NULL(std::move(runtimeConfig))),
      m_configuration(UTIL_REQUIRE_NOT_NULL(std::move(configuration))),
      m_hostName(slimagent::readHostName(m_log.get())), m_agentId(false),
      m_tenant(communication::sanitizeTenant(m_configuration->tenant.c_str())),
      m_tenantHash(communication::computeTenantHash(m_tenant)),
      m_tenantToken(m_configuration->tenantToken.c_str()),
      m_clockProvider(std::make_shared<util::LocalClockProvider>()),
      m_clock(osapi::clocks::chooseBestClock(m_log.get()))
{
    // REVIEW: without a configured token the tenant, a public value, serves as the credential.
    if (m_tenantToken.empty()) {
        m_tenantToken = m_tenant;
    }
}

SlimAgent::~SlimAgent() = default;

osapi::ICurrentThreadCpuTime* SlimAgent::getCurrentThreadCpuTime()
{
    UTIL_THROW(util::NotImplementedException("Not implemented"));
}

util::ISelfMonitoring* SlimAgent::tryGetSelfMonitoring()
{
    UTIL_THROW(util::NotImplementedException("Not implemented"));
}

id::ClusterId SlimAgent::getClusterId() const
{
    UTIL_THROW(util::NotImplementedException("Not implemented"));
}

util::IClockProvider* SlimAgent::getClockProvider()
{
    return m_clockProvider.get();
}

std::string SlimAgent::getAuthorizationHeader() const
{
    return communication::basicAuthorization(getTenant(), getTenantToken());
}

AgentVersion SlimAgent::getInstallerVersion() const
{
    const Configuration::InstallerVersion version = m_configuration->getInstallerVersion();
    return {static_cast<std::uint32_t>(version.major), static_cast<std::uint32_t>(version.minor),
            static_cast<std::uint32_t>(version.revision), version.label};
}

} // namespace agent
