#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace forkamidthreadchurntest {

namespace {

/// Allocates and releases blocks of several size classes, large ones included.
std::size_t allocateAround()
{
    std::size_t total = 0;
    for (std::size_t size : {16U, 100U, 1000U, 5000U, 70'000U, 300'000U}) {
        std::vector<char> block(size, 'x');
        total += static_cast<std::size_t>(block[size / 2]);
    }
    return total;
}

} // namespace

// Children forked while other threads of the parent keep starting and ending threads, each of
// which allocates: every child allocates, starts a thread of its own and ends by itself. The
// address-sanitized runtime takes locks of its own when a thread starts and ends, outside any
// allocation (see testsupport's fork gate).
TEST(ForkAmidThreadChurnTest, ChildrenForkedWhileThreadsStartAndEndNeverHang)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the runtime stops children that start threads after a multi-threaded fork";
#endif
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    for (int t = 0; t < 3; ++t) {
        churners.emplace_back([&] {
            while (!stop.load()) {
                std::thread([] { (void)allocateAround(); }).join();
            }
        });
    }
    int hung = 0;
    for (int round = 0; round < 100 && hung == 0; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            std::size_t total = allocateAround();
            std::thread([&] { total += allocateAround(); }).join();
            ::_exit(total > 0 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        const int code = testsupport::exitCodeOf(child, std::chrono::seconds(30));
        EXPECT_EQ(code, 0) << "round " << round;
        hung += code != 0 ? 1 : 0;
    }
    stop = true;
    for (std::thread& thread : churners) {
        thread.join();
    }
}

} // namespace forkamidthreadchurntest
