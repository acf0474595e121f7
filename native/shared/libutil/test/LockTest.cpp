/*
 * Exercises the lock classes from several threads, first through their common interface with one
 * parameterised suite and then each with its own rules. Blocking is shown by a helper thread whose
 * future stays unready for a short time; progress is shown by the same future becoming ready after
 * the lock is released. Each test therefore has to release what it holds before it waits for the
 * helper. The last parts cover the scope object that holds a lock for its lifetime and the
 * variables that guard a single value with atomics or a spin word.
 */
#include <WaitUntil.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/AtomicReadWriteLock.h>
#include <util/Lock.h>
#include <util/LockedScope.h>
#include <util/Mutex.h>
#include <util/MutexWithPool.h>
#include <util/ReadWriteLock.h>
#include <util/SpinLock.h>
#include <util/TypedReadWriteLock.h>
#include <util/detail/AtomicSynchronizedVariable.h>
#include <util/detail/SpinBackoff.h>
#include <util/detail/SpinLockSynchronizedVariable.h>
#include <util/detail/SpinLockWord.h>

#include <gtest/gtest.h>

#include <apr_thread_mutex.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using ReadersFirstLock = util::TypedReadWriteLock<util::ReadWritePriority::READERS_FIRST>;
using WritersFirstLock = util::TypedReadWriteLock<util::ReadWritePriority::WRITERS_FIRST>;

// Long enough for a thread that should get through to do so on a loaded
// machine; short waits only ever prove that something is (still) blocked.
constexpr auto kGetsThroughLock = 10s;
constexpr auto kStaysBlockedLock = 100ms;

class AprLockTest : public ::testing::Test {
protected:
    // The order of these two members matters: APR has to be initialised before the pool is
    // created, and the pool has to go before APR is shut down. Members are built in declaration
    // order and destroyed in reverse.
    util::AprInitializer m_apr;
    util::AprPool m_pool;
};

// Runs `body` on its own thread; the future reports when it is done.
std::future<void> runAsync(std::function<void()> body)
{
    // The async policy is required. A deferred task would run only inside get() or wait(), so it
    // would not compete for the lock and wait_for would not report it as ready.
    return std::async(std::launch::async, std::move(body));
}

// Only looks at the state and does not consume the future, so a test can ask first and still wait
// for the same future afterwards.
bool finishes(std::future<void>& f, std::chrono::milliseconds within)
{
    return f.wait_for(within) == std::future_status::ready;
}

// Waits for a thread of runAsync that must get through. One that stays blocked ends the test
// process with `what`: leaving the test would block in the future's destructor.
void getsThrough(std::future<void>& f, const char* what)
{
    testsupport::readyOrAbort(f, kGetsThroughLock, what);
    // Besides collecting the result, this rethrows an exception that escaped from the body.
    f.get();
}

// The answer of a std::async call, as getsThrough waits for it.
template <typename T>
T answerOf(std::future<T> f, const char* what)
{
    testsupport::readyOrAbort(f, kGetsThroughLock, what);
    return f.get();
}

// ---------------------------------------------------------------------------
// Every lock kind behind util::Lock

struct LockKind {
    const char* name;
    // Receives the fixture's pool; the kinds that need no pool ignore it.
    std::function<std::unique_ptr<util::Lock>(apr_pool_t*)> make;
    bool sharedMode; // lockRead lets several readers in at once
};

std::vector<LockKind> allLockKinds()
{
    return {
        {"NestedMutex", [](apr_pool_t* p) { return std::make_unique<util::Mutex>(p); }, false},
        {"PlainMutex",
         [](apr_pool_t* p) { return std::make_unique<util::Mutex>(p, APR_THREAD_MUTEX_UNNESTED); },
         false},
        {"MutexWithPool", [](apr_pool_t*) { return std::make_unique<util::MutexWithPool>(); },
         false},
        {"AprReadWriteLock", [](apr_pool_t* p) { return std::make_unique<util::ReadWriteLock>(p); },
         true},
        {"SpinLock", [](apr_pool_t*) { return std::make_unique<util::SpinLock>(); }, false},
        {"AtomicReadWriteLock",
         [](apr_pool_t*) { return std::make_unique<util::AtomicReadWriteLock>(); }, true},
        {"ReadersFirstLock", [](apr_pool_t*) { return std::make_unique<ReadersFirstLock>(); },
         true},
        {"WritersFirstLock", [](apr_pool_t*) { return std::make_unique<WritersFirstLock>(); },
         true},
    };
}

class EveryLock : public AprLockTest, public ::testing::WithParamInterface<LockKind> {
protected:
    // A test keeps the lock in a local variable, which is destroyed before the fixture and so
    // before the pool it was made from.
    std::unique_ptr<util::Lock> make() { return GetParam().make(m_pool.get()); }
};

// A read-modify-write split into a load and a store loses updates unless the
// lock really excludes the other threads.
TEST_P(EveryLock, ExclusiveLockExcludesOtherThreads)
{
    auto lock = make();
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    // Atomic only so that a lock that fails to exclude gives a wrong count instead of undefined
    // behaviour. The relaxed order leaves it to the lock to make one thread's store visible to the
    // next.
    std::atomic<long> counter{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                lock->lock();
                // Two threads inside together could both load 5 and both store 6, and one round
                // would be missing from the total.
                counter.store(counter.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
                lock->unlock();
            }
        });
    }
    for (auto& t : threads) {
        testsupport::joinWithin(t, "a locking thread to end");
    }
    // Four threads of 20000 rounds give 80000; a smaller number means lost updates.
    EXPECT_EQ(counter.load(), long{kThreads} * kRounds);
}

// Writers move two values in two steps; a reader that ever sees them differ
// was let in while a writer was inside.
TEST_P(EveryLock, ReadersNeverSeeAHalfDoneWrite)
{
    auto lock = make();
    std::atomic<long> first{0};
    std::atomic<long> second{0};
    std::atomic<long> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                lock->lock();
                first.store(first.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                // Giving up the processor between the two steps widens the moment in which the
                // values differ, so a reader wrongly let in is more likely to notice.
                std::this_thread::yield();
                second.store(second.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                lock->unlock();
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            // A bounded count: reader-first kinds may keep writers out meanwhile.
            for (int i = 0; i < 5000; ++i) {
                lock->lockRead();
                if (first.load(std::memory_order_relaxed) !=
                    second.load(std::memory_order_relaxed)) {
                    torn.fetch_add(1);
                }
                lock->unlockRead();
            }
        });
    }
    for (auto& t : threads) {
        testsupport::joinWithin(t, "a locking thread to end");
    }
    EXPECT_EQ(torn.load(), 0);
    // Two writers with 5000 rounds each. The totals also show that writers excluded each other,
    // since a lost update would leave them lower.
    EXPECT_EQ(first.load(), 10000);
    EXPECT_EQ(second.load(), 10000);
}

// Shared locks share where the kind has a shared mode; elsewhere lockRead is
// as exclusive as lock.
TEST_P(EveryLock, LockReadIsSharedOnlyWhereTheKindHasASharedMode)
{
    auto lock = make();
    lock->lockRead();
    // The second reader has to be another thread: the nested mutex would let its own holder in
    // again, and the plain one would block this thread for good.
    auto other = runAsync([&] {
        lock->lockRead();
        lock->unlockRead();
    });
    if (GetParam().sharedMode) {
        EXPECT_TRUE(finishes(other, kGetsThroughLock)) << "a second reader was kept out";
        // Released only after the check, so the second reader has come and gone while the first
        // was still inside.
        lock->unlockRead();
    } else {
        EXPECT_FALSE(finishes(other, kStaysBlockedLock)) << "lockRead did not exclude";
        lock->unlockRead();
    }
    // With a shared mode the future is ready by now. Otherwise the reader could not enter until
    // the unlock just above.
    getsThrough(other, "the second reader to get in once the first left");
}

TEST_P(EveryLock, AWriterWaitsForAReader)
{
    auto lock = make();
    lock->lockRead();
    // Set inside the lock, so it tells a writer that got in from one that merely has not finished.
    std::atomic<bool> inside{false};
    auto writer = runAsync([&] {
        lock->lock();
        inside = true;
        lock->unlock();
    });
    EXPECT_FALSE(finishes(writer, kStaysBlockedLock));
    EXPECT_FALSE(inside.load());
    // The first reader leaves only after both checks, so what holds the writer back until here is
    // the shared lock alone.
    lock->unlockRead();
    getsThrough(writer, "the writer to get in once the reader left");
    EXPECT_TRUE(inside.load());
}

// The kind names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryLock, ::testing::ValuesIn(allLockKinds()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// util::Mutex and util::MutexWithPool

using MutexTest = AprLockTest;

TEST_F(MutexTest, NestedMutexIsReentrantAndNeedsAsManyUnlocks)
{
    util::Mutex mutex(m_pool.get());
    mutex.lock();
    mutex.lock();
    EXPECT_TRUE(mutex.tryLock()); // the holder may take it once more
    // Asks from another thread, because the holder's own tryLock would succeed and only add a
    // level.
    auto othersTry = [&] {
        return std::async(std::launch::async, [&] { return mutex.tryLock(); });
    };

    mutex.unlock();
    mutex.unlock();
    EXPECT_FALSE(answerOf(othersTry(), "another thread's tryLock to answer"))
        << "released after two of three locks";
    // The third unlock matches the successful tryLock, which counted as a level like the two lock
    // calls.
    mutex.unlock();

    auto other = std::async(std::launch::async, [&] {
        const bool taken = mutex.tryLock();
        if (taken) {
            // The thread that took the mutex gives it back itself, before it ends, since a mutex
            // belongs to the thread that locked it.
            mutex.unlock();
        }
        return taken;
    });
    EXPECT_TRUE(answerOf(std::move(other), "another thread's tryLock to answer"));
}

TEST_F(MutexTest, PlainMutexIsNotReentrant)
{
    util::Mutex mutex(m_pool.get(), APR_THREAD_MUTEX_UNNESTED);
    mutex.lock();
    // The same call succeeds on the default kind above; here the type given to the constructor
    // makes the difference.
    EXPECT_FALSE(mutex.tryLock()) << "the holder took a plain mutex again";
    mutex.unlock();
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST_F(MutexTest, TryLockFailsAtOnceWhileAnotherThreadHoldsIt)
{
    // The default kind is reentrant, so the holder must be another thread for tryLock to fail. One
    // promise reports that the mutex is taken, the other keeps the holder inside until the checks
    // are done.
    util::Mutex mutex(m_pool.get());
    std::promise<void> taken;
    std::promise<void> release;
    auto holder = runAsync([&] {
        mutex.lock();
        taken.set_value();
        release.get_future().wait();
        mutex.unlock();
    });
    // Without this wait tryLock could run before the holder has locked, and would then succeed.
    testsupport::readyOrAbort(taken.get_future(), kGetsThroughLock, "the holder to take the mutex");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mutex.tryLock());
    // The holder stays inside until the release below, so a tryLock that waited for it could not
    // return at all. The limit of one second leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "tryLock waited";

    release.set_value();
    getsThrough(holder, "the holder to unlock and leave");
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

TEST_F(MutexTest, MutexWithPoolIsNested)
{
    util::MutexWithPool mutex;
    mutex.lock();
    // On this mutex lockRead is a further level of the same lock, so it returns at once for the
    // holder and needs an unlock of its own.
    mutex.lockRead();
    EXPECT_FALSE(answerOf(std::async(std::launch::async, [&] { return mutex.tryLock(); }),
                          "another thread's tryLock to answer"));
    mutex.unlockRead();
    mutex.unlock();
    EXPECT_TRUE(answerOf(std::async(std::launch::async,
                                    [&] {
                                        const bool taken = mutex.tryLock();
                                        if (taken) {
                                            mutex.unlock();
                                        }
                                        return taken;
                                    }),
                         "another thread's tryLock to answer"));
}

// ---------------------------------------------------------------------------
// util::ReadWriteLock

using ReadWriteLockTest = AprLockTest;

TEST_F(ReadWriteLockTest, AMovedFromLockIgnoresLockAndUnlock)
{
    // After the move the original has no lock behind it. Its calls must return at once and must
    // not reach the lock that the new object now holds, which the second half checks with a reader
    // on another thread.
    util::ReadWriteLock original(m_pool.get());
    util::ReadWriteLock moved(std::move(original));

    original.lock();
    original.lock(); // would deadlock on a real lock
    original.lockRead();
    original.unlockRead();
    original.unlock();

    // The lock went along with the move.
    moved.lock();
    auto reader = runAsync([&] {
        moved.lockRead();
        moved.unlockRead();
    });
    EXPECT_FALSE(finishes(reader, kStaysBlockedLock));
    moved.unlock();
    getsThrough(reader, "the reader to get in once the moved lock was unlocked");
}

// ---------------------------------------------------------------------------
// Spin words

TEST(SpinWordTest, AcquireTakesTheWordAndReleaseFreesIt)
{
    // 0 means free and 1 means held. The caller owns the plain integer, and the functions treat it
    // as the lock.
    std::int32_t word = 0;
    util::detail::spinLockAcquire(word);
    EXPECT_EQ(word, 1);

    std::atomic<bool> acquired{false};
    auto waiter = runAsync([&] {
        util::detail::spinLockAcquire(word);
        acquired = true;
    });
    EXPECT_FALSE(finishes(waiter, kStaysBlockedLock));
    // The flag is read instead of the word, because the waiter works on the word at this moment
    // and a plain read would be a data race.
    EXPECT_FALSE(acquired.load());

    util::detail::spinLockRelease(word); // any thread may release
    getsThrough(waiter, "the waiter to take the released spin word");
    // The plain read is allowed again, since waiting for the future orders it after everything the
    // waiter did.
    EXPECT_EQ(word, 1) << "the waiter holds it now";
    util::detail::spinLockRelease(word);
    EXPECT_EQ(word, 0);
}

TEST(SpinWordTest, SlowPathReturnsAtOnceOnAFreeWord)
{
    std::int32_t word = 0;
    // Called directly, without a failed fast attempt before it. The slow path must test the word
    // before it waits, and must take it as well.
    util::detail::spinLockAcquireSlow(word);
    EXPECT_EQ(word, 1);
}

TEST(SpinBackoffTest, SleepsAMillisecondPerAttemptFromTheFortieth)
{
    util::detail::SpinBackoff backoff;
    // These calls bring the counter to 40, the point from which each further call sleeps.
    for (int i = 0; i < 40; ++i) {
        backoff.wait();
    }
    EXPECT_EQ(backoff.attempts(), 40u);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        backoff.wait();
    }
    // Five sleeps of at least one millisecond give at least 5 ms. Only the lower limit is checked,
    // since a sleep may last longer than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

// ---------------------------------------------------------------------------
// The reader/writer word

using Word = util::AtomicReadWriteLock;

// Reads the word while other threads change it. The atomic reference makes that well defined on a
// plain integer.
std::int32_t peek(std::int32_t& word)
{
    return std::atomic_ref<std::int32_t>(word).load();
}

// Whether the word reached the state within the bound. Callers go on after a failure (EXPECT):
// what they do next unblocks the threads that the futures' destructors wait for.
bool wordSettles(const std::function<bool()>& condition, const char* what)
{
    return testsupport::waitUntil(condition, kGetsThroughLock, what);
}

TEST(ReadWriteWordTest, WordCountsReadersInTwosAndWriterInBitZero)
{
    std::int32_t word = 0;
    Word::lockReadWord(word);
    Word::lockReadWord(word);
    // Two readers add 2 each and give 4, which leaves bit zero free for the writer's 1.
    EXPECT_EQ(word, 4);
    Word::unlockReadWord(word);
    Word::unlockReadWord(word);
    EXPECT_EQ(word, 0);
    Word::lockWord(word);
    EXPECT_EQ(word, 1);
    Word::unlockWord(word);
    EXPECT_EQ(word, 0);
}

TEST(ReadWriteWordTest, WriterEntersOnlyWhenTheLastReaderHasLeft)
{
    std::int32_t word = 0;
    for (int i = 0; i < 3; ++i) {
        Word::lockReadWord(word);
    }
    // Starts at -1, which the word does not take here, so a writer that did not get to its store
    // would be noticed.
    std::atomic<std::int32_t> seenByWriter{-1};
    auto writer = runAsync([&] {
        Word::lockWord(word);
        seenByWriter = peek(word);
        Word::unlockWord(word);
    });
    // Three readers count 6 and the waiting writer adds its bit, which gives 7. Waiting for this
    // value makes sure that the readers below leave while a writer is already waiting.
    EXPECT_TRUE(wordSettles([&] { return peek(word) == 7; }, "the writer to announce itself"));
    Word::unlockReadWord(word);
    Word::unlockReadWord(word);
    // Two readers have gone, 7 - 2 - 2 = 3, so one reader and the writer's mark remain.
    EXPECT_FALSE(finishes(writer, kStaysBlockedLock)) << "writer entered with a reader inside";
    Word::unlockReadWord(word);
    getsThrough(writer, "the writer to enter once the last reader left");
    // The last reader has left and only the writer's bit remains, which is the state the writer
    // must find inside.
    EXPECT_EQ(seenByWriter.load(), 1);
    EXPECT_EQ(word, 0);
}

// A reader arriving while a writer waits is held back until the writer is done.
TEST(ReadWriteWordTest, WaitingWriterBlocksNewReaders)
{
    std::int32_t word = 0;
    Word::lockReadWord(word); // the first reader, inside

    // Each thread takes its number from this counter while it holds the lock, so the numbers give
    // the order of entry: 1 for the writer and 2 for the late reader.
    std::atomic<int> order{0};
    std::atomic<int> writerDone{0};
    std::atomic<int> lateReaderIn{0};
    std::promise<void> releaseWriter;
    auto writer = runAsync([&] {
        Word::lockWord(word);
        // Keeps the writer inside until the test lets it go, so there is time to see that the late
        // reader is still out.
        releaseWriter.get_future().wait();
        writerDone = ++order;
        Word::unlockWord(word);
    });
    EXPECT_TRUE(
        wordSettles([&] { return peek(word) == 3; }, "the writer to wait beside the reader"));

    // Started only once the word reads 3, the first reader's 2 plus the writer's bit. Started
    // earlier, it could arrive before the writer and rightly get in.
    auto lateReader = runAsync([&] {
        Word::lockReadWord(word);
        lateReaderIn = ++order;
        Word::unlockReadWord(word);
    });
    EXPECT_FALSE(finishes(lateReader, kStaysBlockedLock)) << "reader overtook a waiting writer";

    Word::unlockReadWord(word); // the writer gets in, the late reader still waits
    EXPECT_TRUE(wordSettles([&] { return peek(word) == 1 || peek(word) == 3; },
                            "the word to hold the writer, or still the waiting writer"));
    // Whether the writer is already inside or just about to enter, it cannot leave before the
    // promise below is set, so the reader has to stay blocked.
    EXPECT_FALSE(finishes(lateReader, kStaysBlockedLock));
    releaseWriter.set_value();
    getsThrough(writer, "the released writer to leave");
    getsThrough(lateReader, "the late reader to get in after the writer");
    EXPECT_EQ(writerDone.load(), 1);
    EXPECT_EQ(lateReaderIn.load(), 2);
    EXPECT_EQ(word, 0);
}

TEST(ReadWriteWordTest, WritersExcludeEachOther)
{
    std::int32_t word = 0;
    Word::lockWord(word);
    auto second = runAsync([&] {
        Word::lockWord(word);
        Word::unlockWord(word);
    });
    EXPECT_FALSE(finishes(second, kStaysBlockedLock));
    // The first writer's release is what lets the second in; the word is back at 0 once both have
    // gone.
    Word::unlockWord(word);
    getsThrough(second, "the second writer to get in once the first left");
    EXPECT_EQ(word, 0);
}

// ---------------------------------------------------------------------------
// util::TypedReadWriteLock: who goes first

// Whether the thread sleeps in the kernel now: a spin lock's waiter does so, past its first
// attempts, only while it waits for the lock.
bool sleepsInTheKernel(pid_t tid)
{
    const long number = testsupport::blockedSyscallOf(tid);
    // Both calls count, since a C library may implement a sleep with either of them.
    return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// One reader inside, a writer waiting, then a new reader arrives.
template <typename L>
bool lateReaderGetsInWhileWriterWaits()
{
    L lock;
    lock.lockRead();
    std::atomic<bool> writerIn{false};
    // The kernel's own thread number, which the lookup of the system call needs. 0 means that the
    // writer thread has not started yet.
    std::atomic<pid_t> writerTid{0};
    auto writer = runAsync([&] {
        // Published before the lock call, because the thread cannot report anything once it waits.
        writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
        lock.lock();
        writerIn = true;
        lock.unlock();
    });
    // The writer waits (closing the gate first where the kind does) once it backs off asleep.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return writerTid.load() != 0 && sleepsInTheKernel(writerTid.load()); },
        kGetsThroughLock, "the writer to wait for the reader"));
    EXPECT_FALSE(writerIn.load());

    auto lateReader = runAsync([&] {
        lock.lockRead();
        lock.unlockRead();
    });
    // The same time limit serves both kinds: under readers first the late reader must finish
    // within 300 ms, under writers first it must still be waiting then.
    const bool readerGotIn = finishes(lateReader, kStaysBlockedLock * 3);
    // Holds for both kinds, since the first reader is still inside. The answer above was therefore
    // taken while the writer waited.
    EXPECT_FALSE(writerIn.load());
    lock.unlockRead();
    getsThrough(writer, "the writer to get in once the first reader left");
    getsThrough(lateReader, "the late reader to get in");
    return readerGotIn;
}

TEST(TypedReadWriteLockTest, WritersFirstHoldsBackReadersBehindAWaitingWriter)
{
    EXPECT_FALSE(lateReaderGetsInWhileWriterWaits<WritersFirstLock>());
}

TEST(TypedReadWriteLockTest, ReadersFirstLetsReadersJoinWhileAWriterWaits)
{
    EXPECT_TRUE(lateReaderGetsInWhileWriterWaits<ReadersFirstLock>());
}

// ---------------------------------------------------------------------------
// util::LockedScope

struct Guarded : util::MutexWithPool {
    // The record inherits its mutex, so a scope needs only the pointer to the record to lock it
    // and to give access to this field.
    int value = 0;
};

class LockedScopeTest : public AprLockTest {
protected:
    // Probes from another thread, because the mutex is nested and the holder's own attempt would
    // succeed. A lock that the probe obtains is released at once, so a check leaves the record as
    // it was.
    bool takenElsewhere(Guarded& record)
    {
        return !answerOf(std::async(std::launch::async,
                                    [&] {
                                        const bool taken = record.tryLock();
                                        if (taken) {
                                            record.unlock();
                                        }
                                        return taken;
                                    }),
                         "another thread's tryLock to answer");
    }
};

TEST_F(LockedScopeTest, HoldsTheLockWhileItLives)
{
    Guarded record;
    {
        // The inner block ends the scope's life before the last check, which must find the record
        // free again.
        util::LockedScope<Guarded> scope(&record);
        EXPECT_TRUE(takenElsewhere(record));
        scope->value = 7;
        EXPECT_EQ((*scope).value, 7);
    }
    EXPECT_FALSE(takenElsewhere(record));
}

TEST_F(LockedScopeTest, ConstRecordIsLockedToo)
{
    Guarded record;
    const Guarded* constRecord = &record;
    // Locking has to work through a pointer to const as well, so readers of a const record are
    // protected in the same way.
    util::LockedScope<const Guarded> scope(constRecord);
    EXPECT_TRUE(takenElsewhere(record));
    EXPECT_EQ(scope->value, 0);
}

TEST_F(LockedScopeTest, MoveHandsTheLockOverAndResetReleasesIt)
{
    Guarded record;
    util::LockedScope<Guarded> first(&record);
    util::LockedScope<Guarded> second(std::move(first));
    EXPECT_TRUE(takenElsewhere(record)) << "the move released the lock";
    // The source is empty after the move, so only the second scope unlocks. Two owners would
    // unlock the same mutex twice.
    EXPECT_FALSE(first);
    second.reset();
    EXPECT_FALSE(takenElsewhere(record));
    second.reset(); // a second reset does not unlock again
    EXPECT_FALSE(takenElsewhere(record));
}

TEST_F(LockedScopeTest, DereferencingAnEmptyScopeThrows)
{
    Guarded record;
    // The scopes become empty in different ways: by being moved from, by reset, by construction
    // from a null pointer and by default construction. Constructing from null is allowed, and the
    // exception comes only with the access.
    util::LockedScope<Guarded> moved(&record);
    util::LockedScope<Guarded> target(std::move(moved));
    util::LockedScope<Guarded> absent(static_cast<Guarded*>(nullptr));
    util::LockedScope<Guarded> empty;
    target.reset();

    const std::string text = "LockedScope: attempted dereferencing of nullptr (LockedScope has "
                             "been moved or reset())";
    for (auto* scope : {&moved, &target, &absent}) {
        try {
            (void)(*scope)->value;
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
    EXPECT_THROW((void)*empty, std::runtime_error);
    // get() throws as well instead of returning null, so a caller cannot use it to ask whether the
    // scope is empty.
    EXPECT_THROW((void)empty.get(), std::runtime_error);
}

TEST(LockedScopeSharedTest, SharedScopeLetsOtherReadersIn)
{
    util::AtomicReadWriteLock lock;
    int value = 3;
    // Here the lock and the value are separate objects. The last argument asks for the shared
    // mode; the writer below leaves it out and gets the exclusive one.
    util::LockedScope<int> reading(lock, value, true);
    auto otherReader = runAsync([&] {
        util::LockedScope<int> alsoReading(lock, value, true);
        EXPECT_EQ(*alsoReading, 3);
    });
    getsThrough(otherReader, "a second shared scope to get in");
    // The scope ends together with the lambda, so the future becomes ready as soon as the lock
    // could be taken.
    auto writer = runAsync([&] { util::LockedScope<int> writing(lock, value); });
    EXPECT_FALSE(finishes(writer, kStaysBlockedLock));
    reading.reset();
    getsThrough(writer, "the writing scope to get in once the reader was reset");
}

// ---------------------------------------------------------------------------
// Synchronized variables

TEST(SynchronizedVariableTest, AtomicSetReportsChangeAndExchangeThePreviousValue)
{
    auto flag = std::make_shared<util::detail::AtomicSynchronizedVariable<bool>>(false);
    EXPECT_FALSE(flag->get());
    EXPECT_TRUE(flag->set(true));
    // The value is already true, so set reports no change. A caller can use the answer to react
    // only to real changes.
    EXPECT_FALSE(flag->set(true));
    EXPECT_TRUE(flag->get());

    util::detail::AtomicSynchronizedVariable<int> number(5);
    EXPECT_EQ(number.exchange(9), 5);
    EXPECT_EQ(number.get(), 9);
}

TEST(SynchronizedVariableTest, StringReadersSeeOnlyWholeValues)
{
    // The two texts differ in length and in each character, so a mixture of them equals neither.
    // Both are too long for the usual in-object storage of short strings, so a copy has to read a
    // separate buffer.
    const std::string a(200, 'a');
    const std::string b(300, 'b');
    util::detail::SpinLockSynchronizedVariable<std::string> text(a);
    EXPECT_FALSE(text.set(a));

    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string seen = text.get();
            if (seen != a && seen != b) {
                bad.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        // Starts with b because the variable holds a, so each call brings a real change and must
        // return true. The last round, 19999, is odd and leaves a.
        EXPECT_TRUE(text.set(i % 2 == 0 ? b : a));
    }
    // The reader loops until it sees the flag, so it has to be set before the join.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(text.get(), a);
}

// A copy that fails while the word is held must not leave the word held.
struct FragileValue {
    // Shared by all objects and switched by the test. Only the copy constructor looks at it;
    // assignment keeps working.
    static inline bool failCopies = false;
    int id = 0;
    explicit FragileValue(int i) : id(i) {}
    FragileValue(const FragileValue& other) : id(other.id)
    {
        if (failCopies) {
            throw std::bad_alloc();
        }
    }
    FragileValue& operator=(const FragileValue&) = default;
    bool operator==(const FragileValue&) const = default;
};

TEST(SynchronizedVariableTest, FailedCopyReleasesTheWord)
{
    auto value =
        std::make_shared<util::detail::SpinLockSynchronizedVariable<FragileValue>>(FragileValue(1));
    // Switched on only after construction, because building the variable may copy the value too.
    // get() returns a copy, so the exception comes out of reading.
    FragileValue::failCopies = true;
    EXPECT_THROW(value->get(), std::bad_alloc);
    FragileValue::failCopies = false;

    // On a word left held the reader would spin for good: detached, it owns
    // what it uses, so a failure here still lets the test end.
    auto done = std::make_shared<std::promise<int>>();
    auto result = done->get_future();
    std::thread([value, done] { done->set_value(value->get().id); }).detach();
    ASSERT_EQ(result.wait_for(kGetsThroughLock), std::future_status::ready) << "word left held";
    EXPECT_EQ(result.get(), 1);
    // Writing needs the word too, so this shows that it is free for set as well as for get after
    // the failure.
    EXPECT_TRUE(value->set(FragileValue(2)));
}

} // namespace
