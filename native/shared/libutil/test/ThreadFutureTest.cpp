/*
 * Runs callables through startThreadFuture and checks what their futures give back: the value, the
 * exception, the outcome of a timed wait and the wait in the destructor. Values and exceptions
 * travel from the worker thread to the test through the future, and a promise or a sleep holds the
 * worker back where a test needs it still running. The last test builds an implementation object
 * with no call behind it and expects its operations to throw.
 */
#include <util/IllegalStateException.h>
#include <util/async/ThreadFuture.h>
#include <util/thread/ThreadName.h>

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace threadfuturetest {

// Asks for the id of the calling thread, so it has to be called inside the callable to see the
// worker's name.
std::string ownKernelName()
{
    return threadtest::kernelNameOf(static_cast<std::int64_t>(::syscall(SYS_gettid)));
}

TEST(UtilThreadFuture, GetReturnsTheValueComputedOnANamedThreadOfItsOwn)
{
    const auto callerThread = std::this_thread::get_id();
    auto future = util::async::startThreadFuture(
        [callerThread](int a, const std::string& b) {
            EXPECT_NE(std::this_thread::get_id(), callerThread);
            return b + std::to_string(a) + "@" + ownKernelName();
        },
        7, std::string("x"));
    // "x" + "7" + "@" is followed by the worker's kernel name. The expected name goes through
    // kernelThreadName because the kernel holds a marked and shortened form.
    EXPECT_EQ(future->get(),
              "x7@" + util::thread::kernelThreadName(std::string(util::async::THREAD_FUTURE_NAME)));
    EXPECT_TRUE(future->isReady());
    // The value stays: a second get copies it again.
    EXPECT_EQ(future->get().substr(0, 3), "x7@");
}

TEST(UtilThreadFuture, AThrowingCallIsRethrownByGetAndEndsTheWait)
{
    auto future =
        util::async::startThreadFuture([]() -> int { throw std::out_of_range("no such cloud"); });
    // A call that ends by throwing counts as ended: the wait succeeds and the exception is kept
    // until get.
    EXPECT_TRUE(future->waitFor(
        std::chrono::duration_cast<std::chrono::microseconds>(threadtest::kGetsThrough)));
    EXPECT_TRUE(future->isReady());
    try {
        future->get();
        FAIL() << "get returned";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "no such cloud");
    }
}

TEST(UtilThreadFuture, WaitForTellsWhetherTheCallHasEnded)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The shared future is captured by value, so the worker holds its own handle on the promise's
    // state.
    auto future = util::async::startThreadFuture([released] {
        released.wait();
        return 42;
    });
    // A zero or negative wait returns at once; a short one runs out while the call blocks.
    EXPECT_FALSE(future->waitFor(0us));
    EXPECT_FALSE(future->waitFor(-5us));
    EXPECT_FALSE(future->waitFor(
        std::chrono::duration_cast<std::chrono::microseconds>(threadtest::kStaysBlocked)));
    EXPECT_FALSE(future->isReady());
    // Has to come before the end of the test, because the future's destructor waits for the
    // worker.
    release.set_value();
    EXPECT_TRUE(future->waitFor(
        std::chrono::duration_cast<std::chrono::microseconds>(threadtest::kGetsThrough)));
    EXPECT_EQ(future->get(), 42);
}

TEST(UtilThreadFuture, DestroyingTheFutureWaitsForItsThread)
{
    // Declared outside the block so that it outlives the worker that writes to it.
    std::atomic_bool ended{false};
    {
        auto future = util::async::startThreadFuture([&ended] {
            // The sleep lets the block end first. A destructor that did not wait would leave the
            // flag false at the check.
            std::this_thread::sleep_for(threadtest::kStaysBlocked);
            ended = true;
        });
    }
    EXPECT_TRUE(ended.load());
}

TEST(UtilThreadFuture, EveryOperationOfAnEmptyFutureIsRefused)
{
    util::async::detail::ThreadFutureImpl<int> empty;
    const std::string text = "Operation not permitted on an empty AgentThread object.";
    // Passes only for an IllegalStateException with exactly this text; an operation that returns
    // is reported as a failure.
    const auto refused = [&text](auto operation) {
        try {
            operation();
            ADD_FAILURE() << "not refused";
        } catch (const util::IllegalStateException& e) {
            EXPECT_EQ(e.getMessage(), text);
        }
    };
    refused([&] { empty.isReady(); });
    refused([&] { empty.wait(); });
    refused([&] { empty.waitFor(1ms); });
    refused([&] { empty.get(); });
}

} // namespace threadfuturetest
