#include <agent/communication/SwitchUrlThread.h>
#include <util/AprInitializer.h>

#include <AgentLogTestSupport.h>
#include <NullDispatcher.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace switchurlthreadtest {

using agent::communication::SwitchUrlThread;
using agent::communication::dispatcher::SwitchUrlReason;
using namespace std::chrono_literals;

/// Records the switches; each can be held until the test lets it finish, and fails while
/// failing is set.
class SwitchingDispatcher final : public testsupport::NullDispatcher {
public:
    ::communication::UrlAvailabilityResult regularSwitchUrl(SwitchUrlReason reason,
                                                            const std::atomic<bool>&) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_reasons.push_back(reason);
        }
        while (hold.load()) {
            std::this_thread::sleep_for(1ms);
        }
        ::communication::UrlAvailabilityResult result;
        result.status = failuresLeft.fetch_sub(1) > 0
                            ? ::communication::UrlAvailabilityResult::FAILED
                            : ::communication::UrlAvailabilityResult::AVAILABLE;
        return result;
    }
    bool isSwitchUrlRequested() override { return addressesChanged.load(); }

    std::vector<SwitchUrlReason> reasons() const
    {
        std::lock_guard lock(m_mutex);
        return m_reasons;
    }
    bool waitForSwitches(std::size_t n, std::chrono::milliseconds wait = 2000ms) const
    {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (reasons().size() < n) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    std::atomic<bool> hold{false};
    /// The next switches that fail.
    std::atomic<int> failuresLeft{0};
    std::atomic<bool> addressesChanged{false};

private:
    mutable std::mutex m_mutex;
    std::vector<SwitchUrlReason> m_reasons;
};

class SwitchUrlThreadTest : public ::testing::Test {
protected:
    /// A periodic switch far away (at least 100 s), checks every 20 ms.
    std::unique_ptr<SwitchUrlThread> makeThread(std::chrono::nanoseconds switchInterval = 600s)
    {
        return std::make_unique<SwitchUrlThread>(&m_log, m_dispatcher, nullptr, switchInterval,
                                                 20ms);
    }

    util::AprInitializer m_apr;
    logtest::KeepingAgentLog m_log;
    SwitchingDispatcher m_dispatcher;
};

TEST_F(SwitchUrlThreadTest, TwoRequestsBeforeTheThreadWakesGiveOneSwitchAndTheSecondCallback)
{
    m_dispatcher.hold = true;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    auto thread = makeThread();
    // The first request starts a switch that is held; two more arrive during it.
    thread->requestSwitch([] {});
    ASSERT_TRUE(m_dispatcher.waitForSwitches(1));
    EXPECT_NE("(none)", thread->getState());
    thread->requestSwitch([&] { ++first; });
    thread->requestSwitch([&] { ++second; });
    m_dispatcher.hold = false;
    // The held switch succeeded and served both; only the latest callback ran.
    for (int i = 0; i < 200 && second.load() == 0; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(0, first.load());
    EXPECT_EQ(1, second.load());
    EXPECT_FALSE(thread->hasPendingRequest());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1U, m_dispatcher.reasons().size());
    EXPECT_EQ(SwitchUrlReason::HEARTBEAT_FAILED, m_dispatcher.reasons()[0]);
    EXPECT_EQ("(none)", thread->getState());
}

TEST_F(SwitchUrlThreadTest, ARequestDuringAFailedSwitchStaysPendingAndItsCallbackIsDropped)
{
    m_dispatcher.hold = true;
    m_dispatcher.failuresLeft = 1;
    std::atomic<int> called{0};
    auto thread = makeThread();
    thread->requestSwitch([&] { ++called; });
    ASSERT_TRUE(m_dispatcher.waitForSwitches(1));
    thread->requestSwitch([&] { ++called; });
    m_dispatcher.hold = false;
    // The failed switch left the second request pending: one more switch, which succeeds,
    // but the callbacks went with the failed one.
    ASSERT_TRUE(m_dispatcher.waitForSwitches(2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(2U, m_dispatcher.reasons().size());
    EXPECT_EQ(SwitchUrlReason::HEARTBEAT_FAILED, m_dispatcher.reasons()[1]);
    EXPECT_EQ(0, called.load());
    EXPECT_FALSE(thread->hasPendingRequest());
}

TEST_F(SwitchUrlThreadTest, AFailedSwitchClearsItsRequestWithoutCallingBack)
{
    m_dispatcher.failuresLeft = 1;
    std::atomic<int> called{0};
    auto thread = makeThread();
    thread->requestSwitch([&] { ++called; });
    ASSERT_TRUE(m_dispatcher.waitForSwitches(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0, called.load());
    EXPECT_EQ(1U, m_dispatcher.reasons().size());
    EXPECT_FALSE(thread->hasPendingRequest());
    // The next failed heartbeat asks again, and this time the switch works.
    thread->requestSwitch([&] { ++called; });
    ASSERT_TRUE(m_dispatcher.waitForSwitches(2));
    for (int i = 0; i < 200 && called.load() == 0; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(1, called.load());
}

TEST_F(SwitchUrlThreadTest, AChangedAddressListLeadsToARedistributionWithinThirtyChecks)
{
    m_dispatcher.addressesChanged = true;
    auto thread = makeThread();
    // 30 checks of 20 ms: at most 600 ms, plus scheduling slack.
    ASSERT_TRUE(m_dispatcher.waitForSwitches(1, 2000ms));
    EXPECT_EQ(SwitchUrlReason::REDISTRIBUTE_CONNECTIONS, m_dispatcher.reasons()[0]);
}

TEST_F(SwitchUrlThreadTest, PeriodicSwitchesComeAtTheInterval)
{
    // First switch within interval/6 + one interval (140 ms here), then every 120 ms.
    auto thread = makeThread(120ms);
    ASSERT_TRUE(m_dispatcher.waitForSwitches(3, 2000ms));
    for (SwitchUrlReason reason : m_dispatcher.reasons()) {
        EXPECT_EQ(SwitchUrlReason::PERIODIC_SWITCH, reason);
    }
}

TEST_F(SwitchUrlThreadTest, StopEndsAHeldSwitchWait)
{
    auto thread = makeThread();
    thread->stop();
    const auto begin = std::chrono::steady_clock::now();
    thread.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_TRUE(m_dispatcher.reasons().empty());
}

} // namespace switchurlthreadtest
