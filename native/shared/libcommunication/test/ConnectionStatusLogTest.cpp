#include <agent/communication/dispatcher/detail/ConnectionStatusLog.h>
#include <util/ManualClockProvider.h>

#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace connectionstatuslog {

using agent::communication::dispatcher::SwitchUrlReason;
using agent::communication::dispatcher::detail::ConnectionStatusLog;

constexpr std::int64_t S = 1'000'000'000;
// 10:00:00 UTC of some day.
constexpr std::int64_t T0 = 1'765'792'800;

class ConnectionStatusLogTest : public ::testing::Test {
protected:
    ConnectionStatusLog statusLog(std::int64_t intervalMs)
    {
        return ConnectionStatusLog(intervalMs, &log, &cluster, &local);
    }
    void at(std::int64_t seconds) { local.setNanos(seconds * S); }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> all;
        for (const auto& line : log.lines()) {
            all.push_back(line.text);
        }
        return all;
    }

    logtest::RecordingLog log;
    util::ManualClockProvider cluster{0, false};
    util::ManualClockProvider local{T0 * S};
};

TEST_F(ConnectionStatusLogTest, SlotWidthAndMarginFollowTheSwitchInterval)
{
    const struct {
        std::int64_t intervalMs;
        std::int64_t slot;
        std::int64_t margin;
    } cases[] = {{500, 1, 0}, {5000, 5, 0}, {60000, 60, 3}, {600000, 600, 30}};
    for (const auto& c : cases) {
        ConnectionStatusLog l = statusLog(c.intervalMs);
        EXPECT_EQ(l.interval(), c.slot) << c.intervalMs;
        EXPECT_EQ(l.margin(), c.margin) << c.intervalMs;
    }
}

TEST_F(ConnectionStatusLogTest, LogStatusWritesTheTableWithMarksPerSlot)
{
    ConnectionStatusLog l = statusLog(60000);
    l.logStatus();
    EXPECT_TRUE(log.lines().empty()); // nothing recorded: nothing written

    at(T0);
    l.record(SwitchUrlReason::INITIAL_CONNECT, "https://b.example:443/communication", false);
    at(T0 + 61);
    l.record(SwitchUrlReason::HEARTBEAT_FAILED, "https://a", false);
    at(T0 + 62);
    l.record(SwitchUrlReason::HEARTBEAT_FAILED, "https://a", true);
    at(T0 + 400);
    l.record(SwitchUrlReason::HEARTBEAT_FAILED, "https://a", true);
    l.logStatus();
    // columnStart = T0 - 3 (09:59:57); slots of 60 s; labels every 5 slots.
    const std::string url = "https://b.example:443/communication";
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           fmt::format("{:<35}: 0959 1004 ", "Connection Status (48 times 60s)"),
                           fmt::format("{:<35}:  ?    *", "https://a"),
                           url + ": -",
                       }));
}

TEST_F(ConnectionStatusLogTest, TimeRunningBackwardsOrAFullWindowWritesAndStartsOver)
{
    ConnectionStatusLog l = statusLog(1000);
    at(T0);
    l.record(SwitchUrlReason::PERIODIC_SWITCH, "u", true);
    at(T0 - 10);
    l.record(SwitchUrlReason::PERIODIC_SWITCH, "u", false);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Connection Status (48 times 1s): 1000 ",
                                                 fmt::format("{:<31}: *", "u")}));
    EXPECT_EQ(l.windowStart(), T0 - 10);

    at(T0 - 10 + 48); // 48 slots later the window is full
    l.record(SwitchUrlReason::PERIODIC_SWITCH, "u", true);
    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines()[3].text, fmt::format("{:<31}: -", "u"));
    EXPECT_EQ(l.windowStart(), T0 + 38);
}

TEST_F(ConnectionStatusLogTest, FirstPeriodicSwitchAlignsTheGrid)
{
    ConnectionStatusLog l = statusLog(60000);
    at(T0);
    l.record(SwitchUrlReason::INITIAL_CONNECT, "u", true);
    at(T0 + 130);
    l.record(SwitchUrlReason::PERIODIC_SWITCH, "u", true);
    EXPECT_EQ(l.columnStart(), T0 + 7);
    at(T0 + 190);
    l.record(SwitchUrlReason::PERIODIC_SWITCH, "u", true);
    EXPECT_EQ(l.columnStart(), T0 + 7); // aligned once
}

TEST_F(ConnectionStatusLogTest, ClusterTimeIsUsedOnceSynchronised)
{
    ConnectionStatusLog l = statusLog(1000);
    cluster.setNanos((T0 + 3600) * S);
    cluster.setSynchronized(true);
    at(T0);
    l.record(SwitchUrlReason::PERIODIC_SWITCH, "u", true);
    EXPECT_EQ(l.windowStart(), T0 + 3600);
}

} // namespace connectionstatuslog
