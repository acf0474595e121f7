#pragma once

#include <agent/IAgent.h>
#include <agent/OpenTelemetryData.h>
#include <osapi/Info.h>

#include <boost/function.hpp>

#include <cstdint>
#include <memory>
#include <string>

struct apr_pool_t;
struct ProcessGroupIdResult;

namespace boost::signals2 {
class connection;
} // namespace boost::signals2

namespace agent {
class MetricsDelayer;
struct AgentSettings;
} // namespace agent

namespace agent::communication {
class PeriodicMessageCenter;
}

namespace osmetrics {
class IMeasurementContributor;
class IMeasurementSupplier;
} // namespace osmetrics

namespace util {
class AgentLog;
class Properties;
class RuntimeConfig;
} // namespace util

namespace resourceattributes {
class ResourceAttributeStorage;
} // namespace resourceattributes

namespace agent::resourceattributes {
class ResourceAttributes;
} // namespace agent::resourceattributes

namespace virtualization::cloud {
struct CLOUD_DATA;
} // namespace virtualization::cloud

namespace agent {

/// The agent as its modules see it: the process's identity and facts, its settings, and the
/// periodic message centre (through getPeriodicMessageCenter2 where the server protocol is
/// required, else through tryGetPeriodicMessageCenter).
class IAgentModule : public IAgent {
public:
    /// Null without messaging.
    virtual communication::PeriodicMessageCenter* tryGetPeriodicMessageCenter() = 0;
    virtual bool isClusterTimeAvailable() const = 0;
    /// Passes the function to the agent's clock provider, which calls it once cluster time is
    /// available (at once, on the caller's thread, when it already is); disconnecting the
    /// returned connection ends the wait. An agent whose clock never waits for time (not a
    /// synchronised clock) calls nothing and returns an empty connection.
    boost::signals2::connection onClusterTimeAvailable(const boost::function<void()>& function);
    virtual std::uint64_t getProcessGroupInstanceId() const = 0;
    virtual std::uint64_t getProcessGroupId() const = 0;
    virtual ::ProcessGroupIdResult* getProcessGroupIdResult() = 0;
    virtual osapi::Info* getOsInfo() = 0;
    virtual std::shared_ptr<osapi::Info> getOsInfoShared() = 0;
    /// Null when no container was detected.
    virtual osapi::Info::ContainerState* getContainerState() = 0;
    /// A platform code 1 to 30 of the OS information report; 0 for none.
    virtual std::int32_t getOsiTypeCode() const = 0;
    virtual bool isOsAgentCommunicationEnabled() const = 0;
    virtual bool isStandalone() const = 0;
    virtual bool isCloudNativeDeployment() const = 0;
    virtual bool isRunningInContainer() const = 0;
    virtual const AgentSettings& getAgentSettings() const = 0;
    virtual apr_pool_t* getAprPool() = 0;
    virtual std::int32_t getAgentType() const = 0;
    virtual AgentVersion getInstallerVersion() const = 0;
    /// -1 until the agent was set up.
    virtual std::int32_t getPid() const = 0;
    /// Milliseconds since the epoch when the agent was made.
    virtual std::uint64_t getStartupTime() const = 0;
    virtual std::uint64_t getNodeId() const = 0;
    virtual std::int32_t getInjectionMode() const = 0;
    virtual std::string getHostGroup() const = 0;
    virtual std::string getDetectedName() const = 0;
    virtual std::string getIdentificationHostName() = 0;
    virtual std::string getFaasAccountId() const = 0;
    virtual std::shared_ptr<osmetrics::IMeasurementSupplier> getMeasurementSupplier() = 0;
    virtual std::shared_ptr<osmetrics::IMeasurementContributor> getMeasurementContributor() = 0;
    virtual std::int64_t getOsMetricsIntervalMs() const = 0;
    virtual std::shared_ptr<util::RuntimeConfig> getRuntimeConfigShared() = 0;
    virtual std::shared_ptr<util::AgentLog> getLogShared() = 0;
    /// The capabilities the agent may use, one bit per capability.
    virtual std::uint16_t getAgentCapabilities() const = 0;
    /// The flag that holds metric collection back until a component marks it ready; empty for
    /// an agent without one.
    virtual std::shared_ptr<MetricsDelayer> getMetricsDelayer() const { return {}; }
    virtual bool isSameTenantAsOsAgent() const = 0;
    virtual std::string getTechnologyVersion() const = 0;
    virtual bool isMessagingAvailable() const = 0;
    /// The agent's text properties that the identification message carries; null until the
    /// agent made them.
    virtual util::Properties* getAgentProperties() { return nullptr; }
    /// The resource attributes of the identification message, in the older storage and in the
    /// newer one; null while the agent has none.
    virtual const resourceattributes::ResourceAttributes* getIdentificationResourceAttributes()
    {
        return nullptr;
    }
    virtual const ::resourceattributes::ResourceAttributeStorage*
    getIdentificationAttributeStorage()
    {
        return nullptr;
    }

    /// The cloud detection's result once it is known, else null without waiting (the first
    /// call may start the detection); null for an agent without cloud detection.
    virtual std::shared_ptr<const virtualization::cloud::CLOUD_DATA> tryGetCloudData()
    {
        return {};
    }
    /// The OpenTelemetry resource attributes read at start (service name first); null when
    /// the application set none.
    virtual const OpenTelemetryPairs* getOtelResourceAttributes() const { return nullptr; }

    /// The periodic message centre, for code that needs the server protocol: the assertion of
    /// requireSorbanixProtocol first, util::IllegalStateException when messaging is missing.
    communication::PeriodicMessageCenter& getPeriodicMessageCenter2();

protected:
    IAgentModule() = default;
    IAgentModule(const IAgentModule&) = default;
    IAgentModule& operator=(const IAgentModule&) = default;
};

} // namespace agent
