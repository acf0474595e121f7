// What the path agent adds to the messages of the agent core: the monitoring mode in its
// identification, the heartbeat's statistics records and the preemptive resolution of method ids
// and string ids.

#include <agent/PathAgent.h>

#include <agent/Configuration.h>
#include <agent/CorrelationAutosensorStatisticsMessageFactory.h>
#include <agent/CorrelationPathStatisticsMessageFactory.h>
#include <agent/PreemptiveResolutionHandler.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/SerializedUniqueMessage.h>
#include <agent/communication/Target.h>
#include <agent/detail/PathAgentIdentificationMessageFactory.h>
#include <util/Log.h>

#include <strings.h>

namespace agent {

namespace {

/// The process-group result kind whose processes always preempt.
constexpr std::uint32_t PREEMPTING_RESULT_KIND = 20;

} // namespace

std::unique_ptr<communication::PathStatisticsMessageFactory>
PathAgent::createPathStatisticsMessageFactory()
{
    return CorrelationPathStatisticsMessageFactory::create(m_statisticsCollector.get(),
                                                           getRuntimeConfig(), *getLog());
}

std::unique_ptr<communication::AutosensorStatisticsMessageFactory>
PathAgent::createAutosensorStatisticsMessageFactory()
{
    return CorrelationAutosensorStatisticsMessageFactory::create(m_autosensorStatistics.get(),
                                                                 getRuntimeConfig(), *getLog());
}

std::unique_ptr<communication::IdentificationMessageFactory>
PathAgent::createIdentificationMessageFactory()
{
    return std::make_unique<detail::PathAgentIdentificationMessageFactory>(
        *this, m_agentMonitoringModeManager);
}

bool PathAgent::shouldPreemptByDefault()
{
    bool serverlessFunction = false;
    if (const Configuration* config = getConfiguration()) {
        const configuration::ServerlessInfo& serverless = config->baseValues.serverless;
        serverlessFunction =
            serverless.kind == configuration::ServerlessKind::AWS_LAMBDA ||
            (serverless.kind == configuration::ServerlessKind::AZURE_FUNCTIONS &&
             ::strcasecmp(serverless.azureFunctions.computeMode.c_str(), "dynamic") == 0);
    }
    return (isStandalone() && serverlessFunction) ||
           getProcessGroupIdResultKind() == PREEMPTING_RESULT_KIND;
}

std::unique_ptr<PreemptiveResolutionHandler> PathAgent::createPreemptiveResolutionHandler()
{
    // A worker hands its methods and strings to the companion instead.
    communication::Dispatcher* server = usesSorbanixProtocol() ? tryGetDispatcher() : nullptr;
    Configuration* config = getConfiguration();
    if (server == nullptr || config == nullptr) {
        return nullptr;
    }
    communication::Dispatcher& dispatcher = *server;
    PreemptiveResolutionHandler::Services services;
    services.log = getLog();
    services.methodRegistry = &getMethodRegistry();
    services.cachedStrings = getCachedStrings();
    services.configHub = &config->hub;
    services.allocator = &dispatcher.getMessageAllocator();
    services.preemptByDefault = shouldPreemptByDefault();
    // Ahead of the sub-paths, to whichever server gets them: all servers, normal priority,
    // the agent's own sender id and no dispatching attributes.
    services.send = [&dispatcher](communication::SerializedUniqueMessage&& message) {
        communication::SendContext context;
        context.target = communication::Target::Server(communication::Target::ALL_SERVERS);
        context.priority = 2;
        context.senderId = 0;
        dispatcher.sendAsync(std::move(message), context, 0);
    };
    return std::make_unique<PreemptiveResolutionHandler>(std::move(services));
}

} // namespace agent
