/*
 * Exercises the tracing core as a whole: handle checks, id counters, clock reading, construction,
 * the start and end of paths, forked processes, the wiring done after construction and the startup
 * switches. Tests set configuration, startup values or collaborators on the fixture first and then
 * call build(), because the core binds them at construction. They start paths through the fixture
 * and judge the outcome by return values, by the SubPath object or by logged lines. In the fork
 * tests the child resets the core before it uses it and reports only through its exit status,
 * which the parent collects.
 */
#include "CorrelationFixture.h"
#include "NamedMethod.h"

#include <correlation/ICorrelationEventNotification.h>
#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/core/SharedCommonStates.h>
#include <correlation/core/SharedTagIdProvider.h>

#include <instrumentation/core/MethodRegistry.h>
#include <osapi/clocks/ClockGettimeClock.h>
#include <osapi/clocks/StdChronoSteadyClock.h>

#include <util/AssertionErrorException.h>
#include <util/detail/SpinLockWord.h>
#include <correlation/subpath/MainPathInfo.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace correlation;
using correlationtest::CorrelationCollaborators;
using correlationtest::CorrelationFixture;
using correlationtest::CountingSender;
using correlationtest::TestCorrelation;
using testing::HasSubstr;

// Has no SetUp on purpose: the tests call build() themselves, since several must change the clock,
// the config or the worker mode beforehand.
class CorrelationCoreTest : public ::testing::Test, public CorrelationFixture {};

// checkHandle answers with a pair. If the first value is true, the caller goes no further and
// returns the second; if it is false, the handle may name a path and has to be looked up.
TEST_F(CorrelationCoreTest, CheckHandleStopsForEveryHandleThatNamesNoSlot)
{
    build();
    const HTrelline slot = handle::makeSlotHandle(1, 3, 17);
    // Handle 0 stops with false, while handles of paths that are deliberately not recorded stop
    // with true, so the caller sees success. The last two rows are near misses: a local link
    // without the dropped mark, and the dropped bit without a link index, both go on to the
    // lookup.
    const struct {
        const char* name;
        HTrelline handle;
        bool stop;
        bool result;
    } cases[] = {
        {"no path", 0, true, false},
        {"slot path", slot, false, false},
        {"ignored", handle::makeIgnored(42), true, true},
        {"sub-path context", handle::makeSubPathContext(5, 42), true, true},
        {"dropped local path",
         handle::makeDroppedLocalPath(slot | handle::LOCAL_LINK_BIT | 1u << 16), true, true},
        {"local link (not dropped)", slot | handle::LOCAL_LINK_BIT | 1u << 16, false, false},
        {"bit 14 without index", slot | handle::DROPPED_LOCAL_PATH_BIT, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core->checkHandle(c.handle), std::make_pair(c.stop, c.result));
    }

    CorrelationFixture disabled;
    disabled.startup.pathCreationDisabled = true;
    disabled.build();
    // With path creation switched off even a slot handle stops, but the results still differ:
    // false for no path, true for the slot.
    EXPECT_EQ(disabled.core->checkHandle(0), std::make_pair(true, false));
    EXPECT_EQ(disabled.core->checkHandle(slot), std::make_pair(true, true));
}

// The counter uses all 32 bits while the id handed out has bit 31 cleared, so ids run from 0 to
// 0x7FFFFFFF and then start again. 0 is a valid tag id.
TEST_F(CorrelationCoreTest, TagIdsNeverGoNegative)
{
    TestCorrelation& c = build();
    EXPECT_EQ(c.nextTagId(), 0);
    EXPECT_EQ(c.nextTagId(), 1);
    c.m_localTagId.store(0x7FFFFFFEu);
    EXPECT_EQ(c.nextTagId(), 0x7FFFFFFE);
    EXPECT_EQ(c.nextTagId(), 0x7FFFFFFF);
    EXPECT_EQ(c.nextTagId(), 0); // bit 31 is cleared
    EXPECT_EQ(c.nextTagId(), 1);
    // The counter's own overflow is harmless too: 0xFFFFFFFF is handed out as 0x7FFFFFFF, the
    // counter wraps to 0 and the next id is 0.
    c.m_localTagId.store(0xFFFFFFFFu);
    EXPECT_EQ(c.nextTagId(), 0x7FFFFFFF);
    EXPECT_EQ(c.nextTagId(), 0);
}

// The counter holds the number given last. After 0x7ffffffe the sequence goes on with 2, so 1 is
// given only at the very start and 0 never, which leaves 0 free for "no node".
TEST_F(CorrelationCoreTest, NodeSerialNumbersWrapToTwoAndNeverGiveZero)
{
    TestCorrelation& c = build();
    EXPECT_EQ(c.nextNodeSerialNo(), 1u);
    EXPECT_EQ(c.nextNodeSerialNo(), 2u);
    c.m_nodeSerialNo.store(0x7ffffffd);
    EXPECT_EQ(c.nextNodeSerialNo(), 0x7ffffffeu);
    EXPECT_EQ(c.nextNodeSerialNo(), 2u);
    EXPECT_EQ(c.nextNodeSerialNo(), 3u);
}

TEST_F(CorrelationCoreTest, TimestampOrNowAndDeactivate)
{
    build();
    // Zero is a real timestamp and is passed through; -1 is the value that asks for the current
    // time.
    EXPECT_EQ(core->getTimestampOrNow(0), 0);
    EXPECT_EQ(core->getTimestampOrNow(12345), 12345);
    const std::int64_t before = clock.now().time_since_epoch().count();
    EXPECT_GE(core->getTimestampOrNow(-1), before);

    EXPECT_TRUE(core->deactivate());
    // Remembered so that the second deactivate can be shown to log nothing: only the call that
    // really switches the core off returns true and writes the line.
    const std::size_t lines = log.texts().size();
    EXPECT_THAT(log.texts().back(), HasSubstr("DISABLED"));
    EXPECT_FALSE(core->deactivate());
    EXPECT_EQ(log.texts().size(), lines);
    EXPECT_FALSE(core->isActive());
}

/// A clock at a set time that claims the type of the steady clock, as test clocks do.
class SetTimeSteadyLookingClock final : public osapi::IClock {
public:
    explicit SetTimeSteadyLookingClock(std::int64_t nanos) : m_nanos(nanos) {}
    time_point now() const override { return time_point(duration(m_nanos)); }
    bool isSteady() const override { return true; }
    bool isMonotonic() const override { return true; }
    // The type promises the real steady clock while now() returns a fixed time. A core that read
    // the system clock on the strength of the type alone would give itself away by another value.
    osapi::clocks::Type type() const override { return osapi::clocks::Type::STD_CHRONO_STEADY; }

private:
    std::int64_t m_nanos;
};

TEST_F(CorrelationCoreTest, NowReadsTheAgentsClockWhetherItIsReadDirectlyOrNot)
{
    // Enter and exit read a clock_gettime clock without its virtual call: the time must still
    // be the given clock's, whatever its id, and any other clock is asked itself.
    osapi::clocks::ClockGettimeClock realtime(CLOCK_REALTIME);
    osapi::clocks::ClockGettimeClock monotonic(CLOCK_MONOTONIC);
    osapi::clocks::ClockGettimeClock raw(CLOCK_MONOTONIC_RAW);
    osapi::clocks::ClockGettimeClock coarse(CLOCK_MONOTONIC_COARSE);
    osapi::clocks::StdChronoSteadyClock steady;
    const struct {
        const char* name;
        const osapi::IClock* clock;
    } cases[] = {
        {"realtime", &realtime},       {"monotonic", &monotonic}, {"monotonic raw", &raw},
        {"monotonic coarse", &coarse}, {"steady", &steady},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The core takes its clock at construction, so each case needs the pointer set first and
        // then a new core.
        clockPtr = c.clock;
        build();
        // The core's reading has to fall between two direct readings of the same clock. Clocks
        // with another origin fail this clearly: real time counts from 1970, the monotonic ones on
        // Linux roughly from boot.
        const std::int64_t before = c.clock->now().time_since_epoch().count();
        const std::int64_t now = core->getTimestampOrNow(-1);
        const std::int64_t after = c.clock->now().time_since_epoch().count();
        EXPECT_LE(before, now);
        EXPECT_LE(now, after);
        // A time handed in is returned as it is, whichever clock the core has.
        EXPECT_EQ(core->getTimestampOrNow(777), 777);
    }

    const SetTimeSteadyLookingClock set(5'000'000'123);
    clockPtr = &set;
    build();
    // The clock stands still, so equality can be asked for here and no range is needed.
    EXPECT_EQ(core->getTimestampOrNow(-1), 5'000'000'123);
    // A method node of a path started now sits at the clock's time.
    const HTrelline h = startPath();
    MethodNodeParameter p;
    p.serialNo = 1;
    p.cpuTime = 0;
    ASSERT_TRUE(core->methodEnter(h, p, false));
    SubPath* path = core->accessor().find(h).first;
    ASSERT_NE(path, nullptr);
    ASSERT_NE(path->currentNode(), nullptr);
    // A node stores its entry time as an offset from the start of its path, so only the sum of
    // both can be compared with the clock.
    EXPECT_EQ(path->osStartNanos() + path->currentNode()->entryTime, 5'000'000'123);
}

// Each row takes away one collaborator and expects construction to fail with the message that
// names it.
TEST_F(CorrelationCoreTest, ConstructionRefusesMissingCollaborators)
{
    // A state that exists but has no pools, so that construction gets past the check of the state
    // itself and fails at the pool data. It is declared before the table because one row captures
    // it by reference.
    correlation::SimpleCorrelationState noPools{nullptr, nullptr};
    const struct {
        const char* name;
        std::function<void(CorrelationCollaborators&)> breakIt;
        const char* message;
    } cases[] = {
        {"clock provider", [](CorrelationCollaborators& c) { c.clockProviderPtr = nullptr; },
         "Assertion \"clockProvider!=nullptr\" failed."},
        {"state", [](CorrelationCollaborators& c) { c.statePtr = nullptr; },
         "Assertion \"correlationState!=nullptr\" failed."},
        {"pool data", [&](CorrelationCollaborators& c) { c.statePtr = &noPools; },
         "Assertion \"poolData!=nullptr\" failed."},
        {"cpu time", [](CorrelationCollaborators& c) { c.cpuTimePtr = nullptr; },
         "Assertion \"currentThreadCpuTime!=nullptr\" failed."},
        {"attachment pool", [](CorrelationCollaborators& c) { c.attachmentPoolPtr = nullptr; },
         "Assertion \"attachmentPool!=nullptr\" failed."},
        {"clock", [](CorrelationCollaborators& c) { c.clockPtr = nullptr; }, "not null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for every row, so that exactly one collaborator is missing at a time.
        CorrelationCollaborators collaborators;
        c.breakIt(collaborators);
        // Stays empty if nothing is thrown, and the comparison at the end then fails, so a
        // construction that wrongly succeeds is noticed as well.
        std::string message;
        try {
            collaborators.build(config, startup, log);
        } catch (const util::AssertionErrorException& e) {
            message = e.what();
        } catch (const util::IllegalArgumentException&) {
            // A missing clock is refused with a different exception type. Its wording is not
            // checked; the fixed text only makes it match its row, and no other row expects it.
            message = "not null";
        }
        EXPECT_THAT(message, HasSubstr(c.message));
    }
}

TEST_F(CorrelationCoreTest, CollaboratorsAreBoundAtConstruction)
{
    // Set before build(), because the constructor passes the configured limit on to the attachment
    // pool.
    config.setInteger("correlation.absoluteAttachmentLimit", 1234, 100, false);
    build();
    EXPECT_EQ(attachmentPool.getLimit(), 1234u);
    EXPECT_EQ(core->tenantId(), id::TenantId(7));
    EXPECT_EQ(core->agentId().get(), agentId.get());
    EXPECT_EQ(core->agentText(), "test agent");
    EXPECT_FALSE(core->isSpanProtocol());
    EXPECT_FALSE(core->isVerboseSpanLogging());
    EXPECT_FALSE(core->hasHostnameResolving());
    // The pool belongs to the fixture and outlives the core, so the limit of 0 read afterwards
    // shows that the core withdrew its setting on destruction.
    core.reset();
    EXPECT_EQ(attachmentPool.getLimit(), 0u) << "released with the core";

    // Startup values are read only during construction, so the change needs the second build()
    // below.
    startup.protocol = 1;
    startup.spanProtocolLogging = true;
    EXPECT_TRUE(build().isSpanProtocol());
    EXPECT_TRUE(core->isVerboseSpanLogging());
}

TEST_F(CorrelationCoreTest, WorkerProcessesShareTagIdsAndOnlyOnePrintsTheSettings)
{
    // The counter and the record stand for memory shared between processes. Both are declared
    // before the list of workers, so they are destroyed after the cores that point to them.
    std::atomic<std::uint32_t> sharedCounter{0x7FFFFFFFu};
    SharedCommonStates::Record record;
    std::vector<std::unique_ptr<Correlation>> workers;
    for (int i = 0; i < 3; ++i) {
        // Going through the base class reaches the build() that hands the core to the caller, so
        // three cores can live side by side instead of replacing the fixture's own.
        CorrelationCollaborators& c = *this;
        c.workerMode = true;
        c.sharedTagIds = std::make_unique<SharedTagIdProvider>(&sharedCounter);
        c.sharedCommonStates = std::make_unique<SharedCommonStates>(&record);
        workers.push_back(c.build(config, startup, log));
    }
    // The first core to claim the shared record prints the settings; the later ones find it taken.
    EXPECT_TRUE(workers[0]->printsSettings());
    EXPECT_FALSE(workers[1]->printsSettings());
    EXPECT_FALSE(workers[2]->printsSettings());
    // One counter over all workers, and never negative past 2^31.
    EXPECT_EQ(workers[1]->nextTagId(), 0x7FFFFFFF);
    EXPECT_EQ(workers[2]->nextTagId(), 0);
    EXPECT_EQ(workers[0]->nextTagId(), 1);
    // Three ids were drawn, by three different workers, from 0x7FFFFFFF on. The shared value moves
    // on to 0x80000002 with bit 31 set, while the ids handed out were 0x7FFFFFFF, 0 and 1.
    EXPECT_EQ(sharedCounter.load(), 0x80000002u);
    // An ordinary process prints its own settings.
    EXPECT_TRUE(build().printsSettings());
}

TEST_F(CorrelationCoreTest, SubPathStartAndEndRules)
{
    build();
    SubPathUniquePtr path = core->allocateSubPath();
    // A tag id has to be set before a path can be started; this attempt is refused, and the same
    // object can be started properly afterwards.
    EXPECT_THROW(path->start(*core, SubPath::Type::PATH, {}), util::AssertionErrorException);
    path->setTagId(3);
    SubPath::StartData data;
    data.hasIncomingLink = true;
    // start() returns whether the path is a root. An incoming link alone makes it a continuation,
    // hence false.
    EXPECT_FALSE(path->start(*core, SubPath::Type::PATH, data));
    try {
        path->start(*core, SubPath::Type::PATH, data);
        // Reached only if the second start does not throw.
        ADD_FAILURE();
    } catch (const util::IllegalStateException& e) {
        EXPECT_THAT(e.what(), HasSubstr("! isStarted()"));
    }
    // Leaves a method open at the end of the path. end() still succeeds, but records the missing
    // exit as the agent error and logs it.
    path->setOpenNode(true);
    EXPECT_TRUE(path->end(*core, std::chrono::nanoseconds(7)));
    EXPECT_EQ(path->agentError(), SubPath::AGENT_ERROR_METHOD_EXIT_MISSING);
    EXPECT_EQ(path->duration(), 7);
    EXPECT_THAT(log.texts(), testing::Contains(HasSubstr("inconsistency (MethodExitMissing)")));
    try {
        path->end(*core, std::chrono::nanoseconds(7));
        ADD_FAILURE();
    } catch (const util::AssertionErrorException& e) {
        EXPECT_THAT(e.what(), HasSubstr("Assertion \"!isEnded()\" failed."));
    }

    // The ROOT rules and the first agent error.
    const struct {
        // A path is a root unless it has an incoming link that neither starts the trace nor comes
        // with a foreign link. Of the five rows only the second, with the incoming link alone, is
        // therefore no root.
        bool incoming, foreign, startsTrace, root;
    } roots[] = {{false, false, false, true},
                 {true, false, false, false},
                 {true, false, true, true},
                 {false, true, false, true},
                 {true, true, false, true}};
    for (const auto& r : roots) {
        SubPathUniquePtr p = core->allocateSubPath();
        p->setTagId(1);
        SubPath::StartData d;
        d.hasIncomingLink = r.incoming;
        d.hasForeignLink = r.foreign;
        d.incomingLinkStartsTrace = r.startsTrace;
        EXPECT_EQ(p->start(*core, SubPath::Type::PATH, d), r.root);
        // The first agent error stays. The open node set next would bring the missing method exit
        // at end(), but the access conflict recorded here must not be overwritten.
        p->setAgentError(SubPath::AGENT_ERROR_ACCESS_CONFLICT);
        p->setOpenNode(true);
        p->end(*core, std::chrono::nanoseconds(1));
        EXPECT_EQ(p->agentError(), SubPath::AGENT_ERROR_ACCESS_CONFLICT);
    }
}

TEST_F(CorrelationCoreTest, DebugStringOfAnIgnoredTimedOutLocalPath)
{
    build();
    SubPathUniquePtr p = core->allocateSubPath();
    p->setTagId(9);
    p->setIgnored(true);
    p->start(*core, SubPath::Type::LOCAL, {});
    p->subPathV2AddOn.makeLocalPath();
    // Ends the path without a regular exit and marks it both timed out and completed, which is
    // where ENDED and TIMEDOUT in the text come from.
    p->forceEnd(*core);
    EXPECT_TRUE(p->isTimedOut() && p->isCompleted());
    // rfind with position 0 matches only at the very beginning, so this checks the prefix and
    // leaves the rest of the debug text open.
    EXPECT_EQ(p->getDebugString().rfind("IGNORED LOCAL ENDED TIMEDOUT tagId(9) TraceId(null) ", 0),
              0u)
        << p->getDebugString();
}

TEST_F(CorrelationCoreTest, TimeOutsAreLoggedAtInfoOnlyForTheFirstTen)
{
    build();
    int logged = 0;
    // Twelve paths are more than the ten that may be logged, so the limit is reached even if this
    // test runs alone.
    for (int i = 0; i < 12; ++i) {
        SubPathUniquePtr p = core->allocateSubPath();
        p->setTagId(i);
        p->start(*core, SubPath::Type::PATH, {});
        p->timeOut(*core);
    }
    for (const correlationtest::LogLine& line : log.lines()) {
        if (line.text.rfind("TIMED OUT (", 0) == 0) {
            // Every matching line has to be at info level, so a time-out beyond the limit must not
            // appear in this log at another level either.
            EXPECT_EQ(line.level, util::Log::LEVEL_INFO);
            ++logged;
        }
    }
    // The process-wide countdown may have been used by an earlier test.
    EXPECT_LE(logged, 10);
    // At least one of the ten must be left for this test, so tests that run before it in the same
    // process must not use up the whole countdown.
    EXPECT_GE(logged, 1);
}

TEST_F(CorrelationCoreTest, ResetAfterForkDropsEveryPathOfTheParent)
{
    build();
    SubPath* held = nullptr;
    // Three states are in use at the fork: an open path, an open path started with a main path,
    // and one that has ended but still occupies its place, which makes the count 3.
    const HTrelline h = startPath(0, false, &held);
    startPath(1, true);
    endPath(startPath(2));
    // Keeps access to the first path across the fork, so the child inherits a path that is marked
    // as being used.
    PathAccessGuard guard;
    ASSERT_EQ(core->accessor().accessPath(*core, h, guard, "methodEnter"), held);
    ASSERT_EQ(core->pathsInUse(), 3u);

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The thread that held the path does not exist in the child.
        core->resetAfterFork();
        const bool clean = core->pathsInUse() == 0 && core->accessor().getUsedCount() == 0 &&
                           core->accessor().find(h).first == nullptr && startPath(0) != 0;
        // Leaves the child without running the test framework's or any static clean-up a second
        // time. The exit status is the only result the parent sees, so all conditions are folded
        // into one value.
        _exit(clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent keeps its paths.
    EXPECT_EQ(core->accessor().find(h).first, held);
}

// A thread of the parent was adding a node to its path at the fork (the node list's word
// taken), changing a node (its own word) or its main-path bookkeeping (local paths, links): the
// child releases that path and, when the pool gives the same object to a path of its own,
// records nodes on it instead of spinning for ever on an inherited word. The node list's and
// the local paths' words are taken by that release; a node's own word and the link word are
// not read before their objects are made anew (the pool rebuilds a node in place, the path's
// reset drops its main-path data), and their cases keep it so, the link word's with an
// outgoing local link on the path.
TEST_F(CorrelationCoreTest, AChildRecordsOnAPathObjectWhoseWordsTheParentHeldAtTheFork)
{
    build();
    const struct {
        const char* name;
        bool localLink;
        // Fetches the lock word from the path when it is needed, since a node or the main-path
        // data exists only after the path has been set up.
        std::int32_t& (*word)(SubPath& path);
    } cases[] = {
        {"node list", false,
         [](SubPath& path) -> std::int32_t& { return path.nodeListLockWord(); }},
        {"a node's own word", false,
         [](SubPath& path) -> std::int32_t& { return path.rootNode()->lockWord(); }},
        {"local paths", false,
         [](SubPath& path) -> std::int32_t& { return path.subPathV2AddOn.main()->localPathLock; }},
        {"links of a path with an outgoing local link", true,
         [](SubPath& path) -> std::int32_t& { return path.subPathV2AddOn.main()->linkLock; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SubPath* held = nullptr;
        const HTrelline h = startPath(0, true, &held);
        ASSERT_NE(held, nullptr);
        MethodNodeParameter enter;
        enter.serialNo = 1;
        enter.cpuTime = 0;
        // The root node must exist before the word is fetched, because one case takes the lock
        // word of that very node.
        ASSERT_TRUE(core->methodEnter(h, enter, false));
        ASSERT_NE(held->rootNode(), nullptr);
        // Only the last case needs an outgoing link, so that the path has link data to be dropped
        // in the child.
        if (c.localLink) {
            LocalLinkBehaviour behaviour;
            behaviour.linkSensorId = 12;
            behaviour.maxLocalPath = 100000;
            behaviour.sync = false;
            ASSERT_NE(core->createLocalLink(h, -1, behaviour), 0);
        }
        // As the other thread holds it at the fork (the child's memory is the same).
        std::int32_t& word = c.word(*held);
        // Taken before the fork, so the child starts with the word already held and with no thread
        // that could ever release it.
        util::detail::spinLockAcquire(word);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            core->resetAfterFork();
            // Paths of its own until the pool hands out the parent's object again.
            for (;;) {
                SubPath* path = nullptr;
                const HTrelline mine = startPath(0, false, &path);
                if (mine == 0) {
                    // Distinct exit codes tell the failures apart: 10 means that no path could be
                    // started before the object came round, 11 that entering the method or ending
                    // the path was refused on it.
                    _exit(10);
                }
                if (path == held) {
                    MethodNodeParameter p;
                    p.serialNo = 1;
                    p.cpuTime = 0;
                    _exit(core->methodEnter(mine, p, false) && endPath(mine) ? 0 : 11);
                }
            }
        }
        // The parent holds its own copy of the word and must give it back before endPath(h) below,
        // which works on the same path.
        util::detail::spinLockRelease(word);
        int status = 0;
        // A child caught on an inherited word would never end, so the wait has a limit; it is wide
        // because the child may start many paths first.
        if (!testsupport::reaped(child, status, std::chrono::seconds(30))) {
            ADD_FAILURE() << "the child hung";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(endPath(h));
    }
}

} // namespace

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;

// Counts the notifications and keeps the core that sent the last one, so a test can check both the
// number and the sender. A plain int is enough, as the test makes the calls on its own thread.
class CountingObserver final : public ICorrelationEventNotification {
public:
    int calls = 0;
    Correlation* seen = nullptr;
    void onPathStarted(Correlation& c) override
    {
        ++calls;
        seen = &c;
    }
};

// Leaves build() to the tests as well, since worker mode and limits have to be chosen before the
// core exists.
class CorrelationLifecycleTest : public ::testing::Test, public CorrelationFixture {};

TEST_F(CorrelationLifecycleTest, OnlyAnOrdinaryProcessWakesItsSender)
{
    for (const bool worker : {false, true}) {
        SCOPED_TRACE(worker ? "worker" : "ordinary");
        workerMode = worker;
        build();
        CountingSender sender;
        EXPECT_FALSE(core->isSenderWakeable());
        core->wakeSender(); // no sender yet: nothing happens
        core->setSubPathSender(&sender);
        EXPECT_EQ(core->isSenderWakeable(), !worker);
        core->wakeSender();
        core->onRuntimeConfigUpdate(std::nullopt);
        // An ordinary process wakes its sender twice here, once through wakeSender and once
        // because a config update wakes it too. A worker has a sender set but never wakes it.
        EXPECT_EQ(sender.wakeUps.load(), worker ? 0 : 2);
        // The sender lives only for this round of the loop, while the core stays until the next
        // build(), so it must be detached before it is destroyed.
        core->setSubPathSender(nullptr);
    }
}

TEST_F(CorrelationLifecycleTest, RuntimeConfigUpdateRereadsTheSettings)
{
    config.setInteger("correlation.absoluteAttachmentLimit", 1234, 100, false);
    build();
    ASSERT_EQ(attachmentPool.getLimit(), 1234u);
    // Writing the config changes nothing in the core yet; the new limits count from the
    // onRuntimeConfigUpdate call below.
    config.setInteger("correlation.absoluteAttachmentLimit", 4321, 100, false);
    config.setInteger("correlation.absoluteSubPathLimit", 77, 100, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    EXPECT_EQ(attachmentPool.getLimit(), 4321u) << "the pool follows the configured limit";
    EXPECT_EQ(core->config().current().absoluteSubPathLimit.get(), 77u);

    // A broken sampling document is reported, never thrown into the agent.
    const std::size_t lines = log.texts().size();
    EXPECT_NO_THROW(core->onRuntimeConfigUpdate(std::string_view("{not json")));
    // The failure has to leave at least one new line in the log, as nothing else would tell that
    // the document was not taken.
    EXPECT_GT(log.texts().size(), lines);
}

TEST_F(CorrelationLifecycleTest, InitializeKeepsWhatTheAgentHandsOver)
{
    config.setBoolean("debugLogPathCorrelationNative", true, 100, false);
    build();
    instrumentation::core::MethodRegistry registry;
    Correlation::InitializeArgs args;
    args.clusterId = 42;
    args.localPathsEnabled = true;
    args.methodCache = &registry;
    args.podName = "pod-1";
    core->initialize(args);
    EXPECT_EQ(core->clusterId(), 42);
    EXPECT_TRUE(core->localPathsEnabled());
    EXPECT_FALSE(core->spanSensorDropping());
    EXPECT_EQ(core->podName(), "pod-1");
    // The core keeps a pointer to the registry and does not copy it, so the registry has to live
    // as long as names are looked up.
    EXPECT_EQ(core->methodCache(), &registry);
    // The line shows -1 as the value in force before initialize, so -1 stands for a cluster id
    // that has not been set.
    EXPECT_THAT(log.texts(), testing::Contains(HasSubstr("Correlation: clusterId changed from -1 to 42")));
}

// Methods are named in log lines by what the registry given to initialize knows of them, and
// the POOL text counts its methods.
TEST_F(CorrelationLifecycleTest, MethodsAreNamedFromTheRegistry)
{
    build();
    EXPECT_EQ(core->getMethodNameString(0x12), "0x0000000000000012,<no methodregistry>");
    // Without a registry the pool text counts 0 methods; after two are added and the registry is
    // handed over, the same field reads 2.
    EXPECT_THAT(core->getPoolString(), HasSubstr("CACHE[Method=0,"));

    instrumentation::core::MethodRegistry registry;
    registry.addMethod(
        correlationtest::NamedMethod::make(0x12, "shop.Cart", "checkout", "cart.py"));
    registry.addMethod(correlationtest::NamedMethod::make(0x13, "", "main", "app.py"));
    Correlation::InitializeArgs args;
    args.methodCache = &registry;
    core->initialize(args);
    // The third id is not in the registry. Its text, <null>, differs from the one for a missing
    // registry, so a log line shows which of the two was the case.
    const struct {
        std::uint64_t id;
        const char* expected;
    } cases[] = {
        {0x12, "0x0000000000000012,shop.Cart.checkout"},
        {0x13, "0x0000000000000013,main"},
        {0x14, "0x0000000000000014,<null>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core->getMethodNameString(c.id), c.expected);
    }
    EXPECT_THAT(core->getPoolString(), HasSubstr("CACHE[Method=2,"));
}

TEST_F(CorrelationLifecycleTest, PathStartObserverHearsEveryStart)
{
    build();
    core->notifyPathStarted(); // no observer: nothing to tell
    CountingObserver observer;
    core->setPathStartObserver(&observer);
    core->notifyPathStarted();
    core->notifyPathStarted();
    // Two notifications give two calls: they are not folded together, and the call made before the
    // observer was set is not delivered later.
    EXPECT_EQ(observer.calls, 2);
    EXPECT_EQ(observer.seen, core.get());
}

TEST_F(CorrelationLifecycleTest, RemainingPathsAreCountedPerListAtShutdown)
{
    build();
    EXPECT_FALSE(core->hasPathsInUse());
    // Two plain open paths, one with a main path and one that has ended, so that each of the three
    // lists reported below has something to count.
    startPath(0);
    startPath(1);
    startPath(2, true);
    // An ended path moves to the finished list but still counts as in use, which is why that list
    // reports 1 path with 0 not ended.
    endPath(startPath(3));
    EXPECT_TRUE(core->hasPathsInUse());
    core->logRemainingPaths();
    EXPECT_THAT(log.texts(),
                testing::Contains(
                    "Correlation shutdown: There are 2 Paths (not ended 2) in Processing Path List"));
    EXPECT_THAT(log.texts(), testing::Contains("Correlation shutdown: There are 1 MainPaths, "
                                               "containing 1 LocalPaths (not ended 1) in "
                                               "Processing Path List"));
    EXPECT_THAT(log.texts(),
                testing::Contains(
                    "Correlation shutdown: There are 1 Paths (not ended 0) in Finished Path List"));
}

TEST_F(CorrelationLifecycleTest, ReportThrottlesFoldOccurrencesAndSurviveAFork)
{
    build();
    // The intervals are in nanoseconds, so 60'000'000'000 is one minute and MINUTE / 2 is 30
    // seconds.
    constexpr std::int64_t MINUTE = 60'000'000'000LL;
    const auto interval = [&](Correlation::ReportThrottle which) {
        return core->reportThrottle(which).interval;
    };
    EXPECT_EQ(interval(Correlation::PATH_CREATION_SKIPPED), MINUTE / 2);
    EXPECT_EQ(interval(Correlation::UNOWNED_LINKS), 60 * MINUTE);
    EXPECT_EQ(interval(Correlation::TIMED_OUT_PATHS), 15 * MINUTE);
    EXPECT_EQ(interval(Correlation::PATHS_NOT_SENT), 360 * MINUTE);
    EXPECT_EQ(interval(Correlation::SPAN_LINK_FAILURES), 60 * MINUTE);
    // Ten widenings take the interval from 30 seconds up to the limit passed in, where it must
    // stop and not grow further.
    for (int i = 0; i < 10; ++i) {
        core->widenReportInterval(Correlation::PATH_CREATION_SKIPPED,
                                  Correlation::MAX_PATH_CREATION_SKIPPED_INTERVAL);
    }
    EXPECT_EQ(interval(Correlation::PATH_CREATION_SKIPPED), 60 * MINUTE) << "capped at 1 h";

    ASSERT_TRUE(core->shallReport(Correlation::TIMED_OUT_PATHS));
    ASSERT_FALSE(core->shallReport(Correlation::TIMED_OUT_PATHS));
    // The flag forces a report inside the 15 minutes in which the call before it was held back.
    ASSERT_TRUE(core->shallReport(Correlation::TIMED_OUT_PATHS, true));
    // The call held back is not lost: it is added to the next report, so the forced one covers 2
    // occurrences, the suppressed one and its own.
    EXPECT_EQ(core->reportThrottle(Correlation::TIMED_OUT_PATHS).lastCount, 2u);

    // Another thread reports while the process forks: the throttle locks must not stay taken
    // in the child, where that thread does not exist.
    std::atomic<bool> stop{false};
    // Calls the throttle without a pause, so that its lock is often held at the moment of a fork.
    std::thread user([&] {
        while (!stop.load()) {
            core->shallReport(Correlation::TIMED_OUT_PATHS);
        }
    });
    int failures = 0;
    // Whether the lock is held at a given fork is a matter of chance, so one round would prove
    // little.
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(20); // a lock left taken would hang the child
            // Has to come before any use of the throttle, since the child may have inherited its
            // lock in the taken state.
            core->resetAfterFork();
            // A forced report must go through and the next ordinary one must be held back, which
            // shows that the throttle still works and is not merely unlocked. Starting a path
            // checks the rest of the core.
            const bool usable = core->shallReport(Correlation::TIMED_OUT_PATHS, true) &&
                                !core->shallReport(Correlation::TIMED_OUT_PATHS) &&
                                startPath(0) != 0;
            _exit(usable ? 0 : 1);
        }
        int status = 0;
        ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
        // The whole && expression is the condition, so a child ended by the alarm signal counts as
        // a failure just like one that exits with 1.
        failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    // The thread has to be stopped and joined before its std::thread object goes out of scope,
    // because destroying a joinable one ends the process.
    stop.store(true);
    user.join();
    EXPECT_EQ(failures, 0);
}

} // namespace

namespace {

TEST(CorrelationStartupConfigTest, PathSwitchesAndTheMonitoringMode)
{
    // The first three members are the input, the last two the switches expected in the built core.
    struct Case {
        bool tracing;
        bool noCreation;
        bool noSending;
        bool creationDisabled;
        bool sendingDisabled;
    };
    // Creation and sending are switched off independently of each other. The last row shows that
    // tracing set to false disables both, although neither debug switch is set.
    const Case cases[] = {
        {true, false, false, false, false}, {true, true, false, true, false},
        {true, false, true, false, true},   {false, false, false, true, true},
    };
    for (const Case& c : cases) {
        correlationtest::CorrelationFixture f;
        f.config.setBoolean("debugDisablePathCreationNative", c.noCreation,
                            util::RuntimeConfig::PRIORITY_OPTION, false);
        f.config.setBoolean("debugDisablePathSendingNative", c.noSending,
                            util::RuntimeConfig::PRIORITY_OPTION, false);
        // Turns the config and the tracing mode into startup values, so it has to run after the
        // switches are written and before build() reads the result.
        f.startup.applyPathSwitches(f.config, c.tracing);
        f.build();
        // Names the failing row by its three inputs as digits: "110" is tracing on, creation
        // disabled, sending not disabled.
        const std::string name = std::to_string(c.tracing) + std::to_string(c.noCreation) +
                                 std::to_string(c.noSending);
        EXPECT_EQ(f.core->isPathCreationDisabled(), c.creationDisabled) << name;
        EXPECT_EQ(f.core->startupConfig().pathSendingDisabled, c.sendingDisabled) << name;
    }
}

} // namespace
