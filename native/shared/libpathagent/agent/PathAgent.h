#pragma once

#include <agent/Agent.h>
#include <agent/DefaultSubPathMessageProcessor.h>
#include <agent/ProcessGroupTechnology.h>
#include <agent/detail/AgentMonitoringModeManager.h>

#include <correlation/ICorrelationProvider.h>
#include <correlation/core/CorrelationState.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace instrumentation::core {
struct Ruleset;
} // namespace instrumentation::core

namespace agent::communication::exporter {
class SpanHttpExporter;
} // namespace agent::communication::exporter

namespace agent::multiprocess {
class IMultiProcessHandler;
} // namespace agent::multiprocess

namespace agent::supportalert {
class SingleProcessMemoryDumpHandler;
} // namespace agent::supportalert

namespace agent {

class AgentCapabilityManager;
class SpanMessageProcessor;
class SubPathSender;

/// The tracing layer of the agent object: it owns the tracing core, the sub-path sender thread
/// with its message processors and the multi-process handler of a forking server, and answers
/// what the agent core asks about standalone operation, tenants and capabilities.
class PathAgent : public Agent, public correlation::ICorrelationProvider {
public:
    /// How much of the operating system the agent monitors.
    enum class CollectingMode : std::uint8_t {
        Disabled = 0, // no OS metrics
        Minimal = 1,  // process-level metrics only
        All = 2,      // host metrics and OS information too
    };

    /// Makes the memory dump handler of a standalone process (mode 0: single process). The
    /// support-alert layer, which sits above this one, installs it; without one no handler is
    /// made.
    using MemoryDumpHandlerFactory =
        std::shared_ptr<supportalert::SingleProcessMemoryDumpHandler> (*)(PathAgent& agent,
                                                                          int mode);
    static void setSingleProcessMemoryDumpHandlerFactory(MemoryDumpHandlerFactory factory) noexcept;

    PathAgent(const AgentDependencies& dependencies, const AgentSettings& settings);
    ~PathAgent() override;

    // agent::Agent
    bool isOsAgentCommunicationEnabled() const override;
    /// The process-group-id result's standalone flag when it is set, else the settings' flag 17.
    bool isStandalone() const override;
    bool isCloudNativeDeployment() const override;
    std::uint16_t getAgentCapabilities() const override;
    bool isSameTenantAsOsAgent() const override;
    bool usesPathConfiguration() const override;
    multiprocess::IMultiProcessHandler* getMultiProcessHandler() override;
    void setUp() override;
    void preShutdownModules() override;
    bool onShutdownRequested() override;
    bool shouldCheckInstallationState() const override;
    void prepareFork() override;
    void afterForkInParent() override;
    /// The handler's child handling; without a handler the child does not run the agent on.
    void afterForkInChild() override;
    void onInitialSetupResult(std::int32_t status, const std::string& text) override;
    void destroyMultiProcessHandler() override;
    /// The custom-ruleset revision: that of getCustomRuleset's holder, -1 without one.
    void fillCustomRulesetRequest(configuration::ConfigFromServer::Request& request,
                                  communication::MessageAllocator& allocator) override;
    /// The agent's part, then the monitoring mode, the capability bits and the technology
    /// realm's enrichment attributes with their hash.
    void fillAgentState(Protocols__Messages__Configuration__AgentState& event,
                        communication::MessageAllocator& allocator) override;

    // Operations of the path agent, in the order of their slots.
    /// Creates the correlation state over the agent's self-monitoring.
    virtual void createCorrelationState();
    /// Empty here: the correlation start-up configuration then uses the configured text.
    virtual std::string getCorrelationStartupText();
    /// A standalone process that talks the server protocol gets a memory dump handler; null
    /// otherwise (and while no factory is installed).
    virtual std::shared_ptr<supportalert::SingleProcessMemoryDumpHandler>
    createSingleProcessMemoryDumpHandler();
    /// The tracing core; null while there is none.
    correlation::Correlation* getCorrelation() override;
    virtual void registerAggregationRules();
    /// Run at the start of every sub-path sender thread; nothing here.
    virtual void onSubPathSenderThreadStart();
    /// The custom sensor ruleset's holder; this agent keeps none.
    virtual const instrumentation::core::Ruleset* getCustomRuleset();

    /// Creates and starts the sub-path sender over the tracing core (not without the Tracing
    /// capability). A second start throws util::IllegalStateException "subPathSender == nullptr".
    void startSubPathSender();
    /// The final stop of the sender (shutdown, halt).
    void stopSubPathSending();
    /// Re-evaluates the monitoring mode and, with it, the allowed capabilities.
    void updateAgentMonitoringMode();

    /// Records a technology of the process group (interpreter threads, the companion's command
    /// receiver); an entry known already is kept once. False only when the entry was not taken.
    bool addProcessGroupTechnology(std::int32_t technology,
                                   const basics::string::EncodedString& edition,
                                   const basics::string::EncodedString& version);
    /// The technologies recorded so far, in their order.
    std::vector<ProcessGroupTechnology> getProcessGroupTechnologies() const;

    /// Hands over the tracing core (set-up, or a worker's initialisation); a second one is
    /// refused with a log line and false.
    bool setCorrelation(std::unique_ptr<correlation::Correlation> correlation);
    /// Hands over the multi-process handler of a forking server (replacing a previous one).
    void setMultiProcessHandler(std::unique_ptr<multiprocess::IMultiProcessHandler> handler);

    CollectingMode getOsMetricsCollectingMode() const noexcept { return m_osMetricsCollectingMode; }
    correlation::SimpleCorrelationState* getCorrelationState() noexcept
    {
        return m_correlationState.get();
    }
    SubPathSender* getSubPathSender() noexcept { return m_subPathSender.get(); }
    const detail::AgentMonitoringModeManager& getAgentMonitoringModeManager() const noexcept
    {
        return m_agentMonitoringModeManager;
    }

    /// The combination step of the enrichment hash (both 64-bit words mixed through two
    /// 128-bit products).
    static std::uint64_t combineHash(std::uint64_t h, std::uint64_t x) noexcept;
    /// The hash of (key, value) pairs in order: each key's and value's wyhash (seed 0) combined
    /// into a running value that starts at 0.
    static std::uint64_t enrichmentHash(const resourceattributes::EnrichmentList& attributes);

private:
    bool m_sameTenantAsOsAgent = true;
    CollectingMode m_osMetricsCollectingMode = CollectingMode::Disabled;
    bool m_isCloudNativeDeployment = false;
    // Before the tracing core, which uses them until it is gone: the pool sizes the pools
    // write, and the state over them.
    std::unique_ptr<correlation::CorrelationState::PoolData> m_correlationPoolData;
    std::unique_ptr<correlation::SimpleCorrelationState> m_correlationState;
    std::unique_ptr<correlation::Correlation> m_correlation;
    std::shared_ptr<supportalert::SingleProcessMemoryDumpHandler> m_singleProcessMemoryDumpHandler;
    DefaultSubPathMessageProcessor m_subPathMessageProcessor;
    std::shared_ptr<communication::exporter::SpanHttpExporter> m_spanHttpExporter;
    std::unique_ptr<communication::MessageAllocator> m_spanMessageAllocator;
    std::unique_ptr<SpanMessageProcessor> m_spanMessageProcessor;
    std::unique_ptr<SubPathSender> m_subPathSender;
    std::unique_ptr<multiprocess::IMultiProcessHandler> m_multiProcessHandler;
    detail::AgentMonitoringModeManager m_agentMonitoringModeManager;
    std::unique_ptr<AgentCapabilityManager> m_agentCapabilityManager;
    // Held only while inserting or copying.
    mutable std::int32_t m_technologyLock = 0;
    std::set<ProcessGroupTechnology> m_processGroupTechnologies;
};

} // namespace agent
