// One whole metrics cycle on this machine: the real measurement supplier reads this host, the
// process and (from a cgroup fixture tree) a container; the real vorn v2 module samples the five
// system providers on the periodic centre's ticks and its reports reach the test monitoring
// server, where the lines are read back.

#include <agent/Agent.h>
#include <agent/AgentCapability.h>
#include <agent/MetricsDelayer.h>
#include <agent/TimerFactory.h>
#include <agent/communication/Messaging.h>
#include <agent/module/OsMeasurementSupplierModule.h>
#include <agent/vornv2/VornV2Module.h>
#include <agent/vornv2/providers/ContainerMetricsProvider.h>
#include <agent/vornv2/providers/CoreProcessMetricsProvider.h>
#include <agent/vornv2/providers/DiskMetricsProvider.h>
#include <agent/vornv2/providers/HostMetricsProvider.h>
#include <agent/vornv2/providers/NicMetricsProvider.h>
#include <osapi/Info.h>
#include <util/IClockProvider.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>

#include <protocols/messages/metrics/MetricVornV2Report.pb-c.h>
#include <protocols/dispatching/Enumerations.pb-c.h>

#include "AgentTestSupport.h"
#include <AgentLogTestSupport.h>
#include <CgroupTestSupport.h>
#include <LoopbackGuard.h>
#include <VornV2LineReader.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vornv2systempipelinetest {

using namespace std::chrono_literals;
using agent::module::OsMeasurementSupplierModule;
using testing::Contains;
using testing::HasSubstr;

/// Cluster time that runs with the steady clock and is known from the start.
class FollowingClusterClock final : public util::IClockProvider {
public:
    // Takes the bare count of the steady clock as cluster time. It never runs backwards but has no
    // relation to the calendar date.
    time_point now() const override
    {
        return time_point(std::chrono::duration_cast<duration>(
            std::chrono::steady_clock::now().time_since_epoch()));
    }
    // Reports time as synchronized at once, because the module takes no samples on a tick without
    // cluster time.
    bool isSynchronized() const override { return true; }
    time_point interpolate(os_time_point osTime) const override
    {
        // Carries the count of the OS time over unchanged, with no offset or drift applied.
        return time_point(osTime.time_since_epoch());
    }
};

/// The agent as the path agent would make it for full OS metrics: every system capability, the
/// supplier module it owns, and the container state of the test's choice.
class MetricsAgent final : public agent::Agent {
public:
    using Agent::Agent;
    util::IClockProvider* getClockProvider() override { return &clusterClock; }
    bool isClusterTimeAvailable() const override { return true; }
    std::shared_ptr<osmetrics::IMeasurementSupplier> getMeasurementSupplier() override
    {
        // Null until start() sets the supplier; providers must not be run before that.
        return supplier;
    }
    // A plain pointer to a state the fixture owns; null stands for a process outside a container.
    osapi::Info::ContainerState* getContainerState() override { return containerState; }
    // Matches the 100 ms period of the periodic tasks set in start(), so measurements are
    // refreshed about as often as they are sampled.
    std::int64_t getOsMetricsIntervalMs() const override { return 100; }
    std::uint16_t getAgentCapabilities() const override
    {
        // Without the detailed capability the module would skip the process and container realms,
        // and the tests would wait for keys that never come.
        return agent::capabilityBit(agent::AgentCapability::Metrics_System_Basic) |
               agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed);
    }

    FollowingClusterClock clusterClock;
    std::shared_ptr<OsMeasurementSupplierModule> supplier;
    osapi::Info::ContainerState* containerState = nullptr;
};

// The tests call start() themselves, because each one chooses its container state before the agent
// is built.
class VornV2SystemPipeline : public testing::Test {
protected:
    void SetUp() override
    {
        // The route has to exist before the agent starts sending, so it is set up ahead of each
        // test body.
        m_server.route("/communication", [](const testserver::RecordedRequest& request) {
            return testserver::Reply::answers(request, "ok");
        });
    }

    void TearDown() override
    {
        // The centre stops with the messaging; the modules then find no task running.
        if (m_messaging != nullptr) {
            m_messaging->shutdown();
        }
        // A test may end before or during start(), for example when the container state cannot be
        // read, so each part is checked for null. The module goes before the supplier, since its
        // providers get their measurements through the agent from there.
        if (m_agent != nullptr) {
            if (m_module != nullptr) {
                m_module->shutdown(m_agent.get());
            }
            if (m_agent->supplier != nullptr) {
                m_agent->supplier->shutdown(m_agent.get());
            }
        }
        // The agent's log is kept in memory and printed only for a failed test.
        if (HasFailure()) {
            for (const auto& message : m_log->messages()) {
                std::fprintf(stderr, "log %d: %s\n", message.level, message.text.c_str());
            }
        }
    }

    void start(osapi::Info::ContainerState* containerState)
    {
        auto configuration = agenttestsupport::makeBareConfiguration(m_log);
        configuration->tenant = "1";
        configuration->server = m_server.url("/communication").c_str();
        configuration->httpTimeoutMs = 5'000'000;
        configuration->httpShortTimeoutMs = 1'000'000;
        configuration->httpCheckTimeoutMs = 1'000'000;
        configuration->httpConnectTimeoutMs = 1'000'000;
        // A tick every 100 ms and a report on every sixth tick give a report roughly every 600 ms,
        // far below the 30 s that the tests wait.
        configuration->periodicTaskIntervalMs = 100ms;
        m_agent = agenttestsupport::makeAgentOver<MetricsAgent>(m_log, configuration);
        m_agent->containerState = containerState;
        if (containerState != nullptr) {
            // A process in a container group: the container realm's resource has data, so its
            // lines go out.
            m_agent->getProcessGroupIdResult()->cgId = 7;
            m_agent->getProcessGroupIdResult()->cgiId = 8;
        }
        // Ticks do not count until the delayer is ready, so it is released by hand here.
        m_agent->getMetricsDelayer()->markReady(true);
        m_timers = std::make_unique<agent::TimerFactory>(*m_agent, m_handler);
        auto messaging = std::make_unique<agent::communication::Messaging>(*m_agent, *m_timers);
        // The agent takes ownership in the next step, so the plain pointer is kept for starting
        // and stopping the messaging.
        m_messaging = messaging.get();
        m_agent->setMessaging(std::move(messaging));

        m_agent->supplier =
            std::make_shared<OsMeasurementSupplierModule>(osmetrics::CollectingMode::All, m_timers);
        // The supplier is in place and initialized before the providers are created, as they reach
        // it through the agent.
        m_agent->supplier->init(m_agent.get());
        // The tolerance of 10 s is a hundred times the tick period, so delays on a busy machine do
        // not count as late ticks and reset the providers.
        m_module = agent::vornv2::createVornV2Module(0, 1, 6, 10s);
        namespace providers = agent::vornv2::providers;
        m_module->add(std::make_unique<providers::HostMetricsProvider>(m_agent.get()));
        m_module->add(std::make_unique<providers::DiskMetricsProvider>(m_agent.get()));
        m_module->add(std::make_unique<providers::NicMetricsProvider>(m_agent.get()));
        m_module->add(std::make_unique<providers::ContainerMetricsProvider>(m_agent.get()));
        m_module->add(std::make_unique<providers::CoreProcessMetricsProvider>(m_agent.get()));
        m_module->init(m_agent.get());
        // The server switches the module on; metadata lines come with the first report.
        util::RuntimeConfig& runtime = m_agent->getRuntimeConfig();
        for (const char* option : {"optionEnableVornV2ModuleNative", "optionVornV2SendMetadataNative"}) {
            runtime.setBoolean(option, true, util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG,
                               false);
        }
        // Started last, after the task is registered and the options are set, so that the first
        // tick finds a complete module.
        m_messaging->getDispatcher()->start({});
        m_messaging->getPeriodicMessageCenter()->start();
    }

    /// The line text of every vorn v2 report the server received, oldest first.
    std::vector<std::string> reports() const
    {
        std::vector<std::string> texts;
        for (const auto& request : m_server.requests()) {
            // A request without decoded envelopes counts as one with none.
            for (const auto& envelope :
                 request.envelopes.value_or(std::vector<testserver::Envelope>{})) {
                for (const auto& message : envelope.messages) {
                    // The agent sends other messages over the same connection; those are skipped.
                    if (message.contentType !=
                        PROTOCOLS__DISPATCHING__CONTENT__TYPE__VORN_V2_METRICS_REPORT) {
                        continue;
                    }
                    // The null allocator selects protobuf-c's default one, and the matching free
                    // call has to pass null as well. Content that cannot be decoded gives null and
                    // is left out.
                    Protocols__Messages__Metrics__MetricVornV2Report* report =
                        protocols__messages__metrics__metric_vorn_v2_report__unpack(
                            nullptr, message.content.size(),
                            reinterpret_cast<const std::uint8_t*>(message.content.data()));
                    if (report != nullptr) {
                        // Copied by length and before the message is freed, because data belongs
                        // to the message.
                        texts.emplace_back(reinterpret_cast<const char*>(report->data.data),
                                           report->data.len);
                        protocols__messages__metrics__metric_vorn_v2_report__free_unpacked(
                            report, nullptr);
                    }
                }
            }
        }
        return texts;
    }

    /// The lines of a report's text; none when it breaks the grammar.
    static std::vector<vornv2test::ReadLine> readLines(const std::string& text)
{
    vornv2test::LineReader reader;
    std::optional<std::vector<vornv2test::ReadLine>> lines = reader.read(text);
    // Also runs while a test is polling, so one malformed report fails the test even if later ones
    // are fine.
    EXPECT_TRUE(lines.has_value()) << text;
    return lines.value_or(std::vector<vornv2test::ReadLine>{});
}

/// The metric keys of the lines of all reports so far.
    std::set<std::string> metricKeys() const
    {
        // A set, because the same keys come back in every report and a disk or interface metric
        // may have a line for each device.
        std::set<std::string> keys;
        for (const std::string& text : reports()) {
            for (const vornv2test::ReadLine& line : readLines(text)) {
                if (line.kind == 'm') {
                    keys.insert(line.key);
                }
            }
        }
        return keys;
    }

    // Tests the predicate before the deadline, so it runs at least once and returns at once if it
    // already holds. The wait is a lower bound for giving up: a predicate that takes long is not
    // interrupted.
    bool waitFor(const std::function<bool()>& predicate,
                 std::chrono::milliseconds wait = 30s) const
    {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Members are destroyed in reverse order. The guard, the log and the server are declared
    // before the agent and therefore outlive it.
    testsupport::LoopbackGuard m_guard;
    // Outlives the supplier's thread, which reads it until TearDown.
    std::unique_ptr<osapi::Info::ContainerState> m_containerState;
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    testserver::TestMonitoringServer m_server;
    // Has to stand before the handler, whose initializer uses it.
    util::RuntimeConfig m_handlerConfig;
    std::shared_ptr<util::consumption::Handler> m_handler =
        std::make_shared<util::consumption::Handler>(m_handlerConfig, nullptr);
    std::unique_ptr<MetricsAgent> m_agent;
    std::shared_ptr<agent::TimerFactory> m_timers;
    // Owned by the agent. It stays null until start() has created the messaging, which TearDown
    // checks.
    agent::communication::Messaging* m_messaging = nullptr;
    std::shared_ptr<agent::vornv2::VornV2Module> m_module;
};

TEST_F(VornV2SystemPipeline, ReportsCarryThisHostsCpuDisksInterfacesAndTheProcessCount)
{
    start(nullptr);
    // Waits for one key each from the host, process, disk and network providers, because they need
    // not all be in the first report. On a timeout the failure lists the keys that did arrive.
    ASSERT_TRUE(waitFor([&] {
        const std::set<std::string> keys = metricKeys();
        return keys.count("zq.host.cpu.usage") != 0 && keys.count("zq.process.count") != 0 &&
               keys.count("zq.host.disk.used") != 0 &&
               keys.count("zq.host.net.nic.bytes_rx") != 0;
    })) << fmt::format("{}", fmt::join(metricKeys(), ", "));

    // Read again after the wait. Reports only accumulate on the server, so this set holds at least
    // the keys that ended the wait.
    const std::set<std::string> keys = metricKeys();
    EXPECT_THAT(keys, Contains("zq.host.memory.avail.bytes"));
    EXPECT_THAT(keys, Contains("zq.process.memory.working_set_size"));
    // Outside a container the container provider writes nothing.
    for (const std::string& key : keys) {
        EXPECT_THAT(key, testing::Not(testing::StartsWith("zq.containers.")));
    }

    // The lines read back: the process count is this process alone, the disks carry their
    // entity id, the host CPU usage is a share.
    bool sawCount = false;
    // The checks below sit inside conditions and would pass silently if no such line existed; the
    // flags make that a failure.
    bool sawDisk = false;
    for (const std::string& text : reports()) {
        for (const vornv2test::ReadLine& line : readLines(text)) {
            if (line.kind == 'm' && line.key == "zq.process.count") {
                EXPECT_THAT(line.payload, testing::StartsWith("gauge,"));
                EXPECT_THAT(line.payload, HasSubstr("1"));
                sawCount = true;
            }
            if (line.kind == 'm' && line.key == "zq.host.disk.used") {
                // The entity id may stand anywhere among the dimensions, so all of them are
                // searched. Each disk line needs one, not just the first.
                bool entity = false;
                for (const auto& [key, value] : line.dimensions) {
                    if (key == "zq.entity.disk") {
                        EXPECT_THAT(value.text, testing::StartsWith("DISK-"));
                        entity = true;
                    }
                }
                EXPECT_TRUE(entity) << line.key;
                sawDisk = true;
            }
        }
    }
    EXPECT_TRUE(sawCount);
    EXPECT_TRUE(sawDisk);
}

TEST_F(VornV2SystemPipeline, AContainerFromACgroupTreeReportsItsMetrics)
{
    cgrouptest::CgroupTree tree(cgrouptest::Layout::v2);
    // Usage is the sum of user and system time, 3000 + 2000 = 5000, and one of the ten periods was
    // throttled.
    tree.write("cpu.stat", "usage_usec 5000\nuser_usec 3000\nsystem_usec 2000\n"
                           "nr_periods 10\nnr_throttled 1\nthrottled_usec 40\n");
    // Quota and period in microseconds: 200000 / 100000 allows two CPUs, the same number as the
    // CPU set 0-1 below.
    tree.write("cpu.max", "200000 100000\n");
    tree.write("cpu.weight", "100\n");
    // 1 GiB, or 1024 * 1024 * 1024 bytes; the test looks for exactly this number in the report.
    tree.write("memory.max", "1073741824\n");
    tree.write("memory.stat", "anon 4096\nfile 8192\ninactive_file 1024\n");
    tree.write("memory.current", "16384\n");
    tree.write("cpuset.cpus.effective", "0-1\n");
    util::RuntimeIntegerProperty bits;
    // Both the proc directory and the cgroup root come from the fixture tree, so the result does
    // not depend on whether the test itself runs in a container.
    auto state = osapi::Info::containerState(nullptr, bits, nullptr, tree.proc(),
                                             {tree.cgroupRoot().string()});
    // Ends the test before start(), which leaves the agent and the module null for TearDown.
    ASSERT_TRUE(state.has_value()) << state.error().message();
    // Moved into the fixture because the supplier's thread goes on reading the state after the
    // test body has returned.
    m_containerState = std::move(*state);

    start(m_containerState.get());
    // One key from the memory files and one from the CPU files, so both parts of the tree have
    // been read.
    ASSERT_TRUE(waitFor([&] {
        const std::set<std::string> keys = metricKeys();
        return keys.count("zq.containers.memory.limit_bytes") != 0 &&
               keys.count("zq.containers.cpu.throttling_ratio") != 0;
    })) << fmt::format("{}", fmt::join(metricKeys(), ", "));
    bool sawLimit = false;
    for (const std::string& text : reports()) {
        for (const vornv2test::ReadLine& line : readLines(text)) {
            if (line.kind == 'm' && line.key == "zq.containers.memory.limit_bytes") {
                // The limit must pass from memory.max through supplier, provider and report
                // without rounding or a change of unit.
                EXPECT_THAT(line.payload, HasSubstr("1073741824"));
                sawLimit = true;
            }
        }
    }
    // Guards against a loop that met no limit line and so checked nothing.
    EXPECT_TRUE(sawLimit);
}

} // namespace vornv2systempipelinetest
