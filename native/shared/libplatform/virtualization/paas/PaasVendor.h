#pragma once

// Which platform-as-a-service or serverless platform the process runs on, and how much memory
// the platform grants it; plus the small environment tests other layers ask without running
// the whole detection.

#include <virtualization/paas/aws/EcsMetadata.h>
#include <virtualization/paas/azure/AzureWebsites.h>
#include <virtualization/paas/cf/CloudFoundry.h>

#include <osapi/Info.h>

#include <protocols/global/Enumerations.pb-c.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization::paas {

/// The values of the protocol's PAAS_VENDOR_TYPE.
enum class PAAS_VENDOR : std::int32_t {
    UNKNOWN = 0,
    AZURE_WEBSITES = 1,
    CLOUD_FOUNDRY = 2,
    OPENSHIFT = 3,
    HEROKU = 4,
    KUBERNETES = 5,
    GAE = 6,
    AWS_LAMBDA = 7,
    AWS_ECS_FARGATE = 8,
    AWS_ECS_EC2 = 9,
    AZURE_FUNCTIONS = 10,
    GCR = 11,
};

/// "Azure Websites", "Cloud Foundry", …; "unknown" for UNKNOWN and any other value.
const char* toString(PAAS_VENDOR vendor) noexcept;

/// The AWS Lambda environment; texts empty when their variable is unset.
struct AwsLambdaData {
    std::string functionName;
    std::string arn;
    std::string functionVersion;
    std::string accountId;
    std::string region;
    /// "on-demand", "provisioned-concurrency" or "snap-start"; anything else reads as empty.
    std::string initializationType;
    std::int64_t memorySizeMiB = 0;
};

struct PAAS_VENDOR_DATA {
    PAAS_VENDOR vendor = PAAS_VENDOR::UNKNOWN;
    /// 0: unknown.
    std::uint64_t memoryLimitMiB = 0;
    /// Only Azure App Service.
    bool hostVolatile = false;
    /// Azure App Service, Kubernetes and OpenShift.
    bool processVolatile = false;
    std::optional<azure::AzureWebsitesData> azureWebsites;
    std::optional<cf::CloudFoundryData> cloudFoundry;
    std::optional<ECSContainerMetadata> ecsContainer;
    /// The detection leaves it empty.
    std::optional<AwsLambdaData> awsLambda;
};

/// Decides the vendor: the orchestration type first (Kubernetes, Cloud Foundry), then the
/// environment (Azure App Service, Cloud Foundry, App Engine, Lambda, Heroku, Cloud Run), a
/// pod name (Kubernetes), else the ECS task metadata. Then the memory limit: the container's,
/// else the vendor's own, discarded when above the system memory. The network requests (the
/// OpenShift probe within `timeout` each; the pod's limits and ECS within 1000 ms each) end
/// when the abort flag is set. Never throws for a detection failure: it is logged at info
/// level into the Info's log and only removes evidence.
PAAS_VENDOR_DATA get_paas_vendor_data(const std::atomic_bool& abort,
                                      std::chrono::microseconds timeout,
                                      const util::DebugLog* debugLog, const osapi::Info& info,
                                      const osapi::Info::ContainerState* containerState,
                                      const char* podName,
                                      Protocols__Global__CONTAINERORCHESTRATIONTYPE orchestration);

/// AWS_LAMBDA_FUNCTION_NAME and AWS_LAMBDA_FUNCTION_MEMORY_SIZE are both set (any value).
bool isAwsLambda();
/// Lambda or Azure Functions.
bool isFaas();
/// AEM_SERVICE, AEM_ENV_TYPE and AEM_TIER are all set (any value).
bool isAemEnvironment();
/// AWS_LAMBDA_FUNCTION_MEMORY_SIZE as a base-10 number (leading blanks and a sign allowed,
/// what follows the digits ignored); 0 when unset, without digits or out of range.
std::int64_t getLambdaMemorySizeMiB();
/// The record while isAwsLambda holds, without ARN and account id.
std::optional<AwsLambdaData> getAwsLambdaData();
/// With a record and a non-empty account id: sets the account id and the ARN
/// "arn:aws:lambda:<region>:<account>:function:<name>".
std::optional<AwsLambdaData> addLambdaAccountId(std::string_view accountId,
                                                std::optional<AwsLambdaData> data);

} // namespace virtualization::paas
