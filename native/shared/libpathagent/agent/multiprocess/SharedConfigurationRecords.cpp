#include <agent/multiprocess/SharedConfigurationRecords.h>

#include <agent/multiprocess/SharedMemoryManager.h>

#include <instrumentation/core/RulesetConversion.h>
#include <util/BaseException.h>

namespace agent::multiprocess {

SharedConfigurationRecords::SharedConfigurationRecords(SharedMemoryManager* memory,
                                                       IConfigurationUpdateSink* sink,
                                                       util::Log* log, SteadyClock clock)
    : m_sink(sink)
{
    if (memory == nullptr) {
        return;
    }
    m_runtime = std::make_unique<SharedRuntimeConfiguration>(
        memory->getSharedRuntimeConfiguration(), log, clock);
    m_monitoring = std::make_unique<SharedAgentMonitoringConfiguration>(
        memory->getSharedAgentMonitoringConfiguration());
    m_pathSampling = std::make_unique<SharedAgentPathSamplingConfiguration>(
        memory->getSharedAgentPathSamplingConfiguration(), clock);
    m_ruleset = std::make_unique<SharedCustomRuleset>(memory->getSharedCustomRuleset(), log, clock);
}

SharedConfigurationRecords::~SharedConfigurationRecords() = default;

bool SharedConfigurationRecords::storeRuntimeConfiguration(std::int64_t revision, const char* text,
                                                           std::size_t length)
{
    return m_runtime == nullptr || m_runtime->store(revision, text, length);
}

bool SharedConfigurationRecords::hasRuntimeConfigurationChanged(std::int64_t revision)
{
    return m_runtime != nullptr && m_runtime->hasChanged(revision);
}

bool SharedConfigurationRecords::readRuntimeConfiguration(
    SharedRuntimeConfiguration::Content& target)
{
    return m_runtime != nullptr && m_runtime->read(target);
}

bool SharedConfigurationRecords::hasAgentMonitoringConfigurationChanged(std::int64_t revision)
{
    return m_monitoring != nullptr && m_monitoring->hasChanged(revision);
}

bool SharedConfigurationRecords::hasAgentPathSamplingConfigurationChanged(std::int64_t revision)
{
    return m_pathSampling != nullptr && m_pathSampling->hasChanged(revision);
}

bool SharedConfigurationRecords::readAgentMonitoringConfiguration(
    configuration::AgentMonitoringConfiguration& target)
{
    return m_monitoring != nullptr && m_monitoring->read(target);
}

bool SharedConfigurationRecords::readAgentPathSamplingConfiguration(
    configuration::AgentPathSamplingConfiguration& target)
{
    return m_pathSampling != nullptr && m_pathSampling->read(target);
}

bool SharedConfigurationRecords::storeAgentMonitoringConfiguration(
    const configuration::AgentMonitoringConfiguration& source)
{
    if (m_monitoring != nullptr) {
        m_monitoring->store(source);
    }
    return true;
}

bool SharedConfigurationRecords::storeAgentPathSamplingConfiguration(
    const configuration::AgentPathSamplingConfiguration& source)
{
    if (m_pathSampling != nullptr) {
        m_pathSampling->store(source);
    }
    return true;
}

bool SharedConfigurationRecords::hasCustomRulesetChanged(std::int64_t revision)
{
    return m_ruleset != nullptr && m_ruleset->hasChanged(revision);
}

bool SharedConfigurationRecords::readCustomRuleset(instrumentation::core::Ruleset& target)
{
    if (m_ruleset == nullptr) {
        return false;
    }
    // Converted aside: a rule that cannot be converted leaves the target as it was.
    instrumentation::core::Ruleset converted;
    bool decoded = false;
    try {
        decoded = m_ruleset->read([&converted](const SharedCustomRuleset::Message& message) {
            instrumentation::core::convertRuleset(converted, message);
        });
    } catch (const util::BaseException&) {
        return false;
    }
    if (decoded) {
        target = std::move(converted);
    }
    return decoded;
}

bool SharedConfigurationRecords::storeCustomRuleset(
    const Protocols__Messages__Configuration__Ruleset* message)
{
    return m_ruleset == nullptr || m_ruleset->store(message);
}

void SharedConfigurationRecords::propagateConfigUpdates(
    configuration::ConfigFromServerStates::Changed changed,
    configuration::ConfigFromServerStates::Source source)
{
    if (m_sink != nullptr) {
        m_sink->propagateConfigUpdates(changed, source);
    }
}

} // namespace agent::multiprocess
