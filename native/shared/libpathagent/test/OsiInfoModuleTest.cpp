// The OS information module: its init and the periodic task it registers, the cloud detection
// status machine walked with hand-made detections, failed detections that never stop the
// message, the hourly identity-metadata gate, and whole runs through the real dispatcher to the
// test monitoring server (cluster time, metrics delayer, silent platform stand-ins, shutdown).

#include <agent/Agent.h>
#include <agent/MetricsDelayer.h>
#include <agent/MetricsDelayerImpl.h>
#include <agent/communication/DispatcherPeriodicMessageCenter.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Messaging.h>
#include <agent/module/OsiInfoModule.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/ManualClockProvider.h>
#include <util/MonotonicClockProvider.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>
#include <util/timer/Timer.h>
#include <virtualization/PlatformEndpoints.h>

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <topology/OsiInformation.pb-c.h>

#include "../../libagent/test/AgentTestSupport.h"

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <LoopbackGuard.h>
#include <PathTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace osiinfomoduletest {

using agent::module::CloudDetectionStatus;
using agent::module::OsiBuildInput;
using agent::module::OsiInfoModule;
using virtualization::cloud::CLOUD_DATA;
using virtualization::cloud::CLOUD_TYPE;
using virtualization::hypervisor::HYPERVISOR_DATA;
using virtualization::hypervisor::HYPERVISOR_TYPE;
using virtualization::paas::PAAS_VENDOR;
using virtualization::paas::PAAS_VENDOR_DATA;

constexpr int OSI_INFO = PROTOCOLS__DISPATCHING__CONTENT__TYPE__OSI_INFO;

/// Lets a detection run until the test opens the gate or the module's abort flag is set.
class Gate {
public:
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    /// True when opened, false when the abort flag ended the wait.
    bool pass(const std::atomic_bool* abort)
    {
        std::unique_lock lock(m_mutex);
        while (!m_open) {
            if (abort != nullptr && abort->load()) {
                return false;
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

/// Detections whose results the test scripts: the cloud detection gives the records of its
/// script in turn (the last one again), the refresh its input unchanged; a detection throws
/// when told to and waits at its gate when it has one.
struct ScriptedDetections {
    std::vector<CLOUD_DATA> cloudScript{CLOUD_DATA{}};
    bool cloudThrows = false;
    bool hypervisorThrows = false;
    bool paasThrows = false;
    std::shared_ptr<Gate> cloudGate;
    std::shared_ptr<Gate> hypervisorGate;
    std::atomic<int> cloudCalls{0};
    std::atomic<int> refreshCalls{0};
    std::atomic<int> hypervisorCalls{0};
    std::atomic<int> paasCalls{0};
    std::vector<std::chrono::milliseconds> cloudTimeouts;
    std::mutex mutex;

    OsiInfoModule::Detectors detectors()
    {
        OsiInfoModule::Detectors d;
        d.cloud = [this](const std::atomic_bool& abort, const util::DebugLog*, util::Log*,
                         virtualization::AccessToken*, std::chrono::milliseconds timeout) {
            const int call = cloudCalls++;
            {
                std::lock_guard lock(mutex);
                cloudTimeouts.push_back(timeout);
            }
            if (cloudGate != nullptr) {
                cloudGate->pass(&abort);
            }
            if (cloudThrows) {
                throw std::runtime_error("cloud metadata unreachable");
            }
            return cloudScript[std::min<std::size_t>(call, cloudScript.size() - 1)];
        };
        d.refreshCloud = [this](CLOUD_DATA record, const std::atomic_bool&, const util::DebugLog*,
                                virtualization::AccessToken*, std::chrono::milliseconds) {
            ++refreshCalls;
            return record;
        };
        d.hypervisor = [this](const util::DebugLog*) {
            ++hypervisorCalls;
            if (hypervisorGate != nullptr) {
                hypervisorGate->pass(nullptr);
            }
            if (hypervisorThrows) {
                throw std::runtime_error("no processor identification");
            }
            return HYPERVISOR_DATA{HYPERVISOR_TYPE::KVM};
        };
        d.paas = [this](const std::atomic_bool&, std::chrono::microseconds, const util::DebugLog*,
                        const osapi::Info&, const osapi::Info::ContainerState*, const char*,
                        Protocols__Global__CONTAINERORCHESTRATIONTYPE) {
            ++paasCalls;
            if (paasThrows) {
                throw std::runtime_error("environment unreadable");
            }
            PAAS_VENDOR_DATA data;
            data.vendor = PAAS_VENDOR::HEROKU;
            data.memoryLimitMiB = 512;
            return data;
        };
        return d;
    }
};

/// What one build handed to the message builder.
struct SeenBuild {
    std::optional<CLOUD_TYPE> cloud;
    std::optional<HYPERVISOR_TYPE> hypervisor;
    std::optional<PAAS_VENDOR> paas;
    bool idMetadata = false;
};

CLOUD_DATA cloudOf(CLOUD_TYPE type)
{
    CLOUD_DATA data;
    data.type = type;
    return data;
}

CLOUD_DATA ec2(bool complete)
{
    CLOUD_DATA data = cloudOf(CLOUD_TYPE::EC2);
    data.ec2Metadata.emplace();
    data.ec2Metadata->complete = complete;
    return data;
}

CLOUD_DATA gce(bool withMetadata)
{
    CLOUD_DATA data = cloudOf(CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE);
    if (withMetadata) {
        data.gceMetadata.emplace();
    }
    return data;
}

/// A module over the agent double and the recording centre, with scripted detections and a
/// builder that records what each build handed over.
class ModuleFixture {
public:
    ModuleFixture()
    {
        agent.log = log.get();
        agent.runtime = &runtime;
        agent.clockProvider = &clock;
        agent.center = &center;
        agent.osiId = 0x1234;
        agent.processGroupIdResult = result.get();
        agent.metricsDelayer = delayer;
    }

    std::unique_ptr<OsiInfoModule> make()
    {
        return std::make_unique<OsiInfoModule>(
            result.get(), detections.detectors(),
            [this](agent::communication::MessageAllocator& allocator, const OsiBuildInput& input) {
                SeenBuild seen;
                if (input.cloud != nullptr) {
                    seen.cloud = input.cloud->type;
                }
                if (input.hypervisor != nullptr) {
                    seen.hypervisor = input.hypervisor->type;
                }
                if (input.paas != nullptr) {
                    seen.paas = input.paas->vendor;
                }
                seen.idMetadata = input.withIdMetadata;
                {
                    std::lock_guard lock(mutex);
                    builds.push_back(seen);
                }
                auto* message = agent::communication::Message<
                    Topology__OsiInformation, topology__osi_information__init>::create(allocator);
                message->osid = input.agent->getOsiId();
                return message;
            });
    }

    /// One run of the registered task; whether it gave a message (freed at once).
    bool run()
    {
        ProtobufCMessage* message = center.run(0, allocator);
        if (message == nullptr) {
            return false;
        }
        agent::communication::MessageAllocator::freeMessage(message, allocator);
        return true;
    }

    SeenBuild lastBuild()
    {
        std::lock_guard lock(mutex);
        return builds.back();
    }

    /// Runs the task until the last build's cloud record satisfies the predicate (false after
    /// five seconds).
    template <class Predicate>
    bool runUntil(Predicate predicate)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (run() && predicate(lastBuild())) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::size_t logged(const std::string& text) const { return log->containing(text).size(); }

    std::shared_ptr<logtest::KeepingAgentLog> log = std::make_shared<logtest::KeepingAgentLog>();
    util::RuntimeConfig runtime;
    util::ManualClockProvider clock{1'765'000'000'000'000'000, true};
    agentdouble::PeriodicMessageCenterDouble center;
    std::shared_ptr<util::ProcessGroupIdResult> result = util::makeProcessGroupIdResult();
    std::shared_ptr<agent::MetricsDelayer> delayer = std::make_shared<agent::MetricsDelayerImpl>(
        nullptr, util::RuntimeBooleanProperty(), util::RuntimeBooleanProperty());
    agentdouble::AgentDouble agent;
    ScriptedDetections detections;
    agent::communication::MessageAllocator allocator{1 << 20};
    std::mutex mutex;
    std::vector<SeenBuild> builds;
};

class OsiInfoModuleTest : public ::testing::Test, public ModuleFixture {};

TEST_F(OsiInfoModuleTest, InitRegistersTheTaskHoldsTheDelayerAndIsRefusedASecondTime)
{
    delayer->markReady(true);
    auto module = make();
    module->init(&agent);
    EXPECT_FALSE(delayer->isReady());

    const auto events = center.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].contentType, OSI_INFO);
    EXPECT_EQ(events[0].options.name, "sendOsiInformation");
    EXPECT_EQ(events[0].options.periodFactor, 6);
    EXPECT_FALSE(events[0].options.managed);
    EXPECT_FALSE(events[0].options.toHostAgent);
    EXPECT_FALSE(events[0].options.runImmediately);
    ASSERT_TRUE(events[0].options.afterSend);
    events[0].options.afterSend();
    EXPECT_TRUE(delayer->isReady());

    EXPECT_THROW(module->init(&agent), util::AssertionErrorException);
    EXPECT_EQ(center.events().size(), 1U);
    EXPECT_EQ(1U, logged("ProcessType"));

    auto other = make();
    EXPECT_THROW(other->init(nullptr), util::IllegalArgumentException);
    // The module counts as initialised even so.
    EXPECT_THROW(other->init(&agent), util::AssertionErrorException);
}

TEST_F(OsiInfoModuleTest, TheFirstRunCanBeImmediate)
{
    runtime.registerBoolean("optionSendOsiInfoImmediately", false);
    runtime.setBoolean("optionSendOsiInfoImmediately", true, 1, false);
    auto module = make();
    module->init(&agent);
    ASSERT_EQ(center.events().size(), 1U);
    EXPECT_TRUE(center.events()[0].options.runImmediately);
}

TEST_F(OsiInfoModuleTest, NothingIsBuiltBeforeInitOrBeforeClusterTimeIsKnown)
{
    auto module = make();
    EXPECT_EQ(nullptr, module->buildOsiInformation(allocator));

    clock.setSynchronized(false);
    module->init(&agent);
    EXPECT_FALSE(run());
    EXPECT_EQ(1U, logged("operator(): Cluster time not yet available. Discarding OsiInformation "
                         "message..."));
    EXPECT_TRUE(builds.empty());

    clock.setSynchronized(true);
    EXPECT_TRUE(run());
    EXPECT_EQ(1U, builds.size());
    // Nothing was held back.
    EXPECT_EQ(allocator.getAllocatedSize(), 0U);
}

TEST_F(OsiInfoModuleTest, TheCloudStatusWalksEachPathOfItsTable)
{
    struct Case {
        const char* name;
        std::vector<CLOUD_DATA> script;
        CLOUD_TYPE finalType;
        int detections;
        int refreshes;
    };
    const std::vector<Case> cases = {
        {"nothing found: two retries, then finished", {CLOUD_DATA{}}, CLOUD_TYPE::UNKNOWN, 3, 0},
        {"found by the second retry",
         {CLOUD_DATA{}, cloudOf(CLOUD_TYPE::AZURE)},
         CLOUD_TYPE::AZURE,
         2,
         0},
        {"EC2 incomplete: ten refreshes, never more", {ec2(false)}, CLOUD_TYPE::EC2, 1, 10},
        {"EC2 complete", {ec2(true)}, CLOUD_TYPE::EC2, 1, 0},
        {"EC2 from the environment only", {cloudOf(CLOUD_TYPE::EC2)}, CLOUD_TYPE::EC2, 1, 0},
        {"Google without metadata: two refreshes",
         {gce(false)},
         CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE,
         1,
         2},
        {"Google with metadata", {gce(true)}, CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE, 1, 0},
        {"OpenStack", {cloudOf(CLOUD_TYPE::OPENSTACK)}, CLOUD_TYPE::OPENSTACK, 1, 0},
        {"unrecognised", {cloudOf(CLOUD_TYPE::UNRECOGNIZED)}, CLOUD_TYPE::UNRECOGNIZED, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleFixture f;
        f.runtime.registerBoolean("debugEnableClassicCloudDetectionNative", false);
        f.runtime.setBoolean("debugEnableClassicCloudDetectionNative", true, 1, false);
        f.detections.cloudScript = c.script;
        auto module = f.make();
        module->init(&f.agent);
        ASSERT_TRUE(f.runUntil([](const SeenBuild& b) { return b.cloud.has_value(); }));
        EXPECT_EQ(f.lastBuild().cloud, c.finalType);
        // Finished stays finished and starts nothing more.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(f.run());
            EXPECT_EQ(f.lastBuild().cloud, c.finalType);
        }
        EXPECT_EQ(f.detections.cloudCalls.load(), c.detections);
        EXPECT_EQ(f.detections.refreshCalls.load(), c.refreshes);
        EXPECT_EQ(module->getCloudDetectionAttempts(),
                  static_cast<std::uint32_t>(c.detections - 1 + c.refreshes));
        // Before each follow-up the cloud fields were left out.
        const char* expected = c.refreshes > 0    ? "Cloud detection status: Refresh"
                               : c.detections > 1 ? "Cloud detection status: Retry"
                                                  : nullptr;
        if (expected != nullptr) {
            EXPECT_EQ(f.logged(expected), static_cast<std::size_t>(c.detections - 1 + c.refreshes));
        }
        EXPECT_EQ(1U, f.logged("Cloud type"));
        // The first detection waits a second, the follow-ups three.
        std::lock_guard lock(f.detections.mutex);
        ASSERT_FALSE(f.detections.cloudTimeouts.empty());
        EXPECT_EQ(f.detections.cloudTimeouts.front(), std::chrono::milliseconds(1000));
        for (std::size_t i = 1; i < f.detections.cloudTimeouts.size(); ++i) {
            EXPECT_EQ(f.detections.cloudTimeouts[i], std::chrono::milliseconds(3000));
        }
    }
}

TEST_F(OsiInfoModuleTest, ARunningOrUnknownDetectionLeavesTheCloudOut)
{
    runtime.registerBoolean("debugEnableClassicCloudDetectionNative", false);
    runtime.setBoolean("debugEnableClassicCloudDetectionNative", true, 1, false);
    detections.cloudGate = std::make_shared<Gate>();
    detections.cloudScript = {cloudOf(static_cast<CLOUD_TYPE>(7))};
    auto module = make();
    module->init(&agent);
    ASSERT_TRUE(run());
    EXPECT_FALSE(lastBuild().cloud.has_value());
    EXPECT_EQ(1U, logged("Cloud detection status: StillRunning"));
    detections.cloudGate->open();
    // A type the module does not know counts as still running, for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(run());
        EXPECT_FALSE(lastBuild().cloud.has_value());
    }
    EXPECT_EQ(1, detections.cloudCalls.load());
    EXPECT_EQ(0U, module->getCloudDetectionAttempts());
}

TEST_F(OsiInfoModuleTest, WithoutClassicDetectionTheAgentsResultIsTakenOnceItIsThere)
{
    auto module = make();
    module->init(&agent);
    ASSERT_TRUE(run());
    ASSERT_TRUE(run());
    EXPECT_FALSE(lastBuild().cloud.has_value());
    EXPECT_EQ(2U, logged("Cloud detection status: StillRunning"));
    agent.cloudData = std::make_shared<const CLOUD_DATA>(cloudOf(CLOUD_TYPE::AZURE));
    ASSERT_TRUE(run());
    EXPECT_EQ(lastBuild().cloud, CLOUD_TYPE::AZURE);
    // The module never detects on its own then, nor follows up.
    EXPECT_EQ(0, detections.cloudCalls.load());
    EXPECT_EQ(0U, module->getCloudDetectionAttempts());
}

TEST_F(OsiInfoModuleTest, StoppedCloudDetectionIsFinishedAtOnceWithNothingFound)
{
    runtime.registerBoolean("debugStopCloudDataDetectionNative", false);
    runtime.setBoolean("debugStopCloudDataDetectionNative", true, 1, false);
    runtime.registerBoolean("debugEnableClassicCloudDetectionNative", false);
    runtime.setBoolean("debugEnableClassicCloudDetectionNative", true, 1, false);
    auto module = make();
    module->init(&agent);
    ASSERT_TRUE(run());
    EXPECT_EQ(lastBuild().cloud, CLOUD_TYPE::UNKNOWN);
    ASSERT_TRUE(run());
    EXPECT_EQ(0, detections.cloudCalls.load());
    EXPECT_EQ(0U, module->getCloudDetectionAttempts());
    EXPECT_EQ(0U, logged("Cloud detection status"));
}

TEST_F(OsiInfoModuleTest, AFailedDetectionCountsAsNothingFoundAndNeverStopsTheMessage)
{
    runtime.registerBoolean("debugEnableClassicCloudDetectionNative", false);
    runtime.setBoolean("debugEnableClassicCloudDetectionNative", true, 1, false);
    detections.cloudThrows = true;
    detections.hypervisorThrows = true;
    detections.paasThrows = true;
    auto module = make();
    module->init(&agent);
    // Every build sends; the failed cloud detection is retried like one that found nothing.
    ASSERT_TRUE(runUntil([](const SeenBuild& b) {
        return b.cloud.has_value() && b.hypervisor.has_value() && b.paas.has_value();
    }));
    EXPECT_EQ(lastBuild().cloud, CLOUD_TYPE::UNKNOWN);
    EXPECT_EQ(lastBuild().hypervisor, HYPERVISOR_TYPE::UNKNOWN);
    EXPECT_EQ(lastBuild().paas, PAAS_VENDOR::UNKNOWN);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(run());
    }
    EXPECT_EQ(3, detections.cloudCalls.load());
    EXPECT_EQ(delayer->isReady(), false); // only the centre's after-send callback releases it
    // One line per detection, however often the builds ask.
    EXPECT_EQ(1U, logged("Cloud detection failed, nothing detected: cloud metadata unreachable"));
    EXPECT_EQ(1U,
              logged("Hypervisor detection failed, nothing detected: no processor identification"));
    EXPECT_EQ(1U, logged("PaaS detection failed, nothing detected: environment unreadable"));
    EXPECT_EQ(1U, logged("Hypervisor type"));
}

TEST_F(OsiInfoModuleTest, ABuildTakesOnlyTheDetectionsThatAreReady)
{
    detections.hypervisorGate = std::make_shared<Gate>();
    auto module = make();
    module->init(&agent);
    ASSERT_TRUE(runUntil([](const SeenBuild& b) { return b.paas.has_value(); }));
    EXPECT_EQ(lastBuild().paas, PAAS_VENDOR::HEROKU);
    EXPECT_FALSE(lastBuild().hypervisor.has_value());
    EXPECT_EQ(0U, logged("Hypervisor type"));
    EXPECT_EQ(1U, logged("PaaS memory"));
    EXPECT_EQ(1U, logged("PaaS type"));
    detections.hypervisorGate->open();
    ASSERT_TRUE(runUntil([](const SeenBuild& b) { return b.hypervisor.has_value(); }));
    EXPECT_EQ(lastBuild().hypervisor, HYPERVISOR_TYPE::KVM);
    EXPECT_TRUE(run());
    EXPECT_EQ(1U, logged("Hypervisor type"));
    EXPECT_EQ(1U, logged("PaaS type"));
}

TEST_F(OsiInfoModuleTest, TheIdentityMetadataGoesAtMostOnceAnHour)
{
    constexpr std::int64_t HOUR = 3'600'000'000;
    std::atomic<std::int64_t> now{1'765'000'000'000'000};
    auto module = make();
    module->setIdMetadataClock([&now] { return now.load(); });
    module->init(&agent);
    struct Step {
        std::int64_t advance;
        bool expected;
    };
    const Step steps[] = {{0, true}, {1, false},    {HOUR - 1, false},
                          {1, true}, {HOUR, false}, {1, true}};
    for (const Step& step : steps) {
        now += step.advance;
        ASSERT_TRUE(run());
        EXPECT_EQ(lastBuild().idMetadata, step.expected) << "after " << step.advance;
    }
}

TEST_F(OsiInfoModuleTest, ShutdownSetsTheAbortFlagAndWaitsOnlySoLong)
{
    runtime.registerBoolean("debugEnableClassicCloudDetectionNative", false);
    runtime.setBoolean("debugEnableClassicCloudDetectionNative", true, 1, false);
    // The cloud detection ends on the abort flag; the hypervisor detection takes none and
    // outlasts the wait.
    detections.cloudGate = std::make_shared<Gate>();
    detections.hypervisorGate = std::make_shared<Gate>();
    auto module = make();
    module->init(&agent);
    const auto start = std::chrono::steady_clock::now();
    module->shutdown(&agent);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, OsiInfoModule::SHUTDOWN_WAIT);
    EXPECT_EQ(1U, logged("not waiting longer"));
    const auto lines = log->containing("OsiInfoModule");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("OsiInfoModule finished futures"), std::string::npos);
    // A build after shutdown takes what the detections left.
    detections.hypervisorGate->open();
    EXPECT_TRUE(runUntil([](const SeenBuild& b) { return b.hypervisor.has_value(); }));
    module.reset();
    EXPECT_EQ(1, detections.cloudCalls.load());
}

// Whole runs through the real dispatcher and periodic centre (base period 100 ms) to the test
// monitoring server.

/// An agent whose cluster clock the test sets.
class ClusterClockAgent : public agent::Agent {
public:
    using Agent::Agent;
    util::IClockProvider* getClockProvider() override { return clusterClock; }
    std::int32_t getAgentState() const override { return 0; }
    util::IClockProvider* clusterClock = nullptr;
};

class OsiPipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.route("/communication", [](const testserver::RecordedRequest& request) {
            return testserver::Reply::answers(request, "ok");
        });
    }

    void TearDown() override
    {
        if (m_messaging != nullptr) {
            m_messaging->shutdown();
        }
        m_module.reset();
    }

    void start(OsiInfoModule::Detectors detectors, bool immediately = false,
               bool classicCloudDetection = false)
    {
        auto configuration = agenttestsupport::makeBareConfiguration(m_log);
        configuration->tenant = "1";
        configuration->server = m_server.url("/communication").c_str();
        configuration->httpTimeoutMs = 5'000'000;
        configuration->httpShortTimeoutMs = 1'000'000;
        configuration->httpCheckTimeoutMs = 1'000'000;
        configuration->httpConnectTimeoutMs = 1'000'000;
        configuration->periodicTaskIntervalMs = std::chrono::milliseconds(100);
        m_agent = agenttestsupport::makeAgentOver<ClusterClockAgent>(m_log, configuration);
        m_agent->clusterClock = &m_clusterClock;
        util::RuntimeConfig& runtime = m_agent->getRuntimeConfig();
        runtime.registerBoolean("optionSendOsiInfoImmediately", false);
        runtime.setBoolean("optionSendOsiInfoImmediately", immediately, 1, false);
        runtime.registerBoolean("debugEnableClassicCloudDetectionNative", false);
        runtime.setBoolean("debugEnableClassicCloudDetectionNative", classicCloudDetection, 1,
                           false);
        auto messaging = std::make_unique<agent::communication::Messaging>(
            *m_agent, [this](agent::communication::DispatcherPeriodicMessageCenter::TimerRole,
                             const char* name, std::int64_t period) {
                return std::make_unique<util::timer::Timer>(
                    *m_agent, m_monotonic, m_handler, period, true, name, nullptr,
                    util::timer::Timer::ScheduleMode::RELATIVE, nullptr, nullptr);
            });
        m_messaging = messaging.get();
        m_agent->setMessaging(std::move(messaging));
        m_module = std::make_shared<OsiInfoModule>(m_agent->getProcessGroupIdResult(),
                                                   std::move(detectors));
        m_module->init(m_agent.get());
        m_messaging->getDispatcher()->start({});
        m_messaging->getPeriodicMessageCenter()->start();
    }

    std::vector<std::string> received(int contentType) const
    {
        std::vector<std::string> contents;
        for (const auto& request : m_server.requests()) {
            for (const auto& envelope :
                 request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType == contentType) {
                        contents.push_back(message.content);
                    }
                }
            }
        }
        return contents;
    }

    bool waitFor(const std::function<bool()>& predicate,
                 std::chrono::milliseconds wait = std::chrono::seconds(10)) const
    {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    testserver::TestMonitoringServer m_server;
    util::ManualClockProvider m_clusterClock{1'765'000'000'000'000'000, false};
    util::MonotonicClockProvider m_monotonic;
    util::RuntimeConfig m_handlerConfig;
    std::shared_ptr<util::consumption::Handler> m_handler =
        std::make_shared<util::consumption::Handler>(m_handlerConfig, nullptr);
    std::unique_ptr<ClusterClockAgent> m_agent;
    agent::communication::Messaging* m_messaging = nullptr;
    std::shared_ptr<OsiInfoModule> m_module;
};

TEST_F(OsiPipelineTest, TheFirstMessageGoesOnceClusterTimeIsKnownAndReleasesTheDelayer)
{
    ScriptedDetections detections;
    start(detections.detectors());
    const auto delayer = m_agent->getMetricsDelayer();
    ASSERT_NE(delayer, nullptr);
    // Two runs of the task (six base periods each) find no cluster time.
    ASSERT_TRUE(
        waitFor([&] { return m_log->containing("Cluster time not yet available").size() >= 2; }));
    EXPECT_TRUE(received(OSI_INFO).empty());
    EXPECT_FALSE(delayer->isReady());

    m_clusterClock.setSynchronized(true);
    ASSERT_TRUE(waitFor([&] { return !received(OSI_INFO).empty(); }));
    EXPECT_TRUE(waitFor([&] { return delayer->isReady(); }));
    const std::string first = received(OSI_INFO).front();
    Topology__OsiInformation* message = topology__osi_information__unpack(
        nullptr, first.size(), reinterpret_cast<const std::uint8_t*>(first.data()));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->osid, m_agent->getOsiId());
    EXPECT_TRUE(message->has_timestamp);
    EXPECT_EQ(message->timestamp, 1'765'000'000'000U);
    topology__osi_information__free_unpacked(message, nullptr);

    // The messages go on, one per six base periods, each a fresh build.
    ASSERT_TRUE(waitFor([&] { return received(OSI_INFO).size() >= 3; }));
    const std::size_t built = m_log->containing("Cluster time not yet available").size();
    EXPECT_GE(built, 2U);
}

TEST_F(OsiPipelineTest, WithEveryPlatformStandInSilentTheMessageIsOnTimeAndShutdownBounded)
{
    testsupport::LoopbackGuard guard;
    testserver::TestMonitoringServer::Options quiet;
    quiet.silent = true;
    testserver::TestMonitoringServer standIn(quiet);
    pathtest::ScratchDirectory root;
    const virtualization::PlatformEndpoints previous = virtualization::PlatformEndpoints::current();
    virtualization::PlatformEndpoints endpoints;
    endpoints.fileSystemRoot = (root.path() / "").string();
    endpoints.ec2InstanceMetadata = standIn.url("");
    endpoints.azureInstanceMetadata = standIn.url("");
    endpoints.gceMetadata = standIn.url("");
    endpoints.ecsTaskMetadata = standIn.url("");
    endpoints.kubernetesApi = standIn.url("");
    endpoints.serviceAccountDirectory = (root.path() / "serviceaccount").string();
    virtualization::PlatformEndpoints::set(endpoints);
    struct Restore {
        virtualization::PlatformEndpoints endpoints;
        ~Restore() { virtualization::PlatformEndpoints::set(endpoints); }
    } restore{previous};

    m_clusterClock.setSynchronized(true);
    // The module's own cloud detection, against the silent metadata services; the first run
    // comes at once, long before any detection could give up.
    start(OsiInfoModule::Detectors::platform(), true, true);
    ASSERT_TRUE(waitFor([&] { return !received(OSI_INFO).empty(); }, std::chrono::seconds(5)));
    ASSERT_TRUE(waitFor([&] { return m_agent->getMetricsDelayer()->isReady(); }));
    EXPECT_GE(m_log->containing("Cloud detection status: StillRunning").size(), 1U);

    const auto begin = std::chrono::steady_clock::now();
    m_messaging->shutdown();
    m_module->shutdown(m_agent.get());
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, OsiInfoModule::SHUTDOWN_WAIT + std::chrono::seconds(3));
    EXPECT_EQ(1U, m_log->containing("OsiInfoModule finished futures").size());
    m_messaging = nullptr;
}

} // namespace osiinfomoduletest
