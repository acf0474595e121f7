#include <util/InFlightGate.h>

#include <ForkedChildren.h>
#include <OneCpu.h>
#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace inflightgatetest {

using util::InFlightGate;

// Usable from exit handlers and allocators: made at compile time, nothing to destroy.
static_assert(std::is_trivially_destructible_v<InFlightGate>);
constinit InFlightGate g_staticGate;

/// A thread inside the gate until release().
class UserInside {
public:
    explicit UserInside(InFlightGate& gate)
        : m_thread([this, &gate] {
              const InFlightGate::Pass pass(gate);
              std::unique_lock lock(m_mutex);
              m_entered = pass.entered();
              m_inside = true;
              m_changed.notify_all();
              m_changed.wait(lock, [this] { return m_released; });
              m_work = 42; // the last thing the user does inside
          })
    {
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(testsupport::waitUntil(
            m_changed, lock, [this] { return m_inside; }, "the user to be inside the gate"));
    }
    ~UserInside() { release(); }
    UserInside(const UserInside&) = delete;
    UserInside& operator=(const UserInside&) = delete;

    void release()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool entered()
    {
        const std::lock_guard lock(m_mutex);
        return m_entered;
    }
    /// Read without the mutex: only the gate orders it after the user's leaving.
    int workUnlocked() const { return m_work; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_entered = false;
    bool m_released = false;
    int m_work = 0;
    std::thread m_thread;
};

TEST(InFlightGateTest, AdmitsWhileOpenRefusesWhileClosedAndCountsWhoIsInside)
{
    InFlightGate& gate = g_staticGate;
    {
        const InFlightGate::Pass first(gate);
        const InFlightGate::Pass second(gate);
        EXPECT_TRUE(first.entered());
        EXPECT_TRUE(second.entered());
        EXPECT_EQ(gate.usersInside(), 2);
        gate.close();
        EXPECT_TRUE(gate.isClosed());
        // Those inside go on; newcomers are refused and leave no count behind.
        const InFlightGate::Pass refused(gate);
        EXPECT_FALSE(refused.entered());
        EXPECT_FALSE(gate.tryEnter());
        EXPECT_EQ(gate.usersInside(), 2);
    }
    EXPECT_EQ(gate.usersInside(), 0);
    EXPECT_TRUE(gate.closeAndWait()) << "idle at once";
    gate.reopen();
    EXPECT_FALSE(gate.isClosed());
    const InFlightGate::Pass again(gate);
    EXPECT_TRUE(again.entered());
}

// The closer waits for a user inside: bounded, it gives up at the deadline with the gate closed;
// unbounded, it returns once the user left, and sees what the user did inside.
TEST(InFlightGateTest, CloseAndWaitWaitsForTheUsersInsideUpToItsDeadline)
{
    InFlightGate gate;
    UserInside user(gate);
    ASSERT_TRUE(user.entered());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.closeAndWait(start + std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_TRUE(gate.isClosed());
    EXPECT_EQ(gate.usersInside(), 1);

    std::thread releaser([&user] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        user.release();
    });
    EXPECT_TRUE(gate.closeAndWait());
    EXPECT_EQ(user.workUnlocked(), 42);
    releaser.join();
}

// Users enter and leave all the time while another thread closes, checks that nobody is inside
// and reopens: after closeAndWait no user is inside, none enters until the reopening, and
// what each did inside is visible to the closer (ThreadSanitizer checks that ordering).
TEST(InFlightGateTest, NobodyIsInsideBetweenCloseAndWaitAndReopen)
{
    constexpr int kUsers = 4;
    InFlightGate gate;
    std::atomic<bool> stop{false};
    std::atomic<int> insideNow{0};
    std::vector<std::uint64_t> work(kUsers, 0); // each written only inside the gate
    std::vector<std::thread> users;
    for (int u = 0; u < kUsers; ++u) {
        users.emplace_back([&, u] {
            while (!stop.load(std::memory_order_relaxed)) {
                const InFlightGate::Pass pass(gate);
                if (pass.entered()) {
                    insideNow.fetch_add(1, std::memory_order_relaxed);
                    ++work[static_cast<std::size_t>(u)];
                    insideNow.fetch_sub(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(gate.closeAndWait(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        ASSERT_EQ(insideNow.load(), 0) << "round " << round;
        const std::vector<std::uint64_t> seen = work;
        std::this_thread::yield();
        ASSERT_EQ(work, seen) << "a user entered the closed gate, round " << round;
        gate.reopen();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    stop = true;
    for (std::thread& user : users) {
        user.join();
    }
    EXPECT_EQ(gate.usersInside(), 0);
}

// Users that keep trying the closed gate on the closer's one CPU, as on a crowded machine: at
// almost every moment one of them would be caught between counting itself in and out again, and
// still the closer sees the gate idle.
TEST(InFlightGateTest, UsersRefusedOnTheClosersCpuDoNotKeepItWaiting)
{
    constexpr int kUsers = 16;
    const testsupport::OneCpu crowded;
    ASSERT_TRUE(crowded.pinned());
    InFlightGate gate;
    std::atomic<bool> stop{false};
    std::atomic<int> tries{0};
    std::vector<std::thread> users;
    for (int u = 0; u < kUsers; ++u) {
        users.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const InFlightGate::Pass pass(gate);
                tries.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return tries.load() >= 100 * kUsers; },
                                       "every user to be trying"));
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(gate.closeAndWait(std::chrono::steady_clock::now() + std::chrono::seconds(5)))
            << "round " << round;
        gate.reopen();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (std::thread& user : users) {
        testsupport::joinWithin(user, "a user to stop");
    }
    EXPECT_EQ(gate.usersInside(), 0);
}

// A child forked while another thread of the parent is inside: that thread is not in the child,
// whose gate would wait for it for ever until it forgets the parent's users.
TEST(InFlightGateTest, AForkedChildForgetsItsParentsUsers)
{
    InFlightGate gate;
    UserInside user(gate);
    ASSERT_TRUE(user.entered());
    const pid_t child = ::fork();
    if (child == 0) {
        const bool stuck = !gate.closeAndWait(std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(20));
        gate.forgetUsersAfterFork();
        gate.reopen();
        const bool idle = gate.closeAndWait(std::chrono::steady_clock::now());
        ::_exit(stuck && idle && gate.usersInside() == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(testsupport::exitCodeOf(child, std::chrono::seconds(20)), 0);
    EXPECT_EQ(gate.usersInside(), 1) << "the parent's user is still inside";
}

} // namespace inflightgatetest
