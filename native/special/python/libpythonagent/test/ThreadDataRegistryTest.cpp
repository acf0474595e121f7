// The threads the Python side registers for monitoring: the limit, the first registration's
// data, active paths, and what a forked child keeps.

#include <technology/python/sampling/ThreadDataRegistry.h>

#include <AllocationTestSupport.h>
#include <ForkedChildren.h>
#include <LogTestSupport.h>
#include <WaitUntil.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>

namespace {

using technology::python::sampling::cutThreadName;
using technology::python::sampling::MAX_THREAD_NAME_BYTES;
using technology::python::sampling::ThreadData;
using technology::python::sampling::ThreadDataRegistry;

class ThreadDataRegistryTest : public ::testing::Test {
protected:
    util::RuntimeConfig runtime;
    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    ThreadDataRegistry registry{ThreadDataRegistry::DebugLog(
        &log, runtime.registerBoolean("debugPythonLogStackSampling", true))};
};

TEST_F(ThreadDataRegistryTest, TheRegistryTakes2001ThreadsAndEndedOnesKeepTheirPlaces)
{
    {
        auto locked = registry.lock();
        for (std::uint64_t id = 1; id <= 2001; ++id) {
            locked->registerThread(id, 0, 0, "worker");
        }
        EXPECT_EQ(locked->size(), 2001U);
        // Threads that ended without unregistering are still there and fill the registry.
        locked->registerThread(5000, 0, 0, "late");
        EXPECT_FALSE(locked->find(5000).has_value());
        EXPECT_TRUE(
            log.contains("Registered too many threads at the same time exceeding limit : 2001",
                         util::Log::LEVEL_WARNING));

        locked->unregisterThread(17);
        locked->registerThread(5000, 0, 0, "late");
        EXPECT_TRUE(locked->find(5000).has_value());
    }
    EXPECT_EQ(log.containing("exceeding limit").size(), 1U);
}

TEST_F(ThreadDataRegistryTest, TheFirstRegistrationStaysAndPathsGoOnlyToKnownThreads)
{
    auto locked = registry.lock();
    locked->registerThread(7, 2, 33, "first");
    locked->registerThread(7, 1, 44, "second");
    EXPECT_EQ(locked->find(7), (ThreadData{2, "first", 33, 0}));

    EXPECT_TRUE(locked->setActivePath(7, 0xabc));
    EXPECT_EQ(locked->find(7)->activePath, 0xabcU);
    EXPECT_TRUE(locked->setActivePath(7, 0));
    EXPECT_EQ(locked->find(7)->activePath, 0U);

    // An unknown thread: refused, and no entry appears.
    EXPECT_FALSE(locked->setActivePath(8, 0xabc));
    EXPECT_FALSE(locked->find(8).has_value());
    locked->unregisterThread(8);
    EXPECT_EQ(locked->size(), 1U);

    locked->unregisterThread(7);
    EXPECT_FALSE(locked->find(7).has_value());
    EXPECT_FALSE(locked->setActivePath(7, 1));
}

// A server that runs each request on a thread of its own registers and unregisters a thread a
// request: the entries of ended threads serve the next ones, with nothing of the old entry
// left (kind, name, clock, active path), and once they do, a registration takes no heap block.
TEST_F(ThreadDataRegistryTest, EntriesOfUnregisteredThreadsServeTheNextOnesAsNew)
{
    auto locked = registry.lock();
    const std::string longName = "Thread-1234 (process_request_thread)";
    for (std::uint64_t id = 1; id <= 12; ++id) {
        locked->registerThread(id, 1, 30, longName);
        EXPECT_TRUE(locked->setActivePath(id, 0x70 + id));
    }
    for (std::uint64_t id = 1; id <= 12; ++id) {
        locked->unregisterThread(id);
    }
    EXPECT_EQ(locked->size(), 0U);
    locked->registerThread(100, 2, 0, "short");
    EXPECT_EQ(locked->find(100), (ThreadData{2, "short", 0, 0}));
    EXPECT_FALSE(locked->find(12).has_value());
    locked->registerThread(101, 0, 31, longName + " and a longer tail than before");
    EXPECT_EQ(locked->find(101), (ThreadData{0, longName + " and a longer tail than before", 31, 0}));
    EXPECT_EQ(locked->size(), 2U);
    locked->unregisterThread(100);
    locked->unregisterThread(101);
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    for (std::uint64_t id = 200; id < 205; ++id) {
        EXPECT_EQ(allocationtest::countAllocations([&] {
                      locked->registerThread(id, 1, 30, "Thread-99 (process_request_thread)");
                      locked->setActivePath(id, 5);
                      locked->unregisterThread(id);
                  }),
                  0U)
            << "thread " << id;
    }
#endif
    locked->registerThread(300, 1, 32, "last");
    EXPECT_EQ(locked->find(300), (ThreadData{1, "last", 32, 0}));
    EXPECT_EQ(locked->size(), 1U);
}

TEST(ThreadDataRegistryNames, LongNamesAreCutAtACharacterBoundary)
{
    const std::string ascii(300, 'a');
    // 255 ASCII bytes and a two-byte character would cross the limit in the middle.
    const std::string split = std::string(255, 'a') + "\xc3\xa9" + "tail";
    // 254 ASCII bytes and a two-byte character end exactly at the limit.
    const std::string exact = std::string(254, 'a') + "\xc3\xa9" + "tail";
    const struct {
        const char* name;
        std::string text;
        std::size_t kept;
    } cases[] = {
        {"short", "MainThread", 10},
        {"ascii", ascii, MAX_THREAD_NAME_BYTES},
        {"split sequence", split, 255},
        {"sequence at the limit", exact, 256},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutThreadName(c.text), std::string_view(c.text).substr(0, c.kept));
    }

    util::RuntimeConfig runtime;
    ThreadDataRegistry registry{ThreadDataRegistry::DebugLog(
        nullptr, runtime.registerBoolean("debugPythonLogStackSampling", false))};
    registry.lock()->registerThread(1, 0, 0, split);
    EXPECT_EQ(registry.lock()->find(1)->name.size(), 255U);
}

/// Bits of the forked child's exit code, one per failed expectation.
enum ChildFailure : int {
    NOT_ONE_ENTRY = 1,
    NOT_UNDER_NEW_ID = 2,
    PATH_KEPT = 4,
    CLOCK_NOT_RENEWED = 8,
    CLOCK_UNREADABLE = 16,
    DATA_LOST = 32,
};

std::uint64_t kernelThreadId()
{
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

TEST_F(ThreadDataRegistryTest, AForkedChildKeepsTheForkingThreadUnderItsNewIdWithAFreshClock)
{
    // A second real thread, registered with its own CPU clock, that the child does not have.
    std::atomic<std::uint64_t> otherId{0};
    std::atomic<bool> stop{false};
    clockid_t otherClock = 0;
    std::thread other([&] {
        otherId = kernelThreadId();
        while (!stop.load()) {
            std::this_thread::yield();
        }
    });
    ASSERT_EQ(::pthread_getcpuclockid(other.native_handle(), &otherClock), 0);
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return otherId.load() != 0; }, "the other thread to start"));
    clockid_t ownClock = 0;
    ASSERT_EQ(::pthread_getcpuclockid(::pthread_self(), &ownClock), 0);
    const std::uint64_t parentId = kernelThreadId();
    {
        auto locked = registry.lock();
        locked->registerThread(parentId, 1, static_cast<int>(ownClock), "MainThread");
        locked->registerThread(otherId.load(), 0, static_cast<int>(otherClock), "other");
        ASSERT_TRUE(locked->setActivePath(parentId, 0x42));
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::uint64_t childId = kernelThreadId();
        registry.afterFork(parentId, childId);
        int failures = 0;
        const std::optional<ThreadData> kept = registry.find(childId);
        if (registry.size() != 1) {
            failures |= NOT_ONE_ENTRY;
        }
        if (!kept.has_value()) {
            ::_exit(failures | NOT_UNDER_NEW_ID);
        }
        if (kept->activePath != 0) {
            failures |= PATH_KEPT;
        }
        clockid_t expected = 0;
        ::pthread_getcpuclockid(::pthread_self(), &expected);
        if (kept->cpuClockId != static_cast<std::int32_t>(expected) ||
            kept->cpuClockId == static_cast<std::int32_t>(ownClock)) {
            failures |= CLOCK_NOT_RENEWED;
        }
        timespec spent{};
        if (::clock_gettime(static_cast<clockid_t>(kept->cpuClockId), &spent) != 0) {
            failures |= CLOCK_UNREADABLE;
        }
        if (kept->kind != 1 || kept->name != "MainThread") {
            failures |= DATA_LOST;
        }
        ::_exit(failures);
    }
    testsupport::ChildGuard guard(child);
    EXPECT_EQ(guard.exitCode(), 0);
    stop = true;
    other.join();
    // The parent's registry is untouched.
    EXPECT_EQ(registry.lock()->size(), 2U);
    EXPECT_EQ(log.containing("ThreadDataRegistry after fork").size(), 0U);
}

TEST_F(ThreadDataRegistryTest, AForkByAnUnregisteredThreadLeavesTheChildEmpty)
{
    registry.lock()->registerThread(kernelThreadId() + 1, 0, 0, "someone else");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        registry.afterFork(kernelThreadId(), kernelThreadId());
        const bool logged = !log.containing("(forking thread not registered), total registered "
                                            "count=1")
                                 .empty();
        ::_exit(registry.size() == 0 && logged ? 0 : 1);
    }
    testsupport::ChildGuard guard(child);
    EXPECT_EQ(guard.exitCode(), 0);
}

} // namespace
