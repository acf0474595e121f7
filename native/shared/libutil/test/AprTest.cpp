/*
 * Tests the APR wrappers: AprInitializer, which counts its users and starts and stops APR with the
 * first and the last of them, AprException and its texts, and AprPool. The linker sends
 * apr_initialize and apr_terminate through the counting functions defined here, which pass on to
 * the real ones and can make one initialisation fail. The initializer tests compare these
 * process-wide counters with values taken at their start, so they make sense only while nothing
 * else in the process keeps APR up; their fixture checks this first. The pool tests hold an
 * initializer in the fixture instead.
 */
#include <util/AprException.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/thread/ThreadWithResult.h>

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <apr_errno.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The test binary is linked with --wrap for APR's initialise and terminate, so
// the calls util::AprInitializer makes land here first.
namespace {
// Counts attempts, including those made to fail. The counters are atomic because users come and go
// on several threads.
std::atomic<int> g_initializeCalls{0};
std::atomic<int> g_terminateCalls{0};
// A one-shot order: the next initialisation returns this status, and the one after it works again.
std::atomic<apr_status_t> g_failNextInitialize{APR_SUCCESS};
} // namespace

extern "C" {
// With --wrap the linker resolves the __real_ names to APR's own functions; calling the plain name
// from the wrapper would lead back into the wrapper.
apr_status_t __real_apr_initialize(void);
void __real_apr_terminate(void);

apr_status_t __wrap_apr_initialize(void)
{
    ++g_initializeCalls;
    // Reading and clearing in one step makes sure that a single call takes the failure, even with
    // several threads initialising.
    const apr_status_t failure = g_failNextInitialize.exchange(APR_SUCCESS);
    if (failure != APR_SUCCESS) {
        return failure;
    }
    return __real_apr_initialize();
}

void __wrap_apr_terminate(void)
{
    ++g_terminateCalls;
    __real_apr_terminate();
}
}

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// util::AprInitializer

class AprInitializerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only meaningful when this test holds the sole users.
        const int before = g_initializeCalls;
        {
            util::AprInitializer probe;
            // If a new user causes no call, somebody else already holds APR, and the differences
            // measured by the tests would be wrong. Skipping in SetUp keeps the test body from
            // running. The inner block ends the probe, so that the body starts with APR down.
            if (g_initializeCalls == before) {
                GTEST_SKIP() << "APR is kept initialised elsewhere in this process";
            }
        }
    }
};

TEST_F(AprInitializerTest, InitialisesOnceAndTerminatesWithTheLastUser)
{
    // The fixture's probe has already raised both counters, so the tests work with differences,
    // not with absolute values.
    const int inits = g_initializeCalls;
    const int terms = g_terminateCalls;
    auto first = std::make_unique<util::AprInitializer>();
    auto second = std::make_unique<util::AprInitializer>();
    EXPECT_EQ(g_initializeCalls - inits, 1);

    first.reset();
    EXPECT_EQ(g_terminateCalls - terms, 0) << "terminated while a user remains";
    second.reset();
    EXPECT_EQ(g_terminateCalls - terms, 1);

    // A later user starts APR again, and it works.
    util::AprInitializer again;
    EXPECT_EQ(g_initializeCalls - inits, 2);
    // Declared after the initializer and so destroyed before it.
    util::AprPool pool;
    EXPECT_NE(apr_pstrdup(pool.get(), "x"), nullptr);
}

TEST_F(AprInitializerTest, FailedInitialisationThrowsCountsNoUserAndIsRetried)
{
    const int inits = g_initializeCalls;
    const int terms = g_terminateCalls;
    g_failNextInitialize = APR_ENOMEM;
    try {
        // The constructor throws, so no destructor runs for this object, and a user counted before
        // the failure would never be taken off again.
        util::AprInitializer failing;
        ADD_FAILURE() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_EQ(e.getStatus(), APR_ENOMEM);
        EXPECT_EQ(e.getMessage(), std::strerror(ENOMEM));
        EXPECT_THAT(e.what(), StartsWith("AprException: "));
        EXPECT_THAT(e.what(), HasSubstr("AprInitializer"));
    }
    EXPECT_EQ(g_terminateCalls - terms, 0) << "a user was counted for the failure";

    util::AprInitializer retried;
    // One call was the failed one, the other the retry. Had the failure been counted as a user,
    // the retry would have found APR apparently up and the difference would be 1.
    EXPECT_EQ(g_initializeCalls - inits, 2);
}

TEST_F(AprInitializerTest, ConcurrentUsersInitialiseOnceAndTerminateOnce)
{
    const int inits = g_initializeCalls;
    const int terms = g_terminateCalls;
    {
        util::AprInitializer holder; // keeps APR up across all the threads
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // The 1600 short-lived users overlap at random. Without the holder their number could
            // drop to zero in between, and a correct initializer would then stop and start APR
            // again.
            threads.emplace_back([] {
                for (int i = 0; i < 200; ++i) {
                    util::AprInitializer user;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        // Checked while the holder is alive; its end at the closing brace brings the one
        // termination expected below.
        EXPECT_EQ(g_initializeCalls - inits, 1);
        EXPECT_EQ(g_terminateCalls - terms, 0);
    }
    EXPECT_EQ(g_terminateCalls - terms, 1);
}

TEST_F(AprInitializerTest, APoolKeepsAprUpUntilItGoes)
{
    const int terms = g_terminateCalls;
    auto initializer = std::make_unique<util::AprInitializer>();
    auto pool = std::make_unique<util::AprPool>();
    // From here on the pool is the only user left, so it must count as one itself.
    initializer.reset();
    EXPECT_EQ(g_terminateCalls - terms, 0) << "APR went while a pool was alive";
    // Terminating APR would have destroyed the pool under us.
    EXPECT_STREQ(apr_pstrdup(pool->get(), "still usable"), "still usable");
    pool.reset();
    EXPECT_EQ(g_terminateCalls - terms, 1);
}

TEST_F(AprInitializerTest, ADetachedThreadOutlivesTheLastOtherUser)
{
    using namespace std::chrono_literals;
    const int terms = g_terminateCalls;
    const int running = util::thread::AgentThread::getRunningThreadCount();
    std::atomic<bool> release{false};
    std::atomic<bool> allocated{false};
    auto initializer = std::make_unique<util::AprInitializer>();
    // The body refers to two locals of this test, and after the detach no join protects them. The
    // waits at the end keep the function from returning while the thread still uses them.
    auto thread = std::make_unique<util::thread::ThreadWithResult<void>>(
        util::thread::AgentThreadAttributes{nullptr, "outlives", 0}, [&release, &allocated] {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!release.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            // Work in a pool of APR's after every other user has gone.
            util::AprPool pool;
            allocated = apr_pstrdup(pool.get(), "late") != nullptr;
        });
    thread->thread().detach();
    // Now the detached thread alone keeps APR up, and its gate is still closed.
    initializer.reset();
    EXPECT_EQ(g_terminateCalls - terms, 0) << "APR went under a running detached thread";
    release = true;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The count drops before the thread has let go of its own pool, so this wait alone does not
    // prove that APR has been terminated; the loop further down waits for that under the same
    // deadline.
    while (util::thread::AgentThread::getRunningThreadCount() != running &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(allocated.load());
    // The thread releases its own pool after its body; APR goes with it.
    while (g_terminateCalls - terms == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(g_terminateCalls - terms, 1);
}

// ---------------------------------------------------------------------------
// util::AprException texts

TEST(AprExceptionTest, ErrorTexts)
{
    EXPECT_EQ(util::AprException::aprErrorText(ENOENT), std::strerror(ENOENT));
    // The code lies in the range APR leaves to applications, for which it has no text, so the
    // number itself is put into the message.
    EXPECT_EQ(util::AprException::aprErrorText(APR_OS_START_USERERR),
              "APR does not understand this error code (120000)");
    EXPECT_EQ(util::AprException::aprErrorText(APR_EGENERAL),
              "Internal error (specific information not available)");
    // describeStatus adds the numeric code to the text; ENOENT is 2.
    EXPECT_EQ(util::AprException::describeStatus(ENOENT),
              std::string(std::strerror(ENOENT)) + " (2)");
    // The trailing space belongs to the text. It is why the messages composed from it further down
    // read \"'/x' : \" with a space before the colon.
    EXPECT_EQ(util::AprException::filePathText("/a b"), "File/Path='/a b' ");
    EXPECT_EQ(util::AprException::filePathText("/from", "/to"), "File/Path='/from' to '/to' ");
}

// An operating-system error's text never holds the C library's locale lock (a periodic check
// of a lock file makes one when the file's folder is missing): a child forked while it is made
// must still change its locale and end. A system error carried in APR's own range reads alike.
TEST(AprExceptionTest, OperatingSystemErrorTextsLeaveForkedChildrenTheLocaleLock)
{
    const int failing = testsupport::childrenFailingWhileChanging(
        [] { EXPECT_NE(util::AprException::aprErrorText(ENOENT), ""); },
        // Takes the lock as a writer, as freelocale does.
        [] { return std::setlocale(LC_ALL, "C") != nullptr; }, 200);
    EXPECT_EQ(failing, 0) << "a child forked while the text was made did not end";
    EXPECT_EQ(util::AprException::aprErrorText(APR_FROM_OS_ERROR(EACCES)), std::strerror(EACCES));
}

TEST(AprExceptionTest, ConstructorsComposeTheMessageAndKeepTheStatus)
{
    const util::AprException bare(ENOENT);
    EXPECT_EQ(bare.getMessage(), std::strerror(ENOENT));
    EXPECT_EQ(bare.getStatus(), ENOENT);
    EXPECT_STREQ(bare.getName(), "AprException");

    // The caller's text comes first, then a colon and the system's text; the status stays
    // available as a number, so nobody has to parse the message.
    const util::AprException withText(EACCES, "opening");
    EXPECT_EQ(withText.getMessage(), std::string("opening: ") + std::strerror(EACCES));
    EXPECT_EQ(withText.getStatus(), EACCES);
}

TEST(AprExceptionTest, CheckFileOperationThrowsNamingTheFiles)
{
    EXPECT_NO_THROW(util::AprException::checkFileOperation(APR_SUCCESS, "/x"));
    EXPECT_NO_THROW(util::AprException::checkFileOperation(APR_SUCCESS, "/x", "/y"));

    try {
        util::AprException::checkFileOperation(ENOENT, "/x");
        ADD_FAILURE() << "no exception";
    } catch (const util::BaseException& e) {
        const auto* apr = dynamic_cast<const util::AprException*>(&e);
        ASSERT_NE(apr, nullptr);
        EXPECT_EQ(apr->getStatus(), ENOENT);
        EXPECT_EQ(e.getMessage(), std::string("File/Path='/x' : ") + std::strerror(ENOENT));
        // Located at the throw: the file and the function of the check.
        EXPECT_THAT(e.what(), HasSubstr("AprException.h:"));
        EXPECT_THAT(e.what(), HasSubstr("checkFileOperation"));
    }

    try {
        // With two paths both are named, so a failed move between file systems tells its source
        // and its target.
        util::AprException::checkFileOperation(EXDEV, "/from", "/to");
        ADD_FAILURE() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_EQ(e.getStatus(), EXDEV);
        EXPECT_EQ(e.getMessage(),
                  std::string("File/Path='/from' to '/to' : ") + std::strerror(EXDEV));
    }
}

TEST(AprExceptionTest, ThrowFromOsErrorUsesErrnoOnEntry)
{
    try {
        // Set as the last statement before the call, because other calls may change errno. The
        // function has to pick the value up before composing its text, or status and message could
        // differ.
        errno = EACCES;
        util::AprException::throwFromOsError("open of /secret");
    } catch (const util::AprException& e) {
        EXPECT_EQ(e.getStatus(), EACCES);
        EXPECT_EQ(e.getMessage(), std::string("open of /secret: ") + std::strerror(EACCES));
        EXPECT_THAT(e.what(), HasSubstr("throwFromOsError"));
    }
}

// ---------------------------------------------------------------------------
// util::AprPool

class AprPoolTest : public ::testing::Test {
protected:
    // Outlives the pools made in a test body, since fixture members are destroyed after the body's
    // locals.
    util::AprInitializer m_apr;
};

TEST_F(AprPoolTest, ChildPoolsLiveInsideTheirParent)
{
    util::AprPool parent;
    {
        // A pool made with a parent is a real APR child: APR itself reports the relation, and the
        // memory taken from it ends with the inner block.
        util::AprPool child(parent.get(), 0);
        EXPECT_EQ(apr_pool_parent_get(child.get()), parent.get());
        EXPECT_TRUE(apr_pool_is_ancestor(parent.get(), child.get()));
        char* text = apr_pstrdup(child.get(), "child data");
        EXPECT_STREQ(text, "child data");
    }
    // The parent is untouched by its child's end.
    EXPECT_STREQ(apr_pstrdup(parent.get(), "parent data"), "parent data");
}

TEST_F(AprPoolTest, RootPoolsHaveTheirOwnAllocator)
{
    util::AprPool first;
    // A null parent makes a root pool. With separate allocators, work in one root does not touch
    // the free memory of the other.
    util::AprPool limited(nullptr, 64 * 1024);
    EXPECT_NE(apr_pool_allocator_get(first.get()), apr_pool_allocator_get(limited.get()));
    // The pool owns its allocator, so destroying the pool frees it (ASan sees any leak).
    EXPECT_EQ(apr_allocator_owner_get(apr_pool_allocator_get(first.get())), first.get());
}

// Sub-pools of one parent made from many threads at once: the allocator's
// mutex is what keeps the parent's bookkeeping intact.
TEST_F(AprPoolTest, ThreadsCreateSubPoolsOfOneParentConcurrently)
{
    // Declared before the threads and used by all of them, so it may go only after the joins
    // below.
    util::AprPool parent;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Created and destroyed in each round, so the threads keep adding to and removing
                // from the parent's list of children at the same time.
                util::AprPool child(parent.get(), 0);
                const char* text = apr_psprintf(child.get(), "%d", i);
                // Compared while the child is alive, as the text lies in its memory. Memory handed
                // to two threads at once would show up as a wrong number.
                if (std::string(text) == std::to_string(i)) {
                    ++good;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 8 threads with 200 rounds each give 1600 matches; a single damaged text makes the sum
    // smaller.
    EXPECT_EQ(good.load(), 8 * 200);
}

} // namespace
