// The path agent's diagnostic lines, text and level, as its operations write them: one table
// over the lines a recording log kept while each operation was driven to write its own.

#include <agent/PathAgent.h>

#include <agent/configuration/ClusterRuntimeInfoConfig.h>
#include <agent/configuration/ConfigFromServer.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include "PathAgentTestSupport.h"
#include "RevisionHandlerTestSupport.h"

#include <EnvironmentTestSupport.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace pathagentlogtest {

using pathagentconfigtest::FakeMultiProcessHandler;
using pathagentconfigtest::FakeRevisionHandler;
using States = agent::configuration::ConfigFromServerStates;

constexpr int PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;
constexpr int INFO = util::Log::LEVEL_INFO;
constexpr int WARNING = util::Log::LEVEL_WARNING;
constexpr int DEBUG = util::Log::LEVEL_DEBUG;

/// The text as a pattern that matches it alone.
std::string literal(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

class PathAgentLogMessagesTest : public ::testing::Test, public pathagenttest::PathAgentFixture {
protected:
    void SetUp() override
    {
        // An OS agent configuration directory without container.conf: no host tenant.
        variables.set("ZQ_VAR_CONFIG_DIR", scratch.path().c_str());
    }

    std::unique_ptr<pathagenttest::TestPathAgent> make(pathagenttest::PathAgentOptions options = {})
    {
        auto adjust = options.adjust;
        options.adjust = [adjust](agent::Configuration& configuration) {
            configuration.enableHostnameResolution = false;
            configuration.getRuntimeConfig()->setBoolean("debugDisableOsiInfoModuleNative", true,
                                                         PRIORITY, false);
            if (adjust) {
                adjust(configuration);
            }
        };
        return makePathAgent(options);
    }

    /// A set-up worker whose own store holds runtime revision 3, monitoring revision 5 and
    /// path-sampling revision 7, over the shared records; the handler's debug lines on.
    std::unique_ptr<pathagenttest::TestPathAgent> worker(FakeRevisionHandler& revisions)
    {
        auto agent = make({.capabilities = 0xffff, .configFromServerFlags = 0x40});
        agent->setUp();
        fillStore(*agent);
        revisions.agent = agent.get();
        auto handler = std::make_unique<FakeMultiProcessHandler>(&revisions);
        handler->debug = true;
        handler->process.clear();
        agent->setMultiProcessHandler(std::move(handler));
        agent->setProcessType(agent::ProcessType::WORKER);
        return agent;
    }

    static void fillStore(agent::PathAgent& agent)
    {
        agent::configuration::ConfigFromServer& store = *agent.getConfigFromServer();
        {
            auto& holder = agent.getConfigFromServerLock();
            const std::lock_guard guard(holder);
            holder.revision = 3;
            holder.json = "{}";
        }
        store.getAgentMonitoringConfiguration() =
            agent::configuration::AgentMonitoringConfiguration(5, agent::AgentMonitoringMode::FULL);
        store.getAgentPathSamplingConfiguration() =
            agent::configuration::AgentPathSamplingConfiguration(7, 77);
    }

    /// Keeps what the log holds and gives the next operation a fresh one: an agent that goes
    /// switches its log off.
    void collect()
    {
        const auto messages = log->messages();
        written.insert(written.end(), messages.begin(), messages.end());
        log = std::make_shared<logtest::KeepingAgentLog>();
    }

    pathtest::ScratchDirectory scratch;
    envtest::ScopedVariables variables;
    std::vector<logtest::KeepingAgentLog::Message> written;
};

TEST_F(PathAgentLogMessagesTest, EveryLineHasItsTextAndLevel)
{
    // The worker's takeover of newer shared revisions.
    const std::string sharedRuntime = R"({"booleanMap":{}})";
    {
        FakeRevisionHandler revisions;
        auto agent = worker(revisions);
        revisions.runtime = {9, sharedRuntime};
        revisions.pathSampling = agent::configuration::AgentPathSamplingConfiguration(8, 88);
        revisions.monitoringRevision = 6;
        revisions.monitoringMode = agent::AgentMonitoringMode::FULL;
        EXPECT_TRUE(agent->syncRuntimeConfiguration(false));
        agent->destroyMultiProcessHandler();
    }
    collect();
    // ... and its failures.
    {
        FakeRevisionHandler revisions;
        auto agent = worker(revisions);
        revisions.runtime = {9, sharedRuntime};
        revisions.runtimeReadable = false;
        revisions.pathSamplingThrows = true;
        revisions.monitoringThrows = true;
        EXPECT_TRUE(agent->syncRuntimeConfiguration(false));
        revisions.runtimeThrows = true;
        EXPECT_TRUE(agent->syncRuntimeConfiguration(false));
        agent->destroyMultiProcessHandler();
    }
    collect();
    // A worker that has no store to take the runtime configuration into.
    {
        FakeRevisionHandler revisions;
        auto agent = make();
        auto handler = std::make_unique<FakeMultiProcessHandler>(&revisions);
        handler->process.clear();
        agent->setMultiProcessHandler(std::move(handler));
        EXPECT_TRUE(agent->syncRuntimeConfiguration(false));
        agent->destroyMultiProcessHandler();
    }
    collect();
    // A companion hands its configurations to workers whose records refuse them.
    {
        FakeRevisionHandler revisions;
        revisions.storeSucceeds = false;
        auto agent = worker(revisions);
        agent->setProcessType(agent::ProcessType::COMPANION);
        agent->propagateConfigUpdates(States::AGENT_MONITORING_CONFIGURATION |
                                          States::AGENT_PATH_SAMPLING_CONFIGURATION,
                                      States::PERIODIC_REQUEST);
        agent->destroyMultiProcessHandler();
    }
    collect();
    // Span export without its base URL, then without its token (the agent core refuses to
    // start so; the path agent checks again whenever it makes an exporter).
    {
        auto agent = make({.serverProtocol = false});
        agent::Configuration& configuration = *agent->getConfiguration();
        configuration.connectionBaseUrl = "";
        EXPECT_FALSE(agent->createSpanHttpExporter());
        configuration.connectionBaseUrl = "https://127.0.0.1:1/";
        configuration.brevAuthToken = "";
        EXPECT_FALSE(agent->createSpanHttpExporter());
    }
    collect();
    // A standalone process without the host's tenant, its metric modules, its tracing and
    // cluster id without the tracing core, its resource attributes for span export.
    {
        auto agent = make({.standaloneResult = true, .capabilities = 0x8 | 0x10});
        agent->setProcessType(agent::ProcessType::WORKER);
        EXPECT_TRUE(agent->preInitializeModules());
        agent->startHostnameResolver();
        agent->setUpCorrelationResourceAttributes();
        agent::configuration::ClusterRuntimeInfoLite info;
        info.clusterId = id::ClusterId(42);
        agent->onClusterRuntimeInfo(info);
    }
    collect();
    // Serverless invocations and a flush past its deadline, with their debug switch.
    {
        auto agent = make();
        agent->getRuntimeConfig().setBoolean("debugFaasInvocationNative", true, PRIORITY, false);
        agent->notifyFaasSensorReady();
        agent->onFaasInvocationEnter();
        agent->onFaasInvocationExit();
        agent->faasFlush(std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now() - std::chrono::seconds(1)));
    }
    collect();

    const std::string propagate = "agent::PathAgent::propagateConfigUpdates: ";
    const std::string flush = "agent::PathAgent::faasFlush";
    struct Line {
        std::string pattern;
        int level;
    };
    const Line table[] = {
        {literal("Updating runtime configuration from revision 3 to 9 size " +
                 std::to_string(sharedRuntime.size())),
         DEBUG},
        {literal("Updating this workers agent path sampling configuration from revision 7 to 8"),
         DEBUG},
        {literal("Updating this workers agent monitoring configuration from revision 5 to 6"),
         DEBUG},
        {literal("Unable to update/reload runtime configuration, reason: 'runtime record "
                 "damaged'."),
         INFO},
        {literal("Unable to update/reload agent path sampling configuration, reason: 'record "
                 "damaged'."),
         INFO},
        {literal("Unable to update/reload agent monitoring configuration, reason: 'monitoring "
                 "record damaged'."),
         INFO},
        {literal("Runtime configuration not initialized, so cannot reload it."), INFO},
        {literal("initRuntimeConfiguration failed."), DEBUG},
        {literal("Runtime configuration has changed."), DEBUG},
        {literal(propagate +
                 "Agent path sampling configuration revision 7 couldn't be delegated to workers"),
         WARNING},
        {literal(propagate +
                 "Delegating agent path sampling configuration revision 7 to worker processes"),
         DEBUG},
        {literal(propagate +
                 "Agent monitoring configuration revision 5 couldn't be delegated to workers"),
         WARNING},
        {literal(propagate +
                 "Delegating agent monitoring configuration revision 5 to worker processes"),
         INFO},
        {literal("Can't create HttpExporter: span export auth token is not available"), WARNING},
        {literal("Can't create HttpExporter: base URL is not available"), WARNING},
        {literal("Agent will send OSI INFO messages"), INFO},
        {literal("agent::PathAgent::preInitializeModules: Try activating metrics modules based on "
                 "following criteria: {\"usesSorbanixProtocol\"=true, \"osMetricsCollectingMode\": "
                 "All, \"allowedFeatures\": Metrics_System_Basic, Metrics_System_Detailed}"),
         INFO},
        {literal("Hostnameresolver not started because the Tracing feature isn't enabled"), INFO},
        {literal("Failed to acquire resource attributes for correlation"), WARNING},
        {literal("PathAgent: Cannot set clusterId 0x0000002a since correlation is not yet "
                 "present."),
         INFO},
        {literal(flush + ": Flush timeout is 0s"), INFO},
        {literal(flush) + R"(: Flush finished in \d+(\.\d+)?(e-?\d+)?s \(incomplete\))", DEBUG},
        {literal("Http timeout from configuration (connect timeout: '500ms', timeout: '2000ms') "
                 "exceeds timeout of function: '0ns'"),
         DEBUG},
        {literal(flush), DEBUG},
        {literal("agent::PathAgent::notifyFaasSensorReady"), DEBUG},
        {literal("agent::PathAgent::onFaasInvocationEnter now(ns): ") + R"(-?\d+)", DEBUG},
        {literal("agent::PathAgent::onFaasInvocationExit now(ns): ") + R"(-?\d+)", DEBUG},
    };

    const auto& messages = written;
    for (const Line& line : table) {
        const std::regex pattern(line.pattern);
        std::vector<int> levels;
        for (const auto& message : messages) {
            if (std::regex_match(message.text, pattern)) {
                levels.push_back(message.level);
            }
        }
        EXPECT_FALSE(levels.empty()) << "never written: " << line.pattern;
        for (const int level : levels) {
            EXPECT_EQ(level, line.level) << line.pattern;
        }
    }
}

} // namespace pathagentlogtest
