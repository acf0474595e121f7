#include <zq/rwspin.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

int32_t load(const zq_rwspin& word)
{
    return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}

// Waits (bounded) until the predicate holds; the bound only keeps a broken lock from hanging.
template <typename Pred>
bool eventually(Pred pred)
{
    for (int i = 0; i < 5000; ++i) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

TEST(ZqRwspin, WordValues)
{
    zq_rwspin word = 0;
    zq_rwspin_lockRead(&word);
    zq_rwspin_lockRead(&word);
    EXPECT_EQ(word, 4);
    zq_rwspin_unlockRead(&word);
    zq_rwspin_unlockRead(&word);
    EXPECT_EQ(word, 0);
    zq_rwspin_lock(&word);
    EXPECT_EQ(word, ZQ_RWSPIN_WRITER);
    zq_rwspin_unlock(&word);
    EXPECT_EQ(word, 0);
}

// A writer waits for the readers inside; readers arriving after it claimed the word wait for it.
TEST(ZqRwspin, WriterWaitsForReadersAndBlocksNewOnes)
{
    zq_rwspin word = 0;
    std::atomic<int> releaseReaders{0};
    std::atomic<int> readersIn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&, i] {
            zq_rwspin_lockRead(&word);
            ++readersIn;
            while (releaseReaders.load() <= i) {
                std::this_thread::sleep_for(1ms);
            }
            zq_rwspin_unlockRead(&word);
        });
    }
    ASSERT_TRUE(eventually([&] { return readersIn == 3; }));

    std::atomic<bool> writerIn{false};
    std::atomic<bool> releaseWriter{false};
    std::thread writer([&] {
        zq_rwspin_lock(&word);
        writerIn = true;
        while (!releaseWriter) {
            std::this_thread::sleep_for(1ms);
        }
        zq_rwspin_unlock(&word);
    });
    ASSERT_TRUE(eventually([&] { return (load(word) & ZQ_RWSPIN_WRITER) != 0; }));

    std::atomic<bool> lateReaderIn{false};
    std::thread lateReader([&] {
        zq_rwspin_lockRead(&word);
        lateReaderIn = true;
        zq_rwspin_unlockRead(&word);
    });

    releaseReaders = 2; // two of three leave
    ASSERT_TRUE(eventually([&] { return load(word) == (ZQ_RWSPIN_WRITER | 2); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writerIn);
    EXPECT_FALSE(lateReaderIn);

    releaseReaders = 3;
    ASSERT_TRUE(eventually([&] { return writerIn.load(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(lateReaderIn) << "a reader entered while the writer held the word";

    releaseWriter = true;
    ASSERT_TRUE(eventually([&] { return lateReaderIn.load(); }));
    for (auto& t : readers) {
        t.join();
    }
    writer.join();
    lateReader.join();
    EXPECT_EQ(word, 0);
}

// The unflagged shared form lets readers join while a writer only waits.
TEST(ZqRwspin, UnflaggedSharedLockJoinsPastAWaitingWriter)
{
    zq_rwspin word = 0;
    zq_rwspin_lockRead(&word);
    std::thread writer([&] {
        zq_rwspin_lock(&word);
        zq_rwspin_unlock(&word);
    });
    ASSERT_TRUE(eventually([&] { return load(word) == (ZQ_RWSPIN_WRITER | 2); }));

    zq_rwspin_lockShared(&word, false); // must not block
    EXPECT_EQ(load(word), ZQ_RWSPIN_WRITER | 4);
    zq_rwspin_unlockRead(&word);
    zq_rwspin_unlockRead(&word);
    writer.join();
    EXPECT_EQ(word, 0);
}

// Readers must always see the pair consistent and writers must never lose an update.
TEST(ZqRwspin, RacingReadersAndWritersKeepDataConsistent)
{
    zq_rwspin word = 0;
    volatile long a = 0;
    volatile long b = 0;
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kWrites = 20000;
    std::atomic<bool> writersDone{false};
    std::atomic<long> torn{0};
    std::atomic<long> reads{0};

    std::barrier start(kWriters + kReaders);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kWrites; ++i) {
                zq_rwspin_lock(&word);
                a = a + 1;
                b = b + 1;
                zq_rwspin_unlock(&word);
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            do {
                zq_rwspin_lockRead(&word);
                if (a != b) {
                    ++torn;
                }
                zq_rwspin_unlockRead(&word);
                ++reads;
            } while (!writersDone);
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads[w].join();
    }
    writersDone = true;
    for (size_t i = kWriters; i < threads.size(); ++i) {
        threads[i].join();
    }
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(a, long(kWriters) * kWrites);
    EXPECT_EQ(b, long(kWriters) * kWrites);
    EXPECT_EQ(word, 0);
}

} // namespace
