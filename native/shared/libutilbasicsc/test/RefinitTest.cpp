#include <zq/refinit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Counters {
    std::atomic<int> inits{0};
    std::atomic<int> finis{0};
    int initResult = 1;
};

int countingInit(void* arg)
{
    auto* c = static_cast<Counters*>(arg);
    ++c->inits;
    return c->initResult;
}

// Slow enough that racing threads really meet the "initialisation running" state.
int slowInit(void* arg)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return countingInit(arg);
}

void countingFini(void* arg)
{
    ++static_cast<Counters*>(arg)->finis;
}

TEST(ZqRefinit, LifecycleOfOneWord)
{
    zq_refinit word = 0;
    Counters c;

    zq_RefinitResult r = zq_refinit_acquire(&word, countingInit, &c);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(word, ZQ_REFINIT_ONE_USER);

    r = zq_refinit_acquire(&word, countingInit, &c);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.code, ZQ_REFINIT_ADDED);
    EXPECT_EQ(c.inits, 1);

    EXPECT_EQ(zq_refinit_release(&word, countingFini, &c), ZQ_REFINIT_REMOVED);
    EXPECT_EQ(c.finis, 0);
    EXPECT_EQ(zq_refinit_release(&word, countingFini, &c), ZQ_REFINIT_FINALIZED);
    EXPECT_EQ(c.finis, 1);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(zq_refinit_release(&word, countingFini, &c), ZQ_REFINIT_E_NOT_INIT);
    EXPECT_EQ(c.finis, 1);

    // A finalised word can be initialised again.
    r = zq_refinit_acquire(&word, countingInit, &c);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(c.inits, 2);
}

TEST(ZqRefinit, InitResultDecidesTheWord)
{
    Counters c;
    zq_refinit word = 0;

    c.initResult = 0; // "not now": the next acquire tries again
    zq_RefinitResult r = zq_refinit_acquire(&word, countingInit, &c);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(word, 0);

    c.initResult = -7; // failed for good
    r = zq_refinit_acquire(&word, countingInit, &c);
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.code, -7);
    EXPECT_EQ(word, ZQ_REFINIT_FAILED);
    EXPECT_EQ(c.inits, 2);

    c.initResult = 1;
    r = zq_refinit_acquire(&word, countingInit, &c);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.code, ZQ_REFINIT_E_FAILED);
    EXPECT_EQ(c.inits, 2);
    EXPECT_EQ(zq_refinit_release(&word, countingFini, &c), ZQ_REFINIT_E_NOT_INIT);
    EXPECT_EQ(c.finis, 0);
}

TEST(ZqRefinit, BoundaryAndInvalidValues)
{
    Counters c;
    struct Case {
        int32_t word;
        int acquireCode;
        int32_t wordAfterAcquire;
        int releaseCode;
    };
    const Case cases[] = {
        {ZQ_REFINIT_MAX_USERS, ZQ_REFINIT_E_FULL, ZQ_REFINIT_MAX_USERS, ZQ_REFINIT_REMOVED},
        {(int32_t)0xEFFFFFFEu, ZQ_REFINIT_ADDED, ZQ_REFINIT_MAX_USERS, ZQ_REFINIT_REMOVED},
        {5, ZQ_REFINIT_E_INVALID, 5, ZQ_REFINIT_E_INVALID},
        {(int32_t)0xF0000000u, ZQ_REFINIT_E_INVALID, (int32_t)0xF0000000u, ZQ_REFINIT_E_INVALID},
        {-2, ZQ_REFINIT_E_INVALID, -2, ZQ_REFINIT_E_INVALID},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << tc.word);
        zq_refinit word = tc.word;
        const zq_RefinitResult r = zq_refinit_acquire(&word, countingInit, &c);
        EXPECT_FALSE(r.ran);
        EXPECT_EQ(r.code, tc.acquireCode);
        EXPECT_EQ(word, tc.wordAfterAcquire);
        word = tc.word;
        EXPECT_EQ(zq_refinit_release(&word, countingFini, &c), tc.releaseCode);
    }
    EXPECT_EQ(c.inits, 0);
    EXPECT_EQ(c.finis, 0);
}

TEST(ZqRefinit, WaitReturnsTheSettledValue)
{
    zq_refinit word = -1;
    std::thread settler([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        __atomic_store_n(&word, ZQ_REFINIT_ONE_USER, __ATOMIC_SEQ_CST);
    });
    EXPECT_EQ(zq_refinit_wait(&word), ZQ_REFINIT_ONE_USER);
    settler.join();
}

// Racing threads: exactly one runs the initialiser, the rest join as users; releasing from all
// threads at once runs the finaliser exactly once.
TEST(ZqRefinit, RacingAcquireAndReleaseRunEachFunctionOnce)
{
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        zq_refinit word = 0;
        Counters c;
        std::barrier start(kThreads);
        std::atomic<int> ran{0}, added{0}, removed{0}, finalized{0};

        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                const zq_RefinitResult r = zq_refinit_acquire(&word, slowInit, &c);
                if (r.ran) {
                    ++ran;
                } else if (r.code == ZQ_REFINIT_ADDED) {
                    ++added;
                }
                start.arrive_and_wait();
                const int code = zq_refinit_release(&word, countingFini, &c);
                if (code == ZQ_REFINIT_REMOVED) {
                    ++removed;
                } else if (code == ZQ_REFINIT_FINALIZED) {
                    ++finalized;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(added, kThreads - 1);
        EXPECT_EQ(c.inits, 1);
        EXPECT_EQ(removed, kThreads - 1);
        EXPECT_EQ(finalized, 1);
        EXPECT_EQ(c.finis, 1);
        EXPECT_EQ(word, 0);
    }
}

} // namespace
