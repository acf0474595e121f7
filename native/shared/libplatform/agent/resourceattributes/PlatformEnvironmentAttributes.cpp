#include <agent/resourceattributes/PlatformEnvironmentAttributes.h>

#include <agent/IAgentModule.h>
#include <agent/resourceattributes/CloudAttributes.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <osapi/SystemIdentity.h>
#include <resourceattributes/ResourceAttributeStorageBuilder.h>
#include <util/DebugLog.h>
#include <util/Environment.h>
#include <util/Log.h>
#include <util/RuntimeProperty.h>
#include <util/StringFunctions.h>
#include <virtualization/paas/PaasVendor.h>
#include <virtualization/paas/azure/AzureWebsites.h>
#include <virtualization/paas/cf/CloudFoundry.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string_view>

namespace agent::resourceattributes {

namespace {

constexpr std::uint8_t PAAS_PRIORITY = 40;
constexpr std::uint8_t HOST_PRIORITY = 70;

basics::string::EncodedString utf8(std::string text)
{
    return basics::string::EncodedString(std::move(text));
}

bool addPaas(AttributeSink& sink, Domain domain, const std::string& key,
             const std::string& value)
{
    return sink.add(key, utf8(value), {domain, Realm::Container, PAAS_PRIORITY, Source::paasMetadata},
                    InsertMode::keepExisting);
}

/// The Azure routine leaves empty values out before the sink sees them.
void addAzure(AttributeSink& sink, util::Log* debugLog, std::string_view label,
              const std::string& key, const std::string& value)
{
    if (value.empty()) {
        return;
    }
    if (addPaas(sink, Domain::predefined, key, value)) {
        util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG, "Resource Attribute {}[{}:{}]",
                                label, key, value);
    }
}

/// The Lambda routine hands every value on; the sink refuses empty ones.
void addLambda(AttributeSink& sink, util::Log* debugLog, std::string_view label,
               const std::string& key, const std::string& value)
{
    if (addPaas(sink, Domain::customerDefined, key, value)) {
        util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG, "Resource Attribute {}[{}:{}]",
                                label, key, value);
    }
}

void addAzureWebsites(AttributeSink& sink, util::Log* debugLog)
{
    if (!virtualization::paas::azure::isAzureWebsites()) {
        return;
    }
    const virtualization::paas::azure::AzureWebsitesData data =
        virtualization::paas::azure::getAzureWebsitesData();
    addAzure(sink, debugLog, "static for Azure Websites ", "cloud.provider", "azure");
    addAzure(sink, debugLog, "from Azure Env Var REGION_NAME ", "azure.location",
             normalizeAzureLocation(data.regionName));
    const std::optional<std::string_view> subscription =
        virtualization::paas::azure::getSubscriptionId();
    if (!data.resourceGroup.empty() && !data.siteName.empty() && subscription) {
        std::string resourceId =
            fmt::format("/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Web/sites/{}",
                        *subscription, data.resourceGroup, data.siteName);
        util::toLowerAsciiInPlace(resourceId);
        addAzure(sink, debugLog, "from Azure Env Vars ", "azure.resource.id", resourceId);
    }
    addAzure(sink, debugLog,
             "from Azure Env Var WEBSITE_RESOURCE_GROUP or ZQ_WEBSITE_RESOURCE_GROUP",
             "azure.resource.group", data.resourceGroup);
}

void addAwsExecutionEnvironment(AttributeSink& sink, util::Log* debugLog)
{
    const char* value = util::getenv("AWS_EXECUTION_ENV");
    if (value == nullptr) {
        return;
    }
    if (addPaas(sink, Domain::customerDefined, "aws.execution_environment", value)) {
        util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG,
                                "Resource Attribute from AWS Env Var AWS_EXECUTION_ENV [{}:{}]",
                                "aws.execution_environment", value);
    }
}

void addAwsLambda(AttributeSink& sink, util::Log* debugLog, const std::string& accountId)
{
    const std::optional<virtualization::paas::AwsLambdaData> data =
        virtualization::paas::addLambdaAccountId(accountId,
                                                 virtualization::paas::getAwsLambdaData());
    if (!data) {
        return;
    }
    constexpr std::string_view fromEnvironment = "from AWS Lambda Env Vars ";
    constexpr std::string_view fromExtension = "from AWS Lambda Extension Module ";
    constexpr std::string_view fixed = "static for AWS Lambda ";
    addLambda(sink, debugLog, fromEnvironment, "faas.name", data->functionName);
    addLambda(sink, debugLog, fromEnvironment, "cloud.resource_id", data->arn);
    addLambda(sink, debugLog, fromEnvironment, "aws.arn", data->arn);
    addLambda(sink, debugLog, fromEnvironment, "faas.version", data->functionVersion);
    addLambda(sink, debugLog, fromExtension, "cloud.account.id", data->accountId);
    addLambda(sink, debugLog, fromExtension, "aws.account.id", data->accountId);
    addLambda(sink, debugLog, fromEnvironment, "cloud.region", data->region);
    addLambda(sink, debugLog, fromEnvironment, "aws.region", data->region);
    addLambda(sink, debugLog, fromEnvironment, "aws.lambda.initialization_type",
              data->initializationType);
    // A size whose byte count does not fit is no real memory size: left out.
    std::int64_t memoryBytes = 0;
    if (data->memorySizeMiB != 0 &&
        !__builtin_mul_overflow(data->memorySizeMiB, std::int64_t{1048576}, &memoryBytes)) {
        addLambda(sink, debugLog, fromEnvironment, "faas.max_memory",
                  std::to_string(memoryBytes));
    }
    addLambda(sink, debugLog, fixed, "cloud.provider", "aws");
    addLambda(sink, debugLog, fixed, "cloud.platform", "aws_lambda");
    addLambda(sink, debugLog, fixed, "os.name", "LINUX");
    addLambda(sink, debugLog, "", "process.pid", std::to_string(::getpid()));
}

} // namespace

void addAzureSubscription(AttributeSink& sink, util::Log* debugLog)
{
    const std::optional<std::string_view> subscription =
        virtualization::paas::azure::getSubscriptionId();
    if (!subscription) {
        return;
    }
    const std::string value(*subscription);
    if (addPaas(sink, Domain::predefined, "azure.subscription", value)) {
        util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG,
                                "Resource Attribute from Azure Env Var [{}:{}]",
                                "azure.subscription", value);
    }
}

void addPlatformServiceAttributes(AttributeSink& sink, util::Log* debugLog,
                                  const std::string& lambdaAccountId)
{
    addAzureWebsites(sink, debugLog);
    addAwsExecutionEnvironment(sink, debugLog);
    addAwsLambda(sink, debugLog, lambdaAccountId);
}

void addHostAndOsAttributes(AttributeSink& sink, util::Log* debugLog,
                            const std::string& hostName)
{
    const auto add = [&](const std::string& key, std::string value) {
        if (sink.add(key, utf8(value),
                     {Domain::predefined, Realm::Host, HOST_PRIORITY, Source::processGroupResult},
                     InsertMode::keepExisting)) {
            util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG, "Resource Attribute [{}:{}]",
                                    key, value);
        }
    };
    add("host.name", hostName);
    add("os.type", "LINUX");
    add("os.architecture", "X86");
    add("os.version", osapi::getKernelRelease());
}

void addCloudFoundryAttributes(AttributeSink& sink, util::Log* log, util::Log* debugLog)
{
    if (util::getenv("VCAP_APPLICATION") == nullptr) {
        return;
    }
    try {
        // The reader's own debug lines stay off.
        const util::DebugLog quiet(log, util::RuntimeBooleanProperty());
        const virtualization::paas::cf::CloudFoundryData data =
            virtualization::paas::cf::getCloudFoundryData(&quiet);
        if (data.organizationName && !data.organizationName->empty() &&
            addPaas(sink, Domain::predefined, "cloudfoundry.organization.name",
                    *data.organizationName)) {
            util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG, "Resource Attribute [{}:{}]",
                                    "cloudfoundry.organization.name", *data.organizationName);
        }
    } catch (const std::exception& e) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "Exception while collecting Cloud Foundry attributes: {}",
                                e.what());
    } catch (...) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "Exception while collecting Cloud Foundry attributes: unknown "
                                "exception");
    }
}

void addPlatformEnvironmentAttributes(AttributeSink& sink,
                                      const PlatformEnvironmentInputs& inputs)
{
    addAzureSubscription(sink, inputs.debugLog);
    addPlatformServiceAttributes(sink, inputs.debugLog, inputs.lambdaAccountId);
    if (inputs.forIdentificationMessage) {
        addHostAndOsAttributes(sink, inputs.debugLog, inputs.hostName);
        addCloudFoundryAttributes(sink, inputs.log, inputs.debugLog);
    }
}

void addPlatformEnvironmentAttributes(CollectionContext& context)
{
    PlatformEnvironmentInputs inputs;
    inputs.log = context.log;
    inputs.debugLog = context.debug;
    inputs.lambdaAccountId = context.agent.getFaasAccountId();
    inputs.forIdentificationMessage = context.purpose == CollectFor::IdentificationMessage;
    if (inputs.forIdentificationMessage) {
        inputs.hostName = context.agent.getIdentificationHostName();
    }
    addPlatformEnvironmentAttributes(context.sink, inputs);
}

} // namespace agent::resourceattributes
