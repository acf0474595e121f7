#include <agent/multiprocess/ForkImpl.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <memory>

namespace forkimpltest {

using agent::multiprocess::Fork;
using agent::multiprocess::ForkImpl;
using testsupport::ChildGuard;

constexpr std::int64_t LONG_MS = 20000;

std::unique_ptr<Fork> makeFork(bool daemonize = false)
{
    std::unique_ptr<Fork> fork = ForkImpl::create(daemonize);
    if (fork == nullptr) {
        ADD_FAILURE() << "fork failed";
    }
    return fork;
}

TEST(ForkImplTest, SidesSignalEachOtherAndSeeTheOtherSideGo)
{
    std::unique_ptr<Fork> link = makeFork();
    ASSERT_NE(nullptr, link);
    if (link->isChild()) {
        // Child: roles, then answer one signal with one, then end.
        int code = 0;
        if (link->isParent() || link->getChildPid() != 0 || link->waitForChildExit(0) != 2) {
            code = 10;
        }
        link->signal();
        if (link->waitForSignal(LONG_MS) != 0) {
            code = 11;
        }
        link->signal();
        ::_exit(code);
    }
    ChildGuard child(link->getChildPid());
    EXPECT_TRUE(link->isParent());
    EXPECT_FALSE(link->isChild());
    EXPECT_EQ(0, link->waitForSignal(LONG_MS));
    // Nothing waiting: a zero time-out answers at once.
    EXPECT_EQ(1, link->waitForSignal(0));
    link->signal();
    EXPECT_EQ(0, link->waitForSignal(LONG_MS));
    // The child has ended: its write end is closed, without and with a time-out.
    EXPECT_EQ(2, link->waitForSignal());
    EXPECT_EQ(2, link->waitForSignal(0));
    EXPECT_EQ(0, link->waitForChildExit(LONG_MS));
    child.released();
    // Reaped already: the system knows no such child.
    EXPECT_EQ(0, link->waitForChildExit(LONG_MS));
}

TEST(ForkImplTest, AKilledChildEndsTheParentsWaitAndTheExitWaitTimesOutBefore)
{
    std::unique_ptr<Fork> link = makeFork();
    ASSERT_NE(nullptr, link);
    if (link->isChild()) {
        link->waitForSignal(LONG_MS);
        ::_exit(0);
    }
    ChildGuard child(link->getChildPid());
    EXPECT_EQ(1, link->waitForChildExit(0));
    EXPECT_EQ(1, link->waitForChildExit(30));
    ASSERT_EQ(0, ::kill(link->getChildPid(), SIGKILL));
    EXPECT_EQ(2, link->waitForSignal(LONG_MS));
    EXPECT_EQ(0, link->waitForChildExit(LONG_MS));
    child.released();
}

TEST(ForkImplTest, ASignalWaitingBeforeTheWaitIsSeenWithZeroTimeOut)
{
    std::unique_ptr<Fork> link = makeFork();
    ASSERT_NE(nullptr, link);
    if (link->isChild()) {
        link->signal();
        link->waitForSignal(LONG_MS); // until the parent lets go
        ::_exit(0);
    }
    ChildGuard child(link->getChildPid());
    // Give the byte time to arrive, then poll without waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int result = 1;
    while (result == 1 && std::chrono::steady_clock::now() < deadline) {
        result = link->waitForSignal(0);
    }
    EXPECT_EQ(0, result);
    link->signal();
    EXPECT_EQ(0, child.exitCode());
}

TEST(ForkImplTest, AProcessForkedFromTheParentIsNeitherParentNorChild)
{
    std::unique_ptr<Fork> link = makeFork();
    ASSERT_NE(nullptr, link);
    if (link->isChild()) {
        link->waitForSignal(LONG_MS);
        ::_exit(0);
    }
    ChildGuard child(link->getChildPid());
    const pid_t grandchild = ::fork();
    ASSERT_NE(-1, grandchild);
    if (grandchild == 0) {
        const bool ok = !link->isParent() && !link->isChild() && link->waitForChildExit(0) == 2;
        ::_exit(ok ? 0 : 1);
    }
    EXPECT_EQ(0, testsupport::exitCodeOf(grandchild));
    EXPECT_TRUE(link->isParent());
    link->signal();
    EXPECT_EQ(0, child.exitCode());
}

/// Pipe descriptors of this process: (all, those without close-on-exec).
std::pair<int, int> countPipes()
{
    int all = 0;
    int inherited = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[128];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0) {
            continue;
        }
        target[n] = 0;
        if (std::strncmp(target, "pipe:", 5) != 0) {
            continue;
        }
        ++all;
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            ++inherited;
        }
    }
    return {all, inherited};
}

TEST(ForkImplTest, PipesAreCloseOnExec)
{
    const auto before = countPipes();
    std::unique_ptr<Fork> link = makeFork();
    ASSERT_NE(nullptr, link);
    if (link->isChild()) {
        link->waitForSignal(LONG_MS);
        ::_exit(0);
    }
    ChildGuard child(link->getChildPid());
    // A program started with exec must not hold an end of the link.
    const auto after = countPipes();
    EXPECT_EQ(before.first + 2, after.first);
    EXPECT_EQ(before.second, after.second);
    link->signal();
    EXPECT_EQ(0, child.exitCode());
}

TEST(ForkImplTest, SigtermClosesTheWriteEndOfADaemonisedChildWhichLivesOn)
{
    std::unique_ptr<Fork> link = makeFork(true);
    ASSERT_NE(nullptr, link);
    if (link->isChild()) {
        link->signal(); // ready
        // SIGTERM does not end it; it goes on waiting for the parent.
        int code = link->waitForSignal(LONG_MS) == 0 ? 0 : 1;
        if (::getsid(0) != ::getpid()) {
            code = 2;
        }
        ::_exit(code);
    }
    ChildGuard child(link->getChildPid());
    ASSERT_EQ(0, link->waitForSignal(LONG_MS));
    ASSERT_EQ(0, ::kill(link->getChildPid(), SIGTERM));
    EXPECT_EQ(2, link->waitForSignal(LONG_MS));
    link->signal();
    EXPECT_EQ(0, child.exitCode());
}

TEST(ForkImplTest, WhenTheParentSideExitsTheChildsNextWaitReturnsTwoAtOnce)
{
    // This test process adopts the orphaned child, so that it can reap it.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    int report[2];
    ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
    const pid_t middle = ::fork();
    ASSERT_NE(-1, middle);
    if (middle == 0) {
        ::close(report[0]);
        std::unique_ptr<Fork> link = ForkImpl::create(false);
        if (link == nullptr) {
            ::_exit(3);
        }
        if (link->isChild()) {
            // Wait without time-out: the parent's end going away must end it.
            const auto start = std::chrono::steady_clock::now();
            const int result = link->waitForSignal();
            const bool quick =
                std::chrono::steady_clock::now() - start < std::chrono::seconds(15);
            const char verdict = (result == 2 && quick) ? 'Y' : 'N';
            [[maybe_unused]] auto n = ::write(report[1], &verdict, 1);
            ::_exit(0);
        }
        const char pid = 'P';
        [[maybe_unused]] auto n = ::write(report[1], &pid, 1);
        ::_exit(0); // the link's parent side goes, without signalling
    }
    ::close(report[1]);
    EXPECT_EQ(0, testsupport::exitCodeOf(middle));
    char got[2] = {0, 0};
    std::size_t have = 0;
    pollfd fd{report[0], POLLIN, 0};
    while (have < 2 && ::poll(&fd, 1, 20000) > 0) {
        const ssize_t n = ::read(report[0], got + have, 2 - have);
        if (n <= 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    EXPECT_EQ(2U, have);
    EXPECT_EQ('P', got[0]);
    EXPECT_EQ('Y', got[1]);
    // Reap the adopted grandchild.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped < 0) {
            break; // no child left
        }
        if (reaped == 0) {
            ::usleep(2000);
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace forkimpltest
