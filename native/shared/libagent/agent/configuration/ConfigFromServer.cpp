#include <agent/configuration/ConfigFromServer.h>

#include <agent/configuration/RuntimeConfigJsonTransformer.h>
#include <agent/configuration/RuntimeConfigurationFile.h>
#include <basics/Version.h>

#include <agent/Configuration.h>
#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Target.h>
#include <agent/supportalert/ISupportAlertBuilderFactory.h>
#include <agent/supportalert/VulnerableFunctionSupportAlertSender.h>
#include <util/AprPool.h>
#include <util/AssertionErrorException.h>
#include <util/BaseException.h>
#include <util/IllegalArgumentException.h>
#include <util/LockedScope.h>
#include <util/Log.h>
#include <util/LogWithThrottling.h>
#include <util/RuntimeConfig.h>
#include <util/Preconditions.h>
#include <util/ThrottleNotes.h>
#include <util/file/File.h>
#include <util/openssl/CryptoProviders.h>
#include <util/version/VersionInfo.h>

#include <protocols/dispatching/String.pb-c.h>
#include <protocols/dispatching/Version.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/RuntimeConfiguration.pb-c.h>

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace agent::configuration {

namespace {

template <std::size_t... I>
std::array<util::TimedTrigger, sizeof...(I)>
makeConfigStepGates(std::index_sequence<I...> /*gates*/)
{
    return {((void)I, util::TimedTrigger(FailureGates::INTERVAL_NANOS))...};
}

/// The UEM model of the text into `model`; the exception's text when the parse or the
/// extraction failed (the model is then of no use).
std::optional<std::string> buildUemModel(std::string_view json, ApplicationConfig& model)
{
    try {
        rebuildUemModel(model, json);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

} // namespace

ConfigFromServer::ConfigFromServer(
    util::Log* log, util::RuntimeConfig& runtimeConfig, Paths paths,
    std::optional<bool> transformerOverride, AgentType agentType,
    std::int32_t jsAgentVerificationMode, std::uint32_t enabledKinds, ChangeCallback changeCallback,
    std::unique_ptr<VulnerableFunctionRulesetUtil> vulnerableFunctionRulesetUtil)
    : m_log(log), m_paths(std::move(paths)), m_agentType(agentType),
      m_jsAgentVerificationMode(jsAgentVerificationMode),
      m_changeCallback(std::move(changeCallback)), m_enabledKinds(enabledKinds),
      m_vulnerableFunctionRulesetUtil(std::move(vulnerableFunctionRulesetUtil)),
      m_runtimeConfiguration(std::make_unique<RuntimeConfigurationHolder>()),
      m_disablementReason(std::make_unique<DisablementReason>()),
      m_stepGates(makeConfigStepGates(std::make_index_sequence<OWN_STEP_GATES>())),
      m_debugTopLevelDomainConfig(
          runtimeConfig.registerBoolean("debugConfigFromServerTopLevelDomainConfig", false)),
      m_debugJavascriptAgent(
          runtimeConfig.registerBoolean("debugConfigFromServerJavascriptAgent", false)),
      m_debugVulnerableFunctionRulesetUpdate(
          runtimeConfig.registerBoolean("debugLogVulnerableFunctionRulesetUpdateNative", false)),
      m_requestTaskMultiplier(
          runtimeConfig.registerInteger("optionConfigurationRequestTaskMultiplierNative", 1)),
      m_topLevelDomainRequestMultiplier(
          runtimeConfig.registerInteger("optionTopLevelDomainRequestMultiplierNative", 1)),
      m_vulnerableFunctionAutoUpdate(
          runtimeConfig.registerBoolean("optionVulnerableFunctionAutoUpdateNative", true)),
      m_vulnerableFunctionMaximumSupportAlerts(runtimeConfig.registerInteger(
          "optionVulnerableFunctionMaximumNumberOfSupportAlertsNative", 5)),
      m_debugRuntimeConfigJsonTransformer(
          runtimeConfig.registerBoolean("debugLogRuntimeConfigJsonTransformer", false)),
      m_transformerOverride(transformerOverride),
      m_topLevelDomainLog(log, m_debugTopLevelDomainConfig, 10, KeyedThrottledLog::SIX_HOURS_MICROS),
      m_vulnerableFunctionLog(log, m_debugVulnerableFunctionRulesetUpdate, 1,
                              KeyedThrottledLog::SIX_HOURS_MICROS)
{
    // Only the enabled kinds get a holder; the others' getters fail loudly.
    if ((m_enabledKinds & UEM) != 0) {
        m_uemConfiguration = std::make_unique<UemConfigurationHolder>();
        m_uemModel = std::make_unique<ApplicationConfigHolder>();
    }
    if ((m_enabledKinds & CODE_MODULE_METRIC_SUBSCRIPTIONS) != 0) {
        m_codeModuleMetricSubscriptions = std::make_unique<CodeModuleMetricSubscriptions>();
    }
    if ((m_enabledKinds & AGENT_MONITORING) != 0) {
        m_agentMonitoringConfiguration = std::make_unique<AgentMonitoringConfiguration>();
    }
    if ((m_enabledKinds & TOPLEVEL_DOMAINS) != 0) {
        m_topLevelDomains = std::make_unique<TopLevelDomainStore>();
    }
    if ((m_enabledKinds & VULNERABLE_FUNCTIONS) != 0) {
        m_vulnerableFunctionRevisions = std::make_unique<VulnerableFunctionRevisions>();
    }
    if ((m_enabledKinds & AGENT_PATH_SAMPLING) != 0) {
        m_agentPathSamplingConfiguration = std::make_unique<AgentPathSamplingConfiguration>();
    }
    if ((m_enabledKinds & UEM) != 0) {
        m_uemVolatileSettings = std::make_unique<RawJsonConfiguration>();
        m_uemVolatileSettingsModel = std::make_unique<UemVolatileSettingsHolder>();
    }
    if ((m_enabledKinds & MOBILE_RUM) != 0) {
        m_mobileRumConfiguration = std::make_unique<RawJsonConfiguration>();
        m_mobileRumModel = std::make_unique<MobileRumModel>();
    }
    if ((m_enabledKinds & JS_AGENT) != 0) {
        m_jsAgentStore = std::make_unique<JSAgentStore>();
        m_jsAgentCryptoContext = util::openssl::getLibraryContext();
        m_jsAgentLog = std::make_unique<util::LogWithThrottling>(
            m_log, FailureGates::INTERVAL_NANOS, m_debugJavascriptAgent,
            [this] { return multiprocess::readSteadyClock(m_steadyClock); });
    }
    // Scripts that end up in web pages: running without their checks is worth a line at
    // every start.
    if (m_jsAgentVerificationMode == JS_AGENT_UNSIGNED &&
        util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "ConfigFromServer: acceptUnsignedJavascriptAgent is on: JavaScript "
                                "agents from the server are accepted without any signature check");
    }
}

ConfigFromServer::~ConfigFromServer() = default;

void ConfigFromServer::initFromDisk(bool deferJSAgent)
{
    const std::string& directory = m_paths.processGroupConfigurationDirectory;
    // Untrusted: one warning here; the kinds' reads then refuse it on their own.
    checkCacheDirectory(directory);
    const auto load = [&](auto kind, auto* holder) {
        using Kind = decltype(kind);
        const CachedKindDescription& description = Kind::description;
        return runStep(description.gate, "load", description.fileName + 1, [&] {
            return bitIf(loadCachedKind<Kind>(m_log, directory, holder), description.changed);
        });
    };
    MobileRumKind::Holder mobileRum = mobileRumHolders();
    UemVolatileSettingsKind::Holder volatileSettings = uemVolatileSettingsHolders();
    Changed changed = ConfigFromServerStates::NONE;
    changed |=
        runStep(FailureGates::RUNTIME_CONFIGURATION, "load", "the runtime configuration", [&] {
            return bitIf(initRuntimeConfigFromDisk(),
                         ConfigFromServerStates::RUNTIME_CONFIGURATION);
        });
    if (isKindEnabled(UEM)) {
        changed |= runStep(FailureGates::UEM_CONFIGURATION, "load", "the UEM configuration", [&] {
            return bitIf(initUemFromDisk(), ConfigFromServerStates::UEM_CONFIGURATION);
        });
    }
    if (isKindEnabled(TOPLEVEL_DOMAINS)) {
        changed |=
            runStep(TOPLEVEL_DOMAINS_STEP, "load", "the top-level-domain configuration", [&] {
                return bitIf(initTLDFromDisk(checkSharedDirectory(SHARED_TOPLEVEL_DOMAINS)),
                             ConfigFromServerStates::TOPLEVEL_DOMAINS);
            });
    }
    changed |= load(MobileRumKind{}, presentOrNull(mobileRum));
    if (!deferJSAgent && isKindEnabled(JS_AGENT)) {
        changed |= runStep(FailureGates::JS_AGENT, "load", "the JavaScript agent", [&] {
            return bitIf(initJSAgentFromDisk(checkSharedDirectory(SHARED_JS_AGENT)),
                         ConfigFromServerStates::JS_AGENT);
        });
    }
    changed |= load(UemVolatileSettingsKind{}, presentOrNull(volatileSettings));
    changed |= load(CodeModuleMetricSubscriptionsKind{}, m_codeModuleMetricSubscriptions.get());
    changed |= load(AgentMonitoringKind{}, m_agentMonitoringConfiguration.get());
    changed |= load(AgentPathSamplingKind{}, m_agentPathSamplingConfiguration.get());
    if (isKindEnabled(VULNERABLE_FUNCTIONS)) {
        changed |=
            runStep(VULNERABLE_FUNCTIONS_STEP, "load", "the vulnerable function rule sets", [&] {
                return bitIf(initVulnerableFunctionRulesetsFromDisk(
                                 checkSharedDirectory(SHARED_VULNERABLE_FUNCTIONS)),
                             ConfigFromServerStates::VULNERABLE_FUNCTION_RULESETS);
            });
    }
    m_changeCallback(changed, ConfigFromServerStates::DISK);
}

void ConfigFromServer::initJSAgentFromDisk()
{
    bool loaded = false;
    try {
        loaded =
            isKindEnabled(JS_AGENT) && initJSAgentFromDisk(checkSharedDirectory(SHARED_JS_AGENT));
    } catch (const std::exception& e) {
        // A load that failed publishes nothing.
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "ConfigFromServer: Exception in initJSAgentFromDisk: {}",
                                    e.what());
        }
        return;
    }
    try {
        m_changeCallback(loaded ? ConfigFromServerStates::JS_AGENT : ConfigFromServerStates::NONE,
                         ConfigFromServerStates::DISK);
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "ConfigFromServer: Exception in initJSAgentFromDisk: {}",
                                    e.what());
        }
    }
}

void ConfigFromServer::handleConfigurationResponse(
    const communication::BaseMessageContext& response, ConfigFromServerStates::Source source)
{
    const Response& message = cachedkinds::responseOf(response);
    createDirectories();
    const std::string& directory = m_paths.processGroupConfigurationDirectory;
    checkCacheDirectory(directory);
    const auto update = [&](auto kind, auto* holder) {
        using Kind = decltype(kind);
        const CachedKindDescription& description = Kind::description;
        return runStep(description.gate, "apply", description.fileName + 1, [&] {
            return bitIf(updateCachedKind<Kind>(m_log, directory, m_failureGates, holder, response),
                         description.changed);
        });
    };
    MobileRumKind::Holder mobileRum = mobileRumHolders();
    UemVolatileSettingsKind::Holder volatileSettings = uemVolatileSettingsHolders();
    // Each kind on its own: a kind that throws is logged through its gate and the others, the
    // hook and the publication still happen (the server is told the new revisions either way).
    Changed changed = ConfigFromServerStates::NONE;
    changed |=
        runStep(FailureGates::RUNTIME_CONFIGURATION, "apply", "the runtime configuration", [&] {
            return bitIf(updateRuntimeConfiguration(response),
                         ConfigFromServerStates::RUNTIME_CONFIGURATION);
        });
    if (isKindEnabled(UEM)) {
        changed |= runStep(FailureGates::UEM_CONFIGURATION, "apply", "the UEM configuration", [&] {
            return bitIf(updateUem(response), ConfigFromServerStates::UEM_CONFIGURATION);
        });
    }
    if (isKindEnabled(TOPLEVEL_DOMAINS)) {
        changed |=
            runStep(TOPLEVEL_DOMAINS_STEP, "apply", "the top-level-domain configuration", [&] {
                return bitIf(updateTLD(checkSharedDirectory(SHARED_TOPLEVEL_DOMAINS), response),
                             ConfigFromServerStates::TOPLEVEL_DOMAINS);
            });
    }
    changed |= update(MobileRumKind{}, presentOrNull(mobileRum));
    changed |= runStep(RESPONSE_STATE_STEP, "apply", "the active state",
                       [&] { return updateActiveState(message, response); });
    if (isKindEnabled(JS_AGENT)) {
        changed |= runStep(FailureGates::JS_AGENT, "apply", "the JavaScript agent", [&] {
            return bitIf(updateJSAgent(checkSharedDirectory(SHARED_JS_AGENT), response),
                         ConfigFromServerStates::JS_AGENT);
        });
    }
    changed |= update(UemVolatileSettingsKind{}, presentOrNull(volatileSettings));
    changed |= update(CodeModuleMetricSubscriptionsKind{}, m_codeModuleMetricSubscriptions.get());
    changed |= update(AgentMonitoringKind{}, m_agentMonitoringConfiguration.get());
    changed |= update(AgentPathSamplingKind{}, m_agentPathSamplingConfiguration.get());
    if (isKindEnabled(VULNERABLE_FUNCTIONS)) {
        changed |=
            runStep(VULNERABLE_FUNCTIONS_STEP, "apply", "the vulnerable function rule sets", [&] {
                return bitIf(updateVulnerableFunctionRulesets(
                                 checkSharedDirectory(SHARED_VULNERABLE_FUNCTIONS), response),
                             ConfigFromServerStates::VULNERABLE_FUNCTION_RULESETS);
            });
    }
    runStep(RESPONSE_STATE_STEP, "apply", "the disablement reason", [&] {
        updateDisablementReason(message);
        return ConfigFromServerStates::NONE;
    });
    if (m_responseHook) {
        changed |= runStep(CUSTOM_RULESET_STEP, "apply", "the custom rule set",
                           [&] { return m_responseHook(response, source); });
    }
    m_changeCallback(changed, source);
}

ConfigFromServerStates::Changed ConfigFromServer::runStep(std::size_t gate, const char* action,
                                                          const char* what,
                                                          const std::function<Changed()>& step)
{
    try {
        return step();
    } catch (const std::exception& e) {
        try {
            bool fires = false;
            std::string note;
            if (gate < FailureGates::GATE_COUNT) {
                const auto kindGate = static_cast<FailureGates::Gate>(gate);
                fires = m_failureGates.fire(kindGate);
                note = fires ? m_failureGates.suppressionNote(kindGate) : std::string();
            } else {
                util::TimedTrigger& own = m_stepGates.at(gate - FailureGates::GATE_COUNT);
                fires = own.triggerAt(multiprocess::readSteadyClock(m_steadyClock));
                note = fires ? util::suppressionNote(own) : std::string();
            }
            if (fires && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                        "ConfigFromServer: Failed to {} {}: {} {}", action, what,
                                        util::getExceptionMessage(e), note);
            }
        } catch (...) {
            // Reporting the failure must not end the sequence either.
        }
        return ConfigFromServerStates::NONE;
    }
}

bool ConfigFromServer::initUemFromDisk()
{
    if (m_uemConfiguration == nullptr) {
        return false;
    }
    // Read into a holder of its own: a text whose model cannot be built replaces nothing. The
    // generic load refuses a distrusted directory before it opens anything.
    UemConfigurationHolder loaded;
    if (!loadCachedKind<UemConfigurationKind>(m_log, m_paths.processGroupConfigurationDirectory,
                                              &loaded)) {
        return false;
    }
    ApplicationConfig model;
    if (m_uemModel != nullptr) {
        if (const auto failure = buildUemModel(loaded.configuration.getJson(), model)) {
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                // At start-up the line is written whatever the gate says.
                util::Log::logFormatted(
                    m_log, util::Log::LEVEL_INFO,
                    "ConfigFromServer: Unable to pares & extract UEM configuration: {} {}",
                    *failure, m_failureGates.suppressionNote(FailureGates::UEM_CONFIGURATION));
            }
            return false;
        }
    }
    {
        const util::LockedScope<UemConfigurationHolder> raw(m_uemConfiguration.get());
        raw->configuration = std::move(loaded.configuration);
    }
    replaceUemModel(std::move(model));
    return true;
}

bool ConfigFromServer::updateUem(const communication::BaseMessageContext& response)
{
    if (m_uemConfiguration == nullptr) {
        return false;
    }
    // A text the model cannot be built from keeps the previous text, file and model: the
    // request goes on naming the previous revision, so the server sends the kind again.
    ApplicationConfig model;
    if (const UemConfigurationKind::Message* message =
            UemConfigurationKind::in(cachedkinds::responseOf(response));
        message != nullptr && m_uemModel != nullptr) {
        if (const auto failure =
                buildUemModel(UemConfigurationKind::build(*message).getJson(), model)) {
            logUemExtractionFailure(*failure);
            return false;
        }
    }
    if (!updateCachedKind<UemConfigurationKind>(m_log, m_paths.processGroupConfigurationDirectory,
                                                m_failureGates, m_uemConfiguration.get(),
                                                response)) {
        return false;
    }
    // The raw holder's lock is released before the model's is taken.
    replaceUemModel(std::move(model));
    return true;
}

void ConfigFromServer::replaceUemModel(ApplicationConfig&& model)
{
    if (m_uemModel != nullptr) {
        const util::LockedScope<ApplicationConfigHolder> held(m_uemModel.get());
        held->model = std::move(model);
    }
}

void ConfigFromServer::logUemExtractionFailure(const std::string& failure)
{
    if (m_failureGates.fire(FailureGates::UEM_CONFIGURATION) &&
        util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_INFO,
            "ConfigFromServer: Unable to pares & extract UEM configuration: {} {}", failure,
            m_failureGates.suppressionNote(FailureGates::UEM_CONFIGURATION));
    }
}

util::file::DirectoryTrustCheck ConfigFromServer::checkCacheDirectory(const std::string& directory)
{
    util::file::DirectoryTrustCheck check = util::file::checkTrustedDirectory(directory);
    if (check.untrusted() && m_distrustedDirectories.insert(directory).second &&
        util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "ConfigFromServer: Ignoring the configuration caches in {}: {}",
                                directory, check.reason);
    }
    return check;
}

bool ConfigFromServer::checkSharedDirectory(SharedDirectoryKind kind)
{
    static constexpr const char* failures[] = {
        "ConfigFromServer: Skipping initializing JSAgent from disk due to an exception:",
        "ConfigFromServer: Skipping initializing ToplevelDomainConfig from disk due to an "
        "exception:",
        "ConfigFromServer: Skipping initializing VulnerableFunctionRuleset from disk due to an "
        "exception:",
    };
    const std::string& directory = kind == SHARED_JS_AGENT ? m_paths.sharedJsAgentDirectory
                                   : kind == SHARED_TOPLEVEL_DOMAINS
                                       ? m_paths.sharedTopLevelDomainDirectory
                                       : m_paths.sharedVulnerableFunctionDirectory;
    try {
        // Only the operating-system agent writes there: a directory another user made first,
        // or anything but a real directory, is not the host's shared directory.
        return checkCacheDirectory(directory).trusted();
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING, "{} {}", failures[kind],
                                    e.what());
        }
        return false;
    }
}

namespace {

constexpr const char* RUNTIME_CACHE_DESCRIPTION = "on-disk cache of agent runtime configuration";
constexpr const char* RUNTIME_DEFAULT_DESCRIPTION = "default agent runtime configuration";

/// The timestamp text of a file's version: ASCII only, in one of the character sets that
/// encode ASCII as itself. std::runtime_error otherwise.
std::string versionTimestamp(const Protocols__Dispatching__Version& version)
{
    const Protocols__Dispatching__String* timestamp = version.timestamp;
    if (timestamp == nullptr || timestamp->has_value == 0) {
        return {};
    }
    if (timestamp->has_ccsid != 0) {
        const auto ccsid = static_cast<std::uint16_t>(timestamp->ccsid);
        if (ccsid != 367 && ccsid != 1208 && ccsid != 1209 && ccsid != 5304) {
            throw std::runtime_error(fmt::format(
                "Unexpected CCSID {} in Protocols.Dispatching.Version timestamp", ccsid));
        }
    }
    const ProtobufCBinaryData& bytes = timestamp->value;
    for (std::size_t i = 0; i < bytes.len; ++i) {
        if (bytes.data[i] >= 0x80) {
            throw std::runtime_error(
                fmt::format("Unexpected byte {} in Protocols.Dispatching.Version timestamp",
                            static_cast<unsigned>(bytes.data[i])));
        }
    }
    return {reinterpret_cast<const char*>(bytes.data), bytes.len};
}

basics::Version runningAgentVersion()
{
    return {util::version::getMajor(), util::version::getMinor(), util::version::getRevision(),
            util::version::getBuildTimestamp()};
}

} // namespace

std::string ConfigFromServer::transformRuntimeConfig(
    const Protocols__Messages__Configuration__RuntimeConfiguration& message) const
{
    detail::RuntimeConfigJsonTransformer transformer(
        m_log, m_debugRuntimeConfigJsonTransformer.get(), m_transformerOverride);
    return transformer.transform(message.json != nullptr ? message.json : "");
}

std::string ConfigFromServer::runtimeConfigurationCachePath() const
{
    const std::string& directory = m_paths.processGroupConfigurationDirectory;
    cachedkinds::requireCacheDirectory(directory);
    return directory + RUNTIME_CONFIGURATION_FILE;
}

bool ConfigFromServer::initRuntimeConfigFromDisk()
{
    // The cache is read only from a directory no other user can have written into.
    std::optional<std::string> cachePath;
    if (m_paths.processGroupConfigurationDirectory.empty()) {
        cachePath.emplace(); // "no path"
    } else {
        try {
            cachePath = runtimeConfigurationCachePath();
        } catch (const std::exception& e) {
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                        "ConfigFromServer: failed to load {}: {}",
                                        RUNTIME_CACHE_DESCRIPTION, util::getExceptionMessage(e));
            }
        }
    }
    if (cachePath.has_value() && tryInitRuntimeConfigFromDisk(*cachePath, RUNTIME_CACHE_DESCRIPTION)) {
        return true;
    }
    if (tryInitRuntimeConfigFromDisk(m_paths.defaultRuntimeConfigurationPath,
                                     RUNTIME_DEFAULT_DESCRIPTION)) {
        return true;
    }
    util::Log::logPrintf(m_log, util::Log::LEVEL_INFO,
                         "ConfigFromServer: starting with empty runtime configuration");
    return false;
}

bool ConfigFromServer::tryInitRuntimeConfigFromDisk(const std::string& path,
                                                    const char* description)
{
    UTIL_ASSERT_TEXT(m_runtimeConfiguration != nullptr, "m_runtimeConfig");
    if (path.empty()) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO, "ConfigFromServer: no path for {}",
                                    description);
        }
        return false;
    }
    if (!util::file::exists(path)) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: {} not found at {}", description, path);
        }
        return false;
    }
    try {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: Loading {} from {}", description, path);
        }
        const auto message = loadRuntimeConfiguration(path.c_str());
        if (const Protocols__Dispatching__Version* version = message->agentversion) {
            const basics::Version written(static_cast<std::int32_t>(version->major_),
                                          static_cast<std::int32_t>(version->minor_),
                                          static_cast<std::int32_t>(version->revision),
                                          versionTimestamp(*version));
            // A newer agent may write what this one misreads; its file waits for the server.
            if (written.compare(runningAgentVersion()) > 0) {
                if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(
                        m_log, util::Log::LEVEL_INFO,
                        "ConfigFromServer: rejecting {} because its version {} is newer than "
                        "this agent",
                        description, written.toString());
                }
                return false;
            }
        }
        // Transformed before the lock is taken; a failure leaves the holder as it was.
        std::string json = transformRuntimeConfig(*message);
        std::int64_t revision = 0;
        {
            const util::LockedScope<RuntimeConfigurationHolder> runtime(
                m_runtimeConfiguration.get());
            runtime->revision = message->revision;
            runtime->json = std::move(json);
            revision = runtime->revision;
        }
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: Runtime configuration revision {} loaded.",
                                    revision);
        }
        return true;
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "ConfigFromServer: failed to load {}: {}", description,
                                    util::getExceptionMessage(e));
        }
        return false;
    }
}

bool ConfigFromServer::updateRuntimeConfiguration(const communication::BaseMessageContext& response)
{
    std::int64_t oldRevision = 0;
    {
        const util::LockedScope<RuntimeConfigurationHolder> runtime(m_runtimeConfiguration.get());
        oldRevision = runtime->revision;
    }
    const auto* received = cachedkinds::responseOf(response).runtimeconfiguration;
    if (received == nullptr) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_FINER)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_FINER,
                                    "Runtime configuration revision {} is up-to-date", oldRevision);
        }
        return false;
    }
    // Transform and store failures share the kind's gate: one line of either in 6 hours.
    std::string json;
    try {
        json = transformRuntimeConfig(*received);
    } catch (const std::exception& e) {
        // Held empty; the file keeps the received text, so the next start tries it again.
        json = "{}";
        if (m_failureGates.fire(FailureGates::RUNTIME_CONFIGURATION) &&
            util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                m_log, util::Log::LEVEL_WARNING,
                "ConfigFromServer: Failed to transform runtime config JSON revision {}: {}",
                received->revision, util::getExceptionMessage(e));
        }
    }
    try {
        saveRuntimeConfiguration(runtimeConfigurationCachePath().c_str(), *received,
                                 static_cast<std::uint32_t>(util::version::getMajor()),
                                 static_cast<std::uint32_t>(util::version::getMinor()),
                                 static_cast<std::uint32_t>(util::version::getRevision()),
                                 util::version::getBuildTimestamp());
    } catch (const std::exception& e) {
        if (m_failureGates.fire(FailureGates::RUNTIME_CONFIGURATION) &&
            util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "ConfigFromServer: Unable to store updated runtime "
                                    "configuration: {}",
                                    util::getExceptionMessage(e));
        }
    }
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_INFO,
            "ConfigFromServer: Updating runtime configuration from revision {} to {} ({})",
            oldRevision, received->revision,
            communication::Target{response.getTargetType(), response.getTargetId()}.toString());
    }
    const util::LockedScope<RuntimeConfigurationHolder> runtime(m_runtimeConfiguration.get());
    runtime->revision = received->revision;
    runtime->json = std::move(json);
    return true;
}

void ConfigFromServer::initSupportAlerts(
    std::shared_ptr<supportalert::ISupportAlertBuilderFactory> factory,
    std::shared_ptr<communication::AgentId64> alertContext, std::uint64_t processGroupId)
{
    m_supportAlertBuilderFactory = factory;
    m_vulnerableFunctionSupportAlertSender.reset();
    m_vulnerableFunctionSupportAlertSender =
        std::make_unique<supportalert::VulnerableFunctionSupportAlertSender>(
            std::move(factory), m_vulnerableFunctionMaximumSupportAlerts, m_log,
            std::move(alertContext), processGroupId);
}

void ConfigFromServer::sendSupportAlert(util::Log* log, const std::string& message)
{
    if (m_vulnerableFunctionSupportAlertSender == nullptr) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{} ConfigFromServer: Cannot send support alert, "
                                    "ConfigFromServer not initialized yet. Support alert "
                                    "message: {}",
                                    "[dorvcllcnt]", message);
        }
        return;
    }
    m_vulnerableFunctionSupportAlertSender->send(log, message);
}

void ConfigFromServer::createDirectories()
{
    try {
        const util::AprPool pool;
        Configuration::ensureDirectory(m_paths.processGroupConfigurationDirectory, pool.get());
        // The OS agent keeps the host's shared copies.
        if (static_cast<std::int32_t>(m_agentType) == 4) {
            for (const std::string* directory :
                 {&m_paths.sharedJsAgentDirectory, &m_paths.sharedTopLevelDomainDirectory,
                  &m_paths.sharedVulnerableFunctionDirectory}) {
                Configuration::ensureDirectory(*directory, pool.get());
            }
        }
    } catch (const std::exception& e) {
        if (!m_directoryFailureLogged) {
            m_directoryFailureLogged = true;
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(
                    m_log, util::Log::LEVEL_INFO,
                    "ConfigFromServer: Configuration::createProcessGroupConfigurationDir failed: "
                    "{}",
                    e.what());
            }
        }
    }
}

ConfigFromServerStates::Changed
ConfigFromServer::updateActiveState(const Response& response,
                                    const communication::BaseMessageContext& context)
{
    if (!response.has_enabled) {
        return ConfigFromServerStates::NONE;
    }
    const bool active = response.enabled != 0;
    if (active == m_active) {
        return ConfigFromServerStates::NONE;
    }
    m_active = active;
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(
            m_log, util::Log::LEVEL_INFO, "ConfigFromServer: Updating active state to {} ({})",
            active ? "ON" : "OFF",
            communication::Target{context.getTargetType(), context.getTargetId()}.toString());
    }
    return ConfigFromServerStates::ACTIVE_STATE;
}

void ConfigFromServer::updateDisablementReason(const Response& response)
{
    const util::LockedScope<DisablementReason> reason(m_disablementReason.get());
    if (response.disablementreason != nullptr && response.disablementreason->has_value) {
        const ProtobufCBinaryData& bytes = response.disablementreason->value;
        std::string text(reinterpret_cast<const char*>(bytes.data), bytes.len);
        if (reason->text != text) {
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                        "Disablement reason changed to: [{}]", text);
            }
            reason->text = std::move(text);
        }
    } else if (reason->text.has_value()) {
        reason->text.reset();
        util::Log::logPrintf(m_log, util::Log::LEVEL_INFO, "Disablement reason changed to: none");
    }
}

std::optional<std::string> ConfigFromServer::getDisablementReason() const
{
    const util::LockedScope<const DisablementReason> reason(m_disablementReason.get());
    return reason->text;
}

AgentMonitoringConfiguration& ConfigFromServer::getAgentMonitoringConfiguration()
{
    if (m_agentMonitoringConfiguration == nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            "AgentMonitoringConfiguration wasn't supposed to be needed"));
    }
    return *m_agentMonitoringConfiguration;
}

const AgentMonitoringConfiguration& ConfigFromServer::getAgentMonitoringConfiguration() const
{
    return const_cast<ConfigFromServer*>(this)->getAgentMonitoringConfiguration();
}

AgentPathSamplingConfiguration& ConfigFromServer::getAgentPathSamplingConfiguration()
{
    if (m_agentPathSamplingConfiguration == nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            "AgentPathSamplingConfiguration wasn't supposed to be needed"));
    }
    return *m_agentPathSamplingConfiguration;
}

const AgentPathSamplingConfiguration& ConfigFromServer::getAgentPathSamplingConfiguration() const
{
    return const_cast<ConfigFromServer*>(this)->getAgentPathSamplingConfiguration();
}

const CodeModuleMetricSubscriptions&
ConfigFromServer::getCodeModuleMetricSubscriptionsHolder() const
{
    if (m_codeModuleMetricSubscriptions == nullptr) {
        UTIL_THROW(util::AssertionErrorException(
            "CodeModuleMetricSubscriptions wasn't supposed to be needed"));
    }
    return *m_codeModuleMetricSubscriptions;
}

std::shared_ptr<const CodeModuleMetricSubscriptionsData>
ConfigFromServer::getCodeModuleMetricSubscriptions() const
{
    return getCodeModuleMetricSubscriptionsHolder().get();
}

void ConfigFromServer::setCodeModuleMetricSubscriptions(
    std::shared_ptr<const CodeModuleMetricSubscriptionsData> data)
{
    (void)getCodeModuleMetricSubscriptionsHolder(); // the absent kind's assertion
    m_codeModuleMetricSubscriptions->set(std::move(data));
}

} // namespace agent::configuration
