/*
 * Tests the agent's thread classes on three levels: the raw AprThreadBase, AgentThread on top of
 * it, and ThreadWithResult, which pairs an AgentThread with a slot for the task's value or
 * exception. Most tests park a task on a gate with a bounded wait, look at the thread from the
 * creator's side, open the gate and then join, so that a failed assertion ends in a delay and not
 * in a hang. The process-wide count of running threads is compared with a baseline taken in the
 * same test. Signal masks, stack sizes and the kernel's thread name are read back from the
 * operating system and not from the wrappers.
 */
#include <util/AprException.h>
#include <util/AprInitializer.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/detail/AprThreadBase.h>
#include <util/thread/AgentThread.h>
#include <util/thread/ThreadWithResult.h>

#include "ThreadTestSupport.h"

#include <basics/thread/ThreadId.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <future>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using threadtest::CapturingLog;
using threadtest::kGetsThrough;
using threadtest::kStaysBlocked;
using util::thread::AgentThreadAttributes;
using util::thread::ThreadWithResult;

namespace {

class UtilAgentThread : public testing::Test {
protected:
    // Held by the fixture, so it is destroyed after the locals of the test body: APR stays up
    // until the threads made there have been joined or let go.
    util::AprInitializer m_apr;
};

// Reports on the calling thread, which lets the same function serve as a thread's task and as a
// direct check of the creator.
bool sigpipeBlockedHere()
{
    sigset_t mask;
    // With a null set the first argument has no effect; the call only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// Waits (bounded) until the predicate holds.
template <class Predicate>
bool eventually(Predicate predicate)
{
    // The steady clock keeps the limit right when the wall clock is set during a run.
    const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
    while (!predicate()) {
        // The predicate is asked before the clock, so it runs at least once, and a condition that
        // comes true during the last sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Counts its live copies, so a test sees that a refused task was released.
struct Tracked {
    explicit Tracked(std::atomic<int>* live) : m_live(live) { ++*m_live; }
    // Declaring this copy constructor leaves the type without an implicit move, so a move lands
    // here too. Each construction adds one and each destruction takes one away, so the count is
    // exact however often the task's argument is passed on.
    Tracked(const Tracked& other) : m_live(other.m_live) { ++*m_live; }
    ~Tracked() { --*m_live; }
    std::atomic<int>* m_live;
};

TEST_F(UtilAgentThread, AnEmptyNameIsRefusedBeforeAnyThreadAndTheTaskIsReleased)
{
    std::atomic<int> live{0};
    std::atomic<bool> ran{false};
    const int running = util::thread::AgentThread::getRunningThreadCount();
    try {
        // The temporary Tracked and whatever copies the constructor made must all be gone once the
        // exception has unwound this statement. One copy kept in a leaked task would leave the
        // count at 1.
        ThreadWithResult<void> t(
            AgentThreadAttributes{nullptr, "", 0}, [&ran](const Tracked&) { ran = true; },
            Tracked(&live));
        FAIL() << "an unnamed thread was started";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "AgentThread must have a name.");
    }
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(util::thread::AgentThread::getRunningThreadCount(), running);
}

TEST_F(UtilAgentThread, RunsTheTaskNamedAndLogsStartAndExit)
{
    CapturingLog log;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::int64_t> tid{0};
    const int running = util::thread::AgentThread::getRunningThreadCount();

    auto t = std::make_unique<ThreadWithResult<std::string>>(
        AgentThreadAttributes{&log, "sorbanixsampler", 0},
        [&](int x) {
            // No thread has the ID 0, so a nonzero value tells the creator that the task is
            // running, and the ID itself is used for the later checks.
            tid = basics::thread::gettid();
            // Bounded, because a failed ASSERT returns before the gate is opened, and destroying
            // the thread object then waits for this task.
            released.wait_for(kGetsThrough);
            return std::to_string(x);
        },
        42);
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    // Visible to the whole process while the thread runs.
    EXPECT_EQ(threadtest::kernelNameOf(tid.load()), "QVsampler");
    EXPECT_EQ(util::thread::AgentThread::getRunningThreadCount(), running + 1);
    EXPECT_FALSE(t->thread().isDone());

    release.set_value();
    t->thread().join();
    EXPECT_TRUE(t->thread().isDone());
    EXPECT_EQ(util::thread::AgentThread::getRunningThreadCount(), running);
    // There are two levels here: the outer optional says whether the task has left an outcome at
    // all, the inner one whether that outcome is a value or an exception.
    ASSERT_TRUE(t->result().has_value());
    ASSERT_TRUE(t->result()->has_value());
    EXPECT_EQ(t->result()->value(), "42");

    const std::string id = std::to_string(tid.load());
    EXPECT_TRUE(log.contains("Thread 'sorbanixsampler' started (kernel thread ID " + id + ")",
                             util::Log::LEVEL_INFO));
    EXPECT_TRUE(log.contains("Thread 'sorbanixsampler' exiting (kernel thread ID " + id + ")...",
                             util::Log::LEVEL_INFO));
    t->thread().join(); // a second join only checks
}

TEST_F(UtilAgentThread, ATaskExceptionLandsInTheSlotAndJoinReturns)
{
    CapturingLog log;
    ThreadWithResult<int> t(AgentThreadAttributes{&log, "thrower", 0},
                            []() -> int { throw std::runtime_error("boom"); });
    // The exception belongs to the result, not to the join: ThreadWithResult catches it in the
    // thread, so the caller has to look into the slot to learn of it.
    EXPECT_NO_THROW(t.thread().join());
    ASSERT_TRUE(t.result().has_value());
    ASSERT_FALSE(t.result()->has_value());
    try {
        std::rethrow_exception(t.result()->error());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }

    // A non-standard exception is captured the same way.
    ThreadWithResult<void> u(AgentThreadAttributes{&log, "thrower2", 0}, [] { throw 7; });
    // An int has no std::exception base, so only a catch-all in the thread can have kept it from
    // escaping.
    EXPECT_NO_THROW(u.thread().join());
    ASSERT_TRUE(u.result().has_value());
    EXPECT_FALSE(u.result()->has_value());
}

// A task whose run itself throws: what escapes the body is kept and rethrown by every join.
class EscapingTask final : public util::thread::detail::TaskBase {
public:
    // The outcome pointer is ignored and nothing is caught, so the int passes the place where
    // ThreadWithResult would have stored it and reaches the thread body's own handling.
    void run(void*) override { throw 13; }
};

TEST_F(UtilAgentThread, AnExceptionEscapingTheBodyIsRethrownByJoinNotFatal)
{
    // Declared before the thread, which receives its address, so that it is destroyed after it.
    util::thread::detail::TaskOutcome<void> outcome;
    util::thread::AgentThread t(AgentThreadAttributes{nullptr, "escaper", 0},
                                std::make_unique<EscapingTask>(), &outcome);
    // The second round shows that the first join did not use the exception up.
    for (int i = 0; i < 2; ++i) {
        try {
            t.join();
            ADD_FAILURE() << "join " << i << " did not rethrow";
        } catch (int value) {
            EXPECT_EQ(value, 13);
        }
    }
    EXPECT_TRUE(t.isDone());
    EXPECT_TRUE(t.tryJoin(0ns)); // swallowed here
}

TEST_F(UtilAgentThread, SigpipeIsBlockedInTheThreadAndTheCreatorsMaskIsKept)
{
    sigset_t saved;
    pthread_sigmask(SIG_SETMASK, nullptr, &saved);
    // A new thread inherits its creator's mask. Starting from both states shows that the block in
    // the thread does not depend on inheritance, and that the creator gets its former mask back
    // and is not just unblocked.
    for (const bool creatorBlocks : {false, true}) {
        SCOPED_TRACE(creatorBlocks ? "creator blocks SIGPIPE" : "creator lets SIGPIPE through");
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(creatorBlocks ? SIG_BLOCK : SIG_UNBLOCK, &pipe, nullptr);

        ThreadWithResult<bool> t(AgentThreadAttributes{nullptr, "sigcheck", 0},
                                 &sigpipeBlockedHere);
        t.thread().join();
        ASSERT_TRUE(t.result().has_value() && t.result()->has_value());
        EXPECT_TRUE(t.result()->value());
        EXPECT_EQ(sigpipeBlockedHere(), creatorBlocks);

        // A write to a pipe without reader fails with EPIPE there instead of ending the process.
        ThreadWithResult<int> w(AgentThreadAttributes{nullptr, "pipewriter", 0}, [] {
            int fds[2];
            // -1 marks a failed setup. It can be taken neither for an errno value nor for the 0
            // that stands for a write that succeeded.
            if (pipe2(fds, O_CLOEXEC) != 0) {
                return -1;
            }
            // The read end has to go first: with a reader still open the single byte would fit
            // into the pipe and the write would succeed.
            close(fds[0]);
            const ssize_t n = write(fds[1], "x", 1);
            // Saved before the close below, which may change errno.
            const int error = n < 0 ? errno : 0;
            close(fds[1]);
            return error;
        });
        w.thread().join();
        ASSERT_TRUE(w.result().has_value() && w.result()->has_value());
        EXPECT_EQ(w.result()->value(), EPIPE);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The host's process-wide signals never reach an agent thread (the host's handler would run
// there: a server's SIGINT handler that calls exit() did so beside the first thread); a signal
// sent while the creator briefly blocked them is delivered to the creator afterwards.
TEST_F(UtilAgentThread, TheHostsSignalsAreBlockedInTheThreadAndReachTheCreator)
{
    constexpr int kHostSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                                    SIGALRM, SIGCHLD, SIGWINCH};
    sigset_t saved;
    pthread_sigmask(SIG_SETMASK, nullptr, &saved);
    ThreadWithResult<sigset_t> t(AgentThreadAttributes{nullptr, "sigcheck", 0}, [] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return mask;
    });
    t.thread().join();
    ASSERT_TRUE(t.result().has_value() && t.result()->has_value());
    sigset_t creator;
    // Read after the thread was created and compared signal by signal with the mask saved before,
    // so a block left behind in the creator shows up.
    pthread_sigmask(SIG_BLOCK, nullptr, &creator);
    for (const int signo : kHostSignals) {
        SCOPED_TRACE(signo);
        EXPECT_EQ(sigismember(&t.result()->value(), signo), 1);
        EXPECT_EQ(sigismember(&creator, signo), sigismember(&saved, signo));
    }

    // Static because the handler must be a plain function pointer and so cannot capture a local.
    static std::atomic<pid_t> s_handledBy{0};
    struct sigaction handler {};
    struct sigaction before {};
    // Records which thread the handler ran on; the store to an atomic is about all that may be
    // done here.
    handler.sa_handler = [](int) { s_handledBy.store(static_cast<pid_t>(gettid())); };
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &handler, &before), 0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A second live thread that could take the signal. If it did not block SIGUSR2, the kernel
    // would deliver the signal to it while the creator has it blocked.
    ThreadWithResult<void> idle(AgentThreadAttributes{nullptr, "idle", 0},
                                [released] { released.wait_for(kGetsThrough); });
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    // Sent to the process and not to one thread, so any thread that does not block it may receive
    // it.
    kill(getpid(), SIGUSR2);
    // No thread takes it while this one blocks it: it waits for this one.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGUSR2), 1);
    // A pending signal that becomes unblocked is delivered before this call returns, so the
    // handler's record can be read on the next line without waiting.
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
    EXPECT_EQ(s_handledBy.load(), static_cast<pid_t>(gettid()));
    release.set_value();
    idle.thread().join();
    // The former handler comes back only after the test's signal has been handled, so that one
    // cannot reach it.
    sigaction(SIGUSR2, &before, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST_F(UtilAgentThread, TryJoinWaitsBoundedAndReportsDone)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto t = std::make_unique<ThreadWithResult<void>>(
        AgentThreadAttributes{nullptr, "busy", 0}, [released] { released.wait_for(kGetsThrough); });

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(t->thread().tryJoin(-5ns)); // no wait at all
    // 1500 ns is one and a half microseconds, so a conversion to whole microseconds has to round.
    // Either way the thread is still busy and the answer is false.
    EXPECT_FALSE(t->thread().tryJoin(1500ns));
    EXPECT_FALSE(t->thread().tryJoin(50ms));
    // The lower bound comes from the 50 ms call alone; the two before it may return almost at
    // once. The upper bound shows that no call waited for the task to give up by itself.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, kGetsThrough);

    release.set_value();
    EXPECT_TRUE(t->thread().tryJoin(kGetsThrough));
    EXPECT_TRUE(t->thread().isDone());
}

TEST_F(UtilAgentThread, DestroyingWaitsForTheThread)
{
    std::atomic<bool> finished{false};
    {
        // The block ends while the task is most likely still asleep, so the flag can be relied on
        // to be true afterwards only if the destructor waited. The flag is declared outside
        // because the task writes to it during that wait.
        ThreadWithResult<void> t(AgentThreadAttributes{nullptr, "slow", 0}, [&finished] {
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
    }
    EXPECT_TRUE(finished.load());
}

TEST_F(UtilAgentThread, ADetachedThreadIsNotWaitedForAndReleasesItself)
{
    // Under AddressSanitizer a thread object that is never released shows up as a leak.
    for (const bool bodyReturnedFirst : {false, true}) {
        SCOPED_TRACE(bodyReturnedFirst ? "detached after its body returned"
                                       : "detached while busy");
        // Taken anew in each round, before the thread starts, as the value the count has to return
        // to.
        const int running = util::thread::AgentThread::getRunningThreadCount();
        CapturingLog log;
        std::atomic<bool> release{false};
        ThreadWithResult<void> t(AgentThreadAttributes{&log, "detached", 0}, [&release] {
            const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
            while (!release.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
        });
        // The start line is the first thing logged, so a non-empty log shows that the thread is
        // up.
        ASSERT_TRUE(eventually([&log] { return !log.lines().empty(); })); // started
        if (bodyReturnedFirst) {
            release = true;
            ASSERT_TRUE(eventually([&t] { return t.thread().isDone(); }));
        }
        const auto before = std::chrono::steady_clock::now();
        t.thread().detach();
        // In the busy round the gate is still closed here, so a detach that waited for the body
        // would take until the task's own deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - before, kStaysBlocked);
        // Detaching leaves the wrapper empty, and from then on it refuses questions about the
        // thread.
        EXPECT_THROW(t.thread().isDone(), util::IllegalStateException);
        release = true;
        // Nobody can join the thread any more, yet its body still refers to the flag of this
        // round. Waiting for the count to drop keeps these locals alive long enough.
        EXPECT_TRUE(eventually(
            [running] { return util::thread::AgentThread::getRunningThreadCount() == running; }));
        EXPECT_TRUE(t.result().has_value()); // the slot outlived the body, as it must
        // Checked for the busy round only, where the start line must be the sole one. When the
        // body returned first, the exit line may have been written before the detach.
        if (!bodyReturnedFirst) {
            EXPECT_EQ(log.lines().size(), 1U) << "the exit of a detached thread was logged";
        }
    }
}

TEST_F(UtilAgentThread, AMovedFromThreadIsEmpty)
{
    ThreadWithResult<void> t(AgentThreadAttributes{nullptr, "mover", 0}, [] {});
    util::thread::AgentThread moved(std::move(t.thread()));
    // The new owner can join as usual; the object moved from has nothing left to join and throws,
    // as after a detach.
    moved.join();
    EXPECT_THROW(t.thread().join(), util::IllegalStateException);
    EXPECT_THROW(t.thread().isDone(), util::IllegalStateException);
    try {
        t.thread().tryJoin(0ns);
        ADD_FAILURE() << "no exception";
    } catch (const util::IllegalStateException& e) {
        EXPECT_EQ(e.getMessage(), "Operation not permitted on an empty AgentThread object.");
    }
}

// A request under 1 MiB counts as none, and then the system default decides. A default above 1 MiB
// is kept, written as 0; one of 1 MiB or less is replaced by 1 MiB. So a request of 64 KiB gives 0
// with a default of 8 MiB, but 1 MiB with a default of 512 KiB. A default of 0 is left alone, and
// a request of 1 MiB or more is taken as it is.
TEST(UtilAgentThreadStack, SizePolicyHasAOneMebibyteFloor)
{
    constexpr std::size_t MiB = 1024 * 1024;
    struct Case {
        std::size_t requested;
        std::size_t systemDefault;
        std::size_t set; // 0: the attribute keeps the system default
    };
    const Case cases[] = {
        {0, 8 * MiB, 0},
        {0, 512 * 1024, MiB},
        {0, MiB, MiB},
        {0, 0, 0},
        {2 * MiB, 8 * MiB, 2 * MiB},
        {MiB, 8 * MiB, MiB},
        {64 * 1024, 8 * MiB, 0},
        {64 * 1024, 512 * 1024, MiB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::detail::AprThreadBase::stackSizeFor(c.requested, c.systemDefault), c.set)
            << c.requested << " with default " << c.systemDefault;
    }
}

std::size_t ownStackSize()
{
    pthread_attr_t attr;
    std::size_t size = 0;
    // Asks for the attributes of the running thread, not for those it was requested with. On
    // failure the size stays 0, which fails the comparisons made by the caller.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        // The call above filled the object and may have allocated memory for it, so it is
        // destroyed after a success only.
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST_F(UtilAgentThread, TheRequestedStackSizeIsApplied)
{
    constexpr std::size_t MiB = 1024 * 1024;
    ThreadWithResult<std::size_t> big(AgentThreadAttributes{nullptr, "bigstack", 3 * MiB},
                                      &ownStackSize);
    big.thread().join();
    ASSERT_TRUE(big.result().has_value() && big.result()->has_value());
    // At least what was asked: the C library may hand out a larger cached stack.
    EXPECT_GE(big.result()->value(), 3 * MiB);

    ThreadWithResult<std::size_t> small(AgentThreadAttributes{nullptr, "smallstack", 64 * 1024},
                                        &ownStackSize);
    small.thread().join();
    ASSERT_TRUE(small.result().has_value() && small.result()->has_value());
    EXPECT_GE(small.result()->value(), MiB); // below the floor counts as no request
}

// The raw thread base, for the bounded join and the start check.
class GatedThread final : public util::detail::AprThreadBase {
public:
    GatedThread() : AprThreadBase(nullptr, "gated") {}
    // The gate is opened and the thread joined here, not in the base class: once this destructor
    // has finished, m_gate is gone while run() could still be reading it.
    ~GatedThread() override
    {
        release();
        // join0 throws when no thread is attached, which is the case after a successful join or
        // without a start.
        if (hasThread()) {
            join0(-1);
        }
    }
    void release() { m_gate.store(true); }

protected:
    void run() override
    {
        const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
        while (!m_gate.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
    }

private:
    std::atomic<bool> m_gate{false};
};

TEST_F(UtilAgentThread, ABoundedJoinOfABusyThreadTimesOutAndLeavesItJoinable)
{
    GatedThread t;
    t.start(0);
    try {
        // The refusal leaves the first thread attached and running, as the joins below rely on it.
        t.start(0);
        ADD_FAILURE() << "second start accepted";
    } catch (const util::IllegalStateException& e) {
        EXPECT_EQ(e.getMessage(), "!m_thread");
    }
    try {
        t.join(30'000);
        ADD_FAILURE() << "bounded join of a busy thread returned";
    } catch (const util::AprException& e) {
        EXPECT_EQ(e.getStatus(), ETIMEDOUT);
        EXPECT_EQ(e.getMessage(),
                  "the thread didn't terminate within the specified timeout interval");
    }
    // A timeout does not give the thread up: it stays attached and can be joined again.
    EXPECT_TRUE(t.hasThread());
    EXPECT_THROW(t.join0(0), util::AprException); // 0 fails at once while it runs
    t.release();
    // A negative limit waits until the thread ends, and the join then drops the thread from the
    // object.
    t.join(-1);
    EXPECT_FALSE(t.hasThread());
    EXPECT_TRUE(t.isDone());
    EXPECT_NO_THROW(t.join(0)); // nothing attached: only checks
    try {
        // Unlike join, which accepts an object without a thread, join0 demands one and throws
        // otherwise.
        t.join0(-1);
        ADD_FAILURE() << "join0 without a thread returned";
    } catch (const util::IllegalStateException& e) {
        EXPECT_EQ(e.getMessage(), "hasThread()");
    }
}

TEST(UtilAgentThreadStack, HasStackSpaceMeasuresTheCallingThreadsStack)
{
    EXPECT_TRUE(util::thread::hasStackSpace(16 * 1024));
    EXPECT_TRUE(util::thread::hasStackSpace(384 * 1024));
    // A thread of 256 KiB has room for small work but not for 384 KiB.
    struct Answers {
        // Both answers start as the opposite of what is expected, so a thread that never filled
        // them in would fail the test.
        bool small = false;
        bool large = true;
    } answers;
    pthread_attr_t attributes;
    ASSERT_EQ(0, pthread_attr_init(&attributes));
    // Plain pthreads are used because the stack size policy of the agent's own threads would raise
    // such a small request.
    ASSERT_EQ(0, pthread_attr_setstacksize(&attributes, 256 * 1024));
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(
                     &thread, &attributes,
                     [](void* argument) -> void* {
                         auto* out = static_cast<Answers*>(argument);
                         out->small = util::thread::hasStackSpace(16 * 1024);
                         // 0x60000 is 393216 bytes, the same 384 KiB that the calling thread was
                         // asked about above.
                         out->large = util::thread::hasStackSpace(0x60000);
                         return nullptr;
                     },
                     &answers));
    // The thread writes into a local of this function, so it must have ended before the answers
    // are read.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(answers.small);
    EXPECT_FALSE(answers.large);
}

} // namespace
