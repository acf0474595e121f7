#pragma once

#include <agent/ConfigurationBootstrap.h>

#include <memory>
#include <string>

namespace agent {
class Configuration;
} // namespace agent

namespace util {
class AgentLog;
} // namespace util

namespace technology::python {

/// The configuration of the Python agent as its creation builds it: the builder's standard
/// sources, then the agent-argument text (order 13), through the configuration bootstrap (with
/// the platform readers of the standalone request installed first). Throws what the bootstrap
/// throws, a failed Secrets Manager fetch included, after the log was configured.
std::shared_ptr<agent::Configuration>
createAgentConfiguration(const std::shared_ptr<util::AgentLog>& log,
                         const std::string& agentArguments,
                         agent::ConfigurationBootstrap::InputsDetector detectInputs = {});

} // namespace technology::python
