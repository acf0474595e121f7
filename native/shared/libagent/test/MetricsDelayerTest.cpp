/*
 * Checks when the delayer lets metric collectors run and what it logs about that. The fixture
 * supplies a recording log and a runtime configuration; each test builds a delayer over both and
 * flips the two named switches, which the delayer follows even after its construction. A delayer
 * points at the fixture's log, so it must not outlive the fixture.
 */
#include <agent/MetricsDelayerImpl.h>

#include <util/RuntimeConfig.h>

#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <string>

namespace metricsdelayertest {

using logtest::RecordingLog;
using util::Log;

class MetricsDelayerTest : public ::testing::Test {
protected:
    agent::MetricsDelayerImpl make()
    {
        return agent::MetricsDelayerImpl(
            &log, runtime.registerBoolean("debugLogMetricsDelayerNative", false),
            runtime.registerBoolean("debugDisableMetricsDelayerNative", false));
    }
    void set(const char* name, bool value) { runtime.setBoolean(name, value, 5, false); }

    RecordingLog log{Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
};

TEST_F(MetricsDelayerTest, TheDisableSwitchReleasesCollectorsWithoutChangingTheFlag)
{
    struct Case {
        bool marked;
        bool disabled;
        bool ready;
    };
    auto delayer = make();
    EXPECT_TRUE(delayer.isReady()) << "ready from construction";
    // Ready means marked or disabled: not marked but disabled gives true, and the last row, with
    // neither, gives false again on the same object.
    for (const Case& c :
         {Case{false, false, false}, Case{false, true, true}, Case{true, false, true},
          Case{true, true, true}, Case{false, false, false}}) {
        SCOPED_TRACE(testing::Message() << "marked " << c.marked << " disabled " << c.disabled);
        delayer.markReady(c.marked);
        set("debugDisableMetricsDelayerNative", c.disabled);
        EXPECT_EQ(delayer.isReady(), c.ready);
    }
    EXPECT_TRUE(log.lines().empty()) << "silent while the log switch is off";
}

TEST_F(MetricsDelayerTest, TheLogSwitchShowsEveryCallWithItsCallSite)
{
    set("debugLogMetricsDelayerNative", true);
    auto delayer = make();
    // __LINE__ + 1 names the next source line, so the call has to stay directly below; a line put
    // in between breaks the expected call site.
    const int line = __LINE__ + 1;
    delayer.markReady(false);
    set("debugDisableMetricsDelayerNative", true);
    const int askLine = __LINE__ + 1;
    EXPECT_TRUE(delayer.isReady());
    const std::string site = "MetricsDelayerTest.cpp:";
    EXPECT_TRUE(log.contains("MetricsDelayer created", Log::LEVEL_INFO));
    EXPECT_TRUE(log.contains("MetricsDelayer: Marking metrics collection as not ready (from " +
                                 site + std::to_string(line) + ")",
                             Log::LEVEL_INFO));
    EXPECT_TRUE(log.contains("MetricsDelayer: debugDisableMetricsDelayerNative=true, "
                             "m_isReady=false, metrics collection ENABLED (from " +
                                 site + std::to_string(askLine) + ")",
                             Log::LEVEL_INFO));
    set("debugDisableMetricsDelayerNative", false);
    // There was no markReady call since the one with false, so the switch had covered the flag and
    // not set it.
    EXPECT_FALSE(delayer.isReady());
    EXPECT_EQ(log.containing("metrics collection DELAYED").size(), 1u);
    delayer.markReady(true);
    EXPECT_EQ(log.containing("Marking metrics collection as ready (from").size(), 1u);
}

} // namespace metricsdelayertest
