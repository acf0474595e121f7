// Configuration changes in the path agent: what tracing and metrics take from each changed kind,
// the companion's hand-over to its workers, and the workers' takeover from the shared records.

#include <agent/PathAgent.h>

#include <agent/Configuration.h>
#include <agent/SensorConfiguration.h>
#include <agent/configuration/ConfigFromServer.h>
#include <agent/metrics2/CodeModuleMetricsModule.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/IRevisionHandler.h>
#include <correlation/Correlation.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/configuration/AgentPathSamplingConfiguration.pb-c.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace agent {

namespace {

using States = configuration::ConfigFromServerStates;

constexpr const char* kPropagateName = "agent::PathAgent::propagateConfigUpdates";

bool hasKind(States::Changed changed, States::Changed kind) noexcept
{
    return (static_cast<std::uint32_t>(changed) & static_cast<std::uint32_t>(kind)) != 0;
}

/// The lines of the worker takeover, written as the multi-process handler writes its own: with
/// the process and its role appended, the debug ones only while its debug switch is on.
class HandlerLines {
public:
    HandlerLines(util::Log* log, multiprocess::IMultiProcessHandler& handler)
        : m_log(log), m_handler(handler), m_debug(handler.isLifecycleDebugEnabled())
    {
    }

    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args)
    {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            write(util::Log::LEVEL_INFO, fmt::format(format, std::forward<Args>(args)...));
        }
    }

    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args)
    {
        if (m_debug && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
            write(util::Log::LEVEL_DEBUG, fmt::format(format, std::forward<Args>(args)...));
        }
    }

private:
    void write(int level, std::string text)
    {
        const std::string process = m_handler.describeProcess();
        if (!process.empty()) {
            text.append(" ").append(process);
        }
        util::Log::logMessage(m_log, level, text.c_str());
    }

    util::Log* m_log;
    multiprocess::IMultiProcessHandler& m_handler;
    bool m_debug;
};

/// One kind of the shared records over the own holder: when the shared revision differs and can
/// be read, the holder takes it over. The revisions before and after, else nothing.
template <typename Holder>
std::optional<std::pair<std::int64_t, std::int64_t>>
takeOverHolder(Holder& own, multiprocess::IRevisionHandler& handler,
               bool (multiprocess::IRevisionHandler::*changed)(std::int64_t),
               bool (multiprocess::IRevisionHandler::*read)(Holder&))
{
    const std::int64_t current = own.getRevision();
    Holder shared;
    if (!(handler.*changed)(current) || !(handler.*read)(shared)) {
        return std::nullopt;
    }
    own = shared;
    return std::pair(current, shared.getRevision());
}

std::optional<std::string_view> textOrNothing(const std::string& text)
{
    return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
}

} // namespace

void PathAgent::propagateConfigUpdates(States::Changed changed, States::Source source)
{
    Agent::propagateConfigUpdates(changed, source);
    configuration::ConfigFromServer* store = getConfigFromServer();
    if (hasKind(changed, States::CODE_MODULE_METRIC_SUBSCRIPTIONS) &&
        m_codeModuleMetricsModule != nullptr && store != nullptr &&
        store->isKindEnabled(configuration::ConfigFromServer::CODE_MODULE_METRIC_SUBSCRIPTIONS)) {
        m_codeModuleMetricsModule->setSubscriptions(store->getCodeModuleMetricSubscriptions());
    }
    const bool runtimeOrMonitoring =
        hasKind(changed, States::RUNTIME_CONFIGURATION | States::AGENT_MONITORING_CONFIGURATION);
    // The disk cache at start-up precedes the first decision, which the set-up takes.
    if (source != States::DISK && (source == States::INITIAL_SETUP || runtimeOrMonitoring)) {
        updateAgentMonitoringMode();
    }
    if (store == nullptr) {
        return;
    }
    if (hasKind(changed, States::AGENT_MONITORING_CONFIGURATION)) {
        delegateAgentMonitoringConfiguration();
    }
    if (runtimeOrMonitoring) {
        applyRuntimeConfiguration();
    }
    if (hasKind(changed, States::AGENT_PATH_SAMPLING_CONFIGURATION)) {
        applyAgentPathSamplingConfiguration();
    }
}

void PathAgent::delegateAgentMonitoringConfiguration()
{
    if (!m_agentMonitoringModeManager.isEnabled() || m_multiProcessHandler == nullptr ||
        getProcessType() != ProcessType::COMPANION) {
        return;
    }
    const configuration::AgentMonitoringConfiguration& monitoring =
        getConfigFromServer()->getAgentMonitoringConfiguration();
    const std::int64_t revision = monitoring.getRevision();
    if (util::Log::isLoggable(getLog(), util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_INFO,
                                "{}: Delegating agent monitoring configuration revision {} to "
                                "worker processes",
                                kPropagateName, revision);
    }
    multiprocess::IRevisionHandler* handler = m_multiProcessHandler->getRevisionHandler();
    if (handler == nullptr || !handler->storeAgentMonitoringConfiguration(monitoring)) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_WARNING,
                                "{}: Agent monitoring configuration revision {} couldn't be "
                                "delegated to workers",
                                kPropagateName, revision);
    }
}

void PathAgent::applyRuntimeConfiguration()
{
    std::string json;
    {
        // Copied under the store's lock, used after it is released.
        configuration::ConfigFromServer::RuntimeConfigurationHolder& holder =
            getConfigFromServerLock();
        const std::lock_guard guard(holder);
        json = holder.json;
    }
    const util::Result result = m_sensorConfiguration->updateFromRuntimeConfig(
        getLog(), getRuntimeConfig(), json, getAgentCapabilities());
    if (result.isError()) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_WARNING,
                                "{}: Error reading runtime config from JSON: {}", kPropagateName,
                                result.message());
    }
    if (m_correlation != nullptr) {
        m_correlation->onRuntimeConfigUpdate(textOrNothing(json));
    }
}

void PathAgent::applyRootPathThreshold(
    correlation::Correlation& core, const configuration::AgentPathSamplingConfiguration::Values& values)
{
    if (values.adaptiveSamplingRootPathThreshold.has_value()) {
        Protocols__Messages__Configuration__AgentPathSamplingConfiguration message =
            PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_PATH_SAMPLING_CONFIGURATION__INIT;
        message.has_revision = 1;
        message.revision = values.revision;
        message.has_adaptivesamplingrootpaththreshold = 1;
        message.adaptivesamplingrootpaththreshold = *values.adaptiveSamplingRootPathThreshold;
        core.setAgentPathSamplingConfiguration(message);
    }
}

void PathAgent::applyAgentPathSamplingConfiguration()
{
    const configuration::AgentPathSamplingConfiguration::Values values =
        getConfigFromServer()->getAgentPathSamplingConfiguration().read();
    if (m_correlation != nullptr) {
        applyRootPathThreshold(*m_correlation, values);
    }
    if (m_multiProcessHandler == nullptr || getProcessType() != ProcessType::COMPANION) {
        return;
    }
    if (m_multiProcessHandler->isLifecycleDebugEnabled()) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_DEBUG,
                                "{}: Delegating agent path sampling configuration revision {} to "
                                "worker processes",
                                kPropagateName, values.revision);
    }
    multiprocess::IRevisionHandler* handler = m_multiProcessHandler->getRevisionHandler();
    const configuration::AgentPathSamplingConfiguration snapshot(
        values.revision, values.adaptiveSamplingRootPathThreshold);
    if (handler == nullptr || !handler->storeAgentPathSamplingConfiguration(snapshot)) {
        util::Log::logFormatted(getLog(), util::Log::LEVEL_WARNING,
                                "{}: Agent path sampling configuration revision {} couldn't be "
                                "delegated to workers",
                                kPropagateName, values.revision);
    }
}

bool PathAgent::syncRuntimeConfiguration(bool full)
{
    if (m_multiProcessHandler == nullptr) {
        return false;
    }
    multiprocess::IRevisionHandler* handler = m_multiProcessHandler->getRevisionHandler();
    if (handler == nullptr) {
        return false;
    }
    const States::Source source = full ? States::INITIAL_SETUP : States::PERIODIC_REQUEST;
    takeOverRuntimeConfiguration(*handler, source);
    takeOverAgentPathSamplingConfiguration(*handler, source);
    if (!m_agentMonitoringModeManager.isEnabled()) {
        return true;
    }
    takeOverAgentMonitoringConfiguration(*handler, source);
    return true;
}

void PathAgent::takeOverRuntimeConfiguration(multiprocess::IRevisionHandler& handler,
                                             States::Source source)
{
    HandlerLines lines(getLog(), *m_multiProcessHandler);
    configuration::ConfigFromServer* store = getConfigFromServer();
    if (store == nullptr) {
        lines.info("Runtime configuration not initialized, so cannot reload it.");
        return;
    }
    try {
        configuration::ConfigFromServer::RuntimeConfigurationHolder& holder = store->getLock();
        std::int64_t current = 0;
        {
            const std::lock_guard guard(holder);
            current = holder.revision;
        }
        if (!handler.hasRuntimeConfigurationChanged(current)) {
            return;
        }
        lines.debug("Runtime configuration has changed.");
        multiprocess::SharedRuntimeConfiguration::Content shared;
        if (!handler.readRuntimeConfiguration(shared)) {
            lines.debug("initRuntimeConfiguration failed.");
            return;
        }
        std::int64_t previous = 0;
        {
            const std::lock_guard guard(holder);
            previous = holder.revision;
            holder.revision = shared.revision;
            holder.json = shared.text;
        }
        lines.debug("Updating runtime configuration from revision {} to {} size {}", previous,
                    shared.revision, shared.text.size());
        if (Configuration* configuration = getConfiguration(); configuration != nullptr) {
            configuration->readFromJSON(shared.text, 1, false);
        }
        handler.propagateConfigUpdates(States::RUNTIME_CONFIGURATION, source);
        if (m_correlation != nullptr) {
            m_correlation->onRuntimeConfigUpdate(textOrNothing(shared.text));
        }
    } catch (const std::exception& e) {
        // This runs on the worker's own thread: nothing may escape it.
        lines.info("Unable to update/reload runtime configuration, reason: '{}'.", e.what());
    }
}

void PathAgent::takeOverAgentPathSamplingConfiguration(multiprocess::IRevisionHandler& handler,
                                                       States::Source source)
{
    HandlerLines lines(getLog(), *m_multiProcessHandler);
    configuration::ConfigFromServer* store = getConfigFromServer();
    // A store without the kind has nothing to take it into: every poll would fail alike.
    if (store == nullptr ||
        !store->isKindEnabled(configuration::ConfigFromServer::AGENT_PATH_SAMPLING)) {
        return;
    }
    try {
        const auto revisions = takeOverHolder(
            store->getAgentPathSamplingConfiguration(), handler,
            &multiprocess::IRevisionHandler::hasAgentPathSamplingConfigurationChanged,
            &multiprocess::IRevisionHandler::readAgentPathSamplingConfiguration);
        if (revisions.has_value()) {
            lines.debug("Updating this workers agent path sampling configuration from revision "
                        "{} to {}",
                        revisions->first, revisions->second);
            propagateConfigUpdates(States::AGENT_PATH_SAMPLING_CONFIGURATION, source);
        }
    } catch (const std::exception& e) {
        lines.info("Unable to update/reload agent path sampling configuration, reason: '{}'.",
                   e.what());
    }
}

void PathAgent::takeOverAgentMonitoringConfiguration(multiprocess::IRevisionHandler& handler,
                                                     States::Source source)
{
    HandlerLines lines(getLog(), *m_multiProcessHandler);
    configuration::ConfigFromServer* store = getConfigFromServer();
    if (store == nullptr ||
        !store->isKindEnabled(configuration::ConfigFromServer::AGENT_MONITORING)) {
        return;
    }
    try {
        const auto revisions =
            takeOverHolder(store->getAgentMonitoringConfiguration(), handler,
                           &multiprocess::IRevisionHandler::hasAgentMonitoringConfigurationChanged,
                           &multiprocess::IRevisionHandler::readAgentMonitoringConfiguration);
        if (revisions.has_value()) {
            lines.debug("Updating this workers agent monitoring configuration from revision {} "
                        "to {}",
                        revisions->first, revisions->second);
            propagateConfigUpdates(States::AGENT_MONITORING_CONFIGURATION, source);
        }
    } catch (const std::exception& e) {
        lines.info("Unable to update/reload agent monitoring configuration, reason: '{}'.",
                   e.what());
    }
}

void PathAgent::onWorkerInitialized()
{
    if (syncRuntimeConfiguration(true)) {
        return;
    }
    // Without shared records the worker re-applies what its own store holds.
    States::Changed changed = States::RUNTIME_CONFIGURATION | States::CUSTOM_RULESET |
                              States::AGENT_PATH_SAMPLING_CONFIGURATION;
    if (m_agentMonitoringModeManager.isEnabled()) {
        changed |= States::AGENT_MONITORING_CONFIGURATION;
    }
    propagateConfigUpdates(changed, States::INITIAL_SETUP);
}

} // namespace agent
