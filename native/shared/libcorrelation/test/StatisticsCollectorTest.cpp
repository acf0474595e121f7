// The shared path and message statistics: counting from several processes, the periods, the
// texts and messages, and recovery from a process killed while it held the record's lock.

#include "TestLog.h"
#include "WaitUntil.h"

#include <correlation/statistics/AutosensorStatistics.h>
#include <correlation/statistics/StatisticsCollector.h>

#include <agent/communication/MessageAllocator.h>

#include <protocols/messages/shared/AutosensorStatistics.pb-c.h>
#include <protocols/messages/shared/PathStatistics.pb-c.h>

#include <AllocationTestSupport.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using correlation::AutosensorStatistics;
using correlation::StatisticsCollector;
using correlationtest::TestLog;

// Counts paths, messages and removed samples in records in shared memory and follows them through
// their periods. Signals add to a current period, a roll call moves it to the closed one once its
// time is over, and logging or building a message takes the closed period away. Collectors are
// handles on one record, so processes and threads that each have their own add to the same counts.
// Time is handed in as nanoseconds counted from 0, so tests close periods without waiting; MINUTE
// is one minute in that unit.
constexpr std::int64_t MINUTE = 60'000'000'000LL;

// Both records in one anonymous shared mapping, which forked children share with the parent.
struct Segment {
    // Both records start their first period at time 0, the origin of the times the tests pass to
    // the roll calls.
    StatisticsCollector::DataStore statistics{0};
    AutosensorStatistics::DataStore autosensor{0};
};

// Holds the mapping for one test; m_segment stays null until the records in it are constructed.
class SharedStatistics : public testing::Test {
protected:
    void SetUp() override
    {
        // MAP_SHARED makes a child's writes visible to the parent; in a private mapping each
        // process would count in its own copy after the fork.
        void* memory = ::mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // A failed mmap returns MAP_FAILED, not null. Leaving here keeps m_segment null, so
        // TearDown has nothing to undo.
        ASSERT_NE(memory, MAP_FAILED);
        // Constructed in place before a test forks, so children find finished records and locks.
        m_segment = new (memory) Segment();
    }
    void TearDown() override
    {
        if (m_segment != nullptr) {
            // Placement new has no matching delete, and unmapping alone would not run the
            // destructor.
            m_segment->~Segment();
            ::munmap(m_segment, sizeof(Segment));
        }
    }

    // Exit status of the child, -1 when it did not exit normally or not within 30 s.
    static int waitFor(pid_t pid)
    {
        // 15000 rounds with a pause of 2 ms make up the 30 s.
        for (int i = 0; i < 15000; ++i) {
            int status = 0;
            // WNOHANG returns at once while the child still runs, which is what lets the loop keep
            // its time limit.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                // The exit code has a meaning only after a normal exit; a child ended by a signal
                // gives -1 here too.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(2000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // The child has been killed and reaped by now, so a hung one does not outlive the test.
        return -1;
    }

    // Sequence number 1 marks a path's first message, on which sources and tag types are counted;
    // last makes the message count as a finished path.
    static StatisticsCollector::PathFacts facts(std::int32_t serverId, std::uint32_t sequence,
                                                bool last = false, bool root = false)
    {
        StatisticsCollector::PathFacts f;
        f.serverId = serverId;
        f.messageSequenceNumber = sequence;
        f.lastMessageSent = last;
        f.root = root;
        return f;
    }

    Segment* m_segment = nullptr;
    // A new handle on the same record with each call; what one counts, the others see.
    StatisticsCollector collector() { return StatisticsCollector(&m_segment->statistics); }
};

TEST_F(SharedStatistics, ChildProcessesAddToOneSetOfCounts)
{
    constexpr int CHILDREN = 4;
    constexpr int PATHS = 2000;
    std::vector<pid_t> children;
    for (int c = 0; c < CHILDREN; ++c) {
        const pid_t pid = ::fork();
        // The child makes its own collectors on the inherited mapping and leaves through _exit, so
        // it does not run on into the rest of the test or its teardown.
        if (pid == 0) {
            StatisticsCollector s(&m_segment->statistics);
            AutosensorStatistics a(&m_segment->autosensor);
            for (int i = 0; i < PATHS; ++i) {
                // Each fourth path is ignored: 500 per child, 2000 in all.
                s.signalRootPath(true, i % 4 == 0);
                s.signalSubPath(true, false);
                // Ids start at 1, as id 0 has its own place in the table.
                s.countPathMessage(facts(c + 1, 1, true, true), 100, true);
                // The children record 0, 1, 2 and 3, which gives the minimum and maximum checked
                // below.
                a.recordRemovedSamples(static_cast<std::uint64_t>(c));
            }
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    // All children have ended before the counts are read, so the plain fields can be read without
    // the lock.
    for (pid_t pid : children) {
        EXPECT_EQ(waitFor(pid), 0);
    }
    const auto& d = m_segment->statistics;
    EXPECT_EQ(d.rootPaths.load(), CHILDREN * PATHS);
    EXPECT_EQ(d.rootPathsIgnored.load(), CHILDREN * PATHS / 4);
    EXPECT_EQ(d.subPaths.load(), CHILDREN * PATHS);
    EXPECT_EQ(d.currentMessages.messages, static_cast<std::uint32_t>(CHILDREN * PATHS));
    EXPECT_EQ(d.currentMessages.serverIdCount, 1u + CHILDREN) << "id 0 plus one per child";
    // Which child gets which slot depends on who came first, but each slot must hold 2000, so the
    // order does not matter.
    for (std::uint32_t i = 1; i <= CHILDREN; ++i) {
        EXPECT_EQ(d.currentMessages.servers[i][StatisticsCollector::PATHS],
                  static_cast<std::uint32_t>(PATHS));
    }
    const auto& removed = m_segment->autosensor.current.removedSamples;
    EXPECT_EQ(removed.count, CHILDREN * PATHS);
    EXPECT_EQ(removed.min, 0u);
    EXPECT_EQ(removed.max, static_cast<std::uint64_t>(CHILDREN - 1));
}

TEST_F(SharedStatistics, AProcessKilledWhileHoldingTheLockDoesNotStopTheOthers)
{
    // Tells the parent when the child holds the lock; killing it earlier would test nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Mid-update: the lock is held and the period half changed when the kill comes.
        auto& d = m_segment->statistics;
        d.messageLock.lock();
        ++d.currentMessages.messages;
        // Far beyond the table's 256 places: a survivor that believed this count would search past
        // the end.
        d.currentMessages.serverIdCount = 1000;
        d.closedMessages.valid = true;
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    pollfd p{ready[0], POLLIN, 0};
    // Waiting with a limit makes a child that never gets the lock fail the test instead of hanging
    // it.
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    ::kill(pid, SIGKILL);
    // -1 is expected, since the child died by a signal. Waiting also makes sure that it is gone
    // before the lock is tried.
    EXPECT_EQ(waitFor(pid), -1);
    ::close(ready[0]);
    ::close(ready[1]);

    StatisticsCollector s = collector();
    // The first to take the lock after the death: it must get it, notice the dead holder and mend
    // the record before counting.
    s.countPathMessage(facts(7, 1), 300, true);
    const auto& current = m_segment->statistics.currentMessages;
    // One from the child's increment and one from this call.
    EXPECT_EQ(current.messages, 2u) << "the dead holder's count stays";
    EXPECT_LE(current.serverIdCount, StatisticsCollector::MAX_SERVERS) << "repaired";
    EXPECT_FALSE(m_segment->statistics.closedMessages.valid)
        << "a closed period the dead holder may have half copied is dropped";
    // And the lock is usable again for everyone.
    s.rollMessagePeriod(2 * MINUTE, 1);
    EXPECT_TRUE(m_segment->statistics.closedMessages.valid);
}

TEST_F(SharedStatistics, PeriodsClosingWhileThreadsCountLoseNothing)
{
    constexpr int THREADS = 4;
    constexpr int COUNTS = 20000;
    // Counts the threads still at work and ends the closing loop at 0.
    std::atomic<int> running{THREADS};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            StatisticsCollector s = collector();
            for (int i = 0; i < COUNTS; ++i) {
                // Odd rounds are ignored: 10000 per thread, 40000 in all.
                s.signalRootPath(true, (i & 1) != 0);
                if (i % 10 == 0) {
                    // Each tenth round counts a message: 2000 per thread, 8000 in all.
                    s.countPathMessage(facts(t + 1, 1, true), 100, true);
                }
            }
            // The thread's last act, so 0 means that all counts have been made.
            running.fetch_sub(1);
        });
    }
    // The sender closes periods meanwhile and adds up what each closed period held.
    StatisticsCollector sender = collector();
    std::int64_t now = 0;
    std::uint64_t roots = 0;
    std::uint64_t ignored = 0;
    std::uint64_t messages = 0;
    const auto close = [&] {
        // One nanosecond more than a minute, as a period of exactly one minute does not close yet.
        now += MINUTE + 1;
        sender.rollTrafficControlPeriod(now);
        sender.rollMessagePeriod(now, 1);
        const auto& d = m_segment->statistics;
        // Read without the lock: while the threads run, this one alone closes periods.
        roots += d.closedTrafficControl.rootPaths;
        ignored += d.closedTrafficControl.rootPathsIgnored;
        messages += d.closedMessages.messages;
    };
    EXPECT_TRUE(testsupport::spinUntil(
        [&] {
            close();
            // A closer that takes the lock back at once can starve the counters of it (the
            // mutex is not fair, and ThreadSanitizer slows each turn): they get turns between.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            return running.load() == 0;
        },
        "the counting threads to finish"));
    for (std::thread& thread : threads) {
        testsupport::joinWithin(thread, "a counting thread to end");
    }
    // Collects what was counted after the loop's last close; without it the sums could fall short.
    close();
    EXPECT_EQ(roots, static_cast<std::uint64_t>(THREADS * COUNTS));
    EXPECT_EQ(ignored, static_cast<std::uint64_t>(THREADS * COUNTS / 2));
    EXPECT_EQ(messages, static_cast<std::uint64_t>(THREADS * COUNTS / 10));
}

TEST(StatisticsCollectorSizes, SizeClassesAndSizeTexts)
{
    // Class 0 ends below 1 KiB, then each class covers a doubling: 65535 is still in 32 to 64 KiB,
    // class 6. From 262144 on all sizes share class 9.
    const struct {
        std::uint32_t size;
        std::size_t sizeClass;
    } cases[] = {{0, 0},     {300, 0},    {1023, 0},   {1024, 1},   {2048, 2},
                 {65535, 6}, {131072, 8}, {262143, 8}, {262144, 9}, {0xffffffffu, 9}};
    for (const auto& c : cases) {
        EXPECT_EQ(StatisticsCollector::sizeClassOf(c.size), c.sizeClass) << c.size;
    }
    EXPECT_EQ(StatisticsCollector::getSizeString(1023), "1023");
    // 1536 / 1024 = 1.5, always shown with two decimals; below 1024 the plain number stands,
    // without a unit.
    EXPECT_EQ(StatisticsCollector::getSizeString(1536), "1.50K");
    EXPECT_EQ(StatisticsCollector::getSizeString(3 * 1048576), "3.00M");
}

TEST_F(SharedStatistics, MessagesCountPerServerWithSourcesAndTagTypesOnTheFirstMessage)
{
    StatisticsCollector s = collector();
    // The first message of a path that is not finished yet, with source 1 and tag type 12, which
    // are counted as link and trace context.
    auto first = facts(5, 1);
    first.serverIdSource = 1;
    first.incomingTagType = 12;
    first.foreignTag = true;
    s.countPathMessage(first, 300, true);
    auto second = facts(5, 2, true, true);
    second.serverIdSource = 1;
    second.incomingTagType = 12;
    // The last argument tells a finished serialization from an update, so the three calls give 2
    // and 1. The size is the smallest that falls into class 9.
    s.countPathMessage(second, 262144, false);
    auto other = facts(-3, 1, true);
    // Source 9 and tag type 7 have no column of their own and go to the other columns.
    other.serverIdSource = 9;
    other.incomingTagType = 7;
    s.countPathMessage(other, 2000, true);

    const auto& m = m_segment->statistics.currentMessages;
    EXPECT_EQ(m.messages, 3u);
    EXPECT_EQ(m.largestMessage, 262144u);
    EXPECT_EQ(m.sizeBuckets[0], 1u);
    EXPECT_EQ(m.sizeBuckets[1], 1u);
    EXPECT_EQ(m.sizeBuckets[9], 1u);
    EXPECT_EQ(m.sizeBucketBytes[9], 262144u);
    EXPECT_EQ(m.finishedSerializations, 2u);
    EXPECT_EQ(m.updateSerializations, 1u);
    // Ids 0 and 5. The id -3 takes no place of its own.
    ASSERT_EQ(m.serverIdCount, 2u);
    EXPECT_EQ(m.serverIds[1], 5u);
    using S = StatisticsCollector;
    const auto& five = m.servers[1];
    EXPECT_EQ(five[S::MESSAGES], 2u);
    EXPECT_EQ(five[S::BYTES], 300u + 262144u);
    EXPECT_EQ(five[S::SOURCE_LINK], 1u) << "counted on the first message only";
    EXPECT_EQ(five[S::TAG_TRACE_CONTEXT], 1u);
    EXPECT_EQ(five[S::FOREIGN_TAGS], 1u);
    // One path from two messages, because just the second is marked as the last.
    EXPECT_EQ(five[S::PATHS], 1u);
    EXPECT_EQ(five[S::ROOT_PATHS], 1u);
    const auto& others = m.servers[0]; // a negative server id counts as 0
    EXPECT_EQ(others[S::MESSAGES], 1u);
    EXPECT_EQ(others[S::SOURCE_OTHER], 1u);
    EXPECT_EQ(others[S::TAG_OTHER], 1u);
    // A finished path that is not a root: it adds to the paths but not to the root paths.
    EXPECT_EQ(others[S::PATHS], 1u);
    EXPECT_EQ(others[S::ROOT_PATHS], 0u);
}

TEST_F(SharedStatistics, ServersBeyondTheTableCountAsOthers)
{
    StatisticsCollector s = collector();
    // The table has 256 places and index 0 is taken, so ids 1 to 255 fill it and 256 finds no
    // room.
    for (std::int32_t id = 1; id <= 256; ++id) {
        s.countPathMessage(facts(id, 2), 10, true);
    }
    const auto& m = m_segment->statistics.currentMessages;
    EXPECT_EQ(m.serverIdCount, 256u) << "id 0 and the first 255 ids";
    EXPECT_EQ(m.servers[0][StatisticsCollector::MESSAGES], 1u) << "the 256th id went to index 0";
    // A full table stays full: a further unknown id joins index 0 as well.
    s.countPathMessage(facts(1000, 2), 10, true);
    EXPECT_EQ(m.servers[0][StatisticsCollector::MESSAGES], 2u);
}

TEST_F(SharedStatistics, MessagePeriodClosesAfterItsMinutesAndKeepsTheLargestEver)
{
    StatisticsCollector s = collector();
    s.countPathMessage(facts(1, 1), 5000, true);
    s.rollMessagePeriod(MINUTE, 1);
    EXPECT_FALSE(m_segment->statistics.closedMessages.valid) << "exactly one minute is not over";
    s.rollMessagePeriod(MINUTE + 1, 1);
    // A reference to the live record, so the checks at the end see the second closed period
    // through it.
    const auto& closed = m_segment->statistics.closedMessages;
    EXPECT_TRUE(closed.valid);
    EXPECT_EQ(closed.messages, 1u);
    EXPECT_EQ(closed.largestMessageEver, 5000u);
    EXPECT_EQ(m_segment->statistics.currentMessages.messages, 0u);
    // The emptied table keeps the place for id 0, so its count starts at 1 and not at 0.
    EXPECT_EQ(m_segment->statistics.currentMessages.serverIdCount, 1u);

    s.countPathMessage(facts(1, 1), 100, true);
    // The second period began at MINUTE + 1, so this is exactly 60 minutes later and still too
    // early; the next call is one nanosecond past it.
    s.rollMessagePeriod(MINUTE + 1 + 60 * MINUTE, 60);
    EXPECT_FALSE(m_segment->statistics.currentMessages.messages == 0) << "60 minutes not over";
    s.rollMessagePeriod(MINUTE + 2 + 60 * MINUTE, 60);
    EXPECT_EQ(closed.largestMessage, 100u);
    // The largest of the period is now 100, while the largest ever is carried over from the first
    // period.
    EXPECT_EQ(closed.largestMessageEver, 5000u);
}

TEST_F(SharedStatistics, MessageStatisticsTable)
{
    StatisticsCollector s = collector();
    auto f = facts(300, 1, true, true);
    // Source 3 and tag type 2 show up as Prov and FW in this server's line.
    f.serverIdSource = 3;
    f.incomingTagType = 2;
    s.countPathMessage(f, 1536, true);
    // Server 0 has no line of its own and is shown as Others.
    s.countPathMessage(facts(0, 2), 512, false);
    TestLog log{util::Log::LEVEL_DEBUG};
    s.logMessageStatistics(log, 1);
    EXPECT_TRUE(log.lines().empty()) << "no closed period yet";
    s.rollMessagePeriod(MINUTE + 1, 1);
    s.logMessageStatistics(log, 1);
    const auto lines = log.lines();
    // Two summary lines, the heading, and one line for each of the two servers.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].level, util::Log::LEVEL_DEBUG);
    // The percentages are shares of bytes, not of messages: 512 of 2048 is 25% and 1536 is 75%.
    EXPECT_EQ(lines[0].text, "Correlation: (period=1min): MSGSIZES(KiB): "
                             "<1(1,512,25.0%)        1-2(1,1.50K,75.0%)      2-4(0) 4-8(0) "
                             "8-16(0) 16-32(0) 32-64(0) 64-128(0) 128-256(0) >256(0) ");
    // 2048 bytes in 2 messages average 1024, shown as 1.00K. The bracket after MaxSize holds the
    // largest ever.
    EXPECT_EQ(lines[1].text, "Correlation: (period=1min): MESSAGES=2, #Bytes=2.00K, "
                             "AvgSize=1.00K, MaxSize=1.50K(1.50K), Serializations(fin=1,proc=1)");
    EXPECT_EQ(lines[2].text, "\t   Server |     Messages    |   #Bytes,    Avg |   Paths,    "
                             "Root | ServerId-Sources / TagTypes");
    EXPECT_EQ(lines[3].text, "\tOthers |        1= 50.0% |      512,    512 |       0,       0 | "
                             "(Lnk:0, Prov:0, Ext:0, LnkTrcId:0, Unkwn:0) / (TC:0, FW:0, CS:0, "
                             "MT:0, Frgn:0, Unkwn:0)");
    EXPECT_EQ(lines[4].text, "\t 300 0x12c |        1= 50.0% |    1.50K,  1.50K |       1,       1 "
                             "| (Lnk:0, Prov:1, Ext:0, LnkTrcId:0, Unkwn:0) / (TC:0, FW:1, CS:0, "
                             "MT:0, Frgn:0, Unkwn:0)");
    log.clear();
    s.logMessageStatistics(log, 1);
    EXPECT_TRUE(log.lines().empty()) << "a closed period is logged once";
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    // The sender asks every cycle: a cycle without a closed period to log allocates nothing.
    EXPECT_EQ(allocationtest::countAllocations([&] { s.logMessageStatistics(log, 1); }), 0u);
#endif

    // Sixty-minute periods log at info.
    s.countPathMessage(facts(1, 2), 10, true);
    // The previous period closed at MINUTE + 1, so nearly 61 minutes have passed and the 60 are
    // over.
    s.rollMessagePeriod(62 * MINUTE, 60);
    TestLog infoLog{util::Log::LEVEL_INFO};
    s.logMessageStatistics(infoLog, 60);
    ASSERT_FALSE(infoLog.lines().empty());
    EXPECT_EQ(infoLog.lines()[0].level, util::Log::LEVEL_INFO);
    // rfind with position 0 tests whether the text begins with the prefix.
    EXPECT_EQ(infoLog.lines()[0].text.rfind("Correlation: (period=60min): MSGSIZES", 0), 0u);

    // A period the log would not show is not copied out, and is gone all the same.
    s.countPathMessage(facts(1, 2), 10, true);
    // One minute and one nanosecond after the last close.
    s.rollMessagePeriod(63 * MINUTE + 1, 1);
    TestLog quiet{util::Log::LEVEL_NONE};
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    EXPECT_EQ(allocationtest::countAllocations([&] { s.logMessageStatistics(quiet, 1); }), 0u);
#else
    s.logMessageStatistics(quiet, 1);
#endif
    EXPECT_TRUE(quiet.lines().empty());
    log.clear();
    // A log that would show the lines gets none, so the silent call above did take the period.
    s.logMessageStatistics(log, 1);
    EXPECT_TRUE(log.lines().empty());
}

// Adds an allocator with 1 MiB of room and a log that shows debug lines.
class PathStatisticsMessages : public SharedStatistics {
protected:
    agent::communication::MessageAllocator allocator{1 << 20};
    TestLog log{util::Log::LEVEL_DEBUG};
};

TEST_F(PathStatisticsMessages, ClosedPeriodBecomesOneMessageWithIgnoredShares)
{
    StatisticsCollector s = collector();
    // An invalid message means that there is nothing to send; it is not an error.
    EXPECT_FALSE(s.createPathStatisticsMessage(allocator, true, log).isValid()) << "no period";
    for (int i = 0; i < 1500; ++i) {
        s.signalRootPath(true, i < 500);
    }
    for (int i = 0; i < 3; ++i) {
        s.signalSubPath(true, i == 0);
    }
    s.signalSubPath(false, true); // an ignored handle counts only as ignored
    s.rollTrafficControlPeriod(MINUTE);
    EXPECT_FALSE(s.createPathStatisticsMessage(allocator, true, log).isValid())
        << "one minute is not over";
    s.rollTrafficControlPeriod(MINUTE + 500'000'000);
    // Closing moves the counts away, so signals from here on belong to the next period.
    EXPECT_EQ(m_segment->statistics.rootPaths.load(), 0u) << "the new period starts from 0";

    auto message = s.createPathStatisticsMessage(allocator, true, log);
    ASSERT_TRUE(message.isValid());
    const auto* m =
        reinterpret_cast<const Protocols__Messages__Shared__PathStatistics*>(message.getMessage());
    EXPECT_TRUE(m->has_intervalms && m->has_rootpathsprocessed && m->has_allpathsprocessed);
    // The interval is the time that really passed, 60.5 s in milliseconds, not the nominal minute.
    EXPECT_EQ(m->intervalms, 60500);
    EXPECT_EQ(m->rootpathsprocessed, 1500);
    // 500 * 100 / 1500 is 33.3 and is cut to 33.
    EXPECT_EQ(m->rootpathssampledpercent, 33);
    EXPECT_EQ(m->allpathsprocessed, 1503);
    // 500 root and 2 sub paths were ignored, 502 of 1503. The ignored handle from above is in the
    // 502 but not in the 1503.
    EXPECT_EQ(m->allpathssampledpercent, 502 * 100 / 1503);
    ASSERT_EQ(log.lines().size(), 1u);
    // The line shows whole seconds, so 60.5 becomes 60. Sent is 1503 - 502 = 1001.
    EXPECT_EQ(log.lines()[0].text,
              "TRAFFIC CONTROL: period(60s) root(1'500, ignored=500=33%)) subpath(3, "
              "ignored=2=66%) all(1'503, sent=1'001, ignored=502=33%)");
    EXPECT_FALSE(s.createPathStatisticsMessage(allocator, true, log).isValid()) << "taken once";
}

TEST_F(PathStatisticsMessages, EmptyPeriodIsLoggedButSendsNothing)
{
    StatisticsCollector s = collector();
    s.rollTrafficControlPeriod(2 * MINUTE);
    EXPECT_FALSE(s.createPathStatisticsMessage(allocator, true, log).isValid());
    ASSERT_EQ(log.lines().size(), 1u);
    // With no paths at all the shares come out as 0% and nothing is divided by 0.
    EXPECT_EQ(log.lines()[0].text, "TRAFFIC CONTROL: period(120s) root(0, ignored=0=0%)) "
                                   "subpath(0, ignored=0=0%) all(0, sent=0, ignored=0=0%)");
    // Without the logging switch the line stays out.
    log.clear();
    s.signalSubPath(true, false);
    s.rollTrafficControlPeriod(4 * MINUTE);
    // The switch governs the log line alone; the message is still built.
    EXPECT_TRUE(s.createPathStatisticsMessage(allocator, false, log).isValid());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PathStatisticsMessages, AllocatorRefusalIsReported)
{
    // Eight bytes cannot hold the message. The refusal reaches the caller as an exception, unlike
    // an empty period, which gives an invalid message.
    agent::communication::MessageAllocator tiny{8};
    StatisticsCollector s = collector();
    s.signalRootPath(true, false);
    s.rollTrafficControlPeriod(2 * MINUTE);
    EXPECT_ANY_THROW(s.createPathStatisticsMessage(tiny, false, log));
}

TEST_F(PathStatisticsMessages, AutosensorPeriodAveragesRemovedSamples)
{
    AutosensorStatistics a(&m_segment->autosensor);
    EXPECT_FALSE(a.createAutosensorStatisticsMessage(allocator, true, log).isValid());
    a.recordRemovedSamples(3);
    a.recordRemovedSamples(10);
    // The smallest value comes last, so a minimum kept from the first sample would be noticed.
    a.recordRemovedSamples(2);
    // Here too a period of exactly one minute stays open.
    a.rollPeriod(MINUTE);
    EXPECT_FALSE(a.createAutosensorStatisticsMessage(allocator, true, log).isValid());
    a.rollPeriod(MINUTE + 1);
    EXPECT_EQ(m_segment->autosensor.current.removedSamples.count, 0);

    auto message = a.createAutosensorStatisticsMessage(allocator, true, log);
    ASSERT_TRUE(message.isValid());
    const auto* m = reinterpret_cast<const Protocols__Messages__Shared__AutosensorStatistics*>(
        message.getMessage());
    EXPECT_FALSE(m->has_sleeptimeusmin || m->has_taketimeusavg || m->has_numthreadsmax)
        << "values without a writer stay absent";
    ASSERT_TRUE(m->has_removedsamplesmin && m->has_removedsamplesmax && m->has_removedsamplesavg);
    EXPECT_EQ(m->removedsamplesmin, 2u);
    EXPECT_EQ(m->removedsamplesmax, 10u);
    // 3 + 10 + 2 = 15 over three samples.
    EXPECT_DOUBLE_EQ(m->removedsamplesavg, 5.0);
    ASSERT_EQ(log.lines().size(), 1u);
    // Values without a writer are shown as 0 in the log line, although the message leaves them
    // out.
    EXPECT_EQ(log.lines()[0].text,
              "AutosensorStatistics: SleepTime(Min=0us, Max=0us, Avg=0us) # TakeTime(Min=0us, "
              "Max=0us, Avg=0us) # Threads(Min=0, Max=0, Avg=0) # RemovedSamples(Min=2, Max=10, "
              "Avg=5)");
}

} // namespace
