#include <zq/sigblock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace {

std::atomic<int> g_usr1{0};

void onUsr1(int)
{
    ++g_usr1;
}

bool isBlocked(int signo)
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signo) == 1;
}

bool isPending(int signo)
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, signo) == 1;
}

// Restores the thread's mask and the SIGUSR1 disposition, so cases do not leak into each other.
class ZqSigblock : public testing::Test {
protected:
    void SetUp() override
    {
        pthread_sigmask(SIG_SETMASK, nullptr, &m_mask);
        struct sigaction sa = {};
        sa.sa_handler = onUsr1;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, &m_oldUsr1);
        g_usr1 = 0;
        sigset_t both;
        sigemptyset(&both);
        sigaddset(&both, SIGPIPE);
        sigaddset(&both, SIGUSR1);
        pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
    }
    void TearDown() override
    {
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
        sigaction(SIGUSR1, &m_oldUsr1, nullptr);
    }

private:
    sigset_t m_mask;
    struct sigaction m_oldUsr1 = {};
};

TEST_F(ZqSigblock, BlockAndUnblockReportOnlyChanges)
{
    EXPECT_FALSE(zq_signal_unblock(SIGUSR1, true)) << "not blocked: nothing to do";
    EXPECT_FALSE(isBlocked(SIGUSR1));

    EXPECT_TRUE(zq_signal_block(SIGUSR1));
    EXPECT_TRUE(isBlocked(SIGUSR1));
    EXPECT_FALSE(zq_signal_block(SIGUSR1)) << "already blocked";
    EXPECT_TRUE(isBlocked(SIGUSR1));

    EXPECT_FALSE(zq_signal_unblock(SIGUSR1, true)) << "nothing was pending";
    EXPECT_FALSE(isBlocked(SIGUSR1));
}

TEST_F(ZqSigblock, RaisedSigpipeIsDrainedNotDelivered)
{
    ASSERT_TRUE(zq_signal_blockSigpipe());
    raise(SIGPIPE);
    raise(SIGPIPE);
    ASSERT_TRUE(isPending(SIGPIPE));
    EXPECT_TRUE(zq_signal_unblockSigpipe(true)); // the default action would end the process
    EXPECT_FALSE(isPending(SIGPIPE));
    EXPECT_FALSE(isBlocked(SIGPIPE));
}

TEST_F(ZqSigblock, WriteToClosedPipeSurvives)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    const bool blocked = zq_signal_blockSigpipe();
    ASSERT_TRUE(blocked);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    if (blocked) {
        EXPECT_TRUE(zq_signal_unblockSigpipe(true));
    }
    close(fds[1]);
    EXPECT_FALSE(isBlocked(SIGPIPE));
}

// A thread that had SIGPIPE blocked already keeps it blocked, pending instance included.
TEST_F(ZqSigblock, AlreadyBlockedStaysBlocked)
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
    raise(SIGPIPE);

    EXPECT_FALSE(zq_signal_blockSigpipe());
    EXPECT_TRUE(isBlocked(SIGPIPE));
    EXPECT_TRUE(isPending(SIGPIPE));
    // Left to the owner of the block, who drains it now.
    EXPECT_TRUE(zq_signal_unblockSigpipe(true));
}

TEST_F(ZqSigblock, UnblockWithoutDrainDeliversPendingSignal)
{
    ASSERT_TRUE(zq_signal_block(SIGUSR1));
    raise(SIGUSR1);
    EXPECT_EQ(g_usr1, 0);
    EXPECT_FALSE(zq_signal_unblock(SIGUSR1, false));
    EXPECT_EQ(g_usr1, 1);

    ASSERT_TRUE(zq_signal_block(SIGUSR1));
    raise(SIGUSR1);
    EXPECT_TRUE(zq_signal_unblock(SIGUSR1, true));
    EXPECT_EQ(g_usr1, 1) << "a drained instance must not reach the handler";
}

} // namespace
