/*
 * Runs the serverless detection under prepared environment variables and checks the platform kind,
 * the transient flag and the recorded values. Each run passes null for every name in one shared
 * list before it sets its own variables; in the reverse order the list would override them.
 */
#include "EnvironmentTestSupport.h"

#include <agent/PathDetection.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using agent::configuration::ServerlessKind;

// A variable that the detection reads but this list lacks could reach the tests from the
// surrounding environment, so a new one belongs here too.
const char* const kPlatformVariables[] = {
    "AWS_REGION",
    "AWS_EXECUTION_ENV",
    "AWS_LAMBDA_INITIALIZATION_TYPE",
    "AWS_LAMBDA_RUNTIME_API",
    "AWS_LAMBDA_FUNCTION_NAME",
    "AWS_LAMBDA_FUNCTION_VERSION",
    "AWS_LAMBDA_FUNCTION_MEMORY_SIZE",
    "ZQ_INTERNAL_FORCE_LAMBDA_MODE",
    "WEBSITE_COMPUTE_MODE",
    "ZQ_WEBSITE_COMPUTE_MODE",
    "FUNCTIONS_EXTENSION_VERSION",
    "FUNCTIONS_WORKER_RUNTIME",
    "WEBSITE_SITE_NAME",
    "WEBSITE_INSTANCE_ID",
    "ZQ_INTERNAL_FORCE_TRANSIENT_FAAS",
};

// Lambda needs both the function name and the memory size, unless it is forced. Forcing works by
// exclusion: an unknown word or even empty text switches it on, while " Off " switches it off
// despite its spaces and capital. For Azure the rows pin the boundary between a score of 2, an
// ordinary web app, and 3, a function app.
TEST(ServerlessDetection, KindAndTransienceFromThePlatformsVariablesTable)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> variables;
        ServerlessKind kind;
        // Independent of the kind: a dedicated Azure plan is a platform without transience, and
        // the last row forces transience with no platform at all.
        bool transient;
    };
    const Case cases[] = {
        {"nothing", {}, ServerlessKind::NONE, false},
        {"lambda",
         {{"AWS_LAMBDA_FUNCTION_NAME", "f"}, {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128"}},
         ServerlessKind::AWS_LAMBDA,
         true},
        {"lambda name without memory size",
         {{"AWS_LAMBDA_FUNCTION_NAME", "f"}},
         ServerlessKind::NONE,
         false},
        {"forced lambda with an unknown word",
         {{"ZQ_INTERNAL_FORCE_LAMBDA_MODE", "maybe"}},
         ServerlessKind::AWS_LAMBDA,
         true},
        {"forced lambda set to the empty text",
         {{"ZQ_INTERNAL_FORCE_LAMBDA_MODE", ""}},
         ServerlessKind::AWS_LAMBDA,
         true},
        {"lambda forcing switched off",
         {{"ZQ_INTERNAL_FORCE_LAMBDA_MODE", " Off "}},
         ServerlessKind::NONE,
         false},
        {"azure functions (score 3)",
         {{"FUNCTIONS_EXTENSION_VERSION", "~4"}, {"WEBSITE_SITE_NAME", "site"}},
         ServerlessKind::AZURE_FUNCTIONS,
         true},
        {"an ordinary web app (score 2)",
         {{"WEBSITE_SITE_NAME", "site"}, {"WEBSITE_INSTANCE_ID", "i"}},
         ServerlessKind::NONE,
         false},
        {"azure dedicated",
         {{"FUNCTIONS_EXTENSION_VERSION", "~4"},
          {"FUNCTIONS_WORKER_RUNTIME", "python"},
          {"WEBSITE_COMPUTE_MODE", "Dedicated"}},
         ServerlessKind::AZURE_FUNCTIONS,
         false},
        {"azure dedicated through the fallback variable",
         {{"FUNCTIONS_EXTENSION_VERSION", "~4"},
          {"FUNCTIONS_WORKER_RUNTIME", "python"},
          {"ZQ_WEBSITE_COMPUTE_MODE", "DEDICATED"}},
         ServerlessKind::AZURE_FUNCTIONS,
         false},
        {"azure dynamic",
         {{"FUNCTIONS_EXTENSION_VERSION", "~4"},
          {"FUNCTIONS_WORKER_RUNTIME", "python"},
          {"WEBSITE_COMPUTE_MODE", "Dynamic"}},
         ServerlessKind::AZURE_FUNCTIONS,
         true},
        {"both platforms: lambda wins",
         {{"AWS_LAMBDA_FUNCTION_NAME", "f"},
          {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128"},
          {"FUNCTIONS_EXTENSION_VERSION", "~4"},
          {"FUNCTIONS_WORKER_RUNTIME", "python"}},
         ServerlessKind::AWS_LAMBDA,
         true},
        {"transience forced off on lambda",
         {{"AWS_LAMBDA_FUNCTION_NAME", "f"},
          {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128"},
          {"ZQ_INTERNAL_FORCE_TRANSIENT_FAAS", "false"}},
         ServerlessKind::AWS_LAMBDA,
         false},
        {"transience forced on without a platform",
         {{"ZQ_INTERNAL_FORCE_TRANSIENT_FAAS", "yes"}},
         ServerlessKind::NONE,
         true},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the expectations below are the same for each
        // row.
        SCOPED_TRACE(c.name);
        envtest::ScopedVariables environment;
        for (const char* name : kPlatformVariables) {
            // Null, not empty text: an empty ZQ_INTERNAL_FORCE_LAMBDA_MODE counts as set and would
            // turn even the "nothing" row into Lambda.
            environment.set(name, nullptr);
        }
        for (const auto& [name, value] : c.variables) {
            environment.set(name, value);
        }
        const agent::configuration::ServerlessInfo info =
            agent::configuration::detectServerlessEnvironment();
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.transient, c.transient);
    }
}

// Values are recorded whether or not they add up to a platform: the function name is expected here
// although the memory size is unset, a combination the table above rates as NONE. Lambda and Azure
// values are also filled side by side.
TEST(ServerlessDetection, RecordsThePlatformValues)
{
    envtest::ScopedVariables environment;
    for (const char* name : kPlatformVariables) {
        environment.set(name, nullptr);
    }
    environment.set("AWS_REGION", "eu-west-1")
        .set("AWS_LAMBDA_FUNCTION_NAME", "fn")
        .set("AWS_LAMBDA_FUNCTION_VERSION", "$LATEST")
        .set("WEBSITE_INSTANCE_ID", "instance");
    const auto info = agent::configuration::detectServerlessEnvironment();
    EXPECT_EQ(info.awsLambda.region, "eu-west-1");
    EXPECT_EQ(info.awsLambda.functionName, "fn");
    EXPECT_EQ(info.awsLambda.functionVersion, "$LATEST");
    // An unset variable is recorded as empty text.
    EXPECT_EQ(info.awsLambda.functionMemorySize, "");
    EXPECT_FALSE(info.awsLambda.forceLambdaMode);
    EXPECT_EQ(info.azureFunctions.instanceId, "instance");
    // No compute mode is set under either of its two names, so nothing marks the plan as
    // dedicated.
    EXPECT_FALSE(info.azureFunctions.dedicated);
}

} // namespace
