#pragma once

#include <agent/configuration/ConfigFromServerStates.h>
#include <agent/multiprocess/SharedRuntimeConfiguration.h>

#include <cstdint>

struct Protocols__Messages__Configuration__Ruleset;

namespace agent::configuration {
class AgentMonitoringConfiguration;
class AgentPathSamplingConfiguration;
} // namespace agent::configuration

namespace instrumentation::core {
struct Ruleset;
} // namespace instrumentation::core

namespace agent::multiprocess {

/// What the path agent asks of the shared configuration records: the companion stores what the
/// server sent, every worker's poll compares the revisions with its own and reads what changed.
/// A process without records (outside a forking server) stores successfully into nothing and
/// never sees a change.
class IRevisionHandler {
public:
    virtual ~IRevisionHandler() = default;

    virtual bool hasRuntimeConfigurationChanged(std::int64_t revision) = 0;
    virtual bool readRuntimeConfiguration(SharedRuntimeConfiguration::Content& target) = 0;
    virtual bool hasAgentMonitoringConfigurationChanged(std::int64_t revision) = 0;
    virtual bool hasAgentPathSamplingConfigurationChanged(std::int64_t revision) = 0;
    virtual bool
    readAgentMonitoringConfiguration(configuration::AgentMonitoringConfiguration& target) = 0;
    virtual bool
    readAgentPathSamplingConfiguration(configuration::AgentPathSamplingConfiguration& target) = 0;
    virtual bool
    storeAgentMonitoringConfiguration(const configuration::AgentMonitoringConfiguration& source) = 0;
    virtual bool storeAgentPathSamplingConfiguration(
        const configuration::AgentPathSamplingConfiguration& source) = 0;
    virtual bool hasCustomRulesetChanged(std::int64_t revision) = 0;
    virtual bool readCustomRuleset(instrumentation::core::Ruleset& target) = 0;
    virtual bool storeCustomRuleset(const Protocols__Messages__Configuration__Ruleset* message) = 0;
    virtual void propagateConfigUpdates(configuration::ConfigFromServerStates::Changed changed,
                                        configuration::ConfigFromServerStates::Source source) = 0;
};

} // namespace agent::multiprocess
