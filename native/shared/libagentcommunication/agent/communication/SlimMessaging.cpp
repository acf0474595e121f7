#include <agent/communication/SlimMessaging.h>

#include <agent/Configuration.h>
#include <agent/communication/dispatcher/ConfiguredSettings.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <optional>
#include <string>

namespace agent::communication {

SlimMessaging::SlimMessaging(AgentType agentType, std::shared_ptr<util::Log> log,
                             std::shared_ptr<util::RuntimeConfig> runtimeConfig,
                             std::shared_ptr<const Configuration> configuration)
    : m_agent(std::make_unique<SlimAgent>(agentType, std::move(log), std::move(runtimeConfig),
                                          std::move(configuration))),
      m_info(dispatcher::CoreDispatcher::readAgentInformation(*m_agent))
{
    const Configuration& config = *m_agent->getConfiguration();
    util::Log* agentLog = m_agent->getLog();
    m_allocator = std::make_unique<MessageAllocator>(config.bufferSize);
    m_asyncSender = std::make_unique<dispatcher::AsyncSender>(
        m_connections, *m_allocator, m_info, m_statistics, m_messageIdCounter,
        dispatcher::asyncSenderSettingsOf(*m_agent, config, config.asyncMessageQueueSize,
                                          static_cast<std::int64_t>(config.backupQueueSize),
                                          "sorbanixasyncsender"));
    m_dispatcher = std::make_unique<dispatcher::CoreDispatcher>(
        m_agent.get(), *m_allocator, m_messageIdCounter, m_connections, m_statistics,
        *m_asyncSender, nullptr, false, dispatcher::connectionSettingsOf(&config),
        dispatcher::tlsSettingsOf(&config),
        dispatcher::SwitchUrlTimeBucketManagerFacade(
            m_agent->getTimeProvider(), agentLog, m_agent->getRuntimeConfig(),
            dispatcher::WaitForOsAgentConnection(false), {}),
        nullptr);

    const ServerUrlGroups serverUrls = config.getServerUrls();
    UTIL_REQUIRE_STATE(!serverUrls.empty());
    const bool firstUrlEmpty = serverUrls.front().empty() || serverUrls.front().front().empty();
    if (firstUrlEmpty) {
        UTIL_THROW(util::IllegalStateException("!serverUrls.front().empty()"));
    }
    // Whether a server answered shows in the request's own result.
    m_dispatcher->initialize(serverUrls, config.limitInitialEndpoints, config.initialConnectRetryMs,
                             config.onlyUseInitialEndpoints, config.getServerCertificatePaths(),
                             nullptr);
    if (util::Log::isLoggable(agentLog, util::Log::LEVEL_INFO)) {
        const std::optional<std::string> url = m_dispatcher->getCurrentUrl();
        util::Log::logPrintf(agentLog, util::Log::LEVEL_INFO, "Communicating via %s",
                             url ? url->c_str() : "nowhere");
    }
}

SlimMessaging::~SlimMessaging() = default;

} // namespace agent::communication
