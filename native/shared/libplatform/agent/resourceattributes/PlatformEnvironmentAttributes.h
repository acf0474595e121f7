#pragma once

// The resource attributes that describe the platform from the environment and local facts:
// the Azure subscription and App Service, the AWS execution environment, AWS Lambda, the host
// and operating system, and Cloud Foundry. The collection calls them between the metadata
// files and the cloud detection, against either of its sinks.

#include <agent/resourceattributes/AttributeCollection.h>

#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::resourceattributes {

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
void addAzureSubscription(AttributeSink& sink, util::Log* debugLog);
/// The App Service keys, "aws.execution_environment" and the Lambda keys.
void addPlatformServiceAttributes(AttributeSink& sink, util::Log* debugLog,
                                  const std::string& lambdaAccountId);
/// "host.name", "os.type", "os.architecture", "os.version".
void addHostAndOsAttributes(AttributeSink& sink, util::Log* debugLog,
                            const std::string& hostName);
/// "cloudfoundry.organization.name" when VCAP_APPLICATION is set; never throws for bad data
/// (a warning on the log).
void addCloudFoundryAttributes(AttributeSink& sink, util::Log* log, util::Log* debugLog);

/// All of the above in the collection's order; the host, operating-system and Cloud Foundry
/// steps only for the identification message.
void addPlatformEnvironmentAttributes(AttributeSink& sink,
                                      const PlatformEnvironmentInputs& inputs);

/// The collection's step: the inputs from the agent of the context.
void addPlatformEnvironmentAttributes(CollectionContext& context);

} // namespace agent::resourceattributes
