/*
 * Drives an agent's content registry along two roads: call hands over a live value, while
 * callSerialized takes bytes plus a type hash. A test makes an agent through the fixture,
 * registers handlers on it, sends content, then reads the outcome from the returned Result, the
 * agent's collectors and the order of log lines. The process type is set before handlers are
 * registered, and with it decides whether sampling messages are accepted. One log serves all
 * agents of a test, so it is cleared where registration lines would disturb a check.
 */
#include <technology/python/PythonAgent.h>
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/PythonContentArchive.h>
#include <technology/python/PythonContentHandlers.h>
#include <technology/python/sampling/AmbientSamplingMultiProcess.h>

#include <agent/AgentCapability.h>
#include <agent/AgentContentHandlers.h>
#include <agent/Configuration.h>
#include <basics/container/FunctionRegistry.h>
#include <util/ForkableLog.h>
#include <util/RuntimeConfig.h>

#include "../../../shared/libagent/test/AgentTestSupport.h"

#include <AgentLogTestSupport.h>

#include <gtest/gtest.h>

#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace pythoncontenthandlerstest {

namespace tp = technology::python;
namespace tpm = technology::python::metrics;
namespace tps = technology::python::sampling;
using basics::container::FunctionRegistry;

// The registry identifies a domain by plain int, while Agent::registerContentHandler takes the
// enum; deriving one from the other keeps both on the same handlers.
constexpr int PYTHON = static_cast<int>(agent::ContentDomain::Python);

/// The agent requires a forkable log.
using KeepingLog = logtest::KeepingLogOf<util::ForkableLog>;

void ignoreText(const char*) {}

/// An agent whose capabilities allow technology metrics, so that the "TimeSeriesV3" collector
/// keeps what it is given (the "VornV2" one needs a running VornV2 module and refuses).
class MetricsAgent : public tp::PythonAgent {
public:
    using PythonAgent::PythonAgent;
    // The mask is replaced, not extended: exactly this one bit is set, whatever the configuration
    // would allow.
    std::uint16_t getAgentCapabilities() const override
    {
        return static_cast<std::uint16_t>(
            agent::capabilityBit(agent::AgentCapability::Metrics_TechSpecific));
    }
};

// GoogleTest builds a fresh fixture for each test, so neither log lines nor agents carry over from
// one test to the next.
class PythonContentHandlersTest : public ::testing::Test {
protected:
    // No content handlers are registered here, which lets a test choose between the standard set
    // and its own recorders.
    std::unique_ptr<MetricsAgent> makeAgent(agent::ProcessType type)
    {
        auto configuration = agenttestsupport::makePythonConfiguration(log, "tenant1");
        // Files go to a scratch directory and host names are not resolved, so the outcome does not
        // depend on the machine's own data or network.
        configuration->detectedPaths.dataStoragePath = agenttestsupport::scratchLogDirectory();
        configuration->enableHostnameResolution = false;
        auto made = agent::makeAgent<MetricsAgent>(log, configuration, tp::PyAbiId::cpy312,
                                                   &ignoreText, nullptr, false);
        made->setProcessType(type);
        return made;
    }

    static void setFlag(tp::PythonAgent& agent, const char* name, bool value)
    {
        util::RuntimeConfig::PropertyValues update;
        update.booleanMap[name] = value;
        agent.getRuntimeConfig().apply(update, util::RuntimeConfig::ApplyMode::MERGE,
                                       util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    }

    // Time and pid are fixed, so measurements differ only in their block count and a test can tell
    // by that number which one was stored.
    static tpm::PythonHeapMeasurement heapOf(std::uint64_t blocks)
    {
        tpm::PythonHeapMeasurement heap;
        heap.timePoint = util::IClockProvider::time_point(std::chrono::nanoseconds(1000));
        heap.metrics.allocatedBlocks = blocks;
        heap.pid = 12;
        return heap;
    }

    // Uses the archive's own writer, so the bytes given to callSerialized have a valid payload
    // hash until a test changes them.
    template <typename T>
    static std::string itemOf(const T& value)
    {
        return *tp::contentarchive::writeItem(value);
    }

    std::shared_ptr<KeepingLog> log = std::make_shared<KeepingLog>();
};

/// The position of the first message containing the part, or -1.
long positionOf(const std::vector<KeepingLog::Message>& messages,
                const std::string& part)
{
    // The first match wins. Callers must rule out -1 before comparing two positions, since a
    // missing line would otherwise sort before every real one.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].text.find(part) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

TEST_F(PythonContentHandlersTest, AMeasurementReachesTimeSeriesV3FirstOnBothRoads)
{
    const auto agent = makeAgent(agent::ProcessType::DEFAULT);
    // The order of the collectors is read from their log lines, so the metrics log switch has to
    // be on before anything is stored.
    setFlag(*agent, "debugPythonLogMetrics", true);
    tp::registerPythonContentHandlers(*agent);
    // Six is three kinds of measurement (gc, thread, heap) times two collectors, each registered
    // as a handler of its own.
    EXPECT_EQ(log->containing("agent::Agent::registerContentHandler: Successfully registered "
                              "content handler 'std::function<void (osmetrics::"
                              "ProcessMeasurementEnvelope<")
                  .size(),
              6U);
    // A component has a single taker, in contrast to the two per measurement.
    EXPECT_EQ(log->containing("Successfully registered content handler 'std::function<void "
                              "(technology::python::dorv::PythonSoftwareComponent const&)>' for "
                              "content ID Python")
                  .size(),
              1U);
    const auto registry = agent->getContentHandlerRegistry();

    // Directly: the value itself, on this thread; "TimeSeriesV3" stores, then "VornV2" (which
    // refuses without its module).
    log->clear();
    const tpm::PythonHeapMeasurement heap = heapOf(77);
    // Lookup goes by the type id and the address follows separately, so both must come from the
    // same object.
    ASSERT_FALSE(registry->call(PYTHON, typeid(heap), &heap).isError());
    // This is a copy, so the positions stay valid when the log is cleared for the second half.
    const auto direct = log->messages();
    const long timeSeries = positionOf(direct, "storeHeapMetrics[TimeSeriesV3]");
    const long vornV2 = positionOf(direct, "storeHeapMetrics: disabled");
    // Checked first because with timeSeries at -1 the next comparison would pass for any VornV2
    // line.
    ASSERT_GE(timeSeries, 0);
    EXPECT_GT(vornV2, timeSeries);
    ASSERT_EQ(agent->timeSeriesMetrics.getHeapMetrics().size(), 1U);

    // Serialized: each callback decodes the item for itself, in the same order.
    log->clear();
    // Bytes carry no C++ type, so the caller names it by hash; the log passed along receives what
    // goes wrong while decoding.
    ASSERT_FALSE(registry
                     ->callSerialized(PYTHON, FunctionRegistry::typeHashOf<tpm::PythonHeapMeasurement>(),
                                      itemOf(heapOf(78)), log.get())
                     .isError());
    const auto serialized = log->messages();
    EXPECT_GT(positionOf(serialized, "storeHeapMetrics: disabled"),
              positionOf(serialized, "storeHeapMetrics[TimeSeriesV3]"));
    const auto stored = agent->timeSeriesMetrics.getHeapMetrics();
    // One entry, not two: the read after the direct call already took out the measurement with 77
    // blocks, so only the one with 78 is left.
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].metrics.allocatedBlocks, 78U);
    EXPECT_EQ(stored[0].pid, 12U);
}

TEST_F(PythonContentHandlersTest, ACorruptItemIsLoggedOncePerCallbackAndStoresNothing)
{
    const auto agent = makeAgent(agent::ProcessType::DEFAULT);
    tp::registerPythonContentHandlers(*agent);
    std::string item = itemOf(heapOf(5));
    // Flipping one bit always changes the byte (0x05 would become 0x45) but keeps the item's
    // length, so it is the payload hash that gives the damage away.
    item.back() = static_cast<char>(item.back() ^ 0x40);
    log->clear();
    const util::Result result = agent->getContentHandlerRegistry()->callSerialized(
        PYTHON, FunctionRegistry::typeHashOf<tpm::PythonHeapMeasurement>(), item, log.get());
    // Success here does not mean that a handler ran; a sender learns of a damaged item only
    // through the log.
    EXPECT_FALSE(result.isError()) << "decoding failures stay with the receiver";
    const auto failures = log->containing("FunctionRegistry: Failed to deserialize '");
    // Two handlers take heap measurements and each decodes for itself, hence two failures. It is
    // an ASSERT because failures[0] is read next.
    ASSERT_EQ(failures.size(), 2U);
    // The message spells out the envelope template behind the PythonHeapMeasurement alias, so the
    // alias itself cannot be searched for.
    EXPECT_NE(failures[0].find("of type 'osmetrics::ProcessMeasurementEnvelope<std::chrono::"
                               "time_point<util::IClockProvider>, technology::python::metrics::"
                               "PythonHeapMetrics>'"),
              std::string::npos)
        << failures[0];
    EXPECT_NE(failures[0].find("Payload hash mismatch"), std::string::npos) << failures[0];
    EXPECT_TRUE(agent->timeSeriesMetrics.getHeapMetrics().empty());
}

// The standard handlers are left out here, so the recorded calls come from the four registered
// below and from nothing else.
TEST_F(PythonContentHandlersTest, HandlersRunInRegistrationOrderAndAThrowStopsTheDirectCall)
{
    const auto agent = makeAgent(agent::ProcessType::DEFAULT);
    std::vector<std::string> calls;
    // The name is copied into the inner lambda because that outlives this call; calls is held by
    // reference so that all recorders write to one list. Returning a std::function lets
    // registration deduce the message type, which the bare lambda below has to state explicitly.
    const auto recordAs = [&calls](std::string name) {
        return std::function<void(const tps::IPCPauseAmbientSampling&)>(
            [&calls, name](const tps::IPCPauseAmbientSampling& pause) {
                calls.push_back(name + ":" + std::to_string(pause.pid));
            });
    };
    // The same type twice keeps both.
    EXPECT_TRUE(agent->registerContentHandler(agent::ContentDomain::Python, recordAs("first")));
    EXPECT_TRUE(agent->registerContentHandler(agent::ContentDomain::Python, recordAs("second")));
    EXPECT_TRUE(agent->registerContentHandler<tps::IPCPauseAmbientSampling>(
        agent::ContentDomain::Python,
        [](const tps::IPCPauseAmbientSampling&) { throw std::runtime_error("handler broke"); }));
    // Placed behind the throwing handler on purpose: whether "after" shows up is what separates
    // the two roads.
    EXPECT_TRUE(agent->registerContentHandler(agent::ContentDomain::Python, recordAs("after")));
    EXPECT_EQ(log->containing("Successfully registered content handler 'std::function<void "
                              "(technology::python::sampling::IPCPauseAmbientSampling const&)>' "
                              "for content ID Python")
                  .size(),
              4U);
    const auto registry = agent->getContentHandlerRegistry();

    const tps::IPCPauseAmbientSampling pause{7};
    // The exception does not escape from call; it comes back as an error carrying the message type
    // and the text of the exception.
    const util::Result direct = registry->call(PYTHON, typeid(pause), &pause);
    ASSERT_TRUE(direct.isError());
    EXPECT_NE(direct.message().find("FunctionRegistry: Exception occurred in type function "
                                    "'technology::python::sampling::IPCPauseAmbientSampling'"),
              std::string::npos)
        << direct.message();
    EXPECT_NE(direct.message().find("handler broke"), std::string::npos);
    // With pid 7 the list ends at "second:7": the third handler threw, so the fourth was not
    // reached.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:7", "second:7"}));

    // A serialized item: the throw is logged and the handlers after it still run.
    calls.clear();
    const util::Result serialized = registry->callSerialized(
        PYTHON, FunctionRegistry::typeHashOf<tps::IPCPauseAmbientSampling>(),
        itemOf(tps::IPCPauseAmbientSampling{8}), log.get());
    EXPECT_FALSE(serialized.isError());
    EXPECT_EQ(calls, (std::vector<std::string>{"first:8", "second:8", "after:8"}));
    // The log was not cleared after the direct call, yet one line is right: that call reported its
    // exception through the Result and in other words ("in type function").
    EXPECT_EQ(log->containing("FunctionRegistry: Exception occurred in typeFunc of type "
                              "'technology::python::sampling::IPCPauseAmbientSampling'")
                  .size(),
              1U);
}

TEST_F(PythonContentHandlersTest, OnlyTheCompanionTakesSamplesAndItsFirstItemMakesTheSampler)
{
    const auto plain = makeAgent(agent::ProcessType::DEFAULT);
    tp::registerPythonContentHandlers(*plain);
    const util::Result refused = plain->getContentHandlerRegistry()->callSerialized(
        PYTHON, FunctionRegistry::typeHashOf<tps::IPCPauseAmbientSampling>(),
        itemOf(tps::IPCPauseAmbientSampling{1}), log.get());
    // The refusal reaches the caller as an error, unlike a damaged item, which leaves the result
    // successful.
    EXPECT_TRUE(refused.isError());
    EXPECT_EQ(plain->ambientSamplingMultiProcess, nullptr);

    const auto companion = makeAgent(agent::ProcessType::COMPANION);
    tp::registerPythonContentHandlers(*companion);
    const auto registry = companion->getContentHandlerRegistry();
    // Registering the handlers does not create the sampler yet; the first item has to do that.
    ASSERT_EQ(companion->ambientSamplingMultiProcess, nullptr);
    ASSERT_FALSE(registry
                     ->callSerialized(PYTHON,
                                      FunctionRegistry::typeHashOf<tps::IPCPauseAmbientSampling>(),
                                      itemOf(tps::IPCPauseAmbientSampling{1}), log.get())
                     .isError());
    // A plain pointer kept for comparing identity later; the agent stays the owner.
    tps::AmbientSamplingMultiProcess* sampler = companion->ambientSamplingMultiProcess.get();
    ASSERT_NE(sampler, nullptr);
    // The item that creates the sampler is also applied to it, so the pause is not lost.
    EXPECT_TRUE(sampler->isPaused());

    // Stack samples go to the same sampler.
    tps::IPCStackSamples samples;
    samples.pid = 3;
    // The shared sample has to exist before its threads and frames can be filled.
    samples.samples = std::make_shared<tps::CapturedInterpreterSample>();
    samples.samples->threads = {{1, 0, 2}};
    samples.samples->frames = {10, 20};
    samples.threadInfos = {{0, "t", 0}};
    ASSERT_FALSE(registry->call(PYTHON, typeid(samples), &samples).isError());
    ASSERT_FALSE(registry
                     ->callSerialized(PYTHON, FunctionRegistry::typeHashOf<tps::IPCStackSamples>(),
                                      itemOf(samples), log.get())
                     .isError());
    // An unchanged address shows that neither road replaced the sampler, which would have lost its
    // paused state.
    EXPECT_EQ(companion->ambientSamplingMultiProcess.get(), sampler);
}

TEST_F(PythonContentHandlersTest, AComponentWithoutAReporterIsDroppedQuietly)
{
    const auto agent = makeAgent(agent::ProcessType::DEFAULT);
    tp::registerPythonContentHandlers(*agent);
    // Precondition of the test: registering handlers must not have created a reporter.
    ASSERT_EQ(agent->softwareComponentReporter, nullptr);
    log->clear();
    EXPECT_FALSE(agent->getContentHandlerRegistry()
                     ->callSerialized(PYTHON,
                                      FunctionRegistry::typeHashOf<tp::dorv::PythonSoftwareComponent>(),
                                      itemOf(tp::dorv::PythonSoftwareComponent{"a", "1", "/"}),
                                      log.get())
                     .isError());
    // Stricter than it looks: a decoding failure would also leave a line here, so an empty log
    // shows that the item was read and then dropped.
    EXPECT_TRUE(log->messages().empty());
}

} // namespace pythoncontenthandlerstest
