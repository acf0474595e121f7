/*
 * Decides from environment variables whether the process runs as an AWS Lambda or Azure function
 * and whether it counts as transient. detectServerlessEnvironment reads both sets of variables
 * into plain structs, and the two predicates then judge those structs without touching the
 * environment again.
 */
#include <agent/PathDetection.h>

#include <util/CaseFolding.h>
#include <util/Environment.h>

#include <zq/boolean.h>

namespace agent::configuration {

namespace {

// Unset and set-to-empty look the same to callers, unlike in forcingSwitch, which keeps them
// apart.
std::string variable(const char* name)
{
    return util::environment::get(name).value_or(std::string());
}

/// A set switch (also to the empty text) gives its boolean; a word that is not a boolean counts
/// as true, so a switch cannot be turned off by a typo.
std::optional<bool> forcingSwitch(const char* name)
{
    const std::optional<std::string> value = util::environment::get(name);
    if (!value) {
        return std::nullopt;
    }
    return zq_parseBoolean(value->data(), value->size()) != ZQ_BOOL_FALSE;
}

} // namespace

AwsLambdaEnvironment readAwsLambdaEnvironment()
{
    AwsLambdaEnvironment environment;
    environment.region = variable("AWS_REGION");
    environment.executionEnvironment = variable("AWS_EXECUTION_ENV");
    environment.initializationType = variable("AWS_LAMBDA_INITIALIZATION_TYPE");
    environment.runtimeApi = variable("AWS_LAMBDA_RUNTIME_API");
    environment.functionName = variable("AWS_LAMBDA_FUNCTION_NAME");
    environment.functionVersion = variable("AWS_LAMBDA_FUNCTION_VERSION");
    environment.functionMemorySize = variable("AWS_LAMBDA_FUNCTION_MEMORY_SIZE");
    environment.forceLambdaMode = forcingSwitch("ZQ_INTERNAL_FORCE_LAMBDA_MODE").value_or(false);
    return environment;
}

AzureFunctionsEnvironment readAzureFunctionsEnvironment()
{
    AzureFunctionsEnvironment environment;
    environment.computeMode = variable("WEBSITE_COMPUTE_MODE");
    // The second name is consulted only if the platform's own variable is unset or empty.
    if (environment.computeMode.empty()) {
        environment.computeMode = variable("ZQ_WEBSITE_COMPUTE_MODE");
    }
    environment.extensionVersion = variable("FUNCTIONS_EXTENSION_VERSION");
    environment.workerRuntime = variable("FUNCTIONS_WORKER_RUNTIME");
    environment.siteName = variable("WEBSITE_SITE_NAME");
    environment.instanceId = variable("WEBSITE_INSTANCE_ID");
    // Lowercased first, so "Dedicated" matches too.
    environment.dedicated = util::toLowerAscii(environment.computeMode.data(),
                                               environment.computeMode.size()) == "dedicated";
    return environment;
}

// Name and memory size must both be present, unless the force switch decides alone.
bool isAwsLambda(const AwsLambdaEnvironment& environment)
{
    return environment.forceLambdaMode ||
           (!environment.functionName.empty() && !environment.functionMemorySize.empty());
}

bool isAzureFunctions(const AzureFunctionsEnvironment& environment)
{
    // The two Functions variables weigh double: site name and instance id alone are any web app.
    int score = 0;
    // The sum must exceed 2. Site name plus instance id gives 2 and one Functions variable alone
    // also gives 2, so neither is enough; worker runtime plus site name gives 3 and passes.
    score += environment.extensionVersion.empty() ? 0 : 2;
    score += environment.workerRuntime.empty() ? 0 : 2;
    score += environment.siteName.empty() ? 0 : 1;
    score += environment.instanceId.empty() ? 0 : 1;
    return score > 2;
}

ServerlessInfo detectServerlessEnvironment()
{
    ServerlessInfo info;
    info.awsLambda = readAwsLambdaEnvironment();
    info.azureFunctions = readAzureFunctionsEnvironment();
    // Lambda is tested first and wins if both sets of variables match, which also lets its force
    // switch override Azure.
    if (isAwsLambda(info.awsLambda)) {
        info.kind = ServerlessKind::AWS_LAMBDA;
    } else if (isAzureFunctions(info.azureFunctions)) {
        info.kind = ServerlessKind::AZURE_FUNCTIONS;
    }
    // Azure on a dedicated plan is still reported as Azure Functions, but not as transient.
    info.transient =
        info.kind == ServerlessKind::AWS_LAMBDA ||
        (info.kind == ServerlessKind::AZURE_FUNCTIONS && !info.azureFunctions.dedicated);
    // Applied last so that it overrides the derived value in both directions, even when no
    // serverless kind was found. The kind itself is not changed.
    if (const std::optional<bool> forced = forcingSwitch("ZQ_INTERNAL_FORCE_TRANSIENT_FAAS")) {
        info.transient = *forced;
    }
    return info;
}

} // namespace agent::configuration
