/*
 * Detection fills one PAAS_VENDOR_DATA in two stages: decideVendor picks the first matching
 * platform and stores its evidence, then decideMemoryLimit settles the limit. The second stage
 * depends on the first, because it switches on the chosen vendor and keeps a limit the ECS step
 * has already stored. An exception in the first stage is logged, and whatever was written before
 * it stays in the record. The remaining functions read the environment directly and can be called
 * without running the detection.
 */
#include <virtualization/paas/PaasVendor.h>

#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/detail/Numbers.h>
#include <virtualization/paas/PlatformProbes.h>
#include <virtualization/paas/google/AppEngine.h>
#include <virtualization/paas/google/CloudRun.h>
#include <virtualization/paas/kubernetes/Kubernetes.h>

#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <exception>

namespace virtualization::paas {

namespace {

constexpr const char* FUNCTION = "virtualization::paas::get_paas_vendor_data";
constexpr std::uint64_t MIB = 1048576;

// Tests the level first, so a message that would not be logged is not formatted. The caller still
// evaluates the arguments, so they should stay cheap.
template <typename... Args>
void logAt(const osapi::Info& info, int level, fmt::format_string<Args...> format,
           Args&&... args)
{
    util::Log* log = info.getLog();
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted<Args...>(log, level, format, std::forward<Args>(args)...);
    }
}

bool isSet(const char* name)
{
    return util::getenv(name) != nullptr;
}

// An unset variable and one set to "" look the same here. Use isSet where mere presence counts.
std::string variable(const char* name)
{
    const char* value = util::getenv(name);
    return value != nullptr ? value : "";
}

void kubernetesStep(PAAS_VENDOR_DATA& data, const std::atomic_bool& abort,
                    std::chrono::microseconds timeout, const util::DebugLog* debugLog)
{
    // Written before the probe on purpose of order: if isOpenshift throws, the record still says
    // KUBERNETES with a volatile process, and only the refinement to OPENSHIFT is lost.
    data.vendor = PAAS_VENDOR::KUBERNETES;
    data.processVolatile = true;
    if (kubernetes::isOpenshift(abort, timeout, debugLog)) {
        data.vendor = PAAS_VENDOR::OPENSHIFT;
    }
}

void cloudFoundryStep(PAAS_VENDOR_DATA& data, const util::DebugLog* debugLog)
{
    // Set before the data is read, so an exception from getCloudFoundryData leaves the vendor
    // decided and cloudFoundry empty.
    data.vendor = PAAS_VENDOR::CLOUD_FOUNDRY;
    data.cloudFoundry = cf::getCloudFoundryData(debugLog);
}

void azureStep(PAAS_VENDOR_DATA& data, const osapi::Info& info)
{
    data.vendor =
        azure::isAzureFunctions() ? PAAS_VENDOR::AZURE_FUNCTIONS : PAAS_VENDOR::AZURE_WEBSITES;
    // Has to be filled before the log call below, which dereferences the optional.
    data.azureWebsites = azure::getAzureWebsitesData();
    data.hostVolatile = true;
    data.processVolatile = true;
    logAt(info, util::Log::LEVEL_INFO, "PaasVendorData - Azure detected: {}",
          *data.azureWebsites);
}

void ecsStep(PAAS_VENDOR_DATA& data, const std::atomic_bool& abort,
             const util::DebugLog* debugLog, const osapi::Info& info)
{
    RestAPIHttpRequest request(debugLog, RestAPIHttpRequest::GET, ECS_REQUEST_TIMEOUT_MS);
    // No data means no ECS task, and the vendor stays UNKNOWN. Malformed task metadata throws
    // instead; nothing has been written by then, so the result is the same apart from the log line
    // in get_paas_vendor_data.
    std::optional<ECSData> ecs = getECSData(abort, request, debugLog);
    if (!ecs) {
        return;
    }
    // getECSData has replaced NONE by FARGATE or EC2 before it returns data, so the second branch
    // really means EC2.
    data.vendor = ecs->launchType == ECSLaunchType::FARGATE ? PAAS_VENDOR::AWS_ECS_FARGATE
                                                            : PAAS_VENDOR::AWS_ECS_EC2;
    data.ecsContainer = std::move(ecs->container);
    // A non-zero value here takes precedence over the container's limit, since decideMemoryLimit
    // looks further only while the field is 0. A negative number turns into a huge unsigned one
    // and is dropped by the comparison with the system memory.
    data.memoryLimitMiB = static_cast<std::uint64_t>(ecs->memory);
    if (ecs->launchType == ECSLaunchType::FARGATE && ecs->memory == 0) {
        logAt(info, util::Log::LEVEL_INFO, "{}: Fargate task memory is 0", FUNCTION);
    }
}

// The first match wins, so the order of the branches is part of the result. With orchestration
// type Kubernetes and WEBSITE_SITE_NAME set, kubernetesStep runs and azureWebsites stays empty;
// without an orchestration type the same process is reported as Azure. A pod name counts only
// after the environment tests, so a Cloud Run process that has one is still GCR. ECS comes last:
// its step has to send a request to find out whether it applies, which the other platforms are
// thereby spared.
void decideVendor(PAAS_VENDOR_DATA& data, const std::atomic_bool& abort,
                  std::chrono::microseconds timeout, const util::DebugLog* debugLog,
                  const osapi::Info& info, const char* podName,
                  Protocols__Global__CONTAINERORCHESTRATIONTYPE orchestration)
{
    if (orchestration ==
        PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_KUBERNETES) {
        kubernetesStep(data, abort, timeout, debugLog);
    } else if (
        orchestration ==
        PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_CLOUD_FOUNDRY) {
        cloudFoundryStep(data, debugLog);
    } else if (azure::isAzureWebsites()) {
        azureStep(data, info);
    } else if (cf::isCloudFoundry()) {
        cloudFoundryStep(data, debugLog);
    } else if (google::appengine::isAppEngine()) {
        data.vendor = PAAS_VENDOR::GAE;
    } else if (isAwsLambda()) {
        data.vendor = PAAS_VENDOR::AWS_LAMBDA;
    } else if (isHeroku()) {
        data.vendor = PAAS_VENDOR::HEROKU;
    } else if (google::cloudrun::isCloudRun()) {
        data.vendor = PAAS_VENDOR::GCR;
    } else if (podName != nullptr) {
        kubernetesStep(data, abort, timeout, debugLog);
    } else {
        ecsStep(data, abort, debugLog, info);
    }
}

std::uint64_t vendorMemoryLimitMiB(const PAAS_VENDOR_DATA& data, const std::atomic_bool& abort,
                                   const util::DebugLog* debugLog, const char* podName)
{
    // Cloud Run, both ECS vendors and UNKNOWN have no source here and yield 0. For ECS the limit
    // would already have come from the task metadata in ecsStep.
    switch (data.vendor) {
    case PAAS_VENDOR::AZURE_WEBSITES:
    case PAAS_VENDOR::AZURE_FUNCTIONS:
        return azure::getMemoryLimitMiB(debugLog);
    case PAAS_VENDOR::CLOUD_FOUNDRY:
        return static_cast<std::uint64_t>(cf::getMemoryLimit());
    case PAAS_VENDOR::OPENSHIFT:
    case PAAS_VENDOR::KUBERNETES:
        // podName can be null at this point, because the orchestration type alone is enough to
        // choose Kubernetes or OpenShift.
        return kubernetes::getPodMemoryLimitMiB(abort, podName);
    case PAAS_VENDOR::HEROKU:
        return static_cast<std::uint64_t>(getCgroupMemoryLimitMiB());
    case PAAS_VENDOR::GAE:
        return google::appengine::getMemoryMB();
    case PAAS_VENDOR::AWS_LAMBDA:
        return static_cast<std::uint64_t>(getLambdaMemorySizeMiB());
    default:
        return 0;
    }
}

void decideMemoryLimit(PAAS_VENDOR_DATA& data, const std::atomic_bool& abort,
                       const util::DebugLog* debugLog, const osapi::Info& info,
                       const osapi::Info::ContainerState* containerState, const char* podName)
{
    // Each source is asked only while the limit is still 0, so 0 serves as "not known yet"
    // throughout this function.
    if (containerState != nullptr && data.memoryLimitMiB == 0) {
        const auto limits = info.containerMemoryLimits(containerState, "");
        if (limits) {
            // Bytes become whole MiB, rounded down: 536870912 gives 512. A limit below 1 MiB gives
            // 0 and so falls through to the vendor's source.
            data.memoryLimitMiB = static_cast<std::uint64_t>(limits->max.get()) / MIB;
        } else {
            logAt(info, util::Log::LEVEL_INFO, "{}: failed to read container memory limit: {}",
                  FUNCTION, limits.error());
        }
    }
    if (data.memoryLimitMiB == 0) {
        // Caught here so that a failing limit source costs only the limit; the vendor and its
        // evidence are still returned.
        try {
            data.memoryLimitMiB = vendorMemoryLimitMiB(data, abort, debugLog, podName);
        } catch (const std::exception& e) {
            logAt(info, util::Log::LEVEL_INFO, "{}: PaaS specific: {}", FUNCTION,
                  util::getExceptionMessage(e));
            data.memoryLimitMiB = 0;
        }
    }
    if (data.memoryLimitMiB == 0) {
        return;
    }
    // Both sides are compared in whole MiB, and a limit equal to the total is kept. With
    // 8589934592 bytes of memory, totalMiB is 8192: a limit of 8192 stays, 8193 is reset to 0.
    // When the total cannot be read (0 or less) the limit is dropped too, and the warning then
    // shows 0 as the system memory.
    const long total = info.immutableSystemMemoryPhysicalTotal().get();
    const std::uint64_t totalMiB = total > 0 ? static_cast<std::uint64_t>(total) / MIB : 0;
    if (total <= 0 || totalMiB < data.memoryLimitMiB) {
        logAt(info, util::Log::LEVEL_WARNING,
              "{}: memory limit is greater than system memory ({} > {})", FUNCTION,
              data.memoryLimitMiB, totalMiB);
        data.memoryLimitMiB = 0;
    }
}

} // namespace

const char* toString(PAAS_VENDOR vendor) noexcept
{
    switch (vendor) {
    case PAAS_VENDOR::AZURE_WEBSITES: return "Azure Websites";
    case PAAS_VENDOR::CLOUD_FOUNDRY: return "Cloud Foundry";
    case PAAS_VENDOR::OPENSHIFT: return "Openshift";
    case PAAS_VENDOR::HEROKU: return "Heroku";
    case PAAS_VENDOR::KUBERNETES: return "Kubernetes";
    case PAAS_VENDOR::GAE: return "Google App Engine";
    case PAAS_VENDOR::AWS_LAMBDA: return "AWS Lambda";
    case PAAS_VENDOR::AWS_ECS_FARGATE: return "ECS (Fargate)";
    case PAAS_VENDOR::AWS_ECS_EC2: return "ECS (EC2)";
    case PAAS_VENDOR::AZURE_FUNCTIONS: return "Azure Functions";
    case PAAS_VENDOR::GCR: return "Google Cloud Run";
    default: return "unknown";
    }
}

PAAS_VENDOR_DATA get_paas_vendor_data(const std::atomic_bool& abort,
                                      std::chrono::microseconds timeout,
                                      const util::DebugLog* debugLog, const osapi::Info& info,
                                      const osapi::Info::ContainerState* containerState,
                                      const char* podName,
                                      Protocols__Global__CONTAINERORCHESTRATIONTYPE orchestration)
{
    PAAS_VENDOR_DATA data;
    try {
        decideVendor(data, abort, timeout, debugLog, info, podName, orchestration);
    } catch (const util::BaseException& e) {
        logAt(info, util::Log::LEVEL_INFO, "{}: {}", FUNCTION, e.getMessage());
    } catch (const std::exception& e) {
        logAt(info, util::Log::LEVEL_INFO, "{}: {}", FUNCTION, e.what());
    }
    // Outside the try block, so it also runs after a failed detection: a process with an UNKNOWN
    // vendor can still get its container's limit.
    decideMemoryLimit(data, abort, debugLog, info, containerState, podName);
    return data;
}

bool isAwsLambda()
{
    return isSet("AWS_LAMBDA_FUNCTION_NAME") && isSet("AWS_LAMBDA_FUNCTION_MEMORY_SIZE");
}

bool isFaas()
{
    return isAwsLambda() || azure::isAzureFunctions();
}

bool isAemEnvironment()
{
    return isSet("AEM_SERVICE") && isSet("AEM_ENV_TYPE") && isSet("AEM_TIER");
}

std::int64_t getLambdaMemorySizeMiB()
{
    const char* text = util::getenv("AWS_LAMBDA_FUNCTION_MEMORY_SIZE");
    if (text == nullptr) {
        return 0;
    }
    // "512" and "512MB" both give 512, "abc" gives 0. The result can therefore be 0 even while
    // isAwsLambda holds, as that tests presence only.
    return virtualization::detail::parseSignedPrefix<std::int64_t>(text).value_or(0);
}

std::optional<AwsLambdaData> getAwsLambdaData()
{
    if (!isAwsLambda()) {
        return std::nullopt;
    }
    AwsLambdaData data;
    data.functionName = variable("AWS_LAMBDA_FUNCTION_NAME");
    data.functionVersion = variable("AWS_LAMBDA_FUNCTION_VERSION");
    data.region = variable("AWS_REGION");
    const std::string initialization = variable("AWS_LAMBDA_INITIALIZATION_TYPE");
    // Only these three values are copied, so readers of the record need not handle other texts.
    if (initialization == "on-demand" || initialization == "provisioned-concurrency" ||
        initialization == "snap-start") {
        data.initializationType = initialization;
    }
    data.memorySizeMiB = getLambdaMemorySizeMiB();
    return data;
}

std::optional<AwsLambdaData> addLambdaAccountId(std::string_view accountId,
                                                std::optional<AwsLambdaData> data)
{
    // The ARN is built from the region and function name already in the record, so those must be
    // filled first, as getAwsLambdaData does. Region "eu-west-1", account "123456789012" and name
    // "f" give "arn:aws:lambda:eu-west-1:123456789012:function:f". An empty record or account id
    // passes through unchanged, which lets the two calls be chained.
    if (data && !accountId.empty()) {
        data->accountId = std::string(accountId);
        data->arn = fmt::format("arn:aws:lambda:{}:{}:function:{}", data->region, accountId,
                                data->functionName);
    }
    return data;
}

} // namespace virtualization::paas
