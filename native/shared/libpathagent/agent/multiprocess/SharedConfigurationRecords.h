#pragma once

#include <agent/multiprocess/IConfigurationUpdateSink.h>
#include <agent/multiprocess/IRevisionHandler.h>
#include <agent/multiprocess/SharedAgentMonitoringConfiguration.h>
#include <agent/multiprocess/SharedAgentPathSamplingConfiguration.h>
#include <agent/multiprocess/SharedCustomRuleset.h>
#include <agent/multiprocess/SharedRuntimeConfiguration.h>
#include <agent/multiprocess/SteadyClock.h>

#include <cstddef>
#include <memory>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class SharedMemoryManager;

/// The revision handler over the four configuration records of the shared segment, as the
/// multi-process handler keeps them: each record fetched once, absent (null) in a process that
/// takes no part in a forking server.
class SharedConfigurationRecords final : public IRevisionHandler {
public:
    /// Without a manager every record is absent. `sink` (may be null) receives the
    /// propagated updates; `log` (may be null) the warnings about damaged records.
    SharedConfigurationRecords(SharedMemoryManager* memory, IConfigurationUpdateSink* sink,
                               util::Log* log = nullptr, SteadyClock clock = {});
    ~SharedConfigurationRecords() override;

    SharedConfigurationRecords(const SharedConfigurationRecords&) = delete;
    SharedConfigurationRecords& operator=(const SharedConfigurationRecords&) = delete;

    /// True when absent; false for a null text, a length of 0 or one beyond the record.
    bool storeRuntimeConfiguration(std::int64_t revision, const char* text, std::size_t length);

    bool hasRuntimeConfigurationChanged(std::int64_t revision) override;
    bool readRuntimeConfiguration(SharedRuntimeConfiguration::Content& target) override;
    bool hasAgentMonitoringConfigurationChanged(std::int64_t revision) override;
    bool hasAgentPathSamplingConfigurationChanged(std::int64_t revision) override;
    bool readAgentMonitoringConfiguration(
        configuration::AgentMonitoringConfiguration& target) override;
    bool readAgentPathSamplingConfiguration(
        configuration::AgentPathSamplingConfiguration& target) override;
    bool storeAgentMonitoringConfiguration(
        const configuration::AgentMonitoringConfiguration& source) override;
    bool storeAgentPathSamplingConfiguration(
        const configuration::AgentPathSamplingConfiguration& source) override;
    bool hasCustomRulesetChanged(std::int64_t revision) override;
    /// True when a stored rule set decoded and converted; the target keeps its content
    /// otherwise.
    bool readCustomRuleset(instrumentation::core::Ruleset& target) override;
    bool storeCustomRuleset(const Protocols__Messages__Configuration__Ruleset* message) override;
    void propagateConfigUpdates(configuration::ConfigFromServerStates::Changed changed,
                                configuration::ConfigFromServerStates::Source source) override;

private:
    IConfigurationUpdateSink* m_sink;
    std::unique_ptr<SharedRuntimeConfiguration> m_runtime;
    std::unique_ptr<SharedAgentMonitoringConfiguration> m_monitoring;
    std::unique_ptr<SharedAgentPathSamplingConfiguration> m_pathSampling;
    std::unique_ptr<SharedCustomRuleset> m_ruleset;
};

} // namespace agent::multiprocess
