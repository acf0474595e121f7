#pragma once

// The shared configuration records of a forking server and a multi-process handler over them,
// for the tests of configuration changes in the path agent.

#include <agent/AgentMonitoringMode.h>
#include <agent/PathAgent.h>
#include <agent/configuration/ConfigFromServer.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/IRevisionHandler.h>
#include <instrumentation/core/Ruleset.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pathagentconfigtest {

using agent::AgentMonitoringMode;
using agent::PathAgent;
using agent::configuration::AgentMonitoringConfiguration;
using agent::configuration::AgentPathSamplingConfiguration;
using States = agent::configuration::ConfigFromServerStates;

/// The shared configuration records of a forking server, as a worker or companion sees them:
/// what was stored, what a read gives, and the propagations it passes on to its agent.
class FakeRevisionHandler final : public agent::multiprocess::IRevisionHandler {
public:
    bool hasRuntimeConfigurationChanged(std::int64_t revision) override
    {
        if (runtimeThrows) {
            throw std::runtime_error("runtime record damaged");
        }
        return runtime.revision != -1 && runtime.revision != revision;
    }
    bool readRuntimeConfiguration(
        agent::multiprocess::SharedRuntimeConfiguration::Content& target) override
    {
        if (!runtimeReadable) {
            return false;
        }
        target = runtime;
        return true;
    }
    bool hasAgentMonitoringConfigurationChanged(std::int64_t revision) override
    {
        if (monitoringThrows) {
            throw std::runtime_error("monitoring record damaged");
        }
        return monitoringRevision != -1 && monitoringRevision != revision;
    }
    bool hasAgentPathSamplingConfigurationChanged(std::int64_t revision) override
    {
        if (pathSamplingThrows) {
            throw std::runtime_error("record damaged");
        }
        return pathSampling.getRevision() != -1 && pathSampling.getRevision() != revision;
    }
    bool readAgentMonitoringConfiguration(AgentMonitoringConfiguration& target) override
    {
        target = AgentMonitoringConfiguration(monitoringRevision, monitoringMode);
        return true;
    }
    bool readAgentPathSamplingConfiguration(AgentPathSamplingConfiguration& target) override
    {
        target = pathSampling;
        return true;
    }
    bool storeAgentMonitoringConfiguration(const AgentMonitoringConfiguration& source) override
    {
        storedMonitoring.push_back(source.getRevision());
        return storeSucceeds;
    }
    bool storeAgentPathSamplingConfiguration(const AgentPathSamplingConfiguration& source) override
    {
        storedPathSampling.push_back(source.getRevision());
        return storeSucceeds;
    }
    bool hasCustomRulesetChanged(std::int64_t) override { return false; }
    bool readCustomRuleset(instrumentation::core::Ruleset&) override { return false; }
    bool storeCustomRuleset(const Protocols__Messages__Configuration__Ruleset*) override
    {
        return true;
    }
    void propagateConfigUpdates(States::Changed changed, States::Source source) override
    {
        propagated.emplace_back(static_cast<std::uint32_t>(changed), source);
        if (agent != nullptr) {
            agent->propagateConfigUpdates(changed, source);
        }
    }

    agent::multiprocess::SharedRuntimeConfiguration::Content runtime; // revision -1: none
    bool runtimeReadable = true;
    bool runtimeThrows = false;
    bool monitoringThrows = false;
    std::int64_t monitoringRevision = -1;
    std::optional<AgentMonitoringMode> monitoringMode;
    AgentPathSamplingConfiguration pathSampling{-1, std::nullopt};
    bool pathSamplingThrows = false;
    bool storeSucceeds = true;
    std::vector<std::int64_t> storedMonitoring;
    std::vector<std::int64_t> storedPathSampling;
    std::vector<std::pair<std::uint32_t, std::int32_t>> propagated;
    PathAgent* agent = nullptr;
};

class FakeMultiProcessHandler final : public agent::multiprocess::IMultiProcessHandler {
public:
    explicit FakeMultiProcessHandler(agent::multiprocess::IRevisionHandler* revisions)
        : m_revisions(revisions)
    {
    }
    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    void atfork_child() override {}
    agent::multiprocess::IRevisionHandler* getRevisionHandler() override { return m_revisions; }
    bool isLifecycleDebugEnabled() override { return debug; }
    std::string describeProcess() override { return process; }

    bool debug = false;
    std::string process = "pid(42) processType(WORKER)";

private:
    agent::multiprocess::IRevisionHandler* m_revisions;
};

} // namespace pathagentconfigtest
