// What the store exports hand on: measurements only with cluster time and while their disable
// switch is off, software components always; in a process of its own to this process's two
// collectors at once, in a worker as items on the command queue.

#include <technology/python/ContentPropagation.h>
#include <technology/python/PythonAgent.h>
#include <technology/python/PythonContentHandlers.h>
#include <technology/python/sampling/IPCStackSamples.h>

#include <technology/python/dorv/PythonSoftwareComponentReporter.h>

#include <agent/Configuration.h>
#include <agent/communication/Messaging.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdSendSerializedContent.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <basics/container/FunctionRegistry.h>
#include <basics/serializer/Serializer.h>
#include <util/RuntimeConfig.h>

#include "../../../shared/libagent/test/AgentTestSupport.h"
#include "../../../shared/libpathagent/test/CommandTestSupport.h"
#include "KeepingForkableLog.h"
#include "PythonMeasurementTestSupport.h"

#include <ForkedChildren.h>
#include <NullDispatcher.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pythoncontentpropagationtest {

namespace tp = technology::python;
namespace tm = technology::python::metrics;

// All switches in these tests are set at this one priority.
constexpr int SERVER = util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG;

void ignoreText(const char*) {}

/// Runs the reporter's set-up by itself.
class SetUpAgent : public technology::python::PythonAgent {
public:
    using PythonAgent::PythonAgent;
    using PythonAgent::setUpSoftwareComponentReporter;
};

// The helpers use whatever log the fixture holds at that moment. A test that swaps the log must do
// so before makeAgent, or the new agent keeps writing to the old one while count looks at the new
// one.
class PythonContentPropagationTest : public ::testing::Test {
protected:
    /// A process of its own with the handlers of its initialisation; cluster time is known at
    /// once with the system clock, else not before the server answered.
    std::unique_ptr<SetUpAgent> makeAgent(bool clusterTime = true, bool serverProtocol = true)
    {
        auto configuration = agenttestsupport::makePythonConfiguration(log, "tenant1");
        configuration->detectedPaths.dataStoragePath = agenttestsupport::scratchLogDirectory();
        configuration->enableHostnameResolution = false;
        // With the system clock cluster time is available at once; without it measurements are
        // held back, as no server answers in these tests.
        configuration->useSystemTime = clusterTime;
        // Forces span export in place of the server protocol, along with the settings for its
        // connection. The URL points at the local machine, so nothing leaves it.
        if (!serverProtocol) {
            configuration->internalForceSpanProtocol = true;
            configuration->clusterId = 5;
            configuration->brevAuthToken = "token";
            configuration->connectionBaseUrl = "https://127.0.0.1:1/";
        }
        auto agent = agent::makeAgent<SetUpAgent>(log, std::move(configuration),
                                                  tp::PyAbiId::cpy311, &ignoreText, nullptr, false);
        // Tests must not register these again: the registry keeps duplicates, and each measurement
        // would then be stored twice.
        tp::registerPythonContentHandlers(*agent);
        return agent;
    }

    static void set(tp::PythonAgent& agent, const char* name, bool value)
    {
        agent.getRuntimeConfig().setBoolean(name, value, SERVER, false);
    }

    // Counts matching log entries, not occurrences, so a text repeated within one message counts
    // once.
    std::size_t count(const std::string& part) const { return log->containing(part).size(); }

    std::shared_ptr<pythonagenttest::KeepingForkableLog> log =
        std::make_shared<pythonagenttest::KeepingForkableLog>();
};

TEST_F(PythonContentPropagationTest, WithoutClusterTimeMeasurementsStayButComponentsTravel)
{
    const auto agent = makeAgent(false);
    // Makes sure that the missing cluster time is what stops the measurements below, since no
    // disable switch is set here.
    ASSERT_FALSE(agent->isClusterTimeAvailable());
    set(*agent, "debugPythonLogMetrics", true);
    set(*agent, "debugLogSoftwareComponentExtractionNative", true);

    // One of each kind, because each has its own overload. Only the heap collector is looked at
    // afterwards, but the two log counts cover all three: a line from any of them would lift a
    // count above zero.
    tp::propagatePythonMetrics(*agent, tm::PythonHeapMetrics{5});
    tp::propagatePythonMetrics(*agent, tm::PythonGcMetrics{});
    tp::propagatePythonMetrics(*agent, tm::PythonThreadMetrics{2});
    EXPECT_TRUE(agent->timeSeriesMetrics.getHeapMetrics().empty());
    EXPECT_EQ(count("Content propagation"), 0U) << "dropped without a word";
    EXPECT_EQ(count("propagatePythonContent"), 0U);

    // Sent by the same agent that just dropped three measurements, so the single line below can
    // only come from the component.
    tp::propagatePythonSoftwareComponent(*agent, {"flask", "3.0.2", "/venv"});
    EXPECT_EQ(count("propagatePythonContent: Try to propagate content: {\"name\": \"flask\", "
                    "\"version\": \"3.0.2\", \"location\": \"/venv\"}"),
              1U);
    EXPECT_EQ(count("Failed to propagate content"), 0U)
        << "without a reporter the handler drops the component quietly";
}

TEST_F(PythonContentPropagationTest, EachMeasurementHasItsOwnDisableSwitch)
{
    // The type names keep the closing bracket of the envelope template around them, as the log
    // prints it.
    const struct {
        const char* disable;
        const char* typeName;
    } cases[] = {
        {"debugPythonDisableGcMetrics", "technology::python::metrics::PythonGcMetrics>"},
        {"debugPythonDisableThreadMetrics", "technology::python::metrics::PythonThreadMetrics>"},
        {"debugPythonDisableHeapMetrics", "technology::python::metrics::PythonHeapMetrics>"},
    };
    // Each case gets a new agent, so its collectors start empty and the switch of the previous
    // case is gone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disable);
        const auto agent = makeAgent();
        // Without this check, a measurement held back for lack of cluster time would look like one
        // stopped by its switch.
        ASSERT_TRUE(agent->isClusterTimeAvailable());
        set(*agent, c.disable, true);
        // Sends all three kinds each time, so one round shows both what the switch stops and what
        // it must leave alone.
        const auto storeAll = [&agent] {
            tp::propagatePythonMetrics(*agent, tm::PythonGcMetrics{{1, 2, 3}});
            tp::propagatePythonMetrics(*agent, tm::PythonThreadMetrics{4});
            tp::propagatePythonMetrics(*agent, tm::PythonHeapMetrics{5});
        };
        // The first round runs with the log switch off: the disabled kind is dropped silently
        // while the other two are stored.
        storeAll();
        EXPECT_EQ(count("Content propagation is disabled"), 0U) << "only with the log switch";
        set(*agent, "debugPythonLogMetrics", true);
        storeAll();
        const auto lines = log->containing(
            "isPythonContentPropagationEnabled: Content propagation is disabled for "
            "'osmetrics::ProcessMeasurementEnvelope<");
        // One line from two rounds of three measurements: the first round was silent, and in the
        // second only the disabled kind reports.
        ASSERT_EQ(lines.size(), 1U);
        // All three kinds share the same envelope prefix, so only the end of the line, such as
        // "PythonGcMetrics>'", tells which one was stopped.
        EXPECT_THAT(lines[0].first, testing::EndsWith(std::string(c.typeName) + "'"));
        EXPECT_EQ(lines[0].second, util::Log::LEVEL_DEBUG);

        // The disabled kind reached no collector; the other two did, both times.
        const std::size_t gc = agent->timeSeriesMetrics.getGcMetrics().size();
        // The collectors are read once each, into numbers, because reading a collector empties it.
        const std::size_t threads = agent->timeSeriesMetrics.getThreadMetrics().size();
        const std::size_t heap = agent->timeSeriesMetrics.getHeapMetrics().size();
        const std::string disable = c.disable;
        // With gc disabled the sizes are 0, 2 and 2: each of the other kinds was sent once per
        // round, and the round without logging counts too.
        EXPECT_EQ(gc, disable == "debugPythonDisableGcMetrics" ? 0U : 2U);
        EXPECT_EQ(threads, disable == "debugPythonDisableThreadMetrics" ? 0U : 2U);
        EXPECT_EQ(heap, disable == "debugPythonDisableHeapMetrics" ? 0U : 2U);
        // The next case expects no "disabled" line at first, so it needs an empty log, set before
        // its agent is made.
        log = std::make_shared<pythonagenttest::KeepingForkableLog>();
    }
}

TEST_F(PythonContentPropagationTest, AHeapMeasurementReachesBothCollectorsOnTheCallingThread)
{
    const auto agent = makeAgent();
    set(*agent, "debugPythonLogMetrics", true);
    std::vector<std::thread::id> threads;
    const tm::PythonHeapMeasurement* seen = nullptr;
    // Adds a third handler behind the two collectors. It captures locals by reference, which works
    // because the call runs it before returning, as the thread check below confirms.
    ASSERT_TRUE(agent->getContentHandlerRegistry()
                    ->registerFunction<tm::PythonHeapMeasurement>(
                        static_cast<int>(agent::ContentDomain::Python),
                        [&](const tm::PythonHeapMeasurement& m) {
                            threads.push_back(std::this_thread::get_id());
                            // The address is only compared with null later, not followed: the
                            // measurement need not outlive the call.
                            seen = &m;
                        })
                    .isSuccess());

    // Taken from the agent's own clock, so that it can be compared with the time stamped on the
    // measurement.
    const auto before = agent->getClockProvider()->now();
    tp::propagatePythonMetrics(*agent, tm::PythonHeapMetrics{77});
    // A single element also shows that the handler ran exactly once; a handover to another thread
    // would give a different id or an empty list.
    ASSERT_THAT(threads, testing::ElementsAre(std::this_thread::get_id()));
    EXPECT_NE(seen, nullptr);

    const std::vector<tm::PythonHeapMeasurement> stored = agent->timeSeriesMetrics.getHeapMetrics();
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].metrics.allocatedBlocks, 77U);
    // The caller passed nothing but the block count, so pid and time were added on the way to the
    // handlers.
    EXPECT_EQ(stored[0].pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_GE(stored[0].timePoint, before);

    // "TimeSeriesV3" first, then "VornV2" (which, without its module, keeps nothing).
    const std::vector<std::string> lines = log->lines();
    // A missing text gives lines.size(), not -1, so absence sorts last. That is why both positions
    // are first checked to be below the size.
    const auto at = [&lines](const std::string& part) {
        return std::find_if(lines.begin(), lines.end(),
                            [&part](const std::string& line) {
                                return line.find(part) != std::string::npos;
                            }) -
               lines.begin();
    };
    const auto timeSeries = at("storeHeapMetrics[TimeSeriesV3]: {pid: ");
    const auto vornV2 = at("storeHeapMetrics: disabled");
    ASSERT_LT(timeSeries, static_cast<std::ptrdiff_t>(lines.size()));
    ASSERT_LT(vornV2, static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_LT(timeSeries, vornV2);
    // The attempt is logged before the handlers run. If that line were missing, its position would
    // be the size and the comparison would fail as it should.
    EXPECT_LT(at("propagatePythonContent: Try to propagate content: {pid: "), timeSeries);
    EXPECT_TRUE(agent->vornV2Metrics.getHeapMetrics().empty());
}

TEST_F(PythonContentPropagationTest, InAWorkerContentBecomesItemsOnTheCommandQueue)
{
    // Starts out like any agent with local collectors; only the handler installed below turns it
    // into a worker.
    const auto agent = makeAgent();
    util::RuntimeConfig config;
    agent::multiprocess::CmdQueue queue{agent::multiprocess::CmdQueue::DebugLogger(
        nullptr, config.registerBoolean("debugLogCompanionWorkerNative", false))};
    commandtest::RecordingEventSender frames;
    // The sender keeps the frames in memory, where the test can take them apart byte by byte.
    queue.setSender(&frames);
    auto handler = std::make_unique<commandtest::ContentSendingHandler>(config);
    // Taken before ownership moves to the agent, because the test detaches the queue through it at
    // the end. It stays valid while the agent keeps the handler.
    commandtest::ContentSendingHandler& sending = *handler;
    sending.sender.setCmdQueue(&queue);
    // From here on, propagated content goes to the queue and no longer to the handlers registered
    // in this process.
    agent->setMultiProcessHandler(std::move(handler));

    tp::propagatePythonMetrics(*agent, tm::PythonHeapMetrics{9});
    const tp::dorv::PythonSoftwareComponent component{"numpy", "2.1.0", "/site"};
    tp::propagatePythonSoftwareComponent(*agent, component);
    EXPECT_TRUE(agent->timeSeriesMetrics.getHeapMetrics().empty()) << "the companion reports";
    // Queued items reach the sender through this call, so the frames are counted only after it.
    queue.sendPending();
    // The frames are indexed below in the order of sending: heap first, then component.
    ASSERT_EQ(frames.frames.size(), 2U);

    // Each frame: command 5, domain Python, the type hash, then the item.
    const auto itemOf = [](const commandtest::Bytes& frame, std::uint64_t typeHash) {
        std::uint32_t command = 0;
        std::int32_t domain = 0;
        std::uint64_t hash = 0;
        std::uint32_t length = 0;
        // Fields are copied out because a byte buffer promises no alignment for wider integers.
        // Command takes bytes 0 to 3, domain 4 to 7, hash 8 to 15 and length 16 to 19, in the
        // host's own byte order.
        std::memcpy(&command, frame.data(), 4);
        std::memcpy(&domain, frame.data() + 4, 4);
        std::memcpy(&hash, frame.data() + 8, 8);
        std::memcpy(&length, frame.data() + 16, 4);
        EXPECT_EQ(command, 5U);
        EXPECT_EQ(domain, 1);
        EXPECT_EQ(hash, typeHash);
        // The header is 20 bytes, so an item of 30 bytes makes a frame of 50. This check also
        // rules out trailing bytes.
        EXPECT_EQ(frame.size(), 20U + length);
        // The length is given explicitly, since an item may contain zero bytes that would end a C
        // string early.
        return std::string(reinterpret_cast<const char*>(frame.data()) + 20, length);
    };
    tm::PythonHeapMeasurement heap;
    // Decoding with the serializer itself, not through a registry, shows that the frame alone
    // carries all a receiver needs.
    ASSERT_TRUE(
        basics::serializer::deserialize(
            itemOf(frames.frames[0],
                   basics::container::FunctionRegistry::typeHashOf<tm::PythonHeapMeasurement>()),
            heap)
            .isSuccess());
    EXPECT_EQ(heap.metrics.allocatedBlocks, 9U);
    // The worker's own pid travels along, so the receiving process can still tell where the
    // measurement came from.
    EXPECT_EQ(heap.pid, static_cast<std::uint32_t>(::getpid()));
    tp::dorv::PythonSoftwareComponent received;
    ASSERT_TRUE(basics::serializer::deserialize(
                    itemOf(frames.frames[1], basics::container::FunctionRegistry::typeHashOf<
                                                 tp::dorv::PythonSoftwareComponent>()),
                    received)
                    .isSuccess());
    EXPECT_EQ(received, component);

    // A worker whose command queue is gone drops stack samples without an error.
    sending.sender.setCmdQueue(nullptr);
    tp::sampling::IPCStackSamples samples;
    samples.pid = 12;
    // Success is reported although nothing will be sent, so the caller cannot tell from the result
    // that the samples were dropped.
    EXPECT_TRUE(agent->propagateContent(agent::ContentDomain::Python, samples).isSuccess());
    queue.sendPending();
    // Still the two frames from before: the samples did not slip into the detached queue either.
    EXPECT_EQ(frames.frames.size(), 2U);
}

// The agents of both rounds get the same switches and messaging; only the protocol differs, so it
// alone decides whether a reporter exists.
TEST_F(PythonContentPropagationTest, ComponentsReachTheReporterOnlyWhereTheServerProtocolIsSpoken)
{
    for (const bool serverProtocol : {true, false}) {
        SCOPED_TRACE(serverProtocol ? "server protocol" : "span export");
        // Replaced before the agent is made, so that both the agent and count use the new log and
        // each round starts at zero.
        log = std::make_shared<pythonagenttest::KeepingForkableLog>();
        const auto agent = makeAgent(true, serverProtocol);
        // Provided before the reporter is set up. The dispatcher and message center used here do
        // no real work.
        agent->setMessaging(std::make_unique<agent::communication::Messaging>(
            std::make_unique<testsupport::NullDispatcher>(),
            std::make_unique<agent::communication::NoopPeriodicMessageCenter>()));
        set(*agent, "optionPythonSoftwareComponentExtractionEnabled", true);
        set(*agent, "debugLogSoftwareComponentExtractionNative", true);
        // Runs after makeAgent registered the handlers, yet the component below arrives: the
        // handler looks for the reporter when it is called, not when it is registered.
        agent->setUpSoftwareComponentReporter();
        // An ASSERT, because the branch for the server protocol goes through this pointer.
        ASSERT_EQ(agent->softwareComponentReporter != nullptr, serverProtocol);

        tp::propagatePythonSoftwareComponent(*agent, {"flask", "3.0.2", "/venv"});
        EXPECT_EQ(count("Failed to propagate content"), 0U);
        if (serverProtocol) {
            EXPECT_EQ(agent->softwareComponentReporter->getManager().getStore().size(), 1U);
            EXPECT_EQ(count("addSoftwareComponent: Added SoftwareComponent {\"name\": \"flask\""),
                      1U);
        } else {
            // The switch that logs components is on, so silence here means that none was added,
            // not that logging was off.
            EXPECT_EQ(count("SoftwareComponent {"), 0U) << "dropped without a line";
        }
    }
}

/// A companion's multi-process handler whose receiver, the moment it would start listening,
/// is handed the frames that workers queued while no companion was there: a replacement
/// companion gets such a backlog at once. It checks what of it the agent's handlers took and
/// ends the (forked) process with 64 plus one bit per part that went nowhere.
class BackloggedCompanionHandler final : public agent::multiprocess::IMultiProcessHandler {
public:
    // One bit per part, so several losses can be read from one number. The sum is at most 15,
    // which keeps the exit code between 64 and 79, within the eight bits a parent can see.
    enum Missing { THREADS = 1, GC = 2, HEAP = 4, REPORTER = 8 };

    // Agent and log are held by reference and must outlive the handler; the agent does, as it owns
    // the handler. The backlog is taken over by value.
    BackloggedCompanionHandler(tp::PythonAgent& agent, pythonagenttest::KeepingForkableLog& log,
                               std::vector<commandtest::Bytes> backlog)
        : m_agent(agent), m_log(log), m_backlog(std::move(backlog))
    {
    }
    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    void atfork_child() override {}

    // Reached from the agent's initialize and never returns: the process ends at the bottom, with
    // the verdict as its exit code.
    bool initializeCompanion() override
    {
        // The receiving end as the real handler builds it, bound to the agent's registry.
        util::RuntimeConfig config;
        auto content = std::make_shared<agent::multiprocess::CmdSendSerializedContent::EventReceiver>(
            nullptr, config.registerBoolean("debugLogCompanionWorkerGenericContentNative", false));
        // The receiver needs the registry before the first frame arrives, as that is where it
        // finds the handlers for a type hash.
        content->setRegistry(m_agent.getContentHandlerRegistry());
        commandtest::DirectCompanionReceiver receiver(m_agent.getLog(), this);
        receiver.registerReceiver(content);
        // Results are ignored on purpose: what counts is what the handlers did with a frame, and
        // that is checked below.
        for (const commandtest::Bytes& frame : m_backlog) {
            (void)receiver.deliver(frame);
        }
        // What the collector took, by its own lines: the agent's metrics module, running since
        // the agent's initialisation, drains the collector at its own pace (a slow run's tick
        // fell between the delivery and a look at the collector).
        const auto storedOnce = [this](const char* function, const char* value) {
            // These lines appear only with the metrics log switch, which the child turns on before
            // initialize. A part stored twice counts as missing too, since exactly one line is
            // accepted.
            const auto lines =
                m_log.containing(std::string(function) + "[TimeSeriesV3]: {pid: ");
            return lines.size() == 1 && lines[0].first.find(value) != std::string::npos;
        };
        // Losses are gathered before exiting, so one run names them all. A lost thread measurement
        // and an absent reporter give 1 + 8 = 9, which leaves the process as 73.
        int missing = 0;
        if (!storedOnce("storeThreadMetrics", "7")) {
            missing |= THREADS;
        }
        if (!storedOnce("storeGcMetrics", "3")) {
            missing |= GC;
        }
        if (!storedOnce("storeHeapMetrics", "4242")) {
            missing |= HEAP;
        }
        // Components that come with the backlog need the reporter then, not later.
        if (m_agent.softwareComponentReporter == nullptr) {
            missing |= REPORTER;
        }
        ::_exit(64 | missing);
    }

private:
    // Not owned; this points back at the agent that owns the handler.
    tp::PythonAgent& m_agent;
    pythonagenttest::KeepingForkableLog& m_log;
    std::vector<commandtest::Bytes> m_backlog;
};

// The parent records the backlog and judges the result, while a forked child plays the companion;
// the exit code is the only thing that comes back from it.
TEST_F(PythonContentPropagationTest, ACompanionTakesTheWorkersBacklogTheMomentItListens)
{
    // A worker's three measurements, queued as command frames.
    std::vector<commandtest::Bytes> backlog;
    {
        // The worker, its queue and its sender live only in this block and are gone before the
        // fork; just the plain bytes go on.
        const auto worker = makeAgent();
        util::RuntimeConfig config;
        agent::multiprocess::CmdQueue queue{agent::multiprocess::CmdQueue::DebugLogger(
            nullptr, config.registerBoolean("debugLogCompanionWorkerNative", false))};
        commandtest::RecordingEventSender frames;
        queue.setSender(&frames);
        auto handler = std::make_unique<commandtest::ContentSendingHandler>(config);
        handler->sender.setCmdQueue(&queue);
        worker->setMultiProcessHandler(std::move(handler));
        // The values 7, 3 and 4242 are the ones the handler looks for in the companion's log
        // lines.
        tp::propagatePythonMetrics(*worker, tm::PythonThreadMetrics{7});
        tp::propagatePythonMetrics(*worker, tm::PythonGcMetrics{{1, 2, 3}});
        tp::propagatePythonMetrics(*worker, tm::PythonHeapMetrics{4242});
        queue.sendPending();
        ASSERT_EQ(frames.frames.size(), 3U);
        // A copy, because the recording sender ends with this block.
        backlog = frames.frames;
    }

    // The child starts with its own copies of the backlog and the log, so what it logs is
    // invisible to the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set up by hand because the fixture's makeAgent would register the handlers itself. Here
        // initialize must have done so before the receiver starts, and a second set would store
        // each measurement twice.
        auto configuration = agenttestsupport::makePythonConfiguration(log, "tenant1");
        configuration->detectedPaths.dataStoragePath = agenttestsupport::scratchLogDirectory();
        configuration->enableHostnameResolution = false;
        configuration->useSystemTime = true;
        auto companion = agent::makeAgent<tp::PythonAgent>(log, std::move(configuration),
                                                           tp::PyAbiId::cpy311, &ignoreText,
                                                           nullptr, false);
        // Installed before initialize, which is what calls initializeCompanion on it. The
        // companion and the log stay alive for it, as the process ends inside that call.
        companion->setMultiProcessHandler(
            std::make_unique<BackloggedCompanionHandler>(*companion, *log, backlog));
        set(*companion, "debugPythonLogMetrics", true);
        // The handler ends this process with the agent alive: the network-drive check's
        // threads, ended by then, would be joined only by the agent's destruction, and the
        // thread-sanitized build reports them as never joined (exit 66, read as lost parts).
        set(*companion, "debugSorbanixPathCheckNative", false);
        // The role must be known before initialize, for the sampling handlers as well as for the
        // companion's start.
        companion->setProcessType(agent::ProcessType::COMPANION);
        (void)companion->initialize("CPython", "3.11.2");
        // The handler ends the process; getting here means its receiver never started.
        ::_exit(1);
    }
    testsupport::ChildGuard guard(child);
    // Obtains the child's exit code, which is decided by the time the handler or the line after
    // initialize has ended it.
    const int code = guard.exitCode();
    // Codes below 64 did not come from the handler's own exit; 1, for example, means that
    // initialize returned without ending the process.
    ASSERT_GE(code, 64) << "the companion's receiver never started (exit " << code << ")";
    // Taking off the 64 leaves the bits: 70 would be 6, so gc and heap were lost while threads and
    // reporter were fine.
    EXPECT_EQ(code - 64, 0) << "missing parts, by bit (threads 1, gc 2, heap 4, reporter 8)";
}

} // namespace pythoncontentpropagationtest
