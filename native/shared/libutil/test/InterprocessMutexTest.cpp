#include "ForkTestSupport.h"
#include "WaitUntil.h"

#include <util/ErrnoException.h>
#include <util/InterprocessMutex.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// A record that two fields must keep equal: a holder that dies between the two writes leaves
// it broken, which the next holder must be able to notice.
struct SharedRecord {
    util::InterprocessMutex mutex;
    int first = 0;
    int second = 0;
};

// The record in an anonymous shared mapping, which forked children share with the parent.
class UtilInterprocessMutex : public testing::Test {
protected:
    void SetUp() override
    {
        void* memory = ::mmap(nullptr, sizeof(SharedRecord), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        m_record = new (memory) SharedRecord();
    }

    void TearDown() override
    {
        if (m_record != nullptr) {
            m_record->~SharedRecord();
            ::munmap(m_record, sizeof(SharedRecord));
        }
    }

    // A child that takes the mutex, half-updates the record and dies holding it.
    void dieHoldingTheMutex()
    {
        const pid_t child = forktest::forkChild([this] {
            m_record->mutex.lock();
            m_record->first = 1;
            return 0;
        });
        ASSERT_GT(child, 0);
        ASSERT_EQ(forktest::waitChild(child), 0);
    }

    SharedRecord* m_record = nullptr;
};

TEST_F(UtilInterprocessMutex, RecordsTheCreator)
{
    EXPECT_EQ(m_record->mutex.getCreatorProcessId(), ::getpid());
}

TEST_F(UtilInterprocessMutex, OwnerDeathIsReportedOnceToTheNextHolder)
{
    dieHoldingTheMutex();

    ASSERT_TRUE(m_record->mutex.lock()) << "the next holder must learn of the death";
    EXPECT_EQ(m_record->first, 1);
    EXPECT_EQ(m_record->second, 0) << "the data stays as the dead holder left it";
    m_record->second = m_record->first; // the repair
    m_record->mutex.unlock();

    EXPECT_FALSE(m_record->mutex.lock());
    m_record->mutex.unlock();

    // Another process finds the mutex usable and healthy too.
    const pid_t child = forktest::forkChild([this] {
        const bool ownerDied = m_record->mutex.lock();
        const bool repaired = m_record->first == m_record->second;
        m_record->mutex.unlock();
        return !ownerDied && repaired ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(forktest::waitChild(child), 0);
}

TEST_F(UtilInterprocessMutex, WaiterInAnotherProcessTakesOverFromADyingHolder)
{
    forktest::Pipe locked;
    forktest::Pipe die;
    ASSERT_TRUE(locked.valid() && die.valid());
    const pid_t child = forktest::forkChild([&] {
        m_record->mutex.lock();
        m_record->first = 5;
        locked.send('L');
        die.receive(); // dies holding the mutex, also when the parent never says so
        return 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(locked.receive(), 'L');

    auto waiter = std::async(std::launch::async, [this] { return m_record->mutex.lock(); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "excluded while held";
    die.send('D');
    EXPECT_EQ(forktest::waitChild(child), 0);
    testsupport::readyOrAbort(waiter, 20s, "the waiter to take the released mutex");
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(m_record->first, 5);
    m_record->mutex.unlock();
}

TEST_F(UtilInterprocessMutex, TryingAndBoundedLockingGiveUpOnALiveHolderOnly)
{
    forktest::Pipe locked;
    forktest::Pipe release;
    ASSERT_TRUE(locked.valid() && release.valid());
    const pid_t child = forktest::forkChild([&] {
        m_record->mutex.lock();
        locked.send('L');
        release.receive();
        m_record->mutex.unlock();
        return 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(locked.receive(), 'L');
    EXPECT_FALSE(m_record->mutex.tryLock().has_value()) << "held by a live process";
    timespec soon{};
    ::clock_gettime(CLOCK_REALTIME, &soon);
    EXPECT_FALSE(m_record->mutex.lockUntil(soon).has_value()) << "the deadline passed";
    release.send('R');
    EXPECT_EQ(forktest::waitChild(child), 0);
    EXPECT_EQ(std::optional<bool>(false), m_record->mutex.tryLock()) << "free: taken";
    m_record->mutex.unlock();

    // After a holder's death both take the mutex and report it, once.
    dieHoldingTheMutex();
    EXPECT_EQ(std::optional<bool>(true), m_record->mutex.tryLock());
    m_record->mutex.unlock();
    dieHoldingTheMutex();
    EXPECT_EQ(std::optional<bool>(true), m_record->mutex.lockUntil(soon));
    m_record->mutex.unlock();
    EXPECT_EQ(std::optional<bool>(false), m_record->mutex.lockUntil(soon));
    m_record->mutex.unlock();
}

TEST_F(UtilInterprocessMutex, UnrecoverableMutexThrowsErrnoException)
{
    dieHoldingTheMutex();
    // Released by a holder that did not mark it consistent: the mutex cannot be used any more.
    pthread_mutex_t* raw = m_record->mutex.nativeHandle();
    ASSERT_EQ(pthread_mutex_lock(raw), EOWNERDEAD);
    ASSERT_EQ(pthread_mutex_unlock(raw), 0);

    try {
        m_record->mutex.lock();
        FAIL() << "no exception";
    } catch (const util::ErrnoException& e) {
        const std::string message = std::string("pthread_mutex_lock failed: ") +
                                    std::strerror(ENOTRECOVERABLE) + " (" +
                                    std::to_string(ENOTRECOVERABLE) + ")";
        EXPECT_EQ(e.getMessage(), message);
        EXPECT_EQ(std::string(e.what()),
                  "ErrnoException: " + message + " at (unknown):-1 at (unknown)");
    }
}

} // namespace
