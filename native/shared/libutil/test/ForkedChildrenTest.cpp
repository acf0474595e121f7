// The bounded waits of testsupport's forked children: a child that outlives its bound has its
// threads shown before it is killed, since a hung child's own log says nothing about where it
// waits.

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace forkedchildrentest {

using testing::HasSubstr;
using testing::Not;

namespace {

/// The child's frame that its printed stacks must show.
[[gnu::noinline]] void waitsForTheTest(int release)
{
    char byte = 0;
    (void)!::read(release, &byte, 1);
}

/// A child that sits in waitsForTheTest until the test process ends; given once it got there.
class WaitingChild {
public:
    WaitingChild()
    {
        int ready[2] = {-1, -1};
        if (::pipe2(m_release, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            (void)!::write(ready[1], "r", 1);
            waitsForTheTest(m_release[0]);
            ::_exit(0);
        }
        ::close(ready[1]);
        pollfd fd{ready[0], POLLIN, 0};
        m_ready = m_pid > 0 && ::poll(&fd, 1, 20'000) == 1;
        ::close(ready[0]);
    }
    ~WaitingChild()
    {
        ::close(m_release[0]);
        ::close(m_release[1]);
    }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    pid_t pid() const { return m_pid; }
    bool ready() const { return m_ready; }

private:
    int m_release[2] = {-1, -1};
    pid_t m_pid = -1;
    bool m_ready = false;
};

/// What `end` printed to the error stream.
std::string printedBy(const std::function<void()>& end)
{
    testing::internal::CaptureStderr();
    end();
    return testing::internal::GetCapturedStderr();
}

bool isGone(pid_t pid)
{
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

bool hasGdb()
{
    return std::system("command -v gdb >/dev/null 2>&1") == 0;
}

} // namespace

// Each bounded wait that gives up on a running child: the kernel's view of its threads, then
// gdb's stacks down to the frame it waits in, and the child is gone afterwards.
TEST(ForkedChildrenTest, AChildPastItsBoundHasItsStacksPrintedBeforeItIsKilled)
{
    using std::chrono::milliseconds;
    const std::function<void(pid_t)> ends[] = {
        [](pid_t pid) {
            int status = 0;
            EXPECT_FALSE(testsupport::reaped(pid, status, milliseconds(100)));
        },
        [](pid_t pid) { EXPECT_EQ(testsupport::exitCodeOf(pid, milliseconds(100)), -1); },
        [](pid_t pid) { const testsupport::ChildGuard guard(pid, milliseconds(0)); },
    };
    for (const auto& end : ends) {
        const WaitingChild child;
        ASSERT_TRUE(child.ready());
        const std::string printed = printedBy([&] { end(child.pid()); });
        EXPECT_THAT(printed, HasSubstr("child " + std::to_string(child.pid()) +
                                       " did not end in time"));
        EXPECT_THAT(printed, HasSubstr(") state "));
        if (hasGdb()) {
            EXPECT_THAT(printed, HasSubstr("waitsForTheTest")) << printed;
        }
        EXPECT_TRUE(isGone(child.pid()));
    }
}

// A guard that kills a child before its bound (a peer that runs until the test ends) says
// nothing.
TEST(ForkedChildrenTest, AGuardEndsAYoungChildQuietly)
{
    const WaitingChild child;
    ASSERT_TRUE(child.ready());
    const std::string printed = printedBy([&] { const testsupport::ChildGuard guard(child.pid()); });
    EXPECT_THAT(printed, Not(HasSubstr("did not end")));
    EXPECT_TRUE(isGone(child.pid()));
}

// Without gdb a note says why there are no stacks, and the child is killed all the same.
TEST(ForkedChildrenTest, WithoutGdbANoteStandsForTheStacks)
{
    const WaitingChild child;
    ASSERT_TRUE(child.ready());
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    const std::string printed = printedBy([&] { EXPECT_EQ(testsupport::exitCodeOf(child.pid(), std::chrono::milliseconds(50)), -1); });
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_THAT(printed, HasSubstr("no gdb on PATH"));
    EXPECT_TRUE(isGone(child.pid()));
}

} // namespace forkedchildrentest
