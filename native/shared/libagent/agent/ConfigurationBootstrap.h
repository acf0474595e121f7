#pragma once

#include <agent/AgentType.h>
#include <agent/ConfigurationBuilder.h>
#include <agent/ConfigurationInputs.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace communication {
class LibraryInitialization;
} // namespace communication

namespace util {
class AgentLog;
class RuntimeConfig;
} // namespace util

namespace agent {

class Configuration;

/// Assembles the agent's configuration while the agent is created, before any agent object
/// exists. Used in this order: construct, createConfigurationBuilder, build the configuration
/// from the builder, applyLogSettings, rethrowFailure.
///
/// The log holds its lines in memory until the final settings are applied, so that what the
/// bootstrap logs lands in the file the configuration names. A standalone process first asks
/// the server for its grouping settings (requestStandaloneConfiguration) over a temporary
/// configuration. The trace-protocol token fetched from AWS Secrets Manager becomes the
/// highest-order source; a failed fetch is logged, kept, and thrown by rethrowFailure once the
/// configuration is built and the log configured, so that its reason reaches the log file.
/// The token is never logged.
class ConfigurationBootstrap {
public:
    /// Adds the technology's option sources; called once on a temporary builder and once on the
    /// final one, and must add the same sources both times.
    using Configurator = std::function<void(ConfigurationBuilder&)>;
    /// What the builder is made from besides its sources: paths, serverless environment, type
    /// and process-group-id result. The default detects them (makeBuilderInputs).
    using InputsDetector =
        std::function<ConfigurationInputs(const std::shared_ptr<util::Log>&, AgentType)>;

    /// The communication libraries (APR, libcurl, c-ares) are initialised first and released
    /// last, so that the standalone and the Secrets Manager requests find them.
    ConfigurationBootstrap(std::shared_ptr<util::AgentLog> log, AgentType agentType,
                           std::string technologyName, Configurator configurator,
                           InputsDetector detectInputs = {});
    ~ConfigurationBootstrap();
    ConfigurationBootstrap(const ConfigurationBootstrap&) = delete;
    ConfigurationBootstrap& operator=(const ConfigurationBootstrap&) = delete;

    /// The final builder: detected settings (after a standalone request where one is due),
    /// the configurator's sources and the auth token. std::bad_function_call without a
    /// configurator.
    std::unique_ptr<ConfigurationBuilder> createConfigurationBuilder();
    /// The configuration's full log settings, which end the holding of lines; nothing when the
    /// log was not the bootstrap's to configure.
    void applyLogSettings(const Configuration& configuration);
    /// Throws the failure of the token fetch, if there was one.
    void rethrowFailure();

    /// Asking is for capable agent types in standalone mode that are no transient serverless
    /// function, unless ZQ_NO_STANDALONE_CONFIG_REQUEST is set to anything but "0" or "false".
    bool shouldRequestStandaloneConfiguration(const Configuration& configuration) const;

private:
    BootstrapSettings prepareBootstrapSettings();
    void applyAuthTokenFromSecretsManager(ConfigurationBuilder& builder);
    /// Inside a handler: "<message>: <what()>" or "<message> (unknown exception)".
    void logCurrentException(int level, const char* message);

    std::unique_ptr<::communication::LibraryInitialization> m_libraries;
    std::shared_ptr<util::AgentLog> m_log;
    AgentType m_agentType;
    std::string m_technologyName;
    Configurator m_configurator;
    InputsDetector m_detectInputs;
    bool m_configureLog;
    std::exception_ptr m_deferredFailure;
};

} // namespace agent
