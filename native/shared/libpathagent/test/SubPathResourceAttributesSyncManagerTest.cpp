/*
 * Checks how a companion hands resource attributes to its workers through shared memory. The
 * companion writes a flat list of strings, four to an attribute, together with a checksum; a
 * worker's read parses the list again when the checksum has changed and otherwise returns what it
 * parsed before. A manager must be initialised as companion or worker before it has anything to
 * read or stop. The tests drive this with forked processes and a running timer, with two managers
 * in one process and direct writes, and with a clock that becomes synchronized late.
 */
#include <agent/multiprocess/SharedMemoryManager.h>
#include <agent/multiprocess/SubPathResourceAttributesSyncManager.h>

#include <agent/ISynchronizedClock.h>

#include <util/AprInitializer.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>

#include <AgentDouble.h>
#include <ForkedChildren.h>
#include <LogTestSupport.h>

#include <gtest/gtest.h>

#include <boost/signals2/signal.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace subpathattributestest {

using agent::multiprocess::SharedMemoryManager;
using agent::multiprocess::StoreWriteStatus;
using agent::multiprocess::SubPathResourceAttributesSyncManager;
using testsupport::ChildGuard;

using Strings = std::vector<std::string>;

/// "key=value@ccsid,ccsid" per pair, for compact comparisons.
std::vector<std::string>
render(const std::vector<SubPathResourceAttributesSyncManager::Attribute>& pairs)
{
    std::vector<std::string> out;
    for (const auto& [key, value] : pairs) {
        // For example, key host with CCSID 367 and value h1 with CCSID 1209 give
        // "host=h1@367,1209".
        out.push_back(key.text() + "=" + value.text() + "@" + std::to_string(key.ccsid()) + "," +
                      std::to_string(value.ccsid()));
    }
    return out;
}

// The managers of a test share m_memory and m_agent, so what one writes another can read. The log
// is kept, because several tests count its lines.
class SubPathResourceAttributesTest : public testing::Test {
protected:
    SubPathResourceAttributesTest()
    {
        m_agent.log = &m_log;
        // Must be set before the handler below, which is built from the object it points to.
        m_agent.runtimeShared = std::make_shared<util::RuntimeConfig>();
        m_agent.consumptionHandler =
            std::make_shared<util::consumption::Handler>(*m_agent.runtimeShared, nullptr);
    }

    // The first member, so APR is initialised before the others are built and ends after they are
    // gone.
    util::AprInitializer m_apr;
    logtest::RecordingLog m_log{util::Log::LEVEL_INFO};
    agentdouble::AgentDouble m_agent;
    SharedMemoryManager m_memory{0, "", 0};
};

TEST_F(SubPathResourceAttributesTest, WriteEveryTicksFollowsThePeriodicTaskInterval)
{
    // The cases fit the interval times 6 / 1000, cut to a whole number and at least 1: 333 gives
    // 1.998 and so 1, 334 gives 2.004 and so 2, 100 gives 0.6 and is raised to 1.
    const std::pair<std::int64_t, std::int32_t> cases[] = {
        {10000, 60}, {333, 1}, {334, 2}, {100, 1}, {1000, 6}};
    for (const auto& [intervalMs, ticks] : cases) {
        EXPECT_EQ(ticks, SubPathResourceAttributesSyncManager::writeEveryTicksFor(intervalMs))
            << intervalMs;
    }
}

TEST_F(SubPathResourceAttributesTest, NothingBeforeEitherSideIsInitialised)
{
    // Constructed but given no role: a read must give an empty list instead of failing, and
    // shutdown reports false because there was nothing to stop.
    SubPathResourceAttributesSyncManager manager(&m_memory);
    EXPECT_TRUE(manager.getSubPathResourceAttributes().empty());
    EXPECT_FALSE(manager.shutdown());
}

TEST_F(SubPathResourceAttributesTest, ACompanionChildPublishesThroughItsTimerAndWorkersRead)
{
    // The clock the companion's timer runs on; a synchronized manual clock that moves on.
    util::ManualClockProvider cluster(1000000000, true);
    // Set before the forks, so the companion inherits it. The clock is ordinary memory, so the
    // companion advances its own copy and the workers never see it move.
    m_agent.clockProvider = &cluster;
    // Two groups of four strings: key, the key's CCSID, value, the value's CCSID.
    const Strings published{"service.name", "1209", "shop", "1209", "host", "367", "h1", "1209"};
    std::vector<pid_t> workers;
    std::vector<std::unique_ptr<ChildGuard>> guards;
    // The workers start before the companion, so their first reads may find nothing published yet.
    for (int i = 0; i < 3; ++i) {
        const pid_t worker = ::fork();
        ASSERT_NE(-1, worker);
        if (worker == 0) {
            SubPathResourceAttributesSyncManager reader(&m_memory);
            reader.initWorker(&m_agent);
            std::vector<std::string> got;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // An empty result means not published yet. The first result that is not empty must
            // already be the complete list, so a half-written one would fail the comparison. The
            // deadline uses real time, since the manual clock stands still in this process.
            while (got.empty() && std::chrono::steady_clock::now() < deadline) {
                got = render(reader.getSubPathResourceAttributes());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const bool ok =
                got == std::vector<std::string>{"service.name=shop@1209,1209", "host=h1@367,1209"};
            ::_exit(ok ? 0 : 1);
        }
        guards.push_back(std::make_unique<ChildGuard>(worker));
    }
    const pid_t companion = ::fork();
    ASSERT_NE(-1, companion);
    if (companion == 0) {
        SubPathResourceAttributesSyncManager writer(&m_memory);
        SubPathResourceAttributesSyncManager::Options options;
        // With 1 the companion writes on every tick.
        options.writeEveryTicks = std::make_shared<std::int32_t>(1);
        // The qualified name picks the base class's initCompanion, which takes the source of the
        // strings as a function.
        writer.SharedChecksumBufferSyncManager::initCompanion(
            &m_agent, [&] { return std::make_pair(true, published); }, options);
        // Until the workers are done; the parent kills it then.
        for (int i = 0; i < 20000; ++i) {
            // Each pass moves the timer's clock far ahead while about a millisecond of real time
            // goes by. 20000 passes last at least 20 seconds, as long as a worker waits.
            cluster.advanceNanos(1000000000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::_exit(2);
    }
    // The companion is normally still in its loop when the workers are done, so its exit code is
    // not checked.
    ChildGuard companionGuard(companion);
    for (auto& guard : guards) {
        EXPECT_EQ(0, guard->exitCode());
    }
}

/// A companion and a worker over the same segment, in this process.
struct Pair {
    // Both managers get the same memory, so a write through companion is what worker reads next.
    // No timer runs, so the test alone decides when something is written.
    explicit Pair(SharedMemoryManager& memory, agent::IAgentModule* agent)
        : companion(&memory), worker(&memory)
    {
        companion.initWorker(agent); // the buffer, without a timer
        worker.initWorker(agent);
    }
    SubPathResourceAttributesSyncManager companion;
    SubPathResourceAttributesSyncManager worker;
};

TEST_F(SubPathResourceAttributesTest, AnUnchangedChecksumCostsNoNewParse)
{
    Pair pair(m_memory, &m_agent);
    EXPECT_EQ(StoreWriteStatus::AllWritten, pair.companion.write({"k", "1209", "v", "1209"}));
    EXPECT_EQ((std::vector<std::string>{"k=v@1209,1209"}),
              render(pair.worker.getSubPathResourceAttributes()));
    // The same list again gives the same checksum; bytes changed behind an unchanged checksum
    // are not looked at.
    const std::uint64_t checksum = m_memory.getSharedSubPathResourceAttributes()->checksum;
    EXPECT_EQ(StoreWriteStatus::AllWritten, pair.companion.write({"k", "1209", "v", "1209"}));
    EXPECT_EQ(checksum, m_memory.getSharedSubPathResourceAttributes()->checksum);
    // Changes the payload directly and leaves the checksum alone. If the next read parsed again,
    // it would meet the altered byte; the unchanged result shows that the earlier parse was
    // reused.
    m_memory.getSharedSubPathResourceAttributes()->payload[4] = 'X';
    EXPECT_EQ((std::vector<std::string>{"k=v@1209,1209"}),
              render(pair.worker.getSubPathResourceAttributes()));
    // An empty list is the two bytes 00 00 and gives no attributes.
    EXPECT_EQ(StoreWriteStatus::AllWritten, pair.companion.write({}));
    // The empty list must also change the checksum, or the worker would go on returning k=v.
    EXPECT_TRUE(pair.worker.getSubPathResourceAttributes().empty());
    EXPECT_TRUE(pair.worker.shutdown());
}

TEST_F(SubPathResourceAttributesTest, AnOversizedListGivesThePairsThatFit)
{
    Pair pair(m_memory, &m_agent);
    Strings strings;
    for (int i = 0; i < 40; ++i) {
        // Each value takes 1000 bytes, about 40000 for the 40 pairs, which is more than the
        // segment holds. The letter starts again at 'a' after 26 pairs, but the numbered keys stay
        // distinct.
        strings.insert(strings.end(), {"key" + std::to_string(i), "1209",
                                       std::string(1000, static_cast<char>('a' + i % 26)), "1209"});
    }
    EXPECT_EQ(StoreWriteStatus::TooShort, pair.companion.write(strings));
    const auto pairs = pair.worker.getSubPathResourceAttributes();
    // The exact number depends on the segment's size, so the test just asks that a good part
    // arrived and that some pairs were cut off.
    EXPECT_GT(pairs.size(), 10U);
    EXPECT_LT(pairs.size(), 40U);
    EXPECT_EQ(1U, m_log
                      .containing("ShmSubPathResAttrs Failed to read all from shared memory. "
                                  "Status: StoreReadStatus::TooShort")
                      .size());
}

TEST_F(SubPathResourceAttributesTest, BadCcsidsSkipTheirGroupAndAnIncompleteGroupIsIgnored)
{
    Pair pair(m_memory, &m_agent);
    // 22 strings are five full groups and a rest of two. The key CCSIDs of a to d are bad: empty,
    // with a letter, with a sign, and 70000, which 16 bits cannot hold. Group e is good, and its
    // value CCSID 0 is accepted.
    const Strings strings{"a", "",     "x", "1209", "b", "12a",   "x", "1209",
                          "c", "+1",   "x", "1209", "d", "70000", "x", "1209",
                          "e", "1209", "v", "0",    "f", "1209"};
    pair.companion.write(strings);
    EXPECT_EQ((std::vector<std::string>{"e=v@1209,0"}),
              render(pair.worker.getSubPathResourceAttributes()));
    // One line for each of the groups a to d. Reading goes on after a bad group, otherwise e would
    // be missing from the result.
    EXPECT_EQ(4U,
              m_log.containing("Failed to parse SubPath resource attribute CCSID tuple").size());
    EXPECT_EQ(1U, m_log.containing("invalid tuple count (22)").size());
}

/// The agent's clock before and after the server tells it cluster time: the waiting functions
/// run when the test says so.
class LateClusterClock final : public agent::ISynchronizedClock {
public:
    time_point now() const override { return m_clock.now(); }
    bool isSynchronized() const override { return m_clock.isSynchronized(); }
    time_point interpolate(os_time_point osTime) const override
    {
        return m_clock.interpolate(osTime);
    }
    boost::signals2::connection onTimeAvailable(const TimeAvailableFunction& function) override
    {
        // With the time already known the function runs at once, on the caller's thread, and there
        // is no connection to cut later. Otherwise it waits in the signal until makeAvailable, and
        // the returned connection lets the caller withdraw it.
        if (m_clock.isSynchronized()) {
            function();
            return {};
        }
        return m_available.connect(function);
    }
    void sendInitialSyncRequest(agent::communication::dispatcher::DispatcherEasy&) override {}
    void registerPeriodicSyncRequests(agent::communication::PeriodicMessageCenter&) override {}
    bool isTimeAvailable() const override { return m_clock.isSynchronized(); }
    void resetLocksAfterFork() noexcept override {}

    void makeAvailable()
    {
        // Synchronized first, then the signal: the waiting functions run inside this call and must
        // already see a synchronized clock.
        m_clock.setSynchronized(true);
        m_available();
    }
    // Counts the functions still connected, which shows whether a shutdown has withdrawn its own.
    std::size_t waiting() const { return m_available.num_slots(); }

private:
    util::ManualClockProvider m_clock{1000000000, false};
    boost::signals2::signal<void()> m_available;
};

// A companion that starts before the server told it cluster time starts writing when it
// arrives; one shut down before that never does, and the arrival no longer reaches it.
TEST_F(SubPathResourceAttributesTest, ACompanionWaitingForClusterTimeStartsWritingWhenItArrives)
{
    LateClusterClock clock;
    m_agent.clockProvider = &clock;
    const Strings published{"service.name", "1209", "shop", "1209"};
    SubPathResourceAttributesSyncManager::Options options;
    options.writeEveryTicks = std::make_shared<std::int32_t>(1);
    {
        SubPathResourceAttributesSyncManager early(&m_memory);
        early.SharedChecksumBufferSyncManager::initCompanion(
            &m_agent, [&] { return std::make_pair(true, published); }, options);
        EXPECT_EQ(1U, clock.waiting());
        // False, because the timer never started. The shutdown must still withdraw the waiting
        // function, or makeAvailable would later call into a destroyed manager.
        EXPECT_FALSE(early.shutdown());
        EXPECT_EQ(0U, clock.waiting());
    }
    // The writer's first tick asks for the list: the event the test waits for.
    std::mutex asked;
    std::condition_variable askedChanged;
    bool wasAsked = false;
    SubPathResourceAttributesSyncManager writer(&m_memory);
    SubPathResourceAttributesSyncManager reader(&m_memory);
    reader.initWorker(&m_agent);
    writer.SharedChecksumBufferSyncManager::initCompanion(
        &m_agent,
        [&] {
            {
                // Held in a block of its own, so the mutex is free again before the waiting test
                // thread is notified. The mutex is needed because the tick runs on the timer's
                // thread.
                const std::lock_guard<std::mutex> lock(asked);
                wasAsked = true;
            }
            askedChanged.notify_all();
            return std::make_pair(true, published);
        },
        options);
    EXPECT_EQ(2U, // one line for each of the two companions
              m_log.containing("ShmSubPathResAttrs started, waiting for cluster time...").size());
    EXPECT_TRUE(reader.getSubPathResourceAttributes().empty());
    clock.makeAvailable();
    {
        // The first tick runs at once when the timer starts.
        std::unique_lock<std::mutex> lock(asked);
        // The condition also covers a tick that ran before this wait began: wasAsked is then
        // already true and the wait returns at once.
        ASSERT_TRUE(
            askedChanged.wait_for(lock, std::chrono::seconds(20), [&] { return wasAsked; }));
    }
    // Stopping the timer waits for the tick that asked, which then has written.
    EXPECT_TRUE(writer.shutdown());
    EXPECT_EQ((std::vector<std::string>{"service.name=shop@1209,1209"}),
              render(reader.getSubPathResourceAttributes()));
}

} // namespace subpathattributestest
