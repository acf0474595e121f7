// The heartbeat's statistics records made from the tracing core's statistics.

#include <agent/CorrelationAutosensorStatisticsMessageFactory.h>
#include <agent/CorrelationPathStatisticsMessageFactory.h>

#include <LogTestSupport.h>

#include <agent/communication/MessageAllocator.h>
#include <correlation/statistics/AutosensorStatistics.h>
#include <correlation/statistics/StatisticsCollector.h>
#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using agent::communication::MessageAllocator;

constexpr std::int64_t MINUTE = 60'000'000'000;
constexpr int PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;

class StatisticsMessageFactoriesTest : public ::testing::Test {
protected:
    std::size_t linesWith(const char* part) const { return log.containing(part).size(); }

    util::RuntimeConfig config;
    logtest::RecordingLog log{util::Log::LEVEL_DEBUG};
    MessageAllocator allocator{1 << 20};
    std::unique_ptr<correlation::StatisticsCollector::DataStore> paths =
        std::make_unique<correlation::StatisticsCollector::DataStore>(0);
    correlation::StatisticsCollector collector{paths.get()};
    std::unique_ptr<correlation::AutosensorStatistics::DataStore> sampler =
        std::make_unique<correlation::AutosensorStatistics::DataStore>(0);
    correlation::AutosensorStatistics autosensor{sampler.get()};
};

TEST_F(StatisticsMessageFactoriesTest, PathRecordOfTheClosedPeriodLoggedWhileTheSwitchIsOn)
{
    auto factory = agent::CorrelationPathStatisticsMessageFactory::create(&collector, config, log);
    EXPECT_FALSE(factory->createPathStatistics(allocator).isValid()) << "no closed period";

    collector.signalRootPath(true, false);
    collector.rollTrafficControlPeriod(2 * MINUTE);
    EXPECT_TRUE(factory->createPathStatistics(allocator).isValid());
    EXPECT_EQ(linesWith("TRAFFIC CONTROL:"), 0u);

    // The switch is read at every call.
    config.setBoolean("debugLogPathStatisticsNative", true, PRIORITY, false);
    collector.signalRootPath(true, true);
    collector.rollTrafficControlPeriod(4 * MINUTE);
    EXPECT_TRUE(factory->createPathStatistics(allocator).isValid());
    EXPECT_EQ(linesWith("TRAFFIC CONTROL:"), 1u);

    // Without a collector nothing is ever reported.
    auto none = agent::CorrelationPathStatisticsMessageFactory::create(nullptr, config, log);
    EXPECT_FALSE(none->createPathStatistics(allocator).isValid());
}

TEST_F(StatisticsMessageFactoriesTest, AutosensorRecordOnlyWhileTheStatisticsAreEnabled)
{
    autosensor.recordRemovedSamples(4);
    autosensor.rollPeriod(MINUTE + 1);
    // Chosen when made: off now means no record, whatever happens later.
    auto off =
        agent::CorrelationAutosensorStatisticsMessageFactory::create(&autosensor, config, log);
    config.setBoolean("debugEnableAutosensorStatisticsNative", true, PRIORITY, false);
    EXPECT_FALSE(off->createAutosensorStatistics(allocator).isValid());

    auto on =
        agent::CorrelationAutosensorStatisticsMessageFactory::create(&autosensor, config, log);
    config.setBoolean("debugLogAutosensorStatisticsNative", true, PRIORITY, false);
    EXPECT_TRUE(on->createAutosensorStatistics(allocator).isValid());
    EXPECT_EQ(linesWith("AutosensorStatistics: "), 1u);
    EXPECT_FALSE(on->createAutosensorStatistics(allocator).isValid()) << "taken once";

    auto none = agent::CorrelationAutosensorStatisticsMessageFactory::create(nullptr, config, log);
    EXPECT_FALSE(none->createAutosensorStatistics(allocator).isValid());
}

} // namespace
