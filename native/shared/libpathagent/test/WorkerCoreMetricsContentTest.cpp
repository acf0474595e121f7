// The core metrics a worker measures of itself, as the companion receives them: command 5
// carries the envelope's archive to the path agent's content handler, which hands it to the
// measurement contributor; an archive that does not decode is dropped with a throttled warning
// and the next one is booked.

#include <agent/PathAgent.h>
#include <agent/multiprocess/CmdSendSerializedContent.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <basics/container/FunctionRegistry.h>
#include <basics/serializer/Serializer.h>
#include <basics/serializer/detail/SerializeImpl.h>
#include <osmetrics/IMeasurementContributor.h>
#include <osmetrics/Logging.h>
#include <osmetrics/ProcessMeasurementEnvelope.h>
#include <osmetrics/WorkerCoreProcessMetricsCollector.h>
#include <osapi/Info.h>
#include <util/RuntimeConfig.h>

#include "../../libagent/test/OsMetricsTestSupport.h"
#include "CommandTestSupport.h"
#include "PathAgentTestSupport.h"

#include <LogTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace workercoremetricstest {

using Envelope = osmetrics::WorkerMeasurementEnvelope;
using Registry = basics::container::FunctionRegistry;
using commandtest::FrameBuilder;
namespace detail = basics::serializer::detail;

class RecordingContributor final : public osmetrics::IMeasurementContributor {
public:
    void contribute(const Envelope& envelope) override
    {
        std::lock_guard lock(mutex);
        booked.push_back(envelope);
    }
    std::mutex mutex;
    std::vector<Envelope> booked;
};

/// A path agent whose measurement supplier and contributor the test provides.
class MeasuringPathAgent : public agent::PathAgent {
public:
    using PathAgent::PathAgent;

    std::shared_ptr<osmetrics::IMeasurementSupplier> getMeasurementSupplier() override
    {
        return supplier;
    }
    std::shared_ptr<osmetrics::IMeasurementContributor> getMeasurementContributor() override
    {
        return contributor;
    }

    std::shared_ptr<osmetrics::IMeasurementSupplier> supplier;
    std::shared_ptr<RecordingContributor> contributor = std::make_shared<RecordingContributor>();
};

class PlainHandler final : public agent::multiprocess::IMultiProcessHandler {
public:
    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    void atfork_child() override {}
};

class WorkerCoreMetricsContentTest : public ::testing::Test {
protected:
    std::unique_ptr<MeasuringPathAgent> makeAgent(bool withHandler, bool withSupplier)
    {
        auto configuration = agenttestsupport::makeBareConfiguration(agentLog);
        configuration->tenant = "1";
        auto agent = agenttestsupport::makeAgentOver<MeasuringPathAgent>(
            agentLog, std::move(configuration), agent::AgentSettings{});
        if (withSupplier) {
            agent->supplier =
                std::make_shared<osmetricstest::FakeSupplier>(osmetrics::CollectingMode::All);
        }
        if (withHandler) {
            agent->setMultiProcessHandler(std::make_unique<PlainHandler>());
        }
        return agent;
    }

    /// The companion's receiver of command 5 on the agent's content handler registry.
    void connect(agent::PathAgent& agent)
    {
        receiver = std::make_shared<agent::multiprocess::CmdSendSerializedContent::EventReceiver>(
            &companionLog,
            config.registerBoolean("debugLogCompanionWorkerGenericContentNative", false));
        receiver->setRegistry(agent.getContentHandlerRegistry());
        companion.registerReceiver(receiver);
    }

    bool deliver(const std::string& archive)
    {
        return companion.deliver(FrameBuilder()
                                     .u32(5)
                                     .i32(0)
                                     .u64(Registry::typeHashOf<Envelope>())
                                     .text(archive)
                                     .bytes());
    }

    /// What a worker sends: its own measurement, stamped and with its pid.
    static Envelope measured(std::uint32_t pid)
    {
        osmetrics::WorkerCoreProcessMetricsCollector collector(osmetrics::silentLogger(),
                                                               std::make_shared<osapi::Info>());
        Envelope envelope;
        envelope.timePoint = util::IClockProvider::time_point(std::chrono::seconds(1'700'000'000));
        envelope.metrics = collector.snapshot();
        envelope.pid = pid;
        return envelope;
    }

    /// The archive with its payload hash made to match whatever payload it has left, so that
    /// the archive reader itself meets the short input.
    static std::string restamped(std::string bytes)
    {
        const std::uint32_t hash =
            detail::headerHash(std::string_view(bytes).substr(detail::HEADER_SIZE));
        for (int i = 0; i < 4; ++i) {
            bytes[8 + i] = static_cast<char>((hash >> (8 * i)) & 0xff);
        }
        return bytes;
    }

    std::vector<logtest::RecordingLog::Line> warnings() const
    {
        std::vector<logtest::RecordingLog::Line> found;
        for (const auto& line : companionLog.lines()) {
            if (line.level == util::Log::LEVEL_WARNING) {
                found.push_back(line);
            }
        }
        return found;
    }

    std::shared_ptr<logtest::KeepingAgentLog> agentLog =
        std::make_shared<logtest::KeepingAgentLog>();
    logtest::RecordingLog companionLog{util::Log::LEVEL_INFO};
    util::RuntimeConfig config;
    commandtest::DirectCompanionReceiver companion{&companionLog, nullptr};
    std::shared_ptr<agent::multiprocess::CmdSendSerializedContent::EventReceiver> receiver;
};

TEST_F(WorkerCoreMetricsContentTest, TheCompanionBooksEachEnvelopeAndDropsMalformedOnesWithAWarning)
{
    auto agent = makeAgent(true, true);
    agent->registerWorkerMeasurementHandler();
    connect(*agent);

    const Envelope first = measured(4101);
    const auto good = basics::serializer::serialize(first);
    ASSERT_TRUE(good.has_value());
    ASSERT_TRUE(deliver(*good));
    ASSERT_EQ(agent->contributor->booked.size(), 1U);
    const Envelope& booked = agent->contributor->booked[0];
    EXPECT_EQ(booked.pid, 4101U);
    EXPECT_EQ(booked.timePoint, first.timePoint);
    EXPECT_EQ(booked.metrics, first.metrics);
    EXPECT_GT(booked.metrics.workingSetSize.get(), 0) << "the worker measured itself";

    // Archives a broken or hostile worker could send under the envelope's type hash.
    std::string flipped = *good;
    flipped[flipped.size() / 3] = static_cast<char>(~flipped[flipped.size() / 3]);
    const std::vector<std::string> malformed = {
        good->substr(0, good->size() - 4), // the pid cut off
        good->substr(0, good->size() / 2), // cut inside the record
        restamped(good->substr(0, good->size() - 4)), // cut, with a matching payload hash
        restamped(good->substr(0, detail::HEADER_SIZE + 1)), // hardly any payload, hash matching
        "not an archive",
        std::string(1, '\0'),
        basics::serializer::serialize(std::string("an envelope")).value(), // another type
        flipped,                                                             // a byte changed
        std::string(),
    };
    for (const std::string& bytes : malformed) {
        EXPECT_NO_THROW(deliver(bytes));
    }
    EXPECT_EQ(agent->contributor->booked.size(), 1U) << "no malformed envelope is booked";
    // A burst of failures writes one warning: the receiver's log is throttled.
    const auto burst = warnings();
    ASSERT_EQ(burst.size(), 1U);
    EXPECT_THAT(burst[0].text, testing::HasSubstr("FunctionRegistry: Failed to deserialize"));
    EXPECT_THAT(burst[0].text, testing::HasSubstr("osmetrics::ProcessMeasurementEnvelope"));

    // The next good envelope still arrives.
    ASSERT_TRUE(deliver(basics::serializer::serialize(measured(4102)).value()));
    ASSERT_EQ(agent->contributor->booked.size(), 2U);
    EXPECT_EQ(agent->contributor->booked[1].pid, 4102U);
}

TEST_F(WorkerCoreMetricsContentTest, OnlyACompanionWithHandlerAndSupplierRegistersTheHandler)
{
    struct Case {
        const char* name;
        bool handler;
        bool supplier;
        bool registered;
    };
    const Case cases[] = {
        {"handler and supplier", true, true, true},
        {"no handler (a process of its own)", false, true, false},
        {"no supplier (metrics off)", true, false, false},
    };
    const std::string archive = basics::serializer::serialize(measured(77)).value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agentLog->clear();
        auto agent = makeAgent(c.handler, c.supplier);
        agent->registerWorkerMeasurementHandler();
        // The registration names the handler's function type and the content domain.
        const auto registered = agentLog->containing(": Successfully registered content handler "
                                                     "'std::function<void (");
        ASSERT_EQ(registered.size(), c.registered ? 1U : 0U);
        if (c.registered) {
            EXPECT_THAT(registered[0], testing::HasSubstr("osmetrics::ProcessMeasurementEnvelope"));
            EXPECT_THAT(registered[0], testing::HasSubstr("' for content ID "));
        }
        const util::Result result = agent->getContentHandlerRegistry()->callSerialized(
            0, Registry::typeHashOf<Envelope>(), archive, nullptr);
        EXPECT_EQ(result.isSuccess(), c.registered) << result.toString();
        EXPECT_EQ(agent->contributor->booked.size(), c.registered ? 1U : 0U);
    }
}

} // namespace workercoremetricstest
