#include <util/ThreadExitKey.h>

#include "ForkTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Each destructor has a key of its own: one for threads started in this process, one whose key
// is first made in a forked child.
std::mutex g_mutex;
std::vector<void*> g_ran;
std::atomic<int> g_ranInChild{0};

void recordExit(void* value) noexcept
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ran.push_back(value);
}

void countExitInChild(void* /*value*/) noexcept
{
    g_ranInChild.fetch_add(1, std::memory_order_relaxed);
}

std::vector<void*> takeRan()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<void*> ran;
    ran.swap(g_ran);
    std::sort(ran.begin(), ran.end());
    return ran;
}

/// Threads that arm the hook (with the address of their slot in values; armed twice when
/// twice is set) and as many that never do, all joined.
bool runThreads(std::vector<int>& values, bool twice)
{
    std::atomic<bool> armed{true};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < values.size(); ++i) {
        threads.emplace_back([&, i] {
            bool ok = util::runAtThreadExit<&recordExit>(&values[i]);
            if (twice) {
                ok = ok && util::runAtThreadExit<&recordExit>(&values[i]);
            }
            if (!ok) {
                armed = false;
            }
        });
        threads.emplace_back([] {});
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return armed;
}

std::vector<void*> addressesOf(std::vector<int>& values)
{
    std::vector<void*> addresses;
    for (int& value : values) {
        addresses.push_back(&value);
    }
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

} // namespace

TEST(ThreadExitKeyTest, OneKeyPerDestructorMadeOnce)
{
    const pthread_key_t* key = util::threadExitKey<&recordExit>();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(util::threadExitKey<&recordExit>(), key);
    const pthread_key_t* other = util::threadExitKey<&countExitInChild>();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(*other, *key);
}

TEST(ThreadExitKeyTest, RunsOnceForEachThreadThatArmedItWithItsValue)
{
    takeRan();
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "armed twice" : "armed once");
        std::vector<int> values(6);
        ASSERT_TRUE(runThreads(values, twice));
        // The threads that never armed it run nothing; the others once each, with their value.
        EXPECT_EQ(takeRan(), addressesOf(values));
    }
}

TEST(ThreadExitKeyTest, RunsForThreadsOfAForkedChild)
{
    takeRan();
    // The parent's key made and armed on this thread before the fork; in the child, one key
    // already made and one made there first.
    static int parentValue = 0;
    ASSERT_TRUE(util::runAtThreadExit<&recordExit>(&parentValue));
    const pid_t child = forktest::forkChild([] {
        std::vector<int> values(4);
        if (!runThreads(values, false) || takeRan() != addressesOf(values)) {
            return 1;
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([] { util::runAtThreadExit<&countExitInChild>(&g_ranInChild); });
            threads.emplace_back([] {});
        }
        for (auto& thread : threads) {
            thread.join();
        }
        return g_ranInChild.load() == 3 ? 0 : 2;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(forktest::waitChild(child), 0);
    // This thread's value stays armed for its own end; the child's threads ran nothing here.
    EXPECT_TRUE(takeRan().empty());
    EXPECT_EQ(g_ranInChild.load(), 0);
}
