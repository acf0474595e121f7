#include <agent/communication/Messaging.h>

#include <agent/Agent.h>
#include <agent/AgentActivationState.h>
#include <agent/Configuration.h>
#include <agent/TimerFactory.h>
#include <agent/communication/DispatcherImpl.h>
#include <agent/communication/IdentificationMessageFactory.h>
#include <agent/communication/dispatcher/ConfiguredSettings.h>
#include <agent/communication/dispatcher/CoreDispatcher.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>
#include <util/timer/Timer.h>

namespace agent::communication {

namespace messaging {

constexpr std::int32_t AGENT_TYPE_PLUGIN = 14;
constexpr std::int32_t AGENT_TYPE_EXTENSIONS = 24;

} // namespace messaging

Messaging::Messaging(Agent& agent, TimerFactory timers, std::unique_ptr<Dispatcher> dispatcher,
                     std::unique_ptr<PeriodicMessageCenter> periodicMessageCenter)
    : Messaging(agent, std::move(timers), false, std::move(dispatcher),
                std::move(periodicMessageCenter))
{
}

Messaging::Messaging(Agent& agent, agent::TimerFactory& timers,
                     std::unique_ptr<Dispatcher> dispatcher,
                     std::unique_ptr<PeriodicMessageCenter> periodicMessageCenter)
    : Messaging(agent, timersOf(agent, timers, m_timerClock), timers.supportsManagedThreads(),
                std::move(dispatcher), std::move(periodicMessageCenter))
{
}

Messaging::TimerFactory Messaging::timersOf(Agent& agent, agent::TimerFactory& factory,
                                            const util::IClockProvider& monotonicClock)
{
    using Role = DispatcherPeriodicMessageCenter::TimerRole;
    util::IClockProvider* clusterClock = agent.getClockProvider();
    return [&factory, &monotonicClock,
            clusterClock](Role role, const char* name,
                          std::int64_t period) -> std::unique_ptr<util::timer::Timer> {
        switch (role) {
        case Role::MANAGED_EVENTS:
            return factory.createManagedTimer(name, period, monotonicClock);
        case Role::SYNC_EVENTS:
            return factory.createTimer(name, period,
                                       clusterClock != nullptr ? *clusterClock : monotonicClock);
        default:
            return factory.createTimer(name, period, monotonicClock);
        }
    };
}

Messaging::Messaging(Agent& agent, TimerFactory timers, bool managedThreadsSupported,
                     std::unique_ptr<Dispatcher> dispatcher,
                     std::unique_ptr<PeriodicMessageCenter> periodicMessageCenter)
    : m_info(dispatcher::CoreDispatcher::readAgentInformation(agent))
{
    const Configuration& config = *UTIL_REQUIRE_NOT_NULL(agent.getConfiguration());
    auto makeSender = [&](MessageAllocator& allocator, std::uint64_t capacity,
                          std::size_t backupLimit, const char* threadName) {
        return std::make_unique<dispatcher::AsyncSender>(
            m_connections, allocator, m_info, m_statistics, m_messageIdCounter,
            dispatcher::asyncSenderSettingsOf(agent, config, capacity,
                                              static_cast<std::int64_t>(backupLimit), threadName));
    };
    m_allocator = std::make_unique<MessageAllocator>(config.bufferSize);
    m_asyncSender = makeSender(*m_allocator, config.asyncMessageQueueSize, config.backupQueueSize,
                               "sorbanixasyncsender");
    m_jumboAllocator = std::make_unique<MessageAllocator>(config.jumboBufferSize);
    m_jumboAsyncSender = makeSender(*m_jumboAllocator, config.jumboAsyncMessageQueueSize,
                                    config.jumboBackupQueueSize, "sorbanixjumboasyncsender");
    m_dispatcher = dispatcher != nullptr
                       ? std::move(dispatcher)
                       : DispatcherImpl::create(&agent, managedThreadsSupported, *m_allocator,
                                                m_messageIdCounter, m_connections, m_statistics,
                                                *m_asyncSender, *m_jumboAsyncSender);
    m_periodicMessageCenter =
        periodicMessageCenter != nullptr
            ? std::move(periodicMessageCenter)
            : buildPeriodicMessageCenter(agent, std::move(timers), *m_dispatcher);
}

std::unique_ptr<PeriodicMessageCenter>
Messaging::buildPeriodicMessageCenter(Agent& agent, TimerFactory timers, Dispatcher& dispatcher)
{
    const std::int32_t type = agent.getAgentType();
    if (type == messaging::AGENT_TYPE_PLUGIN || type == messaging::AGENT_TYPE_EXTENSIONS) {
        return std::make_unique<NoopPeriodicMessageCenter>();
    }
    const Configuration* config = agent.getConfiguration();
    DispatcherPeriodicMessageCenter::Settings s;
    s.log = agent.getLog();
    s.dispatcher = &dispatcher;
    s.agentState = [&agent] { return agent.getAgentState(); };
    if (config != nullptr) {
        s.periodicTaskIntervalMs = config->periodicTaskIntervalMs.count();
        s.switchUrlIntervalMs = config->switchUrlIntervalMs.count();
    }
    s.timerFactory = std::move(timers);
    s.clock = agent.getClockProvider();
    s.syncClockReady = [&agent] { return agent.isClusterTimeAvailable(); };
    s.usesOsAgentChannel = agent.isOsAgentCommunicationEnabled();
    s.consumptionHandler = agent.getConsumptionHandler();
    s.subAgentRegistry = agent.getSubAgentRegistry();
    UTIL_ASSERT_TEXT(s.subAgentRegistry != nullptr, "subAgentRegistry != nullptr");
    AgentActivationState& activation = agent.getActivationState();
    s.isActive = [&activation] { return activation.isActive(); };
    s.checkStateFile = [&activation] { return activation.verifyInstallation(); };
    s.setRejected = [&activation](bool rejected) { activation.setDeactivated(rejected); };
    std::shared_ptr<IdentificationMessageFactory> identification =
        agent.createIdentificationMessageFactory();
    s.identificationFactory = [identification](MessageAllocator& allocator) -> ProtobufCMessage* {
        return &identification->createIdentification(allocator)->base;
    };
    s.debugPeriodicTasks = agent.getRuntimeConfig().registerBoolean("debugPeriodicTasks", false);
    s.pathStatistics = agent.createPathStatisticsMessageFactory();
    s.autosensorStatistics = agent.createAutosensorStatisticsMessageFactory();
    return std::make_unique<DispatcherPeriodicMessageCenter>(std::move(s));
}

void Messaging::stopPeriodicMessages()
{
    if (m_dispatcher != nullptr) {
        m_dispatcher->applyShortTimeout();
    }
    if (m_periodicMessageCenter != nullptr) {
        m_periodicMessageCenter->shutdown();
    }
}

void Messaging::shutdown()
{
    stopPeriodicMessages();
    if (m_dispatcher != nullptr) {
        m_dispatcher->shutdown();
    }
}

void Messaging::skipDispatcherStopOnDestruction()
{
    if (m_dispatcher != nullptr) {
        m_dispatcher->skipStopOnDestruction();
    }
}

} // namespace agent::communication
