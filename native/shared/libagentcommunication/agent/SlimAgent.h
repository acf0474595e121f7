#pragma once

#include <agent/AgentType.h>
#include <agent/AgentVersion.h>
#include <agent/communication/ICommunication.h>

#include <cstdint>
#include <memory>
#include <string>

namespace agent {

class Configuration;

/// The least host a dispatcher can serve while the configuration is still being bootstrapped,
/// before any agent exists: a log, runtime properties, a configuration and what is derived from
/// them once at construction. Read-only afterwards.
///
/// The tenant token falls back to the tenant when none is configured: a credential derived from
/// public data, kept because the server accepts it; neither is ever logged.
class SlimAgent : public communication::ICommunication {
public:
    SlimAgent(AgentType agentType, std::shared_ptr<util::Log> log,
              std::shared_ptr<util::RuntimeConfig> runtimeConfig,
              std::shared_ptr<const Configuration> configuration);
    ~SlimAgent() override;
    SlimAgent(const SlimAgent&) = delete;
    SlimAgent& operator=(const SlimAgent&) = delete;

    util::Log* getLog() override { return m_log.get(); }
    util::RuntimeConfig& getRuntimeConfig() override { return *m_runtimeConfig; }
    osapi::IClock* getTimeProvider() override { return m_clock.get(); }
    /// Not available before the agent exists: NotImplementedException "Not implemented".
    osapi::ICurrentThreadCpuTime* getCurrentThreadCpuTime() override;
    util::ISelfMonitoring* tryGetSelfMonitoring() override;
    id::ClusterId getClusterId() const override;
    communication::AgentId64 getAgentId() const override { return m_agentId; }
    std::int32_t getTenantId() const override { return m_tenantHash; }
    std::string getTenant() const override { return m_tenant; }
    std::string getTenantToken() const override { return m_tenantToken; }
    util::IClockProvider* getClockProvider() override;
    /// ASCII.
    std::int32_t getCcsid() const override { return 367; }
    std::string getHostName() const override { return m_hostName; }
    AgentVersion getAgentVersion() const override { return ownAgentVersion(); }
    std::uint64_t getCommunicationOsiId() const override { return 0; }
    std::string getAuthorizationHeader() const override;
    bool usesSorbanixProtocol() const override { return true; }

    /// The installer's version below the agent home, as the configuration read it.
    virtual AgentVersion getInstallerVersion() const;

    AgentType getAgentType() const noexcept { return m_agentType; }
    const std::shared_ptr<const Configuration>& getConfiguration() const noexcept
    {
        return m_configuration;
    }

private:
    AgentType m_agentType;
    std::shared_ptr<util::Log> m_log;
    std::shared_ptr<util::RuntimeConfig> m_runtimeConfig;
    std::shared_ptr<const Configuration> m_configuration;
    std::string m_hostName;
    communication::AgentId64 m_agentId;
    std::string m_tenant;
    std::int32_t m_tenantHash;
    std::string m_tenantToken;
    std::shared_ptr<util::IClockProvider> m_clockProvider;
    std::shared_ptr<osapi::IClock> m_clock;
};

} // namespace agent
