#include "TestSupport.h"

#include <agent/Configuration.h>
#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigMapper.h>
#include <agent/config/structured/ConfigProvider.h>
#include <agent/config/structured/detail/ValueNode.h>
#include <agent/configuration/AgentConfigListener.h>
#include <agent/configuration/AgentConfigProvider.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using namespace agent::config::structured;
using agent::configuration::AgentConfigListener;
using agent::configuration::AgentConfigProvider;

// Maps fixed truncation limits before the agent's provider, standing for the server's values
// (a path set first keeps its value).
class LimitsProvider final : public ConfigProvider {
public:
    std::optional<std::int64_t> longMapLimit;
    std::optional<std::int64_t> agentOptionLimit;
    bool stringInstead = false;

    void provideConfig(ConfigMapper& mapper, const ConfigNodeReference&) override
    {
        if (stringInstead) {
            mapper.setRaw("longMap/sensor.stringTruncationLimit",
                          std::make_shared<detail::ValueNode>("many"));
        }
        if (longMapLimit) {
            mapper.setRaw("longMap/sensor.stringTruncationLimit",
                          std::make_shared<detail::ValueNode>(*longMapLimit));
        }
        if (agentOptionLimit) {
            mapper.setRaw("agentOptionMap/sensor.stringTruncationLimit",
                          std::make_shared<detail::ValueNode>(*agentOptionLimit));
        }
    }
    std::string getConfigProviderName() override { return "limits"; }
};

struct AgentConfigProviderTest : ::testing::Test {
    configtest::ScratchInstallation installation;
    std::unique_ptr<agent::Configuration> configuration =
        installation.makeRecord(std::make_shared<configtest::RecordingLog>());
    ConfigHive hive{nullptr};
    LimitsProvider limits;
    AgentConfigProvider provider;
    AgentConfigListener listener;

    AgentConfigProviderTest()
    {
        hive.registerProvider(&limits);
        hive.registerProvider(&provider);
        hive.registerListener(&listener);
    }
    ~AgentConfigProviderTest() override
    {
        hive.unregisterListener(&listener);
        hive.unregisterProvider(&provider);
        hive.unregisterProvider(&limits);
    }
};

TEST_F(AgentConfigProviderTest, ProvidesTheLimits)
{
    EXPECT_EQ(provider.getConfigProviderName(), "AgentConfigProvider");
    EXPECT_EQ(listener.getConfigListenerName(), "AgentConfigListener");
    hive.update("{}");
    EXPECT_EQ(hive.getNumberAt(CONFIG_NODE_CURRENT_CONFIG, "longMap/sensor.stringTruncationLimit"),
              250);

    configuration->stringTruncationLimit = 1000;
    provider.setConfiguration(configuration.get());
    hive.update("{}");
    const struct {
        const char* path;
        std::int64_t value;
    } expected[] = {
        {"longMap/sensor.stringTruncationLimit", 1000},
        {"longMap/sensor.stringTruncationLimit.webrequest", 250},
        {"longMap/sensor.stringTruncationLimit.spanattribute.value", 4096},
        {"longMap/optionMaxServiceCallAttributesPerSubPathDotnet", 1000},
        {"agentOptionMap/sensor.stringTruncationLimit", 1000},
    };
    for (const auto& value : expected) {
        EXPECT_EQ(hive.getNumberAt(CONFIG_NODE_CURRENT_CONFIG, value.path), value.value)
            << value.path;
    }
}

TEST_F(AgentConfigProviderTest, ListenerSettlesTheEffectiveLimit)
{
    const struct {
        const char* name;
        std::size_t option;
        std::optional<std::int64_t> longMap;
        std::optional<std::int64_t> agentOption;
        std::int64_t effective;
    } cases[] = {
        {"option wins", 300, 400, 500, 300},
        {"server value", 250, 400, 500, 400},
        {"zero ignored", 250, 0, 500, 77},
        {"negative ignored", 250, -3, 500, 77},
        {"agent option map", 250, 250, 600, 600},
        {"agent option map at default", 250, 250, 250, 77},
        {"agent option map zero", 250, 250, 0, 77},
        {"all defaults", 250, std::nullopt, std::nullopt, 77},
    };
    listener.setConfiguration(configuration.get());
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        configuration->stringTruncationLimit = test.option;
        configuration->effectiveStringTruncationLimit = 77;
        limits.longMapLimit = test.longMap;
        limits.agentOptionLimit = test.agentOption;
        hive.update("{}");
        EXPECT_EQ(configuration->effectiveStringTruncationLimit, test.effective);
    }

    // A value that cannot be read as a number keeps the limit.
    limits.longMapLimit.reset();
    limits.stringInstead = true;
    configuration->effectiveStringTruncationLimit = 77;
    hive.update("{}");
    EXPECT_EQ(configuration->effectiveStringTruncationLimit, 77);
}

TEST_F(AgentConfigProviderTest, ListenerWithoutConfigurationDoesNothing)
{
    limits.longMapLimit = 400;
    hive.update("{}");
    EXPECT_EQ(configuration->effectiveStringTruncationLimit, 250);
}

} // namespace
