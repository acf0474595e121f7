/*
 * Checks that a value in the agent argument string wins over the same setting in the environment
 * when the agent configuration is created.
 */
#include <technology/python/AgentConfiguration.h>

#include <agent/Configuration.h>
#include <util/AgentLog.h>
#include <zarudazuzidavazir/ips2/Store.h>

#include <EnvironmentTestSupport.h>
#include <ScratchConfiguration.h>

#include <gtest/gtest.h>

namespace agentconfigurationtest {

TEST(AgentConfigurationTest, AgentArgumentsOverrideTheStandardSources)
{
    envtest::ScopedVariables env;
    // Environment and arguments name different tenants, so the comparison below shows which source
    // won.
    env.set("ZQ_TENANT", "from-environment")
        .set("ZQ_CONNECTION_AUTH_TOKEN_SECRETS_MANAGER_ARN", nullptr)
        .set("ZEMBO_CONNECTION_AUTH_TOKEN_SECRETS_MANAGER_ARN", nullptr);
    scratchconfig::ScratchConfiguration scratch;
    const auto log = std::make_shared<util::AgentLog>(false);
    // All directories point into the scratch area, so the test does not use the standard
    // locations.
    const std::string arguments = "tenant=from-arguments,tenantToken=tok,storage=" +
                                  (scratch.scratch / "storage") + ",logDir=" +
                                  (scratch.scratch / "logs") + ",dataStorage=" +
                                  (scratch.scratch / "data");
    // The callback hands in the scratch inputs in place of the standard sources.
    const auto configuration = technology::python::createAgentConfiguration(
        log, arguments,
        [&scratch](const std::shared_ptr<util::Log>&, agent::AgentType) { return scratch.inputs; });
    ASSERT_NE(configuration, nullptr);
    EXPECT_STREQ(configuration->tenant.c_str(), "from-arguments");
    EXPECT_TRUE(log->isConfigured());
    ips2_own_store_close();
}

} // namespace agentconfigurationtest
