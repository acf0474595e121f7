/*
 * Tests the small contexts that the core keeps in a table for paths with an ignored incoming link
 * and for skipped paths, together with the links, tags and headers made from them. A start call
 * returns a context handle, and that handle is passed to the link, trace context and end calls.
 * Ending the last path removes the context, unless it has handed out a local link; then gc()
 * removes it after a time-out. Time is passed to gc() as an argument, so ages are tested without
 * sleeping. Many tests compare exact log lines and therefore clear the log right before the step
 * they check.
 */
#include "CorrelationFixture.h"
#include "TestLink.h"

#include <correlation/CoarseClock.h>
#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/SubPathContext.h>
#include <correlation/SubPathContextTable.h>
#include <correlation/linking/ZemboV4Link.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <correlation/linking/ZemboV4Link.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using correlationtest::CountingSender;
using correlationtest::LogLine;
using correlationtest::TestLink;
using testing::Contains;
using testing::HasSubstr;

// Clock values are in nanoseconds, so this is one millisecond.
constexpr std::int64_t MILLI = 1'000'000;

// The link both says it is ignored and carries the ignore bit in its link id word. The two are
// separate: a case further down sets the bit on a link that does not say ignored.
std::shared_ptr<TestLink> ignoredLink(std::string text = "RA4(ignored)")
{
    auto link = std::make_shared<TestLink>(std::move(text));
    link->ignored = true;
    link->linkIdWord = Link::makeLinkIdWord(12, true, 0);
    return link;
}

TEST(SubPathContextRecordTest, FieldsComeFromTheParentLinkOrAreDrawn)
{
    auto link = ignoredLink();
    TraceId::Bytes bytes{};
    // One non-zero byte makes the trace id valid and its text predictable, ending in 2a.
    bytes[15] = 0x2a;
    link->traceId = TraceId(bytes);
    // The arguments after the link are the first link id, the tagging mode and the creation time.
    // A new context already counts one path.
    SubPathContext fromLink(link, -2, 0, 5 * MILLI);
    EXPECT_EQ(fromLink.traceId(), link->traceId) << "the trace id is the link's";
    EXPECT_TRUE(isValidSpanId(fromLink.spanId()));
    EXPECT_EQ(fromLink.currentPaths(), 1u);
    EXPECT_EQ(fromLink.lastLinkId(), -2);
    EXPECT_FALSE(fromLink.hasLocalLinks());

    // With a link that has no trace id, or with no link, a valid one is drawn. Two contexts must
    // not get the same one.
    SubPathContext withoutTraceId(ignoredLink(), -2, 1, 0);
    ASSERT_TRUE(withoutTraceId.traceId());
    EXPECT_TRUE(withoutTraceId.traceId()->isValid());
    SubPathContext withoutLink(nullptr, -2, 1, 0);
    EXPECT_TRUE(withoutLink.traceId()->isValid());
    EXPECT_NE(*withoutLink.traceId(), *withoutTraceId.traceId());

    // The age is the given time minus the last access, 1005 ms - 5 ms = 1000 ms. The span id is
    // random, so the expected text takes it from the context.
    EXPECT_EQ(fromLink.toString(1'005 * MILLI),
              "Age(1000ms), LastAccess(" + logging::getTimestampString(5 * MILLI) +
                  "), TraceId(0000000000000000000000000000002a), SpanId(" +
                  toHexString(fromLink.spanId()) +
                  "), TaggingMode(ZQ_ONLY), currentPaths(1), lastLinkId(-2), "
                  "hasLocalLinks(false) IGNORED RA4(ignored)");
    // Without a parent link the text stops after the last field, including its trailing blank.
    EXPECT_THAT(withoutLink.toString(0), testing::EndsWith("hasLocalLinks(false) "));
}

TEST(SubPathContextRecordTest, LinkIdsCountDownAndTakeTheParentsSampling)
{
    // An ignored parent: the ids as they are, one lower for each link.
    SubPathContext ignored(ignoredLink(), -2, 1, 0);
    // Each call gives the present value and then lowers it by one, so after -2, -3 and -4 the
    // stored value is -5.
    for (std::int32_t expected : {-2, -3, -4}) {
        const SubPathContext::LinkIds ids = ignored.takeLinkIds();
        EXPECT_EQ(ids.linkIdWord, expected);
        EXPECT_EQ(ids.pathInfo, 1) << "a parent without path info gives 1";
    }
    // lastLinkId() is therefore the id the next link will get, not the one handed out last.
    EXPECT_EQ(ignored.lastLinkId(), -5);

    // For the first case -2 is 0xFFFFFFFE; its low 27 bits are 0x07FFFFFE, and exponent 3 shifted
    // to bit 27 adds 0x18000000, giving 0x1FFFFFFE. In the second case 88888888 already fits in 27
    // bits and stays as it is. In the third the id 7 gets bit 31 but none of the parent's exponent
    // bits.
    const struct {
        std::int32_t parentWord;
        std::int32_t firstId;
        std::uint32_t expectedWord;
    } cases[] = {
        // exponent 3 of the parent replaces the bits 27-30 of the id, bit 31 is cleared
        {Link::makeLinkIdWord(5, false, 3), -2, 0x1FFFFFFEu},
        {Link::makeLinkIdWord(5, false, 0), 88888888, 88888888u & 0x07FFFFFFu},
        // a parent with its ignore bit set (but not saying ignored) passes no exponent
        {static_cast<std::int32_t>(0xF8000001u), 7, 0x80000007u},
    };
    for (const auto& c : cases) {
        auto parent = std::make_shared<TestLink>();
        parent->linkIdWord = c.parentWord;
        // A parent that has path info passes it on, in place of the 1 seen above.
        parent->pathInfo = 0x0305;
        SubPathContext context(parent, c.firstId, 1, 0);
        const SubPathContext::LinkIds ids = context.takeLinkIds();
        EXPECT_EQ(static_cast<std::uint32_t>(ids.linkIdWord), c.expectedWord) << c.firstId;
        EXPECT_EQ(ids.pathInfo, 0x0305);
    }
}

// Adds short forms for the table and the settings to the shared fixture. Settings are made before
// build(), or are followed by onRuntimeConfigUpdate() when the core already exists.
class SubPathContextTest : public ::testing::Test, public CorrelationFixture {
protected:
    // The table belongs to the core, so it can be used only after build().
    SubPathContextTable& table() { return core->subPathContexts(); }

    // Passing no tagging mode selects the configured default, which shows up as mode 1 in the
    // tests.
    HTrelline startIgnored(std::int32_t tagId, std::uint32_t selector = 0x123)
    {
        return core->startIgnoredLinkContext(tagId, selector, ignoredLink(), std::nullopt);
    }

    void enable(const char* flag) { config.setBoolean(flag, true, 100, false); }
    void set(const char* key, int value) { config.setInteger(key, value, 100, false); }

    // Keeps debug lines only, so that warnings and time-out messages do not disturb comparisons
    // with a whole list.
    std::vector<std::string> debugTexts() const
    {
        std::vector<std::string> texts;
        for (const LogLine& line : log.lines()) {
            if (line.level == util::Log::LEVEL_DEBUG) {
                texts.push_back(line.text);
            }
        }
        return texts;
    }
};

TEST_F(SubPathContextTest, IgnoredIncomingLinkGivesAContextHandleUntilItsPathEnds)
{
    enable("debugLogSubPathContextCorrelationNative");
    build();
    log.clear();
    const HTrelline h = startIgnored(0x1234567, 0xABCDE);
    // The tag id keeps its low 24 bits, 0x234567, and the selector its low 12 bits, 0xCDE. The
    // handle is 0x00234567C0000CDE.
    EXPECT_EQ(h, 0x0023'4567'0000'0000ULL | 0xC0000000ULL | 0xCDE);
    EXPECT_TRUE(handle::isSubPathContext(h));
    EXPECT_EQ(core->checkHandle(h), std::make_pair(true, true));
    // A context counts as a path in use although no sub-path was started for it.
    EXPECT_TRUE(core->hasPathsInUse());
    EXPECT_EQ(table().size(), 1u);

    const auto context = core->useSubPathContext(h);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->taggingMode(), 1);
    EXPECT_EQ(context->lastLinkId(), -2);

    EXPECT_TRUE(core->endSubPathContext(h));
    EXPECT_EQ(table().size(), 0u);
    EXPECT_FALSE(core->hasPathsInUse());
    EXPECT_FALSE(core->useSubPathContext(h));
    // A second end finds nothing and says nothing.
    EXPECT_TRUE(core->endSubPathContext(h));

    const std::string handleText = logging::getPathHandleString(h);
    // The list is exact: one line for the start and one for the first end. The second end returns
    // true as well but must not add a line.
    EXPECT_EQ(debugTexts(), (std::vector<std::string>{
                                "startPath(SUBPATH_CONTEXT): " + handleText +
                                    " using parentlink IGNORED RA4(ignored)",
                                "endPath(SUBPATH_CONTEXT): " + handleText + " released context",
                            }));
    const auto& counters = state.getData()->counters.values;
    EXPECT_EQ(counters[CorrelationState::IGNORED_PATH_CONTEXTS].load(), 1);
    EXPECT_EQ(counters[CorrelationState::PATHS_IGNORED].load(), 1);
}

TEST_F(SubPathContextTest, LimitGivesIgnoredHandlesAndWarnsOnceUntilCleared)
{
    set("correlation.maxIgnoredPathContexts", 2);
    enable("debugLogSubPathContextCorrelationNative");
    build();
    log.clear();
    EXPECT_TRUE(handle::isSubPathContext(startIgnored(1)));
    EXPECT_TRUE(handle::isSubPathContext(startIgnored(2)));
    // Two contexts fill the table, so this start falls back to a plain ignored handle that has no
    // context behind it.
    const HTrelline third = startIgnored(3);
    EXPECT_EQ(third, handle::makeIgnored(3));
    EXPECT_EQ(startIgnored(4), handle::makeIgnored(4));

    const LogLine warning{"create(SUBPATH_CONTEXT) failed because limit of 2 subpath contexts "
                          "reached",
                          util::Log::LEVEL_WARNING};
    const std::vector<LogLine> lines = log.lines();
    // Starts 3 and 4 both hit the limit, but the warning is written once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
    EXPECT_THAT(debugTexts(), Contains("startPath(SUBPATH_CONTEXT): failed to create context: "
                                       "using simple ignored " +
                                       logging::getPathHandleString(third)));
    EXPECT_EQ(CorrelationState::Counters::takeSnapshot(
                  *state.getData())[CorrelationState::IGNORED_PATH_HANDLES],
              2);

    EXPECT_EQ(table().clear(), std::make_pair(2u, 1u));
    log.clear();
    // The table has to be filled again before the third start can reach the limit.
    startIgnored(1);
    startIgnored(2);
    startIgnored(3);
    EXPECT_THAT(log.lines(), Contains(warning)) << "clear re-arms the warning";
}

TEST_F(SubPathContextTest, SameHandleReplacesOrBlocksWithoutMiscounting)
{
    build();
    // The handle is built by hand so that all calls below meet on the same key.
    const HTrelline h = handle::makeSubPathContext(1, 77);
    auto first = std::make_shared<TestLink>("first");
    auto second = std::make_shared<TestLink>("second");
    EXPECT_TRUE(table().create(*core, h, first, -2, 1, false).created);
    // The last argument true leaves an existing context in place and reports that nothing was
    // created. With false the new context replaces the old one.
    EXPECT_FALSE(table().create(*core, h, second, -2, 1, true).created);
    EXPECT_EQ(table().find(h)->parentLink(), first);
    const auto replaced = table().create(*core, h, second, 5, 2, false);
    EXPECT_TRUE(replaced.created);
    EXPECT_EQ(table().find(h)->parentLink(), second);
    EXPECT_EQ(table().find(h)->taggingMode(), 2);
    // Replacing must not count the entry twice: the size stays at 1 and a single release empties
    // the table.
    EXPECT_EQ(table().size(), 1u);
    EXPECT_TRUE(table().release(h, 0));
    EXPECT_EQ(table().size(), 0u);
}

TEST_F(SubPathContextTest, UnusedContextsTimeOutStrictlyAfterThePathTimeout)
{
    set("correlation.pathTimeoutMs", 2000);
    enable("debugLogSubPathContextCorrelationNative");
    build();
    // Brings the coarse clock up to date first, since the contexts take their access time from it.
    CoarseClock::update(true);
    const HTrelline idle = startIgnored(1);
    const HTrelline used = startIgnored(2);
    const std::int64_t created = table().find(idle)->lastAccess();
    log.clear();

    // An age of exactly 2000 ms is kept, and one nanosecond more is enough to remove the context.
    EXPECT_EQ(table().gc(*core, created + 2000 * MILLI), 0u) << "not strictly older";
    // The touch sets the second context's age to about 1000 ms at the next collection, so only the
    // idle one goes.
    table().find(used)->touch(created + 1000 * MILLI);
    EXPECT_EQ(table().gc(*core, created + 2000 * MILLI + 1), 1u);
    EXPECT_FALSE(table().find(idle));
    EXPECT_TRUE(table().find(used));
    EXPECT_EQ(table().size(), 1u);

    const std::string handleText = logging::getPathHandleString(idle);
    const std::vector<LogLine> lines = log.lines();
    // One time-out gives two lines: the message at info level and the debug line of the
    // collection.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, util::Log::LEVEL_INFO);
    EXPECT_THAT(lines[0].text, testing::StartsWith("TIMED OUT (SUBPATH_CONTEXT) " + handleText +
                                                   " : pathTimeoutMs(2s), Last  Age(2000ms)"));
    EXPECT_THAT(lines[1].text, testing::StartsWith("gc(SUBPATH_CONTEXT): TIMED_OUT " + handleText +
                                                   " Age(2000ms)"));

    // The time-out line is throttled: the next one within the interval is left out.
    log.clear();
    // The second context was last touched at 1000 ms, so at 10000 ms its age is 9000 ms and it
    // goes as well. Only the debug line is left, because the info line is throttled.
    EXPECT_EQ(table().gc(*core, created + 10'000 * MILLI), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.texts()[0], testing::StartsWith("gc(SUBPATH_CONTEXT): TIMED_OUT"));
}

TEST_F(SubPathContextTest, LocalLinksKeepTheContextUntilItsLocalPathsEndAndItIsFinalized)
{
    set("correlation.finalizingMainPathTimeoutMs", 500);
    enable("debugLogSubPathContextCorrelationNative");
    build();
    CoarseClock::update(true);
    const HTrelline h = startIgnored(9);
    // No separate link handle is made: the context's own handle serves as the local link and as
    // the handle of each local path.
    EXPECT_EQ(core->createSubPathContextLocalLink(h), h);
    EXPECT_EQ(core->startSubPathContextLocalPath(h), h);
    EXPECT_EQ(core->startSubPathContextLocalPath(h), h);
    // One path from the start and two local ones make 3. Handing out the local link does not raise
    // the count.
    EXPECT_EQ(table().find(h)->currentPaths(), 3u);
    EXPECT_TRUE(table().find(h)->hasLocalLinks());

    for (int i = 0; i < 3; ++i) {
        core->endSubPathContext(h);
    }
    // More ends than starts leave the count at 0.
    core->endSubPathContext(h);
    // Without local links the context would have gone when the count reached 0. Here it must stay,
    // since a local path may still begin.
    ASSERT_TRUE(table().find(h));
    EXPECT_EQ(table().find(h)->currentPaths(), 0u);

    const std::int64_t last = table().find(h)->lastAccess();
    log.clear();
    // The finalizing time-out of 500 ms applies once no path runs. It is strict too: kept at 500
    // ms, removed at 501 ms.
    EXPECT_EQ(table().gc(*core, last + 500 * MILLI), 0u);
    EXPECT_EQ(table().gc(*core, last + 501 * MILLI), 1u);
    EXPECT_FALSE(table().find(h));
    // Finalizing is a normal end, so no time-out message goes with it.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.texts()[0], testing::StartsWith("gc(SUBPATH_CONTEXT): FINALIZED " +
                                                    logging::getPathHandleString(h)));

    // A context with local links whose paths still run is not finalized.
    const HTrelline running = startIgnored(10);
    core->createSubPathContextLocalLink(running);
    // The count is still 1 here, so the 500 ms do not apply.
    EXPECT_EQ(table().gc(*core, CoarseClock::now() + 501 * MILLI), 0u);
}

TEST_F(SubPathContextTest, SkippedPathsGetContextsFromTheirLinks)
{
    enable("debugLogSubPathContextCorrelationNative");
    build();
    CountingSender sender;
    core->setSubPathSender(&sender);
    log.clear();

    auto incoming = std::make_shared<TestLink>("RA4(sampled)");
    // The flag after the link tells an incoming link (false) from an artificial one for a root
    // path (true). It selects the first link id and the wording of the log line.
    const HTrelline sampled = core->startSkippedPathContext(5, 1, incoming, false, 2);
    auto artificial = std::make_shared<TestLink>("RA4(artificial)");
    const HTrelline root = core->startSkippedPathContext(6, 1, artificial, true, std::nullopt);
    ASSERT_TRUE(handle::isSubPathContext(sampled));
    ASSERT_TRUE(handle::isSubPathContext(root));
    EXPECT_EQ(table().find(sampled)->lastLinkId(), 88888888);
    EXPECT_EQ(table().find(sampled)->taggingMode(), 2);
    // 0xFEACEA72 is -22222222 as a signed 32-bit value, while a skipped path with an incoming link
    // starts at 88888888.
    EXPECT_EQ(static_cast<std::uint32_t>(table().find(root)->lastLinkId()), 0xFEACEA72u);
    EXPECT_EQ(table().find(root)->taggingMode(), 1);
    // Each of the two skipped starts wakes the sender once.
    EXPECT_EQ(sender.wakeUps.load(), 2);
    EXPECT_EQ(debugTexts(),
              (std::vector<std::string>{
                  "startPath(SUBPATH_CONTEXT) SKIPPED(SAMPLED) SUBPATH: " +
                      logging::getPathHandleString(sampled) + " using parentlink RA4(sampled)",
                  "startPath(SUBPATH_CONTEXT) SKIPPED(IGNORED) ROOTPATH " +
                      logging::getPathHandleString(root) + " using artificial link RA4(artificial)",
              }));

    // At the limit the skipped start gives no handle at all.
    set("correlation.maxIgnoredPathContexts", 2);
    // The core is already built, so the new limit has to be passed on. Both contexts above still
    // exist, which means the limit of 2 is reached at once.
    core->onRuntimeConfigUpdate(std::nullopt);
    // An ignored start at the limit falls back to an ignored handle; a skipped start returns 0
    // instead.
    EXPECT_EQ(core->startSkippedPathContext(7, 1, incoming, false, std::nullopt), 0u);
    // The sender is a local object and the core outlives it, so the core must let go of it before
    // the test returns.
    core->setSubPathSender(nullptr);
}

TEST_F(SubPathContextTest, TraceContextOfTheCurrentNode)
{
    enable("debugLogSubPathContextCorrelationNative");
    build();
    const HTrelline h = startIgnored(3);
    // Fetched before the context ends, to have the ids that the answer and the log line are
    // compared with.
    const auto context = table().find(h);
    log.clear();
    const auto ids = core->getSubPathContextTraceContext("getCurrentNodeTraceContext", h);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->first, *context->traceId());
    EXPECT_EQ(ids->second, context->spanId());
    const std::string handleText = logging::getPathHandleString(h);
    EXPECT_EQ(debugTexts(),
              std::vector<std::string>{
                  "getCurrentNodeTraceContext(SUBPATH_CONTEXT): " + handleText + ": TraceId(" +
                  context->traceId()->toString() + ") RandomlyGenerated SpanId(" +
                  toHexString(context->spanId()) + ")"});

    core->endSubPathContext(h);
    log.clear();
    // After the end the handle leads to no ids, and the caller gets an empty result and a warning.
    EXPECT_FALSE(core->getSubPathContextTraceContext("getCurrentNodeTraceContext", h));
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"getCurrentNodeTraceContext(SUBPATH_CONTEXT): " +
                                                      handleText + " no traceId found",
                                                  util::Log::LEVEL_WARNING}}));
}

TEST_F(SubPathContextTest, ChildOfAForkStartsWithAnEmptyTable)
{
    set("correlation.maxIgnoredPathContexts", 1);
    build();
    const HTrelline h = startIgnored(1);
    startIgnored(2); // the limit warning is spent
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child cannot report through the test framework of the parent, so it gathers its
        // checks in one flag and passes that on as its exit status.
        log.clear();
        core->resetAfterFork();
        bool clean = table().size() == 0 && table().highest() == 0 && !table().find(h) &&
                     !core->hasPathsInUse();
        // The limit is 1, so this start gets a context only if the parent's entry is really gone
        // from the child's table.
        clean = clean && handle::isSubPathContext(startIgnored(3));
        // Goes over the limit again. The parent had already used up its warning, so a line here
        // shows that the reset re-armed it.
        startIgnored(4);
        clean = clean && log.lines().size() == 1; // the warning again
        // _exit leaves without running destructors or exit handlers inherited from the parent.
        _exit(clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    // The first check is needed because a child killed by a signal has no exit status to read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(table().find(h)) << "the parent keeps its contexts";
}

// Threads start, use and end contexts on shared shards while the sender collects: every count
// must come out even, and nothing may be lost or freed while in use.
TEST_F(SubPathContextTest, ThreadsShareTheTableWithTheCollector)
{
    set("correlation.pathTimeoutMs", 1);
    build();
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 400;
    std::atomic<bool> stop{false};
    std::atomic<int> collected{0};
    std::thread collector([&] {
        while (!stop.load()) {
            // Only contexts older than the time-out go: those the test left behind on purpose.
            collected += static_cast<int>(table().gc(*core, CoarseClock::now() + 2 * MILLI));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                // The tag ids run from 0 to 2399 without repeats, so no two threads share a
                // handle.
                const HTrelline h = startIgnored(t * ROUNDS + i, static_cast<std::uint32_t>(t));
                if (!handle::isSubPathContext(h)) {
                    continue;
                }
                // Every other context hands out a local link and outlives its ends.
                if (i % 2 == 0) {
                    core->createSubPathContextLocalLink(h);
                    core->startSubPathContextLocalPath(h);
                    core->endSubPathContext(h);
                }
                // The collector may have taken the context in the meantime, so a missing one is
                // normal here.
                if (auto context = core->useSubPathContext(h)) {
                    context->takeLinkIds();
                    (void)context->toString(CoarseClock::now());
                }
                core->getSubPathContextTraceContext("test", h);
                core->endSubPathContext(h);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    stop = true;
    collector.join();
    // With workers and collector joined nobody else touches the table, so this last pass must
    // leave it empty.
    collected += static_cast<int>(table().gc(*core, CoarseClock::now() + 2 * MILLI));
    EXPECT_EQ(table().size(), 0u);
    // Half of the 2400 rounds leave a context behind that only gc() can remove, so at least 1200
    // are expected.
    EXPECT_GE(collected.load(), THREADS * ROUNDS / 2);
    // The highest fill level cannot exceed the number of starts.
    EXPECT_LE(table().highest(), static_cast<std::uint32_t>(THREADS * ROUNDS));
}

TEST(OutgoingTagIdsTest, DepthGrowsAndEntryIdsStartAtTheFirstHop)
{
    ZemboLinkBase::OutgoingTagIds ids;
    ids.tagId = 17;
    // The value is wider than 32 bits on purpose: as entry agent id only its low half, 0x42, is
    // used.
    ids.agentId = 0x1'0000'0042ULL;
    // Switched off, the result is depth 0 with empty entry ids and no flags. A depth of 0 or -5
    // counts as no earlier hop, so the result is depth 1 with this agent's own ids. A depth of 3
    // becomes 4 and keeps the entry ids 9 and 4 of the first hop.
    const struct {
        bool enabled;
        Link::TagDepthInfo incoming;
        std::int32_t flags;
        Link::TagDepthInfo expected;
        std::int32_t expectedFlags;
    } cases[] = {
        {false, {3, 9, 4}, 1, {0, 0xFFFFFFFFu, -1}, 0},
        {true, {-5, 0xFFFFFFFFu, 0}, 1, {1, 0x42, 17}, 1},
        {true, {0, 0xFFFFFFFFu, -1}, 0, {1, 0x42, 17}, 0},
        {true, {3, 9, 4}, 2, {4, 9, 4}, 2},
    };
    for (const auto& c : cases) {
        const auto [depth, flags] = deriveOutgoingTagIds(c.enabled, ids, c.incoming, c.flags);
        EXPECT_EQ(depth, c.expected) << c.incoming.tagDepth;
        EXPECT_EQ(flags, c.expectedFlags);
    }
}

// Adds starts with a chosen tagging mode, because the mode decides which kind of link a context
// creates. Leaving it out selects the default.
class SubPathContextLinkTest : public SubPathContextTest {
protected:
    HTrelline startWithMode(std::int32_t tagId, std::optional<std::int32_t> mode)
    {
        return core->startIgnoredLinkContext(tagId, 0, ignoredLink(), mode);
    }
};

TEST_F(SubPathContextLinkTest, LinksFromAnIgnoredStartCountDownFromMinusTwo)
{
    enable("debugLogSubPathContextCorrelationNative");
    build();
    const HTrelline h = startWithMode(5, 0); // the agent's own tags only
    const auto context = table().find(h);
    log.clear();
    std::vector<HLink> handles;
    // All links are made before the first one is resolved, which shows that each keeps the id it
    // got at creation.
    for (int i = 0; i < 3; ++i) {
        handles.push_back(core->createSubPathContextLink(h));
    }
    const std::int32_t expectedIds[] = {-2, -3, -4};
    for (int i = 0; i < 3; ++i) {
        const std::shared_ptr<Link> link = core->resolveLink(handles[i]);
        ASSERT_TRUE(link) << i;
        EXPECT_EQ(link->getLinkType(), Link::TYPE_RA4);
        EXPECT_EQ(link->getLinkIdWord(), expectedIds[i]);
        EXPECT_TRUE(link->isIgnored());
        EXPECT_EQ(link->getPathInfo(), 1);
        EXPECT_EQ(link->getOrigin(), Link::ORIGIN_SUBPATH_CONTEXT);
        EXPECT_TRUE(link->hasFlag(Link::FLAG_FORWARDS_CUSTOM_BLOB));
        ASSERT_TRUE(link->getTraceId());
        // All links of one context share its trace id and span id, and differ only in the link id.
        EXPECT_EQ(*link->getTraceId(), *context->traceId());
        EXPECT_EQ(link->getSpanId(), std::optional<SpanId>(context->spanId()));
    }
    EXPECT_THAT(
        debugTexts(),
        Contains(HasSubstr("createLink(SUBPATH_CONTEXT): " + logging::getPathHandleString(h) +
                           ", " + logging::getLinkHandleString(handles[0]) + " IGNORED")));

    // addLink records nothing on a context and drops the given link.
    EXPECT_TRUE(core->addSubPathContextLink(h, handles[0]));
    EXPECT_FALSE(core->resolveLink(handles[0]));
    // Without a context there is no link.
    EXPECT_EQ(core->createSubPathContextLink(handle::makeSubPathContext(0, 999)), IGNORED_LINK);
}

TEST_F(SubPathContextLinkTest, ExtensionsAndTaggingModeShapeTheLink)
{
    config.setBoolean("correlation.enableV4TraceContextExtension", false, 100, false);
    config.setBoolean("correlation.enableV4CustomTagExtension", false, 100, false);
    build();
    const HTrelline own = startWithMode(1, 0);
    // With both extensions off the link carries neither trace id, span id nor the flag for custom
    // data.
    const std::shared_ptr<Link> plain = core->resolveLink(core->createSubPathContextLink(own));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->getTraceId());
    EXPECT_FALSE(plain->getSpanId());
    EXPECT_FALSE(plain->hasFlag(Link::FLAG_FORWARDS_CUSTOM_BLOB));

    // The default tagging mode carries W3C trace context too.
    const HTrelline both = startWithMode(2, std::nullopt);
    const std::shared_ptr<Link> wrapped = core->resolveLink(core->createSubPathContextLink(both));
    ASSERT_TRUE(wrapped);
    // The low 8 bits of the flag word hold the link type. Here it is a trace context link, unlike
    // the plain RA4 links of mode 0.
    EXPECT_EQ(wrapped->getFlagWord() & 0xFFu, Link::TYPE_TRACE_CONTEXT);
    EXPECT_EQ(wrapped->getOrigin(), Link::ORIGIN_SUBPATH_CONTEXT);
    EXPECT_EQ(wrapped->getTraceContextMode(), 1);
    ASSERT_TRUE(wrapped->getTraceId());
    // The trace id is present although the V4 extension is off, because the W3C part brings its
    // own.
    EXPECT_EQ(*wrapped->getTraceId(), *table().find(both)->traceId());
}

TEST_F(SubPathContextLinkTest, NoLinkWhileTheAgentIdIsUnknown)
{
    // Replaces the fixture's agent id with one that has no value until initialize() is called.
    // This has to happen before build().
    agentId = agent::communication::AgentId64(true, basics::random::VmGenerationCounter{nullptr});
    build();
    const HTrelline h = startWithMode(1, 0);
    EXPECT_EQ(core->createSubPathContextLink(h), IGNORED_LINK);
    EXPECT_EQ(table().find(h)->lastLinkId(), -2) << "no link id was spent";
    agentId.initialize();
    // The same context works as soon as the id is known, and its first link still gets -2.
    const std::shared_ptr<Link> link = core->resolveLink(core->createSubPathContextLink(h));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->getLinkIdWord(), -2);
}

TEST_F(SubPathContextLinkTest, OutgoingTagsOfAContextFollowItsTaggingMode)
{
    enable("debugLogSubPathContextCorrelationNative");
    build();
    const HTrelline own = startWithMode(1, 0);
    basics::string::EncodedString vendorTag;
    basics::string::EncodedString traceParent;
    Link::SerializationData data;
    // The data only points to the strings, so they must outlive the call. A tag is read back from
    // them afterwards.
    data.vendorTag = &vendorTag;
    data.traceParent = &traceParent;
    log.clear();
    EXPECT_TRUE(core->createAddSerializeSubPathContextLink(own, 335, data, true));
    EXPECT_THAT(vendorTag.text(), testing::StartsWith("RA4;"));
    EXPECT_TRUE(traceParent.text().empty()) << "the agent's own tags only";
    // Writing the tags used up one link id, from -2 to -3.
    EXPECT_EQ(table().find(own)->lastLinkId(), -3);
    EXPECT_THAT(debugTexts(), Contains(testing::AllOf(
                                  testing::StartsWith("createAddSerializeLink(SUBPATH_CONTEXT): " +
                                                      logging::getPathHandleString(own) + ", "),
                                  HasSubstr(" linkSensorId(335), SYNC Outgoing tags: "))));

    // W3C only: the traceparent carries the context's trace id.
    const HTrelline w3c = startWithMode(2, 2);
    // New strings are used so that a value left from the first call cannot pass for this one's
    // result.
    basics::string::EncodedString vendorTag2;
    basics::string::EncodedString traceParent2;
    Link::SerializationData data2;
    data2.vendorTag = &vendorTag2;
    data2.traceParent = &traceParent2;
    EXPECT_TRUE(core->createAddSerializeSubPathContextLink(w3c, 335, data2, false));
    EXPECT_THAT(traceParent2.text(), HasSubstr(table().find(w3c)->traceId()->toString()));

    // No context: a warning and nothing written.
    const HTrelline missing = handle::makeSubPathContext(0, 4242);
    // The log is cleared because the comparison below expects the warning as its only line.
    log.clear();
    EXPECT_FALSE(core->createAddSerializeSubPathContextLink(missing, 7, data, true));
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"createAddSerializeLink(SUBPATH_CONTEXT): " +
                                                      logging::getPathHandleString(missing) +
                                                      " not existing, linkSensorId(7)",
                                                  util::Log::LEVEL_WARNING}}));
}

TEST_F(SubPathContextLinkTest, ResponseTaggingHeadersOnlyInTheirModes)
{
    enable("debugLogTaggingNative");
    build();
    const HTrelline h = startWithMode(1, 0);
    EXPECT_FALSE(core->createSubPathContextResponseTaggingHeaders(h)) << "mode 0: none";

    set("correlation.responseTaggingMode", 1);
    // Without this call the core would go on with the mode it read at build time, which gives no
    // headers.
    core->onRuntimeConfigUpdate(std::nullopt);
    log.clear();
    const auto headers = core->createSubPathContextResponseTaggingHeaders(h);
    ASSERT_TRUE(headers);
    EXPECT_THAT(headers->toString(), HasSubstr(table().find(h)->traceId()->toString()));
    EXPECT_EQ(debugTexts(),
              std::vector<std::string>{
                  "createCurrentNodeResponseTaggingHeaders(SUBPATH_CONTEXT): " +
                  logging::getPathHandleString(h) + ", setting " + headers->toString()});
    // The mode allows headers now, so the empty result comes from the missing context alone.
    EXPECT_FALSE(
        core->createSubPathContextResponseTaggingHeaders(handle::makeSubPathContext(0, 4242)));
}

TEST_F(SubPathContextLinkTest, ArtificialLinkOfASkippedRootPathStartsANewTrace)
{
    build();
    ExternalPathData external;
    // The external data is still empty, so trace id and path info have to be made anew. The last
    // argument is the traffic management value; being non-zero, it sets the capture reason checked
    // below.
    const std::shared_ptr<Link> ra4 = core->makeArtificialRootLink(21, external, 0, 3);
    EXPECT_EQ(ra4->getLinkType(), Link::TYPE_RA4);
    EXPECT_EQ(ra4->getLinkIdWord(), -1);
    EXPECT_EQ(ra4->getTagId(), 21);
    EXPECT_NE(ra4->getPathInfo(), -1) << "computed from the new trace id";
    EXPECT_EQ(ra4->getOrigin(), Link::ORIGIN_SUBPATH_CONTEXT);
    ASSERT_TRUE(ra4->getTraceId());
    EXPECT_TRUE(ra4->getTraceId()->isValid());
    // The capture reasons are in the payload of the V4 class and cannot be reached through the
    // Link interface.
    const auto* v4 = dynamic_cast<const ZemboV4Link*>(ra4.get());
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->payload().captureReasons,
              TraceCaptureReason::fromFlags(TraceCaptureReason::ATM).bytes());
    EXPECT_EQ(dynamic_cast<const ZemboV4Link&>(*core->makeArtificialRootLink(21, external, 0, 0))
                  .payload()
                  .captureReasons,
              (std::array<std::uint8_t, 10>{}))
        << "no traffic management, no capture reason";

    // The external path info is taken over.
    external.pathInfo = 0x0207;
    // Path info given from outside wins over the value computed from a new trace id.
    EXPECT_EQ(core->makeArtificialRootLink(21, external, 0, 0)->getPathInfo(), 0x0207);

    // The context keeps the artificial link's trace id; its first link id is -22222222.
    OptionalPathData optional;
    // The tagging mode can come with the start call. TC_ONLY is mode 2, and the artificial parent
    // link is then a trace context link.
    optional.taggingMode = TaggingMode::TC_ONLY;
    const HTrelline h = core->startSkippedRootPathContext(22, 3, external, &optional, 0);
    ASSERT_TRUE(handle::isSubPathContext(h));
    const auto context = table().find(h);
    EXPECT_EQ(context->lastLinkId(), -22222222);
    EXPECT_EQ(context->taggingMode(), 2);
    ASSERT_TRUE(context->parentLink());
    EXPECT_EQ(context->parentLink()->getFlagWord() & 0xFFu, Link::TYPE_TRACE_CONTEXT);
    // Links made from the context must continue the trace that the artificial link began, so both
    // need the same trace id.
    EXPECT_EQ(*context->traceId(), *context->parentLink()->getTraceId());
}

TEST_F(SubPathContextLinkTest, ArtificialLinkFollowsOlderTaggingVersions)
{
    set("correlation.tagging.version", 2);
    build();
    ExternalPathData external;
    // In version 2 missing path info is not computed: it stays -1 and gives an FW2 link. Once
    // external path info is set, the same call makes an FW3 link that carries it.
    const std::shared_ptr<Link> fw2 = core->makeArtificialRootLink(5, external, 0, 0);
    EXPECT_EQ(fw2->getLinkType(), Link::TYPE_FW2);
    EXPECT_EQ(fw2->getPathInfo(), -1);
    external.pathInfo = 0x0103;
    const std::shared_ptr<Link> fw3 = core->makeArtificialRootLink(5, external, 0, 0);
    EXPECT_EQ(fw3->getLinkType(), Link::TYPE_FW3);
    EXPECT_EQ(fw3->getPathInfo(), 0x0103);
}

} // namespace
