// The agent's description of itself: the property table, the information block, and the
// start-up checks and reports of the environment.

#include <agent/Agent.h>

#include <agent/Configuration.h>
#include <agent/StandaloneConfiguration.h>
#include <agent/StartupInformation.h>
#include <agent/config/CommandLineText.h>
#include <agent/config/structured/ApplicationAttributes.h>
#include <basics/logging/LogIndented.h>
#include <basics/random/VmGenerationCounter.h>
#include <osapi/ErrorCategory.h>
#include <osapi/FilterRules.h>
#include <osapi/IClock.h>
#include <osapi/SystemIdentity.h>
#include <osapi/linux/CgroupInfo.h>
#include <util/AgentLog.h>
#include <util/AssertionErrorException.h>
#include <util/Environment.h>
#include <util/Masking.h>
#include <util/Properties.h>
#include <util/RuntimeConfig.h>
#include <util/openssl/CryptoProviders.h>
#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Store.h>
#include <zarudazuzidavazir/pg/ContainerDetection.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cinttypes>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace agent {

namespace agentinformation {

constexpr int LABEL_WIDTH = kStartupLabelWidth;
constexpr std::uint32_t TSC_TIMER_BIT = 2;
constexpr std::uint32_t COMMAND_LINE_ARGS_KEY = 52;
constexpr std::int32_t CONTAINER_RUNTIME_ERROR = 11;

void line(util::Log* log, const char* label, const std::string& value)
{
    basics::logging::logIndented(log, util::Log::LEVEL_INFO, LABEL_WIDTH, label, "%s",
                                 value.c_str());
}

void hexLine(util::Log* log, const char* label, std::uint64_t value)
{
    basics::logging::logIndented(log, util::Log::LEVEL_INFO, LABEL_WIDTH, label, "0x%016" PRIx64,
                                 value);
}

const char* containerRuntimeName(std::int32_t runtime) noexcept
{
    static constexpr const char* names[] = {
        "UNKNOWN",    "DOCKER", "KUBERNETES_UNKNOWN", "CRIO",  "GARDEN", "BPM",
        "CONTAINERD", "WINC",   "PODMAN",             "OTHER", "NONE",   "ERROR"};
    return runtime >= 0 && runtime < static_cast<std::int32_t>(std::size(names)) ? names[runtime]
                                                                                 : "UNKNOWN";
}

void itemLines(util::Log* log, const char* label, const PgIdItemList& items)
{
    const std::uint64_t count = std::min<std::uint64_t>(items.count, MAX_ITEM_ENTRIES);
    for (std::uint64_t i = 0; i < count; ++i) {
        const PgIdItem& item = items.items[i];
        char buffer[128] = {};
        const char* name = pg_getGroupIdItemName(item.key, item.index, buffer);
        std::string text = item.text != nullptr ? item.text : "";
        if (item.key == COMMAND_LINE_ARGS_KEY) {
            // The command line may carry secrets; the log never shows them. An item from the
            // store may come from another writer: it is masked again, argument by argument.
            text = util::maskJoinedCommandLine(text);
        }
        basics::logging::logIndented(log, util::Log::LEVEL_INFO, LABEL_WIDTH, label,
                                     "%s: \"%s\"%s%s%s", name != nullptr ? name : "",
                                     text.c_str(), item.ignored != 0 ? " (ignored)" : "",
                                     item.boundary != 0 ? " (boundary)" : "",
                                     item.idsMasked != 0 ? " (removedIds)" : "");
    }
}

bool isNotImplemented(const util::Result& result) noexcept
{
    return result.isError() && &result.category() == &osapi::getErrorCategory() &&
           result.code() == static_cast<int>(osapi::ErrorCode::NotImplemented);
}

const char* injectionModeName(std::int32_t mode) noexcept
{
    switch (mode) {
    case 0:
        return "UNKNOWN";
    case 1:
        return "auto injected";
    case 2:
        return "manually injected";
    default:
        return "INVALID";
    }
}

} // namespace agentinformation

void Agent::validateConfiguration() const
{
    if (m_configuration == nullptr || !m_configuration->useSpanProtocol()) {
        return;
    }
    const char* missing = nullptr;
    if (m_configuration->tenant.length() == 0) {
        missing = "tenant";
    } else if (m_configuration->clusterId == -1) {
        missing = "cluster";
    } else if (m_configuration->brevAuthToken.empty()) {
        missing = "span export auth token";
    } else if (m_configuration->connectionBaseUrl.empty()) {
        missing = "connection base URL";
    }
    if (missing != nullptr) {
        throw std::runtime_error(fmt::format("{}: Missing mandatory configuration setting: {}",
                                             "agent::Agent::validateConfiguration", missing));
    }
}

bool Agent::decideTscUsage(util::Log* log, const Configuration& configuration)
{
    const auto mode = static_cast<std::uint32_t>(configuration.timerKind);
    constexpr const char* option = "optionDisableTscOnX86Native";
    const std::shared_ptr<util::RuntimeConfig> runtime = configuration.getRuntimeConfig();
    const bool disable = runtime != nullptr && runtime->registerBoolean(option, false).get();
    if (!disable) {
        return (mode & agentinformation::TSC_TIMER_BIT) != 0;
    }
    if (mode == agentinformation::TSC_TIMER_BIT) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{} is true, but cannot disable TSC as it's the only allowed "
                                    "option",
                                    option);
        }
        return true;
    }
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "{} is true, disabling usage of TSC. Remaining timerMode: {}",
                                option, mode & ~agentinformation::TSC_TIMER_BIT);
    }
    return false;
}

void Agent::writeAgentParametersToInProcStore()
{
    if (m_injectionMode != 2 || m_configuration == nullptr) {
        return;
    }
    // A configuration without detected paths has none to give; the tenant still goes in.
    auto path = [](auto read) {
        try {
            return std::string(read().c_str());
        } catch (const std::exception&) {
            return std::string();
        }
    };
    writeAgentParametersToInProcStore(
        m_log.get(), m_configuration->tenant.c_str(),
        path([this] { return m_configuration->getDataStoragePath(); }),
        path([this] { return m_configuration->getLogPath(); }));
}

void Agent::writeAgentParametersToInProcStore(util::Log* log, const std::string& tenant,
                                              const std::string& dataStoragePath,
                                              const std::string& logPath)
{
    if (const int code = ips2_store_init(); code != 0) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                             "Creation of or connecting to inprocstore failed; Agent params in "
                             "inprocstore might be incomplete. Error: %d",
                             code);
        return;
    }
    ips2_accessor accessor{};
    if (const int code = createInProcStoreAccessor(&accessor); code != 0) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                             "Accessing inprocstore failed; Agent params in inprocstore might be "
                             "incomplete. Error: %d",
                             code);
        return;
    }
    struct Item {
        std::uint32_t key;
        const std::string& text;
        const char* what;
    };
    const Item items[] = {{IPS2_KEY_TENANT, tenant, "tenant"},
                          {IPS2_KEY_DATASTORAGE, dataStoragePath, "data storage path"},
                          {IPS2_KEY_LOGDIR, logPath, "log path"}};
    for (const Item& item : items) {
        const int code =
            ips2_accessor_set_blob(&accessor, item.key, 0, item.text.data(), item.text.size());
        if (code != 0) {
            util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                                 "Setting %s in inprocstore failed; Agent params in inprocstore "
                                 "might be incomplete. Error: %d",
                                 item.what, code);
        }
    }
    ips2_accessor_close(&accessor);
}

void Agent::logProcessGroupIdResult(util::Log* log, const ::ProcessGroupIdResult& result)
{
    if (!util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        return;
    }
    using agentinformation::hexLine;
    using agentinformation::itemLines;
    hexLine(log, "Process group ID", result.groupId);
    itemLines(log, "    PGID item", result.groupItems);
    hexLine(log, "OSI ID", result.hostId);
    hexLine(log, "Node ID", result.nodeId);
    itemLines(log, "    Node ID item", result.nodeItems);
    hexLine(log, "Process group instance ID", result.groupInstanceId);
    hexLine(log, "Container group ID", result.cgId);
    itemLines(log, "    CG ID item", result.cgItems);
    hexLine(log, "Container group instance ID", result.cgiId);
    itemLines(log, "    CGI ID item", result.cgiItems);
    const char* containerId = pg_getContainerId();
    agentinformation::line(log, "Container ID", containerId != nullptr ? containerId : "");
    const std::int32_t runtime = pg_getContainerType();
    if (runtime != agentinformation::CONTAINER_RUNTIME_ERROR) {
        agentinformation::line(log, "Container runtime",
                               agentinformation::containerRuntimeName(runtime));
    }
}

void Agent::logResourceLimits()
{
    util::Log* log = m_log.get();
    const osapi::Info& info = *m_osInfo;
    osapi::info::SystemMemory memory;
    osapi::Bytes available{0};
    util::Result result = info.systemMemory(memory);
    if (result.isSuccess()) {
        result = info.systemMemoryPhysicalAvailable(memory, available);
    }
    if (result.isSuccess()) {
        logMemoryLimit(log, available.get(), info.immutableSystemMemoryPhysicalTotal().get());
    } else if (!agentinformation::isNotImplemented(result) &&
               util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING, "Physical memory limit: {}",
                                result);
    }

    osapi::info::SystemFileDescriptors descriptors;
    result = info.systemFileDescriptors(descriptors);
    if (result.isSuccess()) {
        logFileDescriptorLimit(log, descriptors.currentlyUsedDescriptors,
                               descriptors.maxAllocatableDescriptors);
    } else if (!agentinformation::isNotImplemented(result) &&
               util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING, "File descriptors limit: {}",
                                result);
    }

    const auto limits = info.containerCpuLimits(m_containerState.get(), "");
    if (limits) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "CPU throttling ratio: {:0.2f} (based on CPU limits data: {})",
                                    limits->effectiveCpuCount(), *limits);
        }
        return;
    }
    const auto containerized = info.containerized(m_containerState.get());
    if (!agentinformation::isNotImplemented(limits.error()) && containerized && *containerized &&
        util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO, "CPU throttling ratio: {}",
                                limits.error());
    }
}

void Agent::logMemoryLimit(util::Log* log, std::int64_t available, std::int64_t total)
{
    if (!util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        return;
    }
    const double percent = total > 0 ? static_cast<double>(available) * 100.0 /
                                           static_cast<double>(total)
                                     : 0.0;
    util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                            "Physical memory limit: {:0.2f}% available ({} of {} MB taken)",
                            percent, (total - available) / 1000000, total / 1000000);
}

void Agent::logFileDescriptorLimit(util::Log* log, std::uint64_t used, std::uint64_t maximum)
{
    if (!util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        return;
    }
    const bool unlimited =
        maximum == 0 || maximum == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    util::Log::logFormatted(log, util::Log::LEVEL_INFO, "File descriptors limit: {}/{}", used,
                            unlimited ? std::string("Unlimited") : std::to_string(maximum));
}

util::Properties* Agent::getAgentProperties()
{
    return m_agentProperties.get();
}

void Agent::initCommonAgentProperties()
{
    if (m_agentProperties == nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            "Assertion \"agentProperties\" failed. agentProperties != nullptr"));
    }
    if (m_timeProvider == nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            "Assertion \"timeProvider\" failed. timeProvider != nullptr"));
    }
    util::Properties& properties = *m_agentProperties;
    const osapi::Info& info = *m_osInfo;
    osapi::info::CoreCount cores;
    properties.put("runtime.processors",
                   info.systemCoreCount(cores).isSuccess() ? std::to_string(cores.logical)
                                                           : std::string("Unknown"));
    std::string machine = osapi::getMachineName();
    properties.put("os.arch", machine.empty() ? std::string("Unknown") : machine);
    properties.put("os.name", osapi::getOsDescription());
    properties.put("runtime.maxmemory",
                   std::to_string(info.immutableSystemMemoryPhysicalTotal().get()));
    osapi::info::OsVersion version;
    (void)info.systemOsVersion(version);
    properties.put("os.version", version.kernelRelease.empty() ? std::string("Unknown")
                                                               : version.kernelRelease);
    properties.put("agent.start.tickcount",
                   std::to_string(static_cast<std::uint64_t>(
                       m_timeProvider->now().time_since_epoch().count())));
    properties.put("agent.start.date", std::to_string(m_startTime));
    properties.put("agent.host", getHostName());
    properties.put("metadata.deployment.fips",
                   util::openssl::isFipsProviderAvailable() ? "true" : "false");
    std::string text;
    (void)info.systemTimeStartupText(text);
    properties.put("os.startuptime", text);
    text.clear();
    (void)info.processUserName(text);
    properties.put("os.user", text);
    // The process-grouping layer knows Docker; other runtimes are reported as unknown.
    properties.put("container.type", pg_getContainerType() == 1 ? "Docker" : "unknown");

    const osapi::FilterRules rules(m_runtimeConfig.get(), m_log.get());
    std::map<std::string, osapi::info::NetworkInterface> interfaces;
    const bool ignoreZeroSpeed =
        m_runtimeConfig
            ->registerBoolean(std::string(osapi::Info::IGNORE_ZERO_SPEED_PROPERTY), false)
            .get();
    std::string addresses;
    if (info.systemNetworkInterfaces(rules, ignoreZeroSpeed, interfaces).isSuccess()) {
        for (const auto& [name, interface] : interfaces) {
            addresses += fmt::format("[{}]", fmt::join(interface.ipList, ", "));
        }
    }
    properties.put("host.addresses", addresses);

    bool mayBeTruncated = false;
    // The line goes to the server with its secrets hidden as in the log's "Command line is".
    const std::string commandLine = config::getCommandLineText(&mayBeTruncated);
    if (!commandLine.empty()) {
        properties.put("agent.environment.commandLine", commandLine);
        properties.put("agent.environment.commandLineMayBeTruncated",
                       mayBeTruncated ? "true" : "false");
    }
    if (const char* context = util::getenv("TEST_CONTEXT"); context != nullptr) {
        properties.put("test.context", context);
    }

    const auto& keys = config::structured::getApplicationAttributeKeys();
    for (const auto& [variable, value] : config::structured::buildApplicationAttributes(
             config::structured::APPLICATION_ATTRIBUTES_BY_PRIMARY_NAME)) {
        const auto key = keys.find(variable);
        if (key == keys.end()) {
            if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log.get(), util::Log::LEVEL_WARNING,
                                        "Could not find application metadata mapping for '{}' "
                                        "with value '{}'",
                                        variable, value);
            }
            continue;
        }
        properties.put(std::string(key->second), value);
    }
    addDeploymentMetadata(m_log.get(), properties, util::getenv("ZQ_DEPLOYMENT_METADATA"));
}

void Agent::addDeploymentMetadata(util::Log* log, util::Properties& properties, const char* text)
{
    if (text == nullptr) {
        return;
    }
    try {
        auto split = [](std::string_view value, char separator) {
            std::vector<std::string> pieces;
            std::size_t start = 0;
            while (start <= value.size()) {
                const std::size_t end = std::min(value.find(separator, start), value.size());
                if (end > start) {
                    pieces.emplace_back(value.substr(start, end - start));
                }
                start = end + 1;
            }
            return pieces;
        };
        for (const std::string& part : split(text, ';')) {
            const std::vector<std::string> pieces = split(part, '=');
            if (pieces.size() == 2) {
                properties.put("metadata.deployment." + pieces[0], pieces[1]);
            } else if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                        "Could not read deployment metadata '{}' from "
                                        "ZQ_DEPLOYMENT_METADATA env var",
                                        part);
            }
        }
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "Could not parse ZQ_DEPLOYMENT_METADATA: {}", e.what());
        }
    }
}

void Agent::logAgentInformation()
{
    util::AgentLog* log = m_log.get();
    logStartupInformation(log, "Agent for ", m_agentTypeName);
    if (!util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        return;
    }
    using agentinformation::line;
    const AgentVersion installer = m_installerVersion;
    line(log, "Installer version",
         fmt::format("{}.{}.{}{}", installer.major, installer.minor, installer.revision,
                     installer.text && !installer.text->empty() ? "." + *installer.text : ""));
    logEnvironment(log, *m_runtimeConfig);
    logAgentPaths(log, m_configuration.get());
    line(log, "Tenant UUID", m_tenant);
    basics::logging::logIndented(log, util::Log::LEVEL_INFO, agentinformation::LABEL_WIDTH,
                                 "Tenant ID", "0x%08x", static_cast<unsigned>(m_tenantId));
    if (m_agentId.isValid()) {
        agentinformation::hexLine(log, "Agent ID", m_agentId.get());
    } else {
        line(log, "Agent ID", "(deferring id generation)");
    }
    logProcessGroupIdResult(log, *m_processGroupIdResult);
    if (const char* hostId = util::getenv("HOST_ID"); hostId != nullptr && *hostId != '\0') {
        basics::logging::logIndented(log, util::Log::LEVEL_INFO, agentinformation::LABEL_WIDTH,
                                     "Agent host envvar", "%s=%s", "HOST_ID", hostId);
    }
    line(log, "Agent host", getHostName());
    line(log, "Detected name", getDetectedName());
    basics::logging::logIndented(
        log, util::Log::LEVEL_INFO, agentinformation::LABEL_WIDTH, "Injection mode", "%s, %s",
        agentinformation::injectionModeName(m_injectionMode),
        m_injectionStatusText.empty() ? "unknown" : m_injectionStatusText.c_str());
    line(log, "Standalone", isStandalone() ? "yes" : "no");
    using configuration::ServerlessKind;
    const auto faas = m_configuration != nullptr ? m_configuration->baseValues.serverless.kind
                                                 : ServerlessKind::NONE;
    if (faas != ServerlessKind::NONE) {
        line(log, "FaaS type",
             faas == ServerlessKind::AWS_LAMBDA       ? "FaasType::AwsLambda"
             : faas == ServerlessKind::AZURE_FUNCTIONS ? "FaasType::AzureFunctions"
                                                       : "invalid FaasType enum");
        if (faas == ServerlessKind::AWS_LAMBDA) {
            line(log, "Snapstart available",
                 basics::random::isVmGenerationCounterAvailable() ? "yes" : "no");
        }
    }
    line(log, "Running in container", isRunningInContainer() ? "yes" : "no");
    line(log, "Cloud native full stack", isCloudNativeDeployment() ? "yes" : "no");
    if (isCloudNativeDeployment()) {
        line(log, "Same tenant as OS agent", isSameTenantAsOsAgent() ? "yes" : "no");
    }
    // This log always ages its files.
    line(log, "Log file aging", "enabled");
    if (m_configuration != nullptr) {
        m_configuration->dump(m_usesProtocol);
    }
    logResourceLimits();
}

} // namespace agent
