/*
 * Checks that a run-once object calls its callable a single time, refuses a nested call from the
 * running thread, and works again in a forked child. The first test races four threads and then
 * nests a call. The second forks while a runner thread is held inside the callable, so its order
 * is fixed: wait for the runner, fork, release, join.
 */
#include <util/AtomicOnce.h>

#include <ForkedChildren.h>
#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AtomicOnceTest, RunsOnceAndRefusesANestedCall)
{
    util::AtomicOnce once;
    int runs = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { once.run([&] { ++runs; }); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(once.isDone());

    util::AtomicOnce nested;
    std::string message;
    try {
        // The inner run throws on the same thread and its exception passes out through the outer
        // run, so neither counts as done.
        nested.run([&] { nested.run([] {}); });
    } catch (const util::RecursionException& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("AtomicOnce: recursive call detected"), std::string::npos);
    EXPECT_FALSE(nested.isDone()) << "a failed run leaves the once to do";
    nested.run([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

} // namespace

namespace atomiconcefork {

// A child forked while another thread is inside the once has that thread's mutex held and no
// thread to release it: after the reset the child runs the callable itself. A once the parent
// finished stays done in the child.
TEST(AtomicOnceTest, AChildForkedDuringARunRunsItAfterTheReset)
{
    util::AtomicOnce pending;
    util::AtomicOnce finished;
    finished.run([] {});
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::thread runner([&] {
        pending.run([&] {
            EXPECT_TRUE(pending.isRunningOnThisThread());
            inside = true;
            while (!release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return inside.load(); },
                                       "the runner to be inside the pending run"));
    EXPECT_FALSE(pending.isRunningOnThisThread());

    // In the child's copy release stays false and the runner thread does not exist.
    const pid_t child = ::fork();
    if (child == 0) {
        pending.resetAfterFork();
        finished.resetAfterFork();
        int runs = 0;
        pending.run([&] { ++runs; });
        // Adding 10 makes a wrong second run show: runs would be 11, not 1.
        finished.run([&] { runs += 10; });
        ::_exit(runs == 1 && pending.isDone() ? 0 : 1);
    }
    // Release and join come before ASSERT_GT, which returns on failure: destroying a joinable
    // thread calls std::terminate.
    release = true;
    runner.join();
    ASSERT_GT(child, 0);
    EXPECT_EQ(testsupport::exitCodeOf(child), 0);
    EXPECT_TRUE(pending.isDone());
}

} // namespace atomiconcefork
