#include <agent/configuration/CachedConfigurationKinds.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Target.h>
#include <util/BaseException.h>
#include <util/IllegalArgumentException.h>
#include <util/LockedScope.h>
#include <util/Log.h>
#include <util/ThrottleNotes.h>
#include <util/ThrowWithLocation.h>
#include <util/file/TrustedDirectory.h>

#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/UemConfiguration.pb-c.h>

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace agent::configuration {

FailureGates::FailureGates(multiprocess::SteadyClock clock)
    : m_gates{util::TimedTrigger(INTERVAL_NANOS), util::TimedTrigger(INTERVAL_NANOS),
              util::TimedTrigger(INTERVAL_NANOS), util::TimedTrigger(INTERVAL_NANOS),
              util::TimedTrigger(INTERVAL_NANOS), util::TimedTrigger(INTERVAL_NANOS),
              util::TimedTrigger(INTERVAL_NANOS), util::TimedTrigger(INTERVAL_NANOS)},
      m_clock(std::move(clock))
{
}

bool FailureGates::fire(Gate gate) noexcept
{
    try {
        return m_gates.at(gate).triggerAt(multiprocess::readSteadyClock(m_clock));
    } catch (...) {
        // A clock that fails, or a gate that does not exist: the line goes out.
        return true;
    }
}

std::string FailureGates::suppressionNote(Gate gate) const
{
    return util::suppressionNote(m_gates.at(gate));
}

const CachedKindDescription AgentMonitoringKind::description{
    "/agentMonitoringConfiguration",
    ConfigFromServerStates::AGENT_MONITORING_CONFIGURATION,
    FailureGates::AGENT_MONITORING_CONFIGURATION,
    "ConfigFromServer: Loading agent monitoring configuration from {}",
    "ConfigFromServer: agent monitoring configuration revision {} loaded.",
    "ConfigFromServer: No on-disk cache of agent monitoring configuration found: {}",
    "Agent monitoring configuration revision {} is up-to-date",
    "ConfigFromServer: Updating agent monitoring configuration from revision {} to {} ({})",
    "ConfigFromServer: Unable to store updated agent monitoring configuration: {} {}",
};

const CachedKindDescription AgentPathSamplingKind::description{
    "/agentPathSamplingConfiguration",
    ConfigFromServerStates::AGENT_PATH_SAMPLING_CONFIGURATION,
    FailureGates::AGENT_PATH_SAMPLING_CONFIGURATION,
    "ConfigFromServer: Loading agent path sampling configuration from {}",
    "ConfigFromServer: agent path sampling configuration revision {} loaded.",
    "ConfigFromServer: No on-disk cache of agent path sampling configuration found: {}",
    "Agent path sampling configuration revision {} is up-to-date",
    "ConfigFromServer: Updating agent path sampling configuration from revision {} to {} ({})",
    "ConfigFromServer: Unable to store updated agent path sampling configuration: {} {}",
};

const CachedKindDescription CodeModuleMetricSubscriptionsKind::description{
    "/codeModuleMetricSubscriptions",
    ConfigFromServerStates::CODE_MODULE_METRIC_SUBSCRIPTIONS,
    FailureGates::CODE_MODULE_METRIC_SUBSCRIPTIONS,
    "ConfigFromServer: Loading code module metric subscriptions from {}",
    "ConfigFromServer: Code module metric subscriptions revision {} loaded.",
    "ConfigFromServer: No on-disk cache of code module metric subscriptions found: {}",
    "ConfigFromServer: Code module metric subscriptions revision {} is up-to-date",
    "ConfigFromServer: Updating code module metric subscriptions from revision {} to {} ({})",
    "ConfigFromServer: Unable to store updated code module metric subscriptions: {} {}",
};

const CachedKindDescription UemConfigurationKind::description{
    "/uemConfiguration",
    ConfigFromServerStates::UEM_CONFIGURATION,
    FailureGates::UEM_CONFIGURATION,
    "ConfigFromServer: Loading agent UEM configuration from {}",
    "ConfigFromServer: UEM configuration revision {} loaded.",
    "ConfigFromServer: No on-disk cache of agent UEM configuration found: {}",
    "UEM configuration revision {} is up-to-date",
    "ConfigFromServer: Updating UEM configuration from revision {} to {} ({})",
    "ConfigFromServer: Unable to store updated UEM configuration: {} {}",
};

const UemConfigurationKind::Message*
UemConfigurationKind::in(const cachedkinds::Response& response) noexcept
{
    return response.uemconfiguration;
}

void UemConfigurationKind::readCache(Holder& holder, const std::string& path)
{
    const util::LockedScope<Holder> locked(&holder);
    locked->configuration.readFromFile(path);
}

std::int64_t UemConfigurationKind::revision(const Holder& holder)
{
    const util::LockedScope<const Holder> locked(&holder);
    return locked->configuration.getRevision();
}

void UemConfigurationKind::apply(Holder& holder, UemConfiguration value)
{
    const util::LockedScope<Holder> locked(&holder);
    locked->configuration = std::move(value);
}

const AgentMonitoringKind::Message*
AgentMonitoringKind::in(const cachedkinds::Response& response) noexcept
{
    return response.agentmonitoringconfiguration;
}

const AgentPathSamplingKind::Message*
AgentPathSamplingKind::in(const cachedkinds::Response& response) noexcept
{
    return response.agentpathsamplingconfiguration;
}

const CodeModuleMetricSubscriptionsKind::Message*
CodeModuleMetricSubscriptionsKind::in(const cachedkinds::Response& response) noexcept
{
    return response.codemodulemetricsubscriptions;
}

namespace cachedkinds {

void logLoading(util::Log* log, const CachedKindDescription& kind, const std::string& path)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, fmt::runtime(kind.loading), path);
    }
}

void logLoaded(util::Log* log, const CachedKindDescription& kind, std::int64_t revision)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, fmt::runtime(kind.loaded), revision);
    }
}

void logNoCache(util::Log* log, const CachedKindDescription& kind, const std::exception& e)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        logNoCache(log, kind, util::getExceptionMessage(e));
    }
}

void logNoCache(util::Log* log, const CachedKindDescription& kind, const std::string& message)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, fmt::runtime(kind.noCache), message);
    }
}

void logUpToDate(util::Log* log, const CachedKindDescription& kind, std::int64_t revision)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_FINER)) {
        util::Log::logFormatted(log, util::Log::LEVEL_FINER, fmt::runtime(kind.upToDate), revision);
    }
}

void logUpdating(util::Log* log, const CachedKindDescription& kind, std::int64_t oldRevision,
                 std::int64_t newRevision, const communication::BaseMessageContext& response)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        const communication::Target target{response.getTargetType(), response.getTargetId()};
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, fmt::runtime(kind.updating),
                                oldRevision, newRevision, target.toString());
    }
}

void logStoreFailure(util::Log* log, FailureGates& gates, const CachedKindDescription& kind,
                     const std::exception& e)
{
    if (gates.fire(kind.gate) && util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, fmt::runtime(kind.storeFailure),
                                e.what(), gates.suppressionNote(kind.gate));
    }
}

void requireCacheDirectory(const std::string& directory)
{
    if (directory.empty()) {
        throw std::invalid_argument("no process-group configuration directory");
    }
    // Caches another user could have planted (or could replace) are neither read nor written.
    if (const auto check = util::file::checkTrustedDirectory(directory); check.untrusted()) {
        throw std::invalid_argument("untrusted directory: " + check.reason);
    }
}

std::string cachePath(const std::string& directory, const CachedKindDescription& kind)
{
    requireCacheDirectory(directory);
    return directory + kind.fileName;
}

const Response& responseOf(const communication::BaseMessageContext& response)
{
    const ProtobufCMessage* content = response.getContent().get();
    if (content == nullptr ||
        content->descriptor !=
            &protocols__messages__configuration__configuration_response__descriptor) {
        UTIL_THROW(util::IllegalArgumentException("not a configuration response"));
    }
    return *reinterpret_cast<const Response*>(content);
}

} // namespace cachedkinds

} // namespace agent::configuration
