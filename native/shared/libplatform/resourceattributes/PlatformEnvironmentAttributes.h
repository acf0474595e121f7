#pragma once

// The resource attributes that describe the platform from the environment and local facts:
// the Azure subscription and App Service, the AWS execution environment, AWS Lambda, the host
// and operating system, and Cloud Foundry. The collection runs these steps against either of
// its sinks through an AttributeSink.

#include <basics/string/EncodedString.h>
#include <resourceattributes/AttributeTable.h>
#include <resourceattributes/ResourceAttributeTypes.h>

#include <cstdint>
#include <functional>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::resourceattributes {
class ResourceAttributes;
} // namespace agent::resourceattributes

namespace resourceattributes {

class ResourceAttributeStorageBuilder;

/// One add with its full descriptor; true when the sink took the value. A set uses the domain
/// to choose its table and the insert mode; a storage builder keeps source and priority.
using AttributeSink =
    std::function<bool(Domain domain, const std::string& key, Realm realm,
                       const basics::string::EncodedString& value, std::uint8_t priority,
                       Source source, InsertMode mode)>;

AttributeSink sinkOf(agent::resourceattributes::ResourceAttributes& attributes);
AttributeSink sinkOf(ResourceAttributeStorageBuilder& builder);

/// What the platform steps take from the agent.
struct PlatformEnvironmentInputs {
    /// Receives the Cloud Foundry warning.
    util::Log* log = nullptr;
    /// Receives the debug lines of accepted adds; null while the collector's switch is off.
    util::Log* debugLog = nullptr;
    /// The AWS account id of the agent's Lambda module; empty when there is none yet.
    std::string lambdaAccountId;
    /// The agent's host name; empty while host names by the semantic definition are off.
    std::string hostName;
    /// The host, operating-system and Cloud Foundry keys go only into the identification
    /// message.
    bool forIdentificationMessage = false;
};

/// "azure.subscription" from WEBSITE_OWNER_NAME.
void addAzureSubscription(const AttributeSink& sink, util::Log* debugLog);
/// The App Service keys, "aws.execution_environment" and the Lambda keys.
void addPlatformServiceAttributes(const AttributeSink& sink, util::Log* debugLog,
                                  const std::string& lambdaAccountId);
/// "host.name", "os.type", "os.architecture", "os.version".
void addHostAndOsAttributes(const AttributeSink& sink, util::Log* debugLog,
                            const std::string& hostName);
/// "cloudfoundry.organization.name" when VCAP_APPLICATION is set; never throws for bad data
/// (a warning on the log).
void addCloudFoundryAttributes(const AttributeSink& sink, util::Log* log, util::Log* debugLog);

/// All of the above in the collection's order; the host, operating-system and Cloud Foundry
/// steps only for the identification message.
void addPlatformEnvironmentAttributes(const AttributeSink& sink,
                                      const PlatformEnvironmentInputs& inputs);

} // namespace resourceattributes
