#pragma once

#include <agent/AgentType.h>
#include <agent/PathDetection.h>

#include <util/ProcessGroupIdResult.h>

#include <memory>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent {

/// What the configuration is built from besides its option sources: where the agent lives,
/// its serverless environment, its type and its process group.
struct ConfigurationInputs {
    configuration::BasePaths basePaths;
    configuration::ServerlessInfo serverless;
    AgentType agentType = AgentType::PYTHON;
    std::shared_ptr<util::ProcessGroupIdResult> processGroupIdResult;
    /// The OS agent's process configuration file (the process-grouping layer's choice).
    std::string processAgentConfigPath;
};

/// The record's first constructor argument: the log and the builder's inputs.
struct BootstrapSettings {
    std::shared_ptr<util::Log> log;
    ConfigurationInputs inputs;
};

/// Detects the base paths (with the path text handed over by the agent's creation as hint),
/// the serverless environment and loads the process-group-id result.
ConfigurationInputs makeBuilderInputs(const std::shared_ptr<util::Log>& log, AgentType agentType,
                                      const char* agentPath);

BootstrapSettings copyBootstrapSettings(const std::shared_ptr<util::Log>& log,
                                        const ConfigurationInputs& inputs);

} // namespace agent
