#include <util/AprInitializer.h>
#include <util/thread/AgentThreadScheduling.h>
#include <util/thread/ThreadWithResult.h>

#include "ForkTestSupport.h"
#include "OneCpu.h"
#include "ThreadTestSupport.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

using util::thread::AgentThreadAttributes;
using util::thread::AgentThreadScheduling;
using util::thread::ThreadWithResult;

namespace {

// How the calling thread is scheduled: its nice value and its fair-scheduler slice (0 on a
// kernel without per-thread slices).
struct Observed {
    int nice = 0;
    std::uint64_t sliceNanos = 0;
};

Observed ownScheduling()
{
    struct {
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    } attr{};
    Observed seen;
    errno = 0;
    seen.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0) {
        seen.sliceNanos = attr.runtime;
    }
    return seen;
}

// What an agent thread started from the calling thread sees of itself; with `nested`, what
// an agent thread that it starts sees.
Observed inAgentThread(bool nested = false)
{
    ThreadWithResult<Observed> thread(AgentThreadAttributes{nullptr, "schedulingprobe", 0}, [&] {
        return nested ? inAgentThread(false) : ownScheduling();
    });
    thread.thread().join();
    return thread.result()->value();
}

// Sets the process-wide values for one case and restores them.
class Setting {
public:
    explicit Setting(AgentThreadScheduling values)
        : m_saved(util::thread::getAgentThreadScheduling())
    {
        util::thread::setAgentThreadScheduling(values);
    }
    ~Setting() { util::thread::setAgentThreadScheduling(m_saved); }
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

private:
    AgentThreadScheduling m_saved;
};

// What the values give counted from a thread scheduled as `base`.
Observed expected(const Observed& base, AgentThreadScheduling values)
{
    Observed result;
    result.nice = std::min(19, base.nice + values.niceIncrement);
    if (base.sliceNanos == 0 || values.sliceMicros < 0) {
        result.sliceNanos = base.sliceNanos; // no per-thread slices, or left alone
    } else if (values.sliceMicros == 0) {
        result.sliceNanos = 2 * base.sliceNanos;
    } else {
        result.sliceNanos = std::min<std::uint64_t>(
            100'000'000, static_cast<std::uint64_t>(values.sliceMicros) * 1000);
    }
    return result;
}

class UtilAgentThreadScheduling : public testing::Test {
protected:
    util::AprInitializer m_apr;
};

TEST_F(UtilAgentThreadScheduling, AnAgentThreadRunsBelowTheThreadThatStartedIt)
{
    const Observed base = ownScheduling();
    struct Case {
        AgentThreadScheduling values;
        const char* what;
    };
    const Case cases[] = {
        {AgentThreadScheduling{}, "the defaults: twice the starter's slice"},
        {{5, 0}, "+5, twice the starter's slice"},
        {{0, -1}, "both left alone"},
        {{30, 7000}, "nice capped at 19, an explicit slice"},
        {{2, 400'000}, "a slice beyond the scheduler's bound is capped at 100 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Setting setting(c.values);
        const Observed want = expected(base, c.values);
        const Observed got = inAgentThread();
        EXPECT_EQ(got.nice, want.nice);
        EXPECT_EQ(got.sliceNanos, want.sliceNanos);
        // The starting thread itself is left as it was.
        EXPECT_EQ(ownScheduling().nice, base.nice);
        EXPECT_EQ(ownScheduling().sliceNanos, base.sliceNanos);
    }
}

TEST_F(UtilAgentThreadScheduling, AThreadStartedByAnAgentThreadCountsFromTheSameApplicationThread)
{
    const Observed base = ownScheduling();
    const Setting setting(AgentThreadScheduling{4, 0});
    const Observed want = expected(base, {4, 0});
    const Observed inner = inAgentThread(true);
    EXPECT_EQ(inner.nice, want.nice);
    EXPECT_EQ(inner.sliceNanos, want.sliceNanos);
}

// A forking server's worker that switched from root to another user before it makes its
// agent threads anew, with its own thread at a nice value of its own: they count from it, and
// nothing of it needs a privilege.
TEST_F(UtilAgentThreadScheduling, AWorkerThatSwitchedUserGetsTheSameAfterTheFork)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the runtime stops children that start threads after a multi-threaded fork";
#endif
    if (::geteuid() != 0) {
        GTEST_SKIP() << "switching user needs root";
    }
    const Setting setting(AgentThreadScheduling{5, 0});
    // The master's own agent thread runs (lowered) while it forks.
    std::atomic<bool> stop{false};
    ThreadWithResult<void> master(AgentThreadAttributes{nullptr, "masterthread", 0}, [&] {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const pid_t child = forktest::forkChild([] {
        const gid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0 || ::geteuid() != nobody) {
            return 2;
        }
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 3) != 0) {
            return 3;
        }
        const Observed base = ownScheduling();
        const Observed want = expected(base, AgentThreadScheduling{5, 0});
        const Observed got = inAgentThread();
        if (got.nice != want.nice || want.nice != 8) {
            return 4;
        }
        return got.sliceNanos == want.sliceNanos ? 0 : 5;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(forktest::waitChild(child), 0)
        << "2: no switch, 3: no nice of its own, 4: nice, 5: slice";
    stop = true;
    master.thread().join();
}

std::uint64_t cpuNanos(clockid_t clock)
{
    timespec now{};
    (void)::clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// A lower weight, when asked for, must not starve the agent: on a CPU that application threads
// keep full, an agent thread at +5 still gets a fair part of it (it weighs a third of one at
// 0), so its queues drain. Measured against the application threads on the same CPU over the
// same time, so another load on the machine changes nothing.
TEST_F(UtilAgentThreadScheduling, OnAFullCpuAnAgentThreadStillGetsItsShare)
{
    const testsupport::OneCpu crowded;
    ASSERT_TRUE(crowded.pinned());
    const Setting setting(AgentThreadScheduling{5, 0});
    constexpr int kSpinners = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<clockid_t> clocks(kSpinners);
    std::vector<std::thread> spinners;
    for (int i = 0; i < kSpinners; ++i) {
        spinners.emplace_back([&, i] {
            (void)::pthread_getcpuclockid(::pthread_self(), &clocks[static_cast<std::size_t>(i)]);
            ++started;
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return started.load() == kSpinners; }, "spinners running"));
    auto spun = [&] {
        std::uint64_t sum = 0;
        for (clockid_t clock : clocks) {
            sum += cpuNanos(clock);
        }
        return sum / kSpinners;
    };
    // The agent's work: 40 ms of CPU, as a sender's cycle under a burst of requests.
    constexpr std::uint64_t kWork = 40'000'000;
    ThreadWithResult<double> agent(AgentThreadAttributes{nullptr, "drainer", 0}, [&] {
        const std::uint64_t spinnersBefore = spun();
        const std::uint64_t own = cpuNanos(CLOCK_THREAD_CPUTIME_ID);
        while (cpuNanos(CLOCK_THREAD_CPUTIME_ID) - own < kWork) {
        }
        return static_cast<double>(kWork) / static_cast<double>(spun() - spinnersBefore + 1);
    });
    agent.thread().join();
    stop = true;
    for (std::thread& spinner : spinners) {
        spinner.join();
    }
    const double share = agent.result()->value();
    // A third by weight; far below that would be starving (an idle-class thread gets 1/340).
    EXPECT_GT(share, 0.1) << "agent CPU / one application thread's CPU";
    EXPECT_LT(share, 0.8) << "the agent thread did not give way";
}

} // namespace
