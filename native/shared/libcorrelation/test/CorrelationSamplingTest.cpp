/*
 * Checks how the tracing core decides which root paths to record, and how that decision reaches
 * the paths and the log. The first group of tests asks the gate directly and counts how many
 * questions of a block pass. The others build a whole core, change its configuration and look at
 * the exponent, the sampling controllers, the rule matchers and the path counters. Settings made
 * before build() are what the core starts with, while later ones take effect through a
 * configuration update. Tables whose rows need an untouched core create a local one per row.
 */
#include "CorrelationFixture.h"

#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/RootPathGate.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/sampling/SamplingRpcMatcher.h>
#include <correlation/sampling/SamplingUrlMatcher.h>

#include <util/AssertionErrorException.h>

#include <protocols/messages/configuration/AgentPathSamplingConfiguration.pb-c.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using correlationtest::CountingSender;
using correlationtest::LogLine;
using correlationtest::TestCorrelation;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// Both setters below use this one priority. Tests that set the same key twice, such as exponent 4
// and then 2, rely on the later value replacing the earlier one at equal priority.
constexpr int PRIORITY_CORRELATION_SAMPLING = util::RuntimeConfig::PRIORITY_OPTION;

// A tracing core with the helpers of these tests; several may live in one test.
struct SamplingCore : CorrelationFixture {
    // Only stores the value. A core that is already built goes on with its old settings until
    // onRuntimeConfigUpdate runs, so tests that change a running core call that next.
    void setInteger(std::string_view key, int value)
    {
        config.setInteger(key, value, PRIORITY_CORRELATION_SAMPLING, false);
    }
    void setBoolean(std::string_view key, bool value)
    {
        config.setBoolean(key, value, PRIORITY_CORRELATION_SAMPLING, false);
    }

    // Looks for a part of a line and ignores the level. Lines from construction count too, so a
    // test that asks about a later step clears the log first.
    bool logged(const std::string& text) const
    {
        for (const std::string& line : log.texts()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // A started sub-path from the pool, root unless it came with an incoming link.
    SubPathUniquePtr startedPath(bool root)
    {
        // The tag id is given before start(), and being a root path is expressed solely by the
        // absence of an incoming link in the start data.
        SubPathUniquePtr path = core->allocateSubPath();
        path->setTagId(core->nextTagId());
        SubPath::StartData data;
        data.hasIncomingLink = !root;
        path->start(*core, SubPath::Type::PATH, data);
        return path;
    }

    // Reads the running total of the core's state. Tests compare it before and after a call, so
    // that what building the core or starting the path did to it plays no part.
    std::int64_t counter(CorrelationState::Counter which)
    {
        return state.getData()->counters.load(which);
    }
};

// The fixture is itself a SamplingCore, so test bodies can call build(), setInteger() and logged()
// unqualified, while a local SamplingCore in the same test stays independent of it.
class CorrelationSamplingTest : public ::testing::Test, public SamplingCore {};

// Within every block of 2^e questions exactly one passes.
TEST(RootPathGateTest, AdmitsExactlyOneOfEveryBlock)
{
    // The exponents give blocks of 2, 4, 8, 32 and 256 questions.
    for (const std::uint32_t e : {1u, 2u, 3u, 5u, 8u}) {
        SCOPED_TRACE(e);
        RootPathGate gate;
        gate.configure(e);
        ASSERT_EQ(gate.exponent(), e);
        const std::uint32_t block = 1u << e;
        std::set<std::uint32_t> positions;
        // The forty blocks follow each other without a new configure(), so the loop also proves
        // that the gate starts its next block exactly where the last one ended. A drift by one
        // question would soon show as a block with no pass or with two.
        for (int b = 0; b < 40; ++b) {
            std::uint32_t allowed = 0;
            for (std::uint32_t i = 0; i < block; ++i) {
                if (gate.allow()) {
                    ++allowed;
                    positions.insert(i);
                }
            }
            ASSERT_EQ(allowed, 1u) << "block " << b;
        }
        // With at least 8 places in a block, forty even draws that all hit the same place are
        // practically impossible, so a single position would mean that the place is fixed.
        if (e >= 3) {
            EXPECT_GT(positions.size(), 1u) << "the place in the block is drawn anew";
        }
    }
}

// Threads that share the gate still get exactly one path of every block through.
TEST(RootPathGateTest, SharedByThreads)
{
    RootPathGate gate;
    gate.configure(4);
    constexpr int THREADS = 4;
    // Each thread asks a multiple of the block size of 16. Together that is 4 * 8000 = 32000
    // questions or 2000 whole blocks, so the total is exact however the threads interleave; a
    // block left unfinished at the end could add one pass or none.
    constexpr int PER_THREAD = 16 * 500;
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < PER_THREAD; ++i) {
                if (gate.allow()) {
                    allowed.fetch_add(1);
                }
            }
        });
    }
    // The total is read only after every thread has been joined, so no pass can still be missing
    // from it.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(allowed.load(), THREADS * PER_THREAD / 16);
}

TEST(RootPathGateTest, ExponentBounds)
{
    // A gate that was never configured has exponent 0, which means blocks of one question.
    RootPathGate gate;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(gate.allow()) << "exponent 0 lets everything through";
    }
    // 20 is cut to 15, so a block has 32768 questions and the loop below covers exactly one. With
    // an uncut exponent the block would have 2^20 questions, and the loop would most likely see no
    // pass.
    gate.configure(20);
    EXPECT_EQ(gate.exponent(), 15u);
    int allowed = 0;
    for (int i = 0; i < (1 << 15); ++i) {
        allowed += gate.allow() ? 1 : 0;
    }
    EXPECT_EQ(allowed, 1);
}

// A path info value whose bits 16-23 hold 1..254 decides by itself and takes no turn.
TEST(RootPathGateTest, PathInfoDecidesWithoutCounting)
{
    RootPathGate gate;
    // The same exponent 3 is passed to decideByPathInfo below; the two must agree for the gate's
    // answer to be comparable with the decision.
    gate.configure(3);
    const struct {
        std::int32_t value;
        std::optional<bool> decided;
    } cases[] = {
        {1 << 16, false},                             // r = 1: only exponent 0 passes
        {4 << 16, true},                              // r - 1 = 3 >= 3
        {3 << 16 | 0xffff, false},                    // r - 1 = 2 < 3, the low bits do not count
        {254 << 16, true},         {0, std::nullopt}, // no decision: the countdown
        {255 << 16, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(sampling::SamplingCountdown::decideByPathInfo(c.value, 3), c.decided);
        // Rows without a decision are not put to the gate: each would take a turn of the
        // countdown, and the last loop would no longer start at the beginning of a block.
        if (c.decided) {
            EXPECT_EQ(gate.allow(c.value), *c.decided);
        }
    }
    // Eight questions are one whole block for exponent 3. Had a decided question moved the
    // countdown, these eight would span two blocks and could let 0, 1 or 2 through.
    int allowed = 0;
    for (int i = 0; i < 8; ++i) {
        allowed += gate.allow() ? 1 : 0;
    }
    EXPECT_EQ(allowed, 1) << "the decided questions did not move the block";
}

TEST_F(CorrelationSamplingTest, TrafficManagementExponentAtConstruction)
{
    // "current" is the exponent the core reports and "gate" the one it applies. They differ on
    // purpose: 20 is reported as set but gated with 15, and the negative values -1 and -5 are
    // reported while the gate stays at 0. With protocol 1 the configured 3 is not taken over at
    // all.
    const struct {
        const char* name;
        int configured;
        std::uint32_t protocol;
        std::int32_t current;
        std::uint32_t gate;
        const char* line;
        int level;
    } cases[] = {
        // Unchanged from the initial 0: no line.
        {"off", 0, 0, 0, 0, nullptr, 0},
        {"fixed", 3, 0, 3, 3, "Global Traffic Management Exp 3", util::Log::LEVEL_INFO},
        {"reduced", 20, 0, 20, 15, "Global Traffic Management Exponent reduced from 20 to 15",
         util::Log::LEVEL_WARNING},
        {"adaptive", -1, 0, -1, 0, "Adaptive Traffic Management . enabled", util::Log::LEVEL_INFO},
        {"invalid", -5, 0, -5, 0, "Invalid Traffic Management Exponent -5 was set",
         util::Log::LEVEL_WARNING},
        {"span protocol", 3, 1, 0, 0, "Traffic Management for Server disabled",
         util::Log::LEVEL_INFO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exponent and the protocol are evaluated during construction, so each row needs its
        // own core and must set both before build().
        SamplingCore t;
        t.setInteger("subPathSamplingExponent", c.configured);
        t.startup.protocol = c.protocol;
        t.build();
        EXPECT_EQ(t.core->trafficManagementExponent(), c.current);
        EXPECT_EQ(t.core->rootPathGate().exponent(), c.gate);
        if (c.line != nullptr) {
            // Compares text and level together, so the right words at the wrong level do not
            // match.
            EXPECT_THAT(t.log.lines(), Contains(LogLine{c.line, c.level}))
                << testing::PrintToString(t.log.texts());
        } else {
            EXPECT_FALSE(t.logged("Traffic Management"));
        }
    }
}

// An invalid exponent behaves like 0 at the gate. Unlike the adaptive value -1, it also leaves the
// path without a sampling controller.
TEST_F(CorrelationSamplingTest, InvalidExponentGatesNothing)
{
    setInteger("subPathSamplingExponent", -5);
    build();
    int allowed = 0;
    for (int i = 0; i < 64; ++i) {
        allowed += core->allowRootPath() ? 1 : 0;
    }
    EXPECT_EQ(allowed, 64);
    SubPathUniquePtr path = startedPath(true);
    EXPECT_EQ(core->activeSamplingController(*path), nullptr) << "no controller is used";
}

TEST_F(CorrelationSamplingTest, ConfigurationUpdateChangesTheExponent)
{
    build();
    log.clear();
    setInteger("subPathSamplingExponent", 4);
    // An update without a document still rereads the configuration, which is how the new exponent
    // reaches the gate.
    core->onRuntimeConfigUpdate(std::nullopt);
    EXPECT_EQ(core->trafficManagementExponent(), 4);
    EXPECT_EQ(core->rootPathGate().exponent(), 4u);
    EXPECT_FALSE(logged("Global Traffic Management")) << "logs only with adaptive-sampling debug";

    // Flag and exponent go into the same update, and the flag already governs the line which that
    // update logs. Construction needs no flag for this line, as the table of exponents above
    // shows.
    setBoolean("debugLogAdaptiveSamplingNative", true);
    setInteger("subPathSamplingExponent", 2);
    core->onRuntimeConfigUpdate(std::nullopt);
    EXPECT_EQ(core->rootPathGate().exponent(), 2u);
    EXPECT_TRUE(logged("Global Traffic Management Exp 2"));
}

TEST_F(CorrelationSamplingTest, SamplingControllerPerSubAgent)
{
    build();
    sampling::SamplingController& fallback = core->getOrCreateSamplingController(77);
    EXPECT_EQ(&fallback, &core->defaultSamplingController()) << "per-sub-agent controllers off";

    SamplingCore t;
    t.startup.featureSwitches[3] = true;
    t.build();
    TestCorrelation& c = *t.core;
    // Id 0 and the agent's own id both lead to the default controller; only a foreign id such as 5
    // gets one of its own.
    EXPECT_EQ(&c.getOrCreateSamplingController(0), &c.defaultSamplingController());
    EXPECT_EQ(&c.getOrCreateSamplingController(t.agentId.get()), &c.defaultSamplingController());
    // This reference is used again after the controller for 6 has been created, so adding a
    // controller must not move the existing ones.
    sampling::SamplingController& five = c.getOrCreateSamplingController(5);
    EXPECT_NE(&five, &c.defaultSamplingController());
    EXPECT_EQ(&c.getOrCreateSamplingController(5), &five);
    EXPECT_NE(&c.getOrCreateSamplingController(6), &five);
    EXPECT_EQ(five.subAgentId(), 5u);
}

TEST_F(CorrelationSamplingTest, SendingCycleDropsControllersNoLongerNeeded)
{
    startup.featureSwitches[3] = true;
    setInteger("subPathSamplingExponent", -1);
    build();
    // The test shares ownership of the key. That keeps it readable after its controller is
    // dropped, and its address cannot be reused, so the later comparison with the new controller's
    // key is meaningful.
    const std::shared_ptr<sampling::SamplingControllerKey> key =
        core->getOrCreateSamplingController(5).key();
    core->runSamplingControllers();
    EXPECT_EQ(core->getOrCreateSamplingController(5).key(), key) << "threshold 1000: kept";

    // A threshold of 0 makes every controller unneeded.
    setInteger("adaptiveSamplingMinimumRootPathThreshold", 0);
    setInteger("adaptiveSamplingRootPathThreshold", 0);
    core->onRuntimeConfigUpdate(std::nullopt);
    core->runSamplingControllers();
    EXPECT_FALSE(key->active.load());
    EXPECT_NE(core->getOrCreateSamplingController(5).key(), key) << "a new one after the drop";
    // The default controller is not dropped like the one for 5; it stays and reports itself
    // inactive.
    EXPECT_FALSE(core->defaultSamplingController().isActive());
}

// Here the configuration update alone drops the controller, without a sending cycle: going from
// exponent 0 to -1 ends the per-sub-agent controllers and puts the default one into its warm-up.
TEST_F(CorrelationSamplingTest, AdaptiveModeDropsPerSubAgentControllers)
{
    startup.featureSwitches[3] = true;
    build();
    const auto key = core->getOrCreateSamplingController(5).key();
    setInteger("subPathSamplingExponent", -1);
    core->onRuntimeConfigUpdate(std::nullopt);
    EXPECT_FALSE(key->active.load());
    EXPECT_TRUE(core->defaultSamplingController().isWarmup());
}

TEST_F(CorrelationSamplingTest, SetupPathSampling)
{
    // The expected multiplicity exponent comes from the gate for a root path, where 20 again
    // becomes 15. A linked path takes it from the decision that came with its link: without one it
    // stays 0 although the core is set to 3, and with one the 5 wins over the 3.
    struct Case {
        const char* name;
        int exponent;
        bool root;
        std::optional<SubPath::LinkSamplingDecision> link;
        std::uint8_t multiplicity;
        bool ignored;
    };
    const Case cases[] = {
        {"root, traffic management off", 0, true, std::nullopt, 0, false},
        {"root, fixed exponent", 3, true, std::nullopt, 3, false},
        {"root, reduced exponent", 20, true, std::nullopt, 15, false},
        {"linked, no decision", 3, false, std::nullopt, 0, false},
        {"linked, exponent 5", 3, false, SubPath::LinkSamplingDecision{false, 5}, 5, false},
        {"linked, ignored", 0, false, SubPath::LinkSamplingDecision{true, 0}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamplingCore t;
        t.setInteger("subPathSamplingExponent", c.exponent);
        t.build();
        SubPathUniquePtr path = t.startedPath(c.root);
        path->setLinkSamplingDecision(c.link);
        // Both counters are read after the path was started, so the differences below show what
        // setupPathSampling itself added.
        const auto rootsBefore = t.counter(CorrelationState::ROOT_PATHS);
        const auto ignoredBefore = t.counter(CorrelationState::PATHS_IGNORED);
        const ExternalPathData external;
        const OptionalPathData optional;
        t.core->setupPathSampling(PathCreationContext{0, external, optional}, path);
        EXPECT_EQ(path->multiplicityExponent(), c.multiplicity);
        EXPECT_EQ(path->isIgnored(), c.ignored);
        // An ignored path is also marked as needing its lock; a path that is kept is not.
        EXPECT_EQ(path->isLockRequired(), c.ignored);
        EXPECT_EQ(t.counter(CorrelationState::ROOT_PATHS) - rootsBefore, c.root ? 1 : 0);
        EXPECT_EQ(t.counter(CorrelationState::PATHS_IGNORED) - ignoredBefore, c.ignored ? 1 : 0);
    }
}

TEST_F(CorrelationSamplingTest, SetupPathSamplingCountsAdaptiveRootPaths)
{
    setInteger("subPathSamplingExponent", -1);
    build();
    sampling::SamplingController& controller = core->defaultSamplingController();
    ExternalPathData external;
    const OptionalPathData optional;
    // One context serves all the calls. The test relies on it seeing the tag id that is put into
    // "external" further down, because the count would otherwise stay 0.
    PathCreationContext context{0, external, optional};
    SubPathUniquePtr withoutTag = startedPath(true);
    core->setupPathSampling(context, withoutTag);
    EXPECT_EQ(controller.overallCount(), 0u) << "no tag id: not counted";

    external.tagId = 17;
    SubPathUniquePtr root = startedPath(true);
    core->setupPathSampling(context, root);
    EXPECT_EQ(controller.overallCount(), 1u);

    SubPathUniquePtr linked = startedPath(false);
    core->setupPathSampling(context, linked);
    EXPECT_EQ(controller.overallCount(), 1u) << "sub-paths count only with sub-path sampling";
    SubPathUniquePtr sampledLinked = startedPath(false);
    // Sensor 2 with sub-path sampling switched on makes a linked path count like a root path, so
    // the total goes from 1 to 2.
    context.sensorId = 2;
    sampledLinked->setSubPathSampling(true, 2);
    core->setupPathSampling(context, sampledLinked);
    EXPECT_EQ(controller.overallCount(), 2u);

    // The path asks for sub-path sampling, but the setup overrules it for sensor 51: the option is
    // turned to false and the total stays at 2.
    SubPathUniquePtr forcedOff = startedPath(false);
    forcedOff->setSubPathSampling(true, 2);
    context.sensorId = 51;
    core->setupPathSampling(context, forcedOff);
    EXPECT_EQ(forcedOff->optionalPathData().subPathSampling, std::optional<bool>(false))
        << "sensor 51 never";
    EXPECT_EQ(controller.overallCount(), 2u);

    EXPECT_THROW(core->setupPathSampling(context, SubPathUniquePtr()),
                 util::AssertionErrorException);
}

// The agent's sampling document: the fixed agent exponent, the URL and RPC rules. A broken
// document or one without "samplingConfiguration" keeps the exponent and still applies the
// rest of the update.
TEST_F(CorrelationSamplingTest, SamplingConfigurationDocuments)
{
    // A bare member without surrounding braces, so that a row can append it to another member or
    // wrap it alone. Its single rule asks for operation "op" and wire protocol type 6.
    const std::string rpcRules =
        R"("rpcBasedSamplingConfiguration":{"rpcsampling":{"rules":[{"remoteOperationName":)"
        R"({"comparison":"equals","needle":"op","inverse":false},"remoteServiceName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"endpointName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"wireProtocolType":)"
        R"({"comparison":"equals","needle":6,"inverse":false},"factor":-10000}]}})";
    // The logged percentage is 100 / 2^exponent, so 3 gives 12.5. A row that expects 2 is one
    // where the earlier exponent survives. In "missing member" the exponent cannot be read, yet
    // the RPC rules of the same document are applied.
    const struct {
        const char* name;
        std::string document;
        std::int32_t exponent;
        const char* line;
        bool rpcRules;
    } cases[] = {
        {"valid", R"({"samplingConfiguration":{"fixedAgentExponent":3},)" + rpcRules + "}", 3,
         "FixedAgentExponent set to 3 = 12.5 %", true},
        {"exponent 0", R"({"samplingConfiguration":{"fixedAgentExponent":0}})", 0,
         "FixedAgentExponent set to 0 = 100.0 %", false},
        {"exponent 8 is off", R"({"samplingConfiguration":{"fixedAgentExponent":8}})", -1,
         "FixedAgentExponent disabled", false},
        {"malformed", "{\"samplingConfiguration\": {", 2,
         "Invalid sampling configuration: rapidjsonutil: JSON parse error", false},
        {"missing member", "{" + rpcRules + "}", 2,
         "Invalid sampling configuration: rapidjsonutil::Extractor: cannot find "
         "\"samplingConfiguration\"",
         true},
        {"not an object", R"({"samplingConfiguration":7})", -1, "FixedAgentExponent disabled",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SamplingCore t;
        t.build();
        CountingSender sender;
        t.core->setSubPathSender(&sender);
        // Starts from 2, which is neither the off value -1 nor an exponent set by a row, so
        // "kept", "set" and "switched off" can be told apart.
        t.core->onRuntimeConfigUpdate(R"({"samplingConfiguration":{"fixedAgentExponent":2}})");
        ASSERT_EQ(t.core->config().current().fixedAgentExponent, 2);
        // Removes the traces of the first update; the checks below are about the second one alone.
        t.log.clear();
        sender.wakeUps = 0;
        // Waits in the configuration until the update below. A document that fails to parse must
        // not keep it from reaching the gate.
        t.setInteger("subPathSamplingExponent", 5);

        t.core->onRuntimeConfigUpdate(c.document);
        EXPECT_EQ(t.core->config().current().fixedAgentExponent, c.exponent);
        EXPECT_TRUE(t.logged(c.line)) << testing::PrintToString(t.log.texts());
        ASSERT_NE(t.core->getRpcMatcher(), nullptr);
        EXPECT_EQ(t.core->getRpcMatcher()->hasRules(), c.rpcRules);
        EXPECT_EQ(t.core->hasRpcMatcherRules(), c.rpcRules);
        EXPECT_EQ(t.core->rootPathGate().exponent(), 5u) << "the exponent still applies";
        EXPECT_EQ(sender.wakeUps, 1) << "the sender is still woken";
    }
}

TEST_F(CorrelationSamplingTest, InitializeAppliesTheSamplingDocument)
{
    build();
    Correlation::InitializeArgs args;
    // A document that cannot be parsed neither throws out of initialize() nor changes the
    // exponent, which stays at its off value -1.
    args.samplingConfiguration = "not json";
    EXPECT_NO_THROW(core->initialize(args));
    EXPECT_EQ(core->config().current().fixedAgentExponent, -1);
    args.samplingConfiguration = R"({"samplingConfiguration":{"fixedAgentExponent":1}})";
    core->initialize(args);
    EXPECT_EQ(core->config().current().fixedAgentExponent, 1);
    EXPECT_TRUE(logged("FixedAgentExponent set to 1 = 50.0 %"));
    // The call returns the new percentage only when the exponent changes, and 0.0 otherwise. Going
    // from 1 to 4 returns 100 / 16 = 6.25.
    EXPECT_DOUBLE_EQ(
        core->applyFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":1}})"), 0.0)
        << "unchanged";
    EXPECT_DOUBLE_EQ(
        core->applyFixedAgentExponent(R"({"samplingConfiguration":{"fixedAgentExponent":4}})"),
        6.25);
}

TEST_F(CorrelationSamplingTest, DisabledMatchersAreClearedAndHidden)
{
    build();
    const std::string document =
        R"({"rpcBasedSamplingConfiguration":{"rpcsampling":{"rules":[{"remoteOperationName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"remoteServiceName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"endpointName":)"
        R"({"comparison":"ignore","needle":"","inverse":false},"wireProtocolType":)"
        R"({"comparison":"equals","needle":1,"inverse":false},"factor":3}]}}})";
    core->onRuntimeConfigUpdate(document);
    ASSERT_TRUE(core->hasRpcMatcherRules());
    EXPECT_TRUE(core->getRpcMatcher()->hasEffectiveRules());
    EXPECT_NE(core->getUrlMatcher(), nullptr);

    // The switches act with the next update. The same document is sent again, so its rules would
    // be loaded once more if the matchers were still enabled.
    setBoolean("correlation.enableRpcBasedSampling", false);
    setBoolean("correlation.enableUrlBasedSampling", false);
    log.clear();
    core->onRuntimeConfigUpdate(document);
    EXPECT_EQ(core->getRpcMatcher(), nullptr);
    EXPECT_EQ(core->getUrlMatcher(), nullptr);
    EXPECT_FALSE(core->hasRpcMatcherRules());
    EXPECT_TRUE(logged("RpcBasedSampling: disabled"));
    EXPECT_FALSE(logged("UrlBasedSampling: disabled")) << "it held no rules";
}

TEST_F(CorrelationSamplingTest, AgentPathSamplingConfiguration)
{
    build();
    CountingSender sender;
    core->setSubPathSender(&sender);
    Protocols__Messages__Configuration__AgentPathSamplingConfiguration message{};
    // The has_ member is the protobuf-c presence flag; the threshold next to it counts only while
    // the flag is set.
    message.has_adaptivesamplingrootpaththreshold = 1;
    message.adaptivesamplingrootpaththreshold = 400;
    core->setAgentPathSamplingConfiguration(message);
    EXPECT_TRUE(core->config().current().agentRootPathThresholdValid);
    EXPECT_TRUE(
        logged("TrafficControl: using RootPathThreshold 400 (AgentPathSamplingConfiguration)"));
    EXPECT_EQ(sender.wakeUps, 1);

    // The controller takes the agent's threshold over from the core when its settings are applied.
    core->defaultSamplingController().applySettings(*core);
    EXPECT_EQ(core->defaultSamplingController().threshold(), 400u);

    // The value 400 stays in the message and only its presence is withdrawn. This ends the agent's
    // threshold without a log line, and the sender is woken all the same.
    message.has_adaptivesamplingrootpaththreshold = 0;
    log.clear();
    core->setAgentPathSamplingConfiguration(message);
    EXPECT_FALSE(core->config().current().agentRootPathThresholdValid);
    EXPECT_FALSE(logged("TrafficControl: using"));
    EXPECT_EQ(sender.wakeUps, 2);
}

TEST_F(CorrelationSamplingTest, ResetAfterForkResetsTheDefaultController)
{
    setInteger("subPathSamplingExponent", -1);
    build();
    core->defaultSamplingController().countRootPathStart();
    // Called in the same process, without a real fork. The one counted path start must be gone
    // afterwards, and the gate must still let root paths through.
    core->resetAfterFork();
    EXPECT_EQ(core->defaultSamplingController().overallCount(), 0u);
    EXPECT_TRUE(core->allowRootPath());
}

} // namespace
