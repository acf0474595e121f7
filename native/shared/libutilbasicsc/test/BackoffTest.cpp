/*
 * Tests that the full sleep lasts its time despite signals, that the single sleep reports an
 * interruption, and that the spin backoff sleeps at attempt 40. For the signal tests a second
 * thread keeps sending SIGUSR1 to the test thread, and the handler counts the arrivals in a
 * global.
 */
#include <zq/backoff.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Global because a signal handler gets no pointer to the fixture.
std::atomic<int> g_interruptions{0};

void onSignal(int)
{
    ++g_interruptions;
}

// Installs a SIGUSR1 handler without SA_RESTART, so sleeps really see EINTR, and a thread that
// keeps signalling the test thread until stopped.
class ZqSleepSignals : public testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &m_old), 0);
        g_interruptions = 0;
    }

    void TearDown() override
    {
        // The sender must be joined before the old action returns: the default action of SIGUSR1
        // ends the process.
        stop();
        sigaction(SIGUSR1, &m_old, nullptr);
    }

    void start(std::chrono::milliseconds period)
    {
        // Taken outside the lambda, where pthread_self() would name the sender itself.
        const pthread_t target = pthread_self();
        m_sender = std::thread([this, target, period] {
            while (!m_stop) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(period);
            }
        });
    }

    void stop()
    {
        // Runs twice in the signal tests, from the body and from TearDown; the second time nothing
        // is joinable. The flag is not reset, so a fixture can start one sender.
        m_stop = true;
        if (m_sender.joinable()) {
            m_sender.join();
        }
    }

private:
    struct sigaction m_old = {};
    std::atomic<bool> m_stop{false};
    std::thread m_sender;
};

TEST_F(ZqSleepSignals, SleepLastsAtLeastTheRequestedTime)
{
    start(10ms);
    const auto before = Clock::now();
    // With a signal about every 10 ms, a sleep that gave up at the first one would be far below
    // 300 ms.
    zq_sleep_us(300000);
    const auto slept = Clock::now() - before;
    stop();
    EXPECT_GE(slept, 300ms);
    EXPECT_GT(g_interruptions, 0) << "the sleep was never interrupted; the test proves nothing";
}

TEST_F(ZqSleepSignals, SingleSleepReportsTheInterruption)
{
    start(5ms);
    const auto before = Clock::now();
    // The ten seconds are not waited out: a signal is due within about 5 ms, and the wide bound
    // tolerates a busy machine.
    const bool completed = zq_sleep_us_once(10 * 1000 * 1000);
    const auto slept = Clock::now() - before;
    stop();
    EXPECT_FALSE(completed);
    EXPECT_LT(slept, 10s);
}

TEST(ZqBackoff, NonPositiveSleepsReturnAtOnce)
{
    zq_sleep_us(0);
    zq_sleep_us(-5);
    EXPECT_TRUE(zq_sleep_us_once(0));
    EXPECT_TRUE(zq_sleep_us_once(-1));
    EXPECT_TRUE(zq_sleep_us_once(1));
}

TEST(ZqBackoff, SleepsFromTheFortiethAttempt)
{
    for (unsigned attempt = 0; attempt < 40; ++attempt) {
        zq_spin_backoff(attempt);
    }
    const auto before = Clock::now();
    zq_spin_backoff(40);
    EXPECT_GE(Clock::now() - before, 1ms);
}

} // namespace
