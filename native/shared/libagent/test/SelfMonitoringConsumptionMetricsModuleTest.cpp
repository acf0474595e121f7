/*
 * Drives SelfMonitoringConsumptionMetricsModule with counters set by hand and a clock moved by
 * hand, so no test waits for real time. A test switches runtime options, fills FakeConsumption and
 * builds the module, whose init registers a task with the message center double. call() then moves
 * the OS clock on and runs that task, which books counter differences into time series once
 * sending is enabled. Results are read from the unpacked message, from the aggregates behind the
 * series handles and from the recorded log. The handler lambda given to the module points back
 * into the fixture, so a module must not outlive its test.
 */
#include <agent/Configuration.h>
#include <agent/TimeseriesId.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/metrics/IMetricsDispatcher.h>
#include <agent/module/SelfMonitoringConsumptionMetricsModule.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/IVisitable.h>

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <LogTestSupport.h>
#include <ManualOsClock.h>
#include <ManualSynchronizedClock.h>
#include <ProtobufRoundTrip.h>

#include <protocols/messages/timeseries/AgentTimeseriesMessage3.pb-c.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace selfmonitoringconsumptiontest {

using agent::communication::MessageAllocator;
using agent::module::SelfMonitoringConsumptionMetricsModule;
using util::consumption::Consumption;
using util::consumption::Info;
using AgentTimeseries = Protocols__Messages__Timeseries__AgentTimeseriesMessage3;

// Clocks and consumer times are in nanoseconds while the series hold seconds: a real time of
// 4'000'000'000 is booked as 4.0.
constexpr std::int64_t SECOND = 1'000'000'000;
constexpr std::int64_t T = 1000 * SECOND;
constexpr std::uint64_t PGI = 0xB2;

/// Consumers whose counters the test sets.
class FakeConsumption final : public util::consumption::IVisitable {
public:
    std::int64_t accept(util::consumption::IVisitor& visitor) override
    {
        // The lock stays held while the visitor runs, so a visitor must not call set() or accept()
        // on this object: std::mutex is not recursive.
        std::lock_guard lock(m_mutex);
        for (const auto& [info, consumption] : m_consumers) {
            visitor.visit(info, consumption);
        }
        return static_cast<std::int64_t>(m_consumers.size());
    }
    // Replaces the counters in place when an equal Info is known and appends otherwise. Consumers
    // are therefore visited in the order in which they were first set, and setting one twice does
    // not add a second visit.
    void set(const Info& info, const Consumption& consumption)
    {
        std::lock_guard lock(m_mutex);
        for (auto& [known, value] : m_consumers) {
            if (known == info) {
                value = consumption;
                return;
            }
        }
        m_consumers.emplace_back(info, consumption);
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<Info, Consumption>> m_consumers;
};

// The bytes are counted by len and need no terminating zero, so the length is passed on. A missing
// string becomes "<null>", which keeps it apart from an empty one.
std::string text(const Protocols__Dispatching__String* s)
{
    return s == nullptr ? "<null>"
                        : std::string(reinterpret_cast<const char*>(s->value.data), s->value.len);
}

class SelfMonitoringConsumptionTest : public ::testing::Test {
protected:
    // The agent double gets plain pointers to members of this fixture. They have to be in place
    // before init() is handed the agent.
    SelfMonitoringConsumptionTest() : configuration(makeBootstrap(), runtime, nullptr)
    {
        agent.log = &log;
        agent.runtimeShared = runtime;
        agent.configuration = &configuration;
        agent.center = &center;
        agent.timeProvider = &clock;
        agent.clockProvider = &cluster;
        agent.processGroupInstanceId = PGI;
    }

    // Static because it runs in the constructor's initializer list, before the remaining members
    // exist.
    static agent::BootstrapSettings makeBootstrap()
    {
        agent::BootstrapSettings bootstrap{std::make_shared<logtest::KeepingAgentLog>(), {}};
        bootstrap.inputs.processGroupIdResult = util::makeProcessGroupIdResult();
        return bootstrap;
    }

    // Holds only if each message taken from the allocator has been given back by the end of the
    // test body.
    void TearDown() override { EXPECT_EQ(0U, allocator.getAllocatedSize()) << "message leaked"; }

    void set(const char* name, bool value)
    {
        runtime->setBoolean(name, value, util::RuntimeConfig::PRIORITY_OPTION, false);
    }

    std::shared_ptr<SelfMonitoringConsumptionMetricsModule> makeModule()
    {
        // The 6 is the number of sampling calls in one sending period, so with call() stepping ten
        // seconds a message is due once a minute. The lambda supplies the fake in place of the
        // agent's own consumption handler.
        auto module = std::make_shared<SelfMonitoringConsumptionMetricsModule>(
            6, 1, [this](agent::IAgentModule&) { return consumption; });
        module->init(&agent);
        return module;
    }

    /// The next sampling call, one base period after the previous one; the message when it
    /// closed a sending period.
    testsupport::UnpackedOnHeap<AgentTimeseries> call()
    {
        // The clock moves before the run, so the first call happens at T + 10 s and not at T.
        // Index 0 is the task of the first module initialised in the test.
        clock.advance(std::chrono::seconds(10));
        return testsupport::roundTrip<AgentTimeseries>(center.run(0, allocator), allocator);
    }

    /// What a consumer's series booked in the current sending period: {count, sum}.
    static std::pair<std::uint32_t, double> booked(const agent::metrics::TimeSeriesObjectHandle& h)
    {
        // The aggregate covers the open sending period only, so a test that adds up over several
        // calls has to stay below six of them.
        return {h->getAggregate().count, h->getAggregate().sum};
    }

    // Must stay declared before configuration, whose constructor takes it: members are initialised
    // in declaration order.
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    agent::Configuration configuration;
    logtest::RecordingLog log;
    agentdouble::PeriodicMessageCenterDouble center;
    testsupport::ManualOsClock clock{T};
    testsupport::ManualSynchronizedClock cluster{T, true};
    agentdouble::AgentDouble agent;
    std::shared_ptr<FakeConsumption> consumption = std::make_shared<FakeConsumption>();
    MessageAllocator allocator{1 << 20};
};

// 6699 is 0x1A2B, the form in which the tid dimension is expected.
const Info WORKER{"worker", 6699, Info::THREAD};
const Info PROCESS{"Process", 1, Info::PROCESS};

TEST_F(SelfMonitoringConsumptionTest, WithBookingOffNothingIsMeasuredOrCreated)
{
    set("debugLogSelfMonitoringConsumptionMetricsNative", true);
    consumption->set(WORKER, {1, 2, 3, 4});
    auto module = makeModule();
    EXPECT_EQ("SelfMonitoringConsumptionMetricsModule", module->getName());
    const auto events = center.events();
    ASSERT_EQ(1U, events.size());
    EXPECT_EQ(6U, module->getMetricsDispatcher()->getSendingInterval() /
                      module->getMetricsDispatcher()->getSamplingInterval());
    EXPECT_EQ("SelfMonitoringConsumptionMetricsDispatcher",
              module->getMetricsDispatcher()->getName());
    // Six calls make up one whole sending period, so the call that would send is covered too.
    for (int i = 0; i < 6; ++i) {
        auto message = call();
        // A missing message, one without metric lists and one with an empty list all count as
        // nothing sent.
        EXPECT_TRUE(message == nullptr || message->n_metriclist == 0 ||
                    message->metriclist[0]->n_metricitems == 0);
    }
    EXPECT_EQ(6U, log.containing("Consumption reporting to tenant is disabled. Consider enabling "
                                 "'optionSendSelfMonitoringConsumptionMetricsToServerNative' to "
                                 "true.")
                      .size());
    EXPECT_TRUE(log.containing("Creating handle").empty());
}

TEST_F(SelfMonitoringConsumptionTest, EachConsumerGetsThreeSeriesWithItsDimensions)
{
    set(SelfMonitoringConsumptionMetricsModule::SEND_PROPERTY, true);
    // The first two values are added for the CPU series: 1.5 s + 0.5 s = 2.0 s. The third is the
    // real time, 4.0 s, and the fourth the number of calls, 7.
    consumption->set(WORKER, {1'500'000'000, 500'000'000, 4'000'000'000, 7});
    consumption->set(PROCESS, {3'000'000'000, 0, 9'000'000'000, 0});
    auto module = makeModule();
    testsupport::UnpackedOnHeap<AgentTimeseries> message;
    // Stops at the first message. The limit of six keeps a module that never sends from looping
    // forever.
    for (int i = 0; i < 6 && message == nullptr; ++i) {
        message = call();
    }
    ASSERT_NE(nullptr, message);
    ASSERT_EQ(1U, message->n_metriclist);
    const auto* list = message->metriclist[0];
    // The process made no calls: its count series booked nothing and is not sent.
    ASSERT_EQ(5U, list->n_metricitems);
    std::map<std::pair<std::string, std::int64_t>, double> sums;
    for (std::size_t i = 0; i < list->n_metricitems; ++i) {
        const auto* item = list->metricitems[i];
        EXPECT_EQ(PGI, item->monitoredentityid);
        std::map<std::string, std::string> dimensions;
        for (std::size_t d = 0; d < item->n_dimensions; ++d) {
            dimensions[text(item->dimensions[d]->key)] = text(item->dimensions[d]->value);
            EXPECT_EQ(367, item->dimensions[d]->value->ccsid);
        }
        // The process id is upper-case hexadecimal without a prefix, unlike tid, which carries 0x.
        EXPECT_EQ(fmt::format("{:X}", ::getpid()), dimensions["zb_pid"]);
        ASSERT_NE(nullptr, item->statcounter);
        EXPECT_EQ(1, item->statcounter->count) << "first sight: booked once, then no change";
        // Label and series id together form the key, because a consumer has several series and
        // each series kind occurs for both consumers.
        sums[{dimensions["label"], item->tsidentifier}] = item->statcounter->sum;
        if (dimensions["label"] == "worker") {
            EXPECT_EQ("0x1A2B", dimensions["tid"]);
            EXPECT_EQ("THREAD", dimensions["type"]);
        } else {
            EXPECT_EQ("0x1", dimensions["tid"]);
            EXPECT_EQ("PROCESS", dimensions["type"]);
        }
    }
    using Id = agent::TimeseriesId;
    // operator[] yields 0.0 for a series that was not sent, so a missing one fails the comparison.
    // The extra parentheses keep the commas in the braces from splitting the macro arguments.
    EXPECT_DOUBLE_EQ(2.0, (sums[{"worker", Id::AGENT_SELF_MONITORING_PROCESSTIME_GCP_CPU}]));
    EXPECT_DOUBLE_EQ(4.0, (sums[{"worker", Id::AGENT_SELF_MONITORING_PROCESSTIME_REAL}]));
    EXPECT_DOUBLE_EQ(7.0, (sums[{"worker", Id::AGENT_SELF_MONITORING_PROCESSTIME_COUNT}]));
    EXPECT_DOUBLE_EQ(3.0, (sums[{"Process", Id::AGENT_SELF_MONITORING_PROCESSTIME_GCP_CPU}]));
    EXPECT_DOUBLE_EQ(9.0, (sums[{"Process", Id::AGENT_SELF_MONITORING_PROCESSTIME_REAL}]));
}

TEST_F(SelfMonitoringConsumptionTest, DifferencesAreBookedAndFallingCountersStartOver)
{
    set(SelfMonitoringConsumptionMetricsModule::SEND_PROPERTY, true);
    const Info scope{"parse", 0, Info::SCOPE};
    const Info sameAsThread{"parse", 0, Info::THREAD};
    consumption->set(scope, {1'000'000'000, 0, 1'000'000'000, 10});
    auto module = makeModule();
    // Fetched before the first call. The module books into these same series later, so the handles
    // show its work without waiting for a message.
    const auto h = module->getOrCreateHandles(scope);

    // The four calls of this test stay within one sending period of six, so counts and sums keep
    // adding up and are not reset in between.
    call(); // first sight: the whole counters
    EXPECT_EQ((std::pair<std::uint32_t, double>{1, 1.0}), booked(h.cpu));
    EXPECT_EQ((std::pair<std::uint32_t, double>{1, 10.0}), booked(h.count));

    // CPU unchanged: nothing into the CPU series, the real time and calls still go.
    consumption->set(scope, {1'000'000'000, 0, 3'000'000'000, 12});
    call();
    EXPECT_EQ((std::pair<std::uint32_t, double>{1, 1.0}), booked(h.cpu));
    EXPECT_EQ((std::pair<std::uint32_t, double>{2, 3.0}), booked(h.real));
    EXPECT_EQ((std::pair<std::uint32_t, double>{2, 12.0}), booked(h.count));

    // The handler started over: the counters fell. Nothing is booked for this step (an
    // unsigned difference would book about 1.8e10 s) ...
    consumption->set(scope, {200'000'000, 0, 500'000'000, 1});
    call();
    EXPECT_EQ((std::pair<std::uint32_t, double>{1, 1.0}), booked(h.cpu));
    EXPECT_EQ((std::pair<std::uint32_t, double>{2, 3.0}), booked(h.real));
    EXPECT_EQ((std::pair<std::uint32_t, double>{2, 12.0}), booked(h.count));

    // ... and the next step books the difference from the new baseline; the CPU series, idle
    // for two calls, still books it.
    consumption->set(scope, {700'000'000, 0, 1'500'000'000, 3});
    // The CPU step of scope is 0.7 s - 0.2 s = 0.5 s, giving 1.5 s in all. Real time adds 1.0 s to
    // reach 4.0 s, and the calls add 2 to reach 14.
    consumption->set(sameAsThread, {2'000'000'000, 0, 0, 0});
    call();
    EXPECT_DOUBLE_EQ(1.5, booked(h.cpu).second);
    EXPECT_DOUBLE_EQ(4.0, booked(h.real).second);
    EXPECT_DOUBLE_EQ(14.0, booked(h.count).second);
    // Same label and id, another type: another consumer with series of its own.
    const auto other = module->getOrCreateHandles(sameAsThread);
    EXPECT_NE(h.cpu, other.cpu);
    EXPECT_EQ((std::pair<std::uint32_t, double>{1, 2.0}), booked(other.cpu));
    // A real time of zero at first sight books nothing, so the series exists with a count of 0.
    EXPECT_EQ(0U, booked(other.real).first);
}

TEST_F(SelfMonitoringConsumptionTest,
       WithoutAConsumptionHandlerTheMeasurementIsSkippedAndLoggedOnce)
{
    set(SelfMonitoringConsumptionMetricsModule::SEND_PROPERTY, true);
    set("optionWriteSelfMonitoringConsumptionMetricsToLogNative", true);
    // Without the third argument the module has to look for the handler in the agent.
    auto module = std::make_shared<SelfMonitoringConsumptionMetricsModule>(6, 1);
    module->init(&agent); // the agent double has no consumption handler
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(nullptr, call());
    }
    EXPECT_EQ(1U, log.containing("no consumption handler").size());
    EXPECT_EQ(6U, log.containing("Memory statistics:").size()) << "the allocator still is";
}

TEST_F(SelfMonitoringConsumptionTest, TheLogOptionsWriteTheTableAndTheAllocatorTotals)
{
    set("optionWriteSelfMonitoringConsumptionMetricsToLogNative", true);
    set("optionWriteSelfMonitoringConsumptionMemoryMetricsToLogNative", true);
    // Sending is not enabled here, so the table and the totals depend on the two log options
    // alone.
    consumption->set(WORKER, {1, 2, 3, 4});
    auto module = makeModule();
    call();
    EXPECT_EQ(1U, log.containing("Self Monitoring CPU Metrics:").size());
    EXPECT_EQ(1U, log.containing("worker").size());
    EXPECT_EQ(1U, log.containing("Memory statistics:\n").size());
    EXPECT_EQ(1U, log.containing("Memory total (incl. mmap): system bytes = ").size());
}

} // namespace selfmonitoringconsumptiontest
