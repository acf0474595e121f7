#include <agent/ConfigurationBootstrap.h>

#include <agent/Configuration.h>
#include <agent/Option.h>
#include <agent/Options.h>
#include <agent/StandaloneConfiguration.h>
#include <communication/AwsSecretsManagerClient.h>
#include <communication/LibraryInitialization.h>
#include <util/AgentLog.h>
#include <util/Environment.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>

#include <optional>

namespace agent {

namespace bootstrap {

constexpr const char* NO_STANDALONE_REQUEST_VARIABLE = "ZQ_NO_STANDALONE_CONFIG_REQUEST";
constexpr const char* ARN_OPTION = "[internal]brevAuthTokenSecretsManagerArn";
constexpr const char* ARN_VARIABLE = "CONNECTION_AUTH_TOKEN_SECRETS_MANAGER_ARN";
constexpr const char* TOKEN_OPTION = "[internal]brevAuthToken";
/// Above every source the agent adds (agent arguments 13, in-process store 14): the token wins.
constexpr int TOKEN_SOURCE_ORDER = 17;

void registerProcessGroupIdDebugFlag(util::AgentLog& log, util::RuntimeConfig& runtimeConfig)
{
    log.setProcessGroupIdDebugFlag(
        runtimeConfig.registerBoolean("debugProcessGroupIdNative", false));
}

} // namespace bootstrap

ConfigurationBootstrap::ConfigurationBootstrap(std::shared_ptr<util::AgentLog> log,
                                               AgentType agentType, std::string technologyName,
                                               Configurator configurator,
                                               InputsDetector detectInputs)
    : m_libraries(::communication::initializeLibrary()), m_log(std::move(log)),
      m_agentType(agentType), m_technologyName(std::move(technologyName)),
      m_configurator(std::move(configurator)), m_detectInputs(std::move(detectInputs)),
      m_configureLog(m_log != nullptr && !m_log->isProcessGroupIdLogEnabled())
{
    if (!m_detectInputs) {
        m_detectInputs = [](const std::shared_ptr<util::Log>& detectLog, AgentType type) {
            return makeBuilderInputs(detectLog, type, nullptr);
        };
    }
}

// The libraries go last: members are destroyed before them only because they are declared
// after them.
ConfigurationBootstrap::~ConfigurationBootstrap() = default;

std::unique_ptr<ConfigurationBuilder> ConfigurationBootstrap::createConfigurationBuilder()
{
    const BootstrapSettings settings = prepareBootstrapSettings();
    auto builder = std::make_unique<ConfigurationBuilder>(settings.log, settings.inputs);
    m_configurator(*builder);
    try {
        applyAuthTokenFromSecretsManager(*builder);
    } catch (...) {
        logCurrentException(util::Log::LEVEL_SEVERE, "Exception while trying to fetch secrets");
        m_deferredFailure = std::current_exception();
    }
    return builder;
}

BootstrapSettings ConfigurationBootstrap::prepareBootstrapSettings()
{
    if (m_configureLog) {
        m_log->setConsoleLogLevel(util::Log::LEVEL_NONE);
        m_log->setFileLogLevel(util::Log::LEVEL_FINE);
        m_log->holdMessagesUntilConfigured();
        m_log->registerProcessGroupIdLogListener();
    }
    BootstrapSettings settings{m_log, m_detectInputs(m_log, m_agentType)};

    ConfigurationBuilder temporaryBuilder(settings.log, settings.inputs);
    m_configurator(temporaryBuilder);
    auto temporaryRuntime = std::make_shared<util::RuntimeConfig>();
    const std::shared_ptr<const Configuration> temporary = temporaryBuilder.build(temporaryRuntime);

    if (m_configureLog) {
        const util::LogSettings logSettings = temporary->getLogSettings();
        m_log->setConsoleLogLevel(logSettings.consoleLogLevel);
        m_log->setFileLogLevel(logSettings.fileLogLevel);
    }
    if (shouldRequestStandaloneConfiguration(*temporary)) {
        if (m_log != nullptr) {
            bootstrap::registerProcessGroupIdDebugFlag(*m_log, *temporaryRuntime);
        }
        requestStandaloneConfiguration(m_agentType, m_log, temporary, temporaryRuntime);
        // What the request stored in the in-process store.
        settings.inputs.processGroupIdResult = util::loadProcessGroupIdResult();
    }
    return settings;
}

bool ConfigurationBootstrap::shouldRequestStandaloneConfiguration(
    const Configuration& configuration) const
{
    if (!isStandaloneCapableAgentType(m_agentType) ||
        !util::isStandalone(configuration.processGroupIdResult.get()) ||
        configuration.isTransientServerless()) {
        return false;
    }
    const std::optional<std::string> suppress =
        util::environment::get(bootstrap::NO_STANDALONE_REQUEST_VARIABLE);
    return !suppress || *suppress == "0" || *suppress == "false";
}

void ConfigurationBootstrap::applyAuthTokenFromSecretsManager(ConfigurationBuilder& builder)
{
    std::string arn;
    Options options;
    options.add<OptionType::STD_STRING>(
        &arn, bootstrap::ARN_OPTION,
        Option::EnvironmentVariableNameArgument{bootstrap::ARN_VARIABLE});
    builder.applyTo(options);
    if (arn.empty()) {
        return;
    }
    if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(m_log.get(), util::Log::LEVEL_INFO,
                                "Fetching BREV auth token from AWS Secrets Manager: {}", arn);
    }
    const std::string token = ::communication::AwsSecretsManagerClient::getSecretValue(arn);
    if (token.empty()) {
        return;
    }
    builder.addSingleValue(bootstrap::TOKEN_SOURCE_ORDER, bootstrap::TOKEN_OPTION, token);
    if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(m_log.get(), util::Log::LEVEL_INFO,
                                "Applied BREV auth token from AWS Secrets Manager");
    }
}

void ConfigurationBootstrap::applyLogSettings(const Configuration& configuration)
{
    if (!m_configureLog) {
        return;
    }
    bootstrap::registerProcessGroupIdDebugFlag(*m_log, *configuration.getRuntimeConfig());
    m_log->applySettings(configuration.getLogSettings());
}

void ConfigurationBootstrap::rethrowFailure()
{
    if (!m_deferredFailure) {
        return;
    }
    if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_SEVERE)) {
        util::Log::logFormatted(m_log.get(), util::Log::LEVEL_SEVERE,
                                "Failed to build configuration");
    }
    std::rethrow_exception(m_deferredFailure);
}

void ConfigurationBootstrap::logCurrentException(int level, const char* message)
{
    if (!util::Log::isLoggable(m_log.get(), level)) {
        return;
    }
    try {
        throw;
    } catch (const std::exception& e) {
        util::Log::logFormatted(m_log.get(), level, "{}: {}", message, e.what());
    } catch (...) {
        util::Log::logFormatted(m_log.get(), level, "{} (unknown exception)", message);
    }
}

} // namespace agent
