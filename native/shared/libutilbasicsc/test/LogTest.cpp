/*
 * Checks which listeners receive a log message, in which order, at what length and from which
 * threads. A listener is an accept callback, a write callback and a user pointer; most tests point
 * the user pointer at a local recorder, log something and compare what the recorder then holds.
 * The listener table belongs to the whole process, so the fixture resets it around each test. The
 * later tests log from inside a listener, from many threads at once and in a forked child.
 */
#include <zq/log.h>

#include <ForkedChildren.h>
#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What one listener received.
struct Sink {
    // Guards lines, a plain vector. accepts is atomic and is counted without the lock.
    std::mutex mutex;
    std::vector<std::pair<unsigned, std::string>> lines;
    // All bits set, so every level passes until a test lowers it. The check is <=: 3 lets levels 1
    // to 3 through, 0 refuses even ZQ_LOG_ERROR, which is 1.
    unsigned maxLevel = ~0u;
    std::atomic<int> accepts{0};

    // Counts before it decides, so refused messages appear in accepts as well.
    static bool accept(unsigned level, void* user)
    {
        auto* self = static_cast<Sink*>(user);
        ++self->accepts;
        return level <= self->maxLevel;
    }
    static void write(unsigned level, const char* text, void* user)
    {
        auto* self = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(level, text);
    }
    // Hands out this as the user pointer, so the Sink must stay alive and in place while messages
    // can still arrive. Returns the listener's id, 0 if registration failed.
    int add() { return zq_log_addListener(accept, write, this); }
};

// The reset in TearDown matters as much as the one in SetUp: by then the locals of the test body
// are gone, and listeners still registered would point at them.
class ZqLog : public testing::Test {
protected:
    void SetUp() override { zq_log_resetListeners(); }
    void TearDown() override { zq_log_resetListeners(); }
};

TEST_F(ZqLog, NobodyListening)
{
    EXPECT_FALSE(zq_log_isActive());
    zq_log(ZQ_LOG_ERROR, "nobody hears %d", 1);
    zq_log_text(ZQ_LOG_ERROR, "nobody");

    Sink refusing;
    refusing.maxLevel = 0;
    ASSERT_NE(refusing.add(), 0);
    // Active means that a listener is registered, not that it would take a message: this one
    // refuses everything logged below.
    EXPECT_TRUE(zq_log_isActive());
    zq_log(ZQ_LOG_ERROR, "refused %s", "x");
    // Exactly one call: the two messages logged before add() were not kept for later listeners.
    EXPECT_EQ(refusing.accepts, 1);
    EXPECT_TRUE(refusing.lines.empty());
}

TEST_F(ZqLog, LevelsAndIdenticalText)
{
    Sink upToInfo;
    upToInfo.maxLevel = ZQ_LOG_INFO;
    Sink everything;
    ASSERT_NE(upToInfo.add(), 0);
    ASSERT_NE(zq_log_addListener(nullptr, Sink::write, &everything), 0); // null accept: all

    // Runs through levels 1 to 4. upToInfo stops at 3 and so holds three lines, everything holds
    // four.
    for (unsigned level = ZQ_LOG_ERROR; level <= ZQ_LOG_DEBUG; ++level) {
        zq_log(level, "level %u of %s", level, "test");
    }
    ASSERT_EQ(upToInfo.lines.size(), 3u);
    ASSERT_EQ(everything.lines.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(upToInfo.lines[i], everything.lines[i]);
    }
    EXPECT_EQ(everything.lines[3], std::make_pair(4u, std::string("level 4 of test")));

    // A listener without write function receives nothing, not even an accept call.
    Sink silent;
    ASSERT_NE(zq_log_addListener(Sink::accept, nullptr, &silent), 0);
    zq_log(ZQ_LOG_ERROR, "x");
    EXPECT_EQ(silent.accepts, 0);
}

TEST_F(ZqLog, FormattedMessagesAreCutButTextsAreNot)
{
    Sink sink;
    ASSERT_NE(sink.add(), 0);
    const std::string longText(5000, 'x');
    zq_log(ZQ_LOG_INFO, "%s", longText.c_str());
    zq_log_text(ZQ_LOG_INFO, longText.c_str());
    ASSERT_EQ(sink.lines.size(), 2u);
    // The formatted message keeps its first ZQ_LOG_MAX_MESSAGE characters. The text has to be
    // longer than that limit, or substr would return all of it and no cut would be tested.
    EXPECT_EQ(sink.lines[0].second, longText.substr(0, ZQ_LOG_MAX_MESSAGE));
    EXPECT_EQ(sink.lines[1].second, longText);
}

// Table of 16: the 17th registration fails; removal keeps the table packed, in order.
TEST_F(ZqLog, ListenerTable)
{
    std::vector<int> order;
    std::mutex orderMutex;
    struct Tagged {
        int tag;
        std::vector<int>* order;
        std::mutex* mutex;
    };
    // Captures nothing, so that it converts to a plain function pointer; what it needs arrives
    // through user.
    const auto write = [](unsigned, const char*, void* user) {
        auto* t = static_cast<Tagged*>(user);
        std::lock_guard<std::mutex> lock(*t->mutex);
        t->order->push_back(t->tag);
    };
    std::vector<Tagged> tags;
    // The listeners keep pointers to the elements. 18 are pushed in total, so with room for 20 the
    // vector does not reallocate and the pointers stay valid.
    tags.reserve(20);
    std::vector<int> ids;
    for (int i = 0; i < ZQ_LOG_MAX_LISTENERS; ++i) {
        tags.push_back({i, &order, &orderMutex});
        ids.push_back(zq_log_addListener(nullptr, write, &tags.back()));
        ASSERT_NE(ids.back(), 0);
    }
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size()) << "ids must be unique";

    // Refused, as the table is full, but the element stays at index 16 and serves the update
    // further down.
    tags.push_back({16, &order, &orderMutex});
    EXPECT_EQ(zq_log_addListener(nullptr, write, &tags.back()), 0);
    zq_log(ZQ_LOG_INFO, "all");
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

    // The slot of tag 3 closes up and the next listener goes to the end, so tag 17 is called after
    // 15, not between 2 and 4.
    ASSERT_TRUE(zq_log_removeListener(ids[3]));
    EXPECT_FALSE(zq_log_removeListener(ids[3]));
    tags.push_back({17, &order, &orderMutex});
    const int newId = zq_log_addListener(nullptr, write, &tags.back());
    ASSERT_NE(newId, 0);
    // The new id must also differ from the removed ids[3]; otherwise a stale id would reach the
    // new listener.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), newId), 0);
    order.clear();
    zq_log(ZQ_LOG_INFO, "again");
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17}));

    EXPECT_FALSE(zq_log_removeListener(0));
    EXPECT_FALSE(zq_log_updateListener(0, nullptr, write, &tags[0]));
    EXPECT_FALSE(zq_log_updateListener(ids[3], nullptr, write, &tags[0]));
    // An update replaces callbacks and user pointer but keeps the place in the table: the first
    // call now records 16 instead of 0.
    ASSERT_TRUE(zq_log_updateListener(ids[0], nullptr, write, &tags[16])); // now tagged 16
    order.clear();
    zq_log(ZQ_LOG_INFO, "updated");
    EXPECT_EQ(order.front(), 16);

    for (size_t i = 0; i < ids.size(); ++i) {
        // ids[3] is already gone and a second removal returns false. After the loop only newId is
        // left, which keeps the log active.
        if (i != 3) {
            ASSERT_TRUE(zq_log_removeListener(ids[i]));
        }
    }
    EXPECT_TRUE(zq_log_isActive());
    ASSERT_TRUE(zq_log_removeListener(newId));
    EXPECT_FALSE(zq_log_isActive());
}

// A listener that logs from inside write is not re-entered, through either entry point.
TEST_F(ZqLog, NestedLoggingFromAListenerIsIgnored)
{
    // Static because the lambdas must not capture. Set to 0 separately, since a static keeps its
    // value if the test is repeated in one process.
    static std::atomic<int> writes{0};
    writes = 0;
    const auto write = [](unsigned, const char*, void*) {
        ++writes;
        zq_log(ZQ_LOG_ERROR, "nested %d", 1);
    };
    const auto writeText = [](unsigned, const char*, void*) {
        ++writes;
        zq_log_text(ZQ_LOG_ERROR, "nested");
    };
    const int id = zq_log_addListener(nullptr, write, nullptr);
    zq_log(ZQ_LOG_ERROR, "outer");
    EXPECT_EQ(writes, 1);
    // Same listener, now nesting through zq_log_text. The count goes from 1 to 2: one write for
    // the outer message, none for the nested one.
    ASSERT_TRUE(zq_log_updateListener(id, nullptr, writeText, nullptr));
    zq_log_text(ZQ_LOG_ERROR, "outer");
    EXPECT_EQ(writes, 2);
}

// Many threads log at once while another keeps registering and removing a listener; the
// steady listeners see every message exactly once, and nested logging stays harmless.
TEST_F(ZqLog, ConcurrentFanOut)
{
    constexpr int kThreads = 8;
    constexpr int kMessages = 2000;
    struct Counter {
        std::atomic<long> count{0};
        std::atomic<int> depth{0};
        std::atomic<int> maxDepth{0};
    };
    const auto write = [](unsigned, const char* text, void* user) {
        auto* c = static_cast<Counter*>(user);
        const int d = ++c->depth;
        int seen = c->maxDepth;
        // Raises maxDepth to d unless it is already as high. A failed exchange reloads seen: with
        // d = 3 and seen = 2, if another thread stores 4 first, seen becomes 4 and the loop ends.
        while (d > seen && !c->maxDepth.compare_exchange_weak(seen, d)) {
        }
        if (std::string(text).rfind("msg ", 0) == 0) {
            ++c->count;
        }
        zq_log(ZQ_LOG_ERROR, "nested from %p", user); // ignored: same thread is logging
        --c->depth;
    };
    Counter a, b, churn;
    // Registered before any thread starts and left alone until TearDown, so a and b must each
    // count 8 * 2000 = 16000 messages.
    ASSERT_NE(zq_log_addListener(nullptr, write, &a), 0);
    ASSERT_NE(zq_log_addListener(nullptr, write, &b), 0);

    std::atomic<bool> done{false};
    std::thread churner([&] {
        while (!done) {
            const int id = zq_log_addListener(nullptr, write, &churn);
            ASSERT_NE(id, 0);
            ASSERT_TRUE(zq_log_removeListener(id));
        }
    });
    // Lets the loggers start together, so that their calls overlap instead of running one after
    // the other.
    std::barrier start(kThreads);
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kMessages; ++i) {
                zq_log(ZQ_LOG_INFO, "msg %d/%d", t, i);
            }
        });
    }
    for (auto& t : loggers) {
        t.join();
    }
    // Set only after the loggers are joined, so the table keeps changing for as long as they log.
    // Joining churner as well means no thread touches the counters when they are read.
    done = true;
    churner.join();

    EXPECT_EQ(a.count, long(kThreads) * kMessages);
    EXPECT_EQ(b.count, long(kThreads) * kMessages);
    // churn is registered only part of the time, so just an upper bound holds.
    EXPECT_LE(churn.count, long(kThreads) * kMessages);
    // Several threads may be inside one listener at once, but never more than there are threads.
    EXPECT_LE(a.maxDepth, kThreads);
}

// After fork only the forking thread exists: a table lock held by another thread of the parent
// must not block the child once it has reset the listeners.
TEST_F(ZqLog, ResetInForkedChildFreesTheTable)
{
    static std::atomic<bool> inside{false};
    static std::atomic<bool> release{false};
    inside = false;
    release = false;
    const auto blockingWrite = [](unsigned, const char*, void*) {
        inside = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    ASSERT_NE(zq_log_addListener(nullptr, blockingWrite, nullptr), 0);
    std::thread holder([] { zq_log(ZQ_LOG_INFO, "holding the table"); });
    // The fork has to wait for this: only once the holder is inside the listener does the child
    // inherit a table in use.
    EXPECT_TRUE(testsupport::waitUntil([] { return inside.load(); },
                                       "the holder to be inside the listener"));

    const pid_t child = fork();
    if (child == 0) {
        alarm(10); // a child stuck on the lock dies instead of hanging the test
        // Must come before any other log call in the child. It also has to drop blockingWrite: the
        // child's copy of release stays false, so that listener would not return.
        zq_log_resetListeners();
        int received = 0;
        const int id = zq_log_addListener(
            nullptr, [](unsigned, const char*, void* user) { ++*static_cast<int*>(user); },
            &received);
        zq_log(ZQ_LOG_INFO, "child");
        // _exit skips the exit handlers and buffered output copied from the parent. The child
        // reports through its exit code alone, 0 if all three conditions hold.
        _exit(id != 0 && received == 1 && zq_log_removeListener(id) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    release = true;
    holder.join();
    // False if the alarm signal ended the child. The exit code means something only after this
    // check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
