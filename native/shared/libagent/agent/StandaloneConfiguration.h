#pragma once

// The standalone configuration request: a process on a host without the OS agent asks the
// server, through a slim messaging of its own, for the grouping settings the OS agent would
// otherwise publish, recomputes its process-group-id result with them and stores it in the
// in-process store, marked so that later processes of the host do not ask again.

#include <agent/AgentType.h>
#include <agent/communication/dispatcher/CoreDispatcher.h>

#include <zarudazuzidavazir/ips2/Accessor.h>

#include <protocols/messages/configuration/StandaloneConfigurationResponse.pb-c.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace util {
class DebugLog;
class Log;
class RuntimeConfig;
} // namespace util

namespace virtualization::cloud {
struct CLOUD_DATA;
} // namespace virtualization::cloud

namespace agent {

class Configuration;

/// What the platform detection knows of the ECS task, the Cloud Run instance, the Cloud Foundry
/// application and the cloud vendor's host name. The platform layer sits above the agent core
/// and installs its readers at start-up (setPlatformMetadataReaders); without them no metadata
/// file is written and the host names skip those platforms.
struct PlatformMetadataReaders {
    struct CloudRunMetadata {
        std::string projectId;
        std::string instanceId;
        std::string region;
        std::string service;
    };
    /// Of VCAP_APPLICATION; a member it lacks has no value.
    struct CloudFoundryInstance {
        std::optional<std::string> applicationName;
        /// Decimal text.
        std::optional<std::string> instanceIndex;
        std::optional<std::string> spaceId;
    };
    /// 0 not on ECS, 1 Fargate, 2 another ECS launch type.
    std::function<int()> getEcsExecutionEnvironment;
    std::function<std::optional<std::string>()> getEcsMetadataUri;
    /// The task metadata document; throws util::BaseException when it cannot be read.
    std::function<std::string(const util::DebugLog&)> readEcsTaskMetadata;
    std::function<bool()> isCloudRun;
    /// Throws a std::exception when the metadata server cannot be read.
    std::function<CloudRunMetadata()> getCloudRunMetadata;
    /// Throws a std::exception when VCAP_APPLICATION is missing or no JSON object.
    std::function<CloudFoundryInstance()> getCloudFoundryInstance;
    /// The host name the vendor's metadata in the detected cloud data gives; empty for none.
    std::function<std::string(const virtualization::cloud::CLOUD_DATA&)> getCloudVendorHostname;

    /// What the vorn v2 cloud resource reads of a cloud record; a record lacks what its
    /// detection did not give.
    struct CloudResourceFacts {
        struct Ec2 {
            std::string availabilityZone;
            std::string region;
            std::string instanceArn;
        };
        struct Azure {
            std::string location;
            std::string resourceId;
        };
        /// The CLOUD_TYPE number and its enumerator text ("CLOUD_TYPE::EC2").
        int type = 0;
        std::string typeText;
        std::optional<Ec2> ec2;
        std::optional<Azure> azure;
        /// The full resource name of the Compute Engine record, when there is a record.
        std::optional<std::string> gceFullResourceName;
    };
    std::function<CloudResourceFacts(const virtualization::cloud::CLOUD_DATA&)>
        getCloudResourceFacts;
};

void setPlatformMetadataReaders(PlatformMetadataReaders readers);
PlatformMetadataReaders getPlatformMetadataReaders();

/// The type may ask (isStandaloneCapableAgentType) and the process-group-id result says the
/// process is in standalone mode.
bool runsInStandaloneMode(AgentType agentType, const Configuration& configuration);

/// The in-process store of this process: writable when it is the process's own store, else
/// read-only. 0, or the store's error code and a zeroed accessor.
int createInProcStoreAccessor(ips2_accessor* accessor);
/// A text item at index 0; nothing when it is absent or cannot be read.
std::optional<std::string> readInProcStoreString(const ips2_accessor* accessor, std::uint32_t key);

/// "[general]" and one "<name> <value>" line per usable property, each line ended by a newline;
/// empty for an answer without properties. A property without name or value text is left out.
/// Server text becomes a settings file here: a name holding a blank, CR, LF or "[", or a value
/// holding CR or LF, would add lines or sections of its own, so such a property is left out
/// and its name logged (control characters shown as "?").
std::string formatGeneralProcessAgentProperties(
    const Protocols__Messages__Configuration__StandaloneConfigurationResponse& response,
    util::Log* log);

/// True only for an answer that arrived with content; logs why any other is unusable.
bool checkStandaloneResponse(
    util::Log* log, const communication::dispatcher::CoreDispatcher::SyncResponseEntry* entry,
    const char* name);

/// The two requests of the batch, each under its own message id, to all servers at HIGH
/// priority.
void addStandaloneConfigurationRequest(
    communication::dispatcher::CoreDispatcher& dispatcher,
    communication::dispatcher::CoreDispatcher::SyncRequestBatch& batch, std::uint32_t messageId,
    std::uint64_t osId);
void addDeclarativeGroupingConfigurationRequest(
    communication::dispatcher::CoreDispatcher& dispatcher,
    communication::dispatcher::CoreDispatcher::SyncRequestBatch& batch, std::uint32_t messageId,
    std::uint64_t osId, const std::string& hostGroup, const std::string& clusterId);

/// Runs the request once for a standalone process (not a transient serverless function) whose
/// store has no earlier answer. Failures deriving from std::exception are logged at info and
/// end the request; nothing is retried.
void requestStandaloneConfiguration(AgentType agentType, const std::shared_ptr<util::Log>& log,
                                    const std::shared_ptr<const Configuration>& configuration,
                                    const std::shared_ptr<util::RuntimeConfig>& runtimeConfig);

} // namespace agent
