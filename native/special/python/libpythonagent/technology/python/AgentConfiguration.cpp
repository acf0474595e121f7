#include <technology/python/AgentConfiguration.h>

#include <agent/Configuration.h>
#include <util/AgentLog.h>
#include <util/RuntimeConfig.h>
#include <virtualization/StandaloneMetadataReaders.h>

namespace technology::python {

std::shared_ptr<agent::Configuration>
createAgentConfiguration(const std::shared_ptr<util::AgentLog>& log,
                         const std::string& agentArguments,
                         agent::ConfigurationBootstrap::InputsDetector detectInputs)
{
    virtualization::installStandaloneMetadataReaders();
    agent::ConfigurationBootstrap bootstrap(
        log, agent::AgentType::PYTHON, "python",
        [agentArguments](agent::ConfigurationBuilder& builder) {
            builder.addStandardInputs();
            builder.addArgumentText(13, agentArguments.c_str());
        },
        std::move(detectInputs));
    const std::shared_ptr<agent::Configuration> configuration =
        bootstrap.createConfigurationBuilder()->build(std::make_shared<util::RuntimeConfig>());
    bootstrap.applyLogSettings(*configuration);
    bootstrap.rethrowFailure();
    return configuration;
}

} // namespace technology::python
