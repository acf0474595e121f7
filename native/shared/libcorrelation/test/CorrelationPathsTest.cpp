// Path start and end through handles: what the path API answers for recorded, ignored and
// refused paths, and what a recorded path carries.

#include "CorrelationFixture.h"

#include <correlation/PathStartContext.h>
#include <correlation/SubPathPool.h>
#include <correlation/core/SharedCommonStates.h>
#include <correlation/core/SharedTagIdProvider.h>
#include <correlation/linking/TraceId.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using correlationtest::TestCorrelation;
using testing::Contains;
using testing::HasSubstr;

/// A tracing core ready for path starts (initialised with a cluster id).
struct PathHarness : CorrelationFixture {
    TestCorrelation& ready()
    {
        build();
        Correlation::InitializeArgs args;
        args.clusterId = 5;
        core->initialize(args);
        return *core;
    }

    HTrelline start(HLink link = INVALID_LINK, const ExternalPathData& external = {},
                    const OptionalPathData& optional = {}, bool orphaned = false)
    {
        return core->startPath(3, -1, link, external, optional, orphaned);
    }

    SubPath* pathOf(HTrelline h) { return core->accessor().find(h).first; }

    std::int64_t counter(CorrelationState::Counter which)
    {
        return state.counters().load(which);
    }
};

class CorrelationPathsTest : public ::testing::Test, public PathHarness {};

TEST_F(CorrelationPathsTest, StartEndAndReleaseThroughHandles)
{
    ready();
    agentId.initialize();
    ExternalPathData external;
    external.subAgentId = 0;
    OptionalPathData optional;
    optional.threadId = 77;
    const HTrelline h = start(INVALID_LINK, external, optional);
    ASSERT_NE(h, 0u);
    EXPECT_FALSE(handle::isIgnored(h));
    EXPECT_TRUE(core->isValidPath(h));
    EXPECT_FALSE(core->isIgnoredPath(h));

    SubPath* path = pathOf(h);
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(path->isStarted() && path->isRoot());
    EXPECT_EQ(path->handle(), h);
    EXPECT_EQ(path->serverId(), 1);
    EXPECT_EQ(path->serverIdSource(), ServerIdSource::TRACE_ID);
    EXPECT_EQ(path->clusterId(), id::ClusterId{5});
    EXPECT_EQ(path->tenantId(), tenantId);
    EXPECT_EQ(path->subAgentId(), agentId.get());
    EXPECT_FALSE(path->isSubAgentIdGiven());
    EXPECT_EQ(path->sensorId(), 3);
    EXPECT_EQ(path->optionalPathData().threadId, 77u);
    ASSERT_NE(path->traceId(), nullptr);
    EXPECT_TRUE(path->traceId()->isValid());
    EXPECT_NE(path->pathInfo(), -1);
    EXPECT_EQ(core->pathsInUse(), 1u);

    EXPECT_TRUE(core->endPath(h, -1));
    EXPECT_TRUE(path->isEnded() && path->isCompleted());
    EXPECT_GE(path->duration(), 0);
    EXPECT_FALSE(core->isValidPath(h));
    EXPECT_EQ(releaseFinished(), 1u);
    EXPECT_EQ(core->pathsInUse(), 0u);
    EXPECT_EQ(counter(CorrelationState::PATHS), 1);
    EXPECT_EQ(counter(CorrelationState::ALLOCS), 1);
    EXPECT_EQ(counter(CorrelationState::ROOT_PATHS), 1);

    // The pooled object comes back in its default state.
    const HTrelline again = start();
    EXPECT_EQ(pathOf(again), path);
    EXPECT_FALSE(path->isEnded());
    EXPECT_NE(path->handle(), h);
}

TEST_F(CorrelationPathsTest, CallerDataReachesThePath)
{
    ready();
    ExternalPathData external;
    external.serverId = 9;
    external.tagId = 1234;
    external.subAgentId = 0xabc;
    external.sensorSampled = true;
    external.pathInfo = 0x0302;
    external.traceId =
        std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    external.spanId = std::array<std::uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1};
    const HTrelline h = start(INVALID_LINK, external);
    SubPath* path = pathOf(h);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->tagId(), 1234);
    EXPECT_EQ(path->serverId(), 9);
    EXPECT_EQ(path->serverIdSource(), ServerIdSource::REQUESTED);
    EXPECT_EQ(path->subAgentId(), 0xabcu);
    EXPECT_TRUE(path->isSubAgentIdGiven() && path->isSensorSampled());
    EXPECT_EQ(path->pathInfo(), 0x0302);
    EXPECT_EQ(path->traceId()->toString(), "0102030405060708090a0b0c0d0e0f10");
    EXPECT_EQ(path->externalSpanId(), external.spanId);
    EXPECT_THAT(path->getDebugString(), HasSubstr("SubAgentId(0x0000000000000abc) "));
    EXPECT_THAT(path->getDebugString(),
                HasSubstr("tagId(1234) TraceId(0102030405060708090a0b0c0d0e0f10)"));
}

TEST_F(CorrelationPathsTest, RefusedAndIgnoredStarts)
{
    const struct Case {
        const char* name;
        std::function<void(PathHarness&)> setUp;
        HLink link;
        // 0 refused, 1 recorded, 2 ignored handle, 3 sub-path context.
        int expected;
    } cases[] = {
        {"recorded", [](auto&) {}, INVALID_LINK, 1},
        {"deactivated", [](auto& t) { t.core->deactivate(); }, INVALID_LINK, 0},
        {"agent inactive", [](auto& t) { t.agentState.active = false; }, INVALID_LINK, 0},
        {"no cluster time", [](auto& t) { t.agentState.clusterTime = false; }, INVALID_LINK, 0},
        {"no cluster id",
         [](auto& t) {
             Correlation::InitializeArgs args;
             t.core->initialize(args);
         },
         INVALID_LINK, 0},
        {"ignored link", [](auto&) {}, IGNORED_LINK, 2},
        {"ignored root path", [](auto&) {}, IGNORED_ROOTPATH_NOLINK, 2},
        {"any server, specific ones required", [](auto& t) { t.serverIdLogic.randomServerId = 0; },
         INVALID_LINK, 0},
        {"any server allowed",
         [](auto& t) {
             t.serverIdLogic.randomServerId = 0;
             t.config.setBoolean("correlation.requireSpecificServerIds", false, 100, false);
             t.core->onRuntimeConfigUpdate(std::nullopt);
         },
         INVALID_LINK, 1},
        {"dispatcher at its limit, skipped as ignored: a context",
         [](auto& t) {
             t.agentId.initialize();
             t.agentState.resourceLimit = true;
         },
         INVALID_LINK, 3},
        {"dispatcher at its limit",
         [](auto& t) {
             t.agentState.resourceLimit = true;
             t.config.setBoolean("correlation.enableSkippedAsIgnoredPath", false, 100, false);
             t.core->onRuntimeConfigUpdate(std::nullopt);
         },
         INVALID_LINK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathHarness t;
        t.ready();
        c.setUp(t);
        const HTrelline h = t.start(c.link);
        switch (c.expected) {
        case 0:
            EXPECT_EQ(h, 0u);
            break;
        case 1:
            EXPECT_NE(h, 0u);
            EXPECT_FALSE(handle::isIgnored(h));
            EXPECT_NE(t.pathOf(h), nullptr);
            break;
        case 3:
            EXPECT_TRUE(handle::isSubPathContext(h)) << std::hex << h;
            EXPECT_TRUE(t.core->endPath(h, -1));
            break;
        default:
            EXPECT_TRUE(handle::isIgnored(h) && !handle::isSubPathContext(h)) << std::hex << h;
            EXPECT_TRUE(t.core->isIgnoredPath(h));
            // Every call on an ignored handle is a cheap success.
            EXPECT_TRUE(t.core->endPath(h, -1));
            EXPECT_TRUE(t.core->isValidPath(h));
            break;
        }
        if (c.expected != 1) {
            EXPECT_EQ(t.core->pathsInUse(), 0u);
        }
    }
}

TEST_F(CorrelationPathsTest, IgnoredHandleCarriesTheTagIdAndIsCounted)
{
    ready();
    ExternalPathData external;
    external.tagId = 0x12345;
    const HTrelline h = start(IGNORED_LINK, external);
    EXPECT_EQ(h, (HTrelline{0x2345} << 32) | (HTrelline{1} << 31));
    EXPECT_EQ(counter(CorrelationState::IGNORED_LINK_STARTS), 1);
    EXPECT_EQ(counter(CorrelationState::PATHS_IGNORED), 1);
    EXPECT_EQ(counter(CorrelationState::IGNORED_PATH_HANDLES), 1);
    start(IGNORED_ROOTPATH_NOLINK, external);
    EXPECT_EQ(counter(CorrelationState::IGNORED_ROOTPATH_STARTS), 1);
    EXPECT_EQ(counter(CorrelationState::ROOT_PATHS_IGNORED), 1);
    EXPECT_EQ(counter(CorrelationState::PATHS), 2);
    // The "at least once" lines come once per process.
    start(IGNORED_LINK, external);
    const auto texts = log.texts();
    EXPECT_LE(std::count(texts.begin(), texts.end(),
                         "startPath with IGNORED_LINK was called at least once"),
              1);
}

TEST_F(CorrelationPathsTest, PathCreationDisabledHandsOutTagIds)
{
    startup.pathCreationDisabled = true;
    ready();
    const HTrelline first = start();
    EXPECT_EQ(start(), first + 1);
    EXPECT_EQ(core->pathsInUse(), 0u);
    // Every other call on such a handle succeeds without a lookup.
    EXPECT_TRUE(core->endPath(first + 1, -1));
}

TEST_F(CorrelationPathsTest, TagsWithoutALinkStartANewRootOnlyWhenAllowed)
{
    ready();
    OptionalPathData optional;
    optional.textTag = IncomingTag{"", false};
    EXPECT_EQ(start(INVALID_LINK, {}, optional), 0u);
    optional.blobTag = IncomingTag{"blob", true};
    const HTrelline h = start(INVALID_LINK, {}, optional);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(pathOf(h)->isRoot());
}

TEST_F(CorrelationPathsTest, OrphanedStartWithLocalPathsCountsOneMainPath)
{
    build();
    Correlation::InitializeArgs args;
    args.clusterId = 5;
    args.localPathsEnabled = true;
    core->initialize(args);
    const HTrelline orphan = start(INVALID_LINK, {}, {}, true);
    ASSERT_NE(orphan, 0u);
    EXPECT_TRUE(pathOf(orphan)->isOrphaned());
    EXPECT_TRUE(pathOf(orphan)->isMainPath());
    EXPECT_EQ(counter(CorrelationState::MAIN_PATHS), 1);
    EXPECT_EQ(counter(CorrelationState::ORPHANED), 1);
    ASSERT_NE(start(), 0u);
    EXPECT_EQ(counter(CorrelationState::MAIN_PATHS), 2) << "a plain start is a main path too";
    EXPECT_EQ(counter(CorrelationState::ORPHANED), 1);
}

TEST_F(CorrelationPathsTest, EndPathRefusals)
{
    ready();
    EXPECT_FALSE(core->endPath(0, -1));
    EXPECT_TRUE(core->endPath(handle::makeIgnored(4), -1));
    EXPECT_TRUE(core->endPath(handle::makeSubPathContext(1, 4), -1));

    const HTrelline h = start();
    EXPECT_TRUE(core->endPath(h, -1));
    log.clear();
    EXPECT_FALSE(core->endPath(h, -1));
    EXPECT_THAT(log.texts(), Contains(HasSubstr("endPath: ")));
    EXPECT_FALSE(core->endPath(handle::makeSlotHandle(0, 9, 9), -1));

    // An end before the start gives a duration of 0.
    const HTrelline early = start();
    SubPath* path = pathOf(early);
    EXPECT_TRUE(core->endPath(early, 1));
    EXPECT_EQ(path->duration(), 0);
}

TEST_F(CorrelationPathsTest, SignalErrorKeepsTheFirstCode)
{
    ready();
    const HTrelline h = start();
    SubPath* path = pathOf(h);
    EXPECT_FALSE(core->signalError(h, 0));
    EXPECT_EQ(path->agentError(), 0);
    EXPECT_FALSE(path->isErrorSignalled());
    EXPECT_TRUE(core->signalError(h, 7));
    EXPECT_TRUE(core->signalError(h, 9));
    EXPECT_EQ(path->agentError(), 7);
    EXPECT_TRUE(path->isErrorSignalled());
    EXPECT_FALSE(core->signalError(0, 7));
    EXPECT_TRUE(core->signalError(handle::makeIgnored(1), 7));
    EXPECT_FALSE(core->signalError(handle::makeSlotHandle(0, 9, 9), 7));
}

TEST_F(CorrelationPathsTest, IgnoredQueries)
{
    ready();
    EXPECT_FALSE(core->isIgnoredPath(0));
    EXPECT_TRUE(core->isIgnoredPath(HTrelline{1} << 31));
    EXPECT_TRUE(core->isIgnoredPath(handle::makeSubPathContext(3, 3)));
    const HTrelline h = start();
    EXPECT_FALSE(core->isIgnoredPath(h));
    pathOf(h)->setIgnored(true);
    EXPECT_TRUE(core->isIgnoredPath(h));
}

TEST_F(CorrelationPathsTest, OrphanedStartIsAMainPathAndCounted)
{
    ready();
    const HTrelline h = start(INVALID_LINK, {}, {}, true);
    SubPath* path = pathOf(h);
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(path->isOrphaned() && path->isMainPath());
    EXPECT_EQ(counter(CorrelationState::ORPHANED), 1);
    EXPECT_EQ(counter(CorrelationState::MAIN_PATHS), 1);
    EXPECT_THAT(log.texts(), Contains(HasSubstr("SubPath(s) have been marked as orphaned")));
}

TEST_F(CorrelationPathsTest, FullAccessorLanesRefuseAndWarnOnce)
{
    startup.subPathAccessorLaneSize = 256;
    config.setInteger("correlation.subPathAccessorLaneCnt", 1, 100, false);
    ready();
    std::size_t started = 0;
    for (int i = 0; i < 256; ++i) {
        started += start() != 0 ? 1 : 0;
    }
    EXPECT_EQ(started, 256u);
    EXPECT_EQ(start(), 0u);
    EXPECT_EQ(start(), 0u);
    EXPECT_EQ(counter(CorrelationState::SKIPPED_PATH_ACCESSOR), 2);
    // Refused paths go back to the pool.
    EXPECT_EQ(core->pathsInUse(), 256u);
    const auto texts = log.texts();
    EXPECT_LE(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) {
                                return t.find("LIMIT-REACHED") != std::string::npos;
                            }),
              1);
}

} // namespace

namespace {

using namespace correlation;

// Application threads start and end paths through the API while a sender releases finished
// ones and a looker queries stale handles: every path goes back to the pool exactly once, and
// the in-use counts come back to 0.
TEST(CorrelationPathsThreads, ConcurrentStartsEndsAndReleasesBalanceThePool)
{
    PathHarness h;
    h.config.setInteger("correlation.subPathAccessorLaneCnt", 2, 100, false);
    h.ready();
    constexpr int THREADS = 6;
    constexpr int PATHS = 400;
    std::atomic<bool> done{false};
    std::atomic<HTrelline> lastHandle{0};
    std::atomic<int> refused{0};
    std::thread sender([&] {
        std::vector<SubPath*> finished;
        while (!done.load()) {
            h.core->accessor().takeFinishedPaths(finished);
            for (SubPath* p : finished) {
                h.core->releaseSubPath(p);
            }
            std::this_thread::yield();
        }
    });
    std::thread looker([&] {
        while (!done.load()) {
            const HTrelline stale = lastHandle.load();
            h.core->isValidPath(stale);
            h.core->signalError(stale, 3);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < PATHS; ++i) {
                const HTrelline path = h.start();
                if (path == 0 || handle::isIgnored(path)) {
                    ++refused;
                    continue;
                }
                lastHandle.store(path);
                EXPECT_TRUE(h.core->endPath(path, -1));
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    done = true;
    sender.join();
    looker.join();
    std::vector<SubPath*> finished;
    h.core->accessor().takeFinishedPaths(finished);
    for (SubPath* p : finished) {
        h.core->releaseSubPath(p);
    }
    // One more release lets the pool take back what an API call still held at the last one.
    h.core->releaseSubPath(h.core->pathPool().allocate(SubPathPool::ORDINARY));
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(h.core->pathsInUse(), 0u);
    EXPECT_EQ(h.core->pathPool().getDeferredCount(), 0u);
    EXPECT_EQ(h.counter(CorrelationState::PATHS), THREADS * PATHS);
}

} // namespace

namespace {

using namespace correlation;

// A forked worker continues with the same tracing core: the parent's paths are gone, new paths
// take their tag ids from the counter shared with the other workers, and the worker draws
// other TraceIds than its parent.
TEST(CorrelationPathsFork, AWorkerContinuesAfterResetAfterFork)
{
    auto* shared = static_cast<std::atomic<std::uint32_t>*>(
        mmap(nullptr, sizeof(std::atomic<std::uint32_t>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    new (shared) std::atomic<std::uint32_t>(100);
    PathHarness h;
    h.workerMode = true;
    h.sharedTagIds = std::make_unique<SharedTagIdProvider>(shared);
    h.ready();
    const HTrelline held = h.start();
    ASSERT_NE(held, 0u);
    PathAccessGuard guard;
    ASSERT_NE(h.core->accessor().accessPath(*h.core, held, guard, "methodEnter"), nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(fds[0]);
        h.core->resetAfterFork();
        bool ok = h.core->pathsInUse() == 0 && !h.core->isValidPath(held);
        const HTrelline path = h.start();
        SubPath* p = h.pathOf(path);
        ok = ok && p != nullptr && p->tagId() == 101 && h.core->endPath(path, -1);
        const std::string trace = p != nullptr ? p->traceId()->toString() : std::string(32, '0');
        ok = ok && write(fds[1], trace.data(), trace.size()) == 32;
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    char buffer[32] = {};
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 32);
    // The parent keeps its path; its next path continues the shared counter.
    EXPECT_TRUE(h.core->isValidPath(held));
    guard.release();
    const HTrelline next = h.start();
    ASSERT_NE(next, 0u);
    EXPECT_EQ(h.pathOf(next)->tagId(), 102);
    EXPECT_NE(h.pathOf(next)->traceId()->toString(), std::string(buffer, 32));
    h.core.reset();
    munmap(shared, sizeof(std::atomic<std::uint32_t>));
}

} // namespace

#include <correlation/LinkAccessor.h>
#include <correlation/SubPathContextTable.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/ZemboV4Link.h>
#include <correlation/statistics/StatisticsCollector.h>

namespace {

using namespace correlation;

/// Path starts with incoming links of this agent's tenant (7) and cluster (43), and a
/// statistics collector that counts the traffic-control figures.
struct LinkHarness : PathHarness {
    void setUp()
    {
        config.setInteger("correlation.tagging.version", 3, 100, false);
        build();
        agentId.initialize();
        Correlation::InitializeArgs args;
        args.clusterId = 43;
        args.statisticsCollector = &collector;
        core->initialize(args);
    }

    /// An fw2 tag read into the link table.
    HLink fw2(std::int32_t linkIdWord)
    {
        const std::string text = "FW2;43;9;2748;5;" + std::to_string(linkIdWord) + ";7";
        IncomingTags tags;
        tags.vendorTag = text.c_str();
        return core->deserializeLinkFromString(tags, LinkStorage::ACCESSOR, true);
    }
    /// An ra4 link in the thread's slot, with a trace id and a tag depth.
    HLink ra4(std::int32_t linkIdWord, std::int32_t tagDepth)
    {
        ZemboLinkBase::OutgoingTagIds ids;
        ids.tagId = 5;
        ids.serverId = 11;
        ids.agentId = 0x2748;
        ids.clusterId = 43;
        ids.tenantId = 7;
        std::shared_ptr<Link> link =
            ZemboV4Link::create(ids, linkIdWord, 7, Link::TagDepthInfo{tagDepth, 0xabc, 4}, 0,
                                nullptr, TraceId(traceBytes), SpanId{1, 1, 1, 1, 1, 1, 1, 1}, {});
        link->setOrigin(Link::ORIGIN_INCOMING);
        return core->storeLink("test", LinkStorage::TLS, std::move(link));
    }
    HTrelline startWith(HLink link, std::int32_t sensorId = 1, std::int32_t serverId = 0)
    {
        ExternalPathData external;
        external.serverId = serverId;
        return core->startPath(sensorId, -1, link, external, {}, false);
    }

    const TraceId::Bytes traceBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::unique_ptr<StatisticsCollector::DataStore> store =
        std::make_unique<StatisticsCollector::DataStore>(0);
    StatisticsCollector collector{store.get()};
};

class PathLinkTest : public ::testing::Test, public LinkHarness {
protected:
    void SetUp() override { setUp(); }
    void TearDown() override { Correlation::threadLinkSlot().reset(); }
};

TEST_F(PathLinkTest, IncomingLinkCases)
{
    enum Outcome { RECORDED, CONTEXT, IGNORED };
    const struct Case {
        const char* name;
        std::function<HLink(LinkHarness&)> link;
        Outcome outcome;
        bool root;
        std::int32_t serverId; // 1: the random one
        ServerIdSource source;
        std::uint8_t taggingVersion;
        std::uint8_t exponent;
        bool linkTraceId;
        std::int32_t requestedServerId = 0;
    } cases[] = {
        {"no link", [](auto&) { return INVALID_LINK; }, RECORDED, true, 1, ServerIdSource::TRACE_ID,
         3, 0, false},
        {"fw2 link by handle", [](auto& t) { return t.fw2(Link::makeLinkIdWord(17, false, 2)); },
         RECORDED, false, 9, ServerIdSource::LINK, 3, 2, false},
        {"requested server id over the link's",
         [](auto& t) { return t.fw2(Link::makeLinkIdWord(25, false, 2)); }, RECORDED, false, 12,
         ServerIdSource::REQUESTED, 3, 2, false, 12},
        {"ra4 link in the thread slot",
         [](auto& t) { return t.ra4(Link::makeLinkIdWord(18, false, 1), 3); }, RECORDED, false, 11,
         ServerIdSource::LINK, 4, 1, true},
        {"ignored link", [](auto& t) { return t.fw2(Link::makeLinkIdWord(19, true, 0)); }, CONTEXT,
         false, 0, ServerIdSource::NONE, 0, 0, false},
        {"link too deep: dropped",
         [](auto& t) { return t.ra4(Link::makeLinkIdWord(20, false, 1), 500); }, RECORDED, true, 1,
         ServerIdSource::TRACE_ID, 3, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkHarness t;
        t.setUp();
        const HLink link = c.link(t);
        const HTrelline h = t.startWith(link, 1, c.requestedServerId);
        // The start owns the link: its handle names nothing any more.
        EXPECT_FALSE(t.core->resolveLink(link));
        const bool linked = link != INVALID_LINK;
        switch (c.outcome) {
        case RECORDED: {
            ASSERT_NE(h, 0u);
            ASSERT_FALSE(handle::isIgnored(h));
            SubPath* path = t.pathOf(h);
            ASSERT_NE(path, nullptr);
            EXPECT_EQ(path->isRoot(), c.root);
            EXPECT_EQ(path->hasIncomingLink(), !c.root);
            // The link it continues stays with the path for its messages.
            EXPECT_EQ(path->incomingLink() != nullptr, !c.root);
            EXPECT_EQ(path->foreignLink(), nullptr);
            EXPECT_EQ(path->serverId(), c.serverId);
            EXPECT_EQ(path->serverIdSource(), c.source);
            EXPECT_EQ(path->taggingVersion(), c.taggingVersion);
            EXPECT_EQ(path->multiplicityExponent(), c.exponent);
            EXPECT_FALSE(path->isIgnored());
            ASSERT_NE(path->traceId(), nullptr);
            EXPECT_EQ(path->traceId()->bytes() == t.traceBytes, c.linkTraceId);
            EXPECT_EQ(t.store->rootPaths.load() + t.store->subPaths.load(), 1u);
            EXPECT_EQ(t.store->rootPaths.load(), c.root ? 1u : 0u);
            EXPECT_TRUE(t.core->endPath(h, -1));
            break;
        }
        case CONTEXT:
            EXPECT_TRUE(handle::isSubPathContext(h)) << std::hex << h;
            EXPECT_TRUE(t.core->subPathContexts().find(h));
            EXPECT_EQ(t.core->pathsInUse(), 0u);
            EXPECT_EQ(t.counter(CorrelationState::START_LINKS_IGNORED), 1);
            EXPECT_EQ(t.counter(CorrelationState::IGNORED_PATH_CONTEXTS), 1);
            EXPECT_EQ(t.store->subPaths.load(), 1u);
            EXPECT_EQ(t.store->subPathsIgnored.load(), 1u);
            // Ending the path releases its context.
            EXPECT_TRUE(t.core->endPath(h, -1));
            EXPECT_FALSE(t.core->subPathContexts().find(h));
            break;
        case IGNORED:
            EXPECT_TRUE(handle::isIgnored(h));
            break;
        }
        EXPECT_EQ(t.counter(CorrelationState::START_LINKS), linked ? 1 : 0);
        Correlation::threadLinkSlot().reset();
    }
}

// The tags of a start are read by the tag readers: malformed ones are counted and reported,
// and the trace-context settings apply.
TEST_F(PathLinkTest, StartTagsGoThroughTheTagReaders)
{
    constexpr const char* traceParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    const auto startWithTags = [&](std::optional<IncomingTag> text,
                                   std::optional<IncomingTag> blob) {
        OptionalPathData optional;
        optional.textTag = std::move(text);
        optional.blobTag = std::move(blob);
        return core->startPath(1, -1, INVALID_LINK, {}, optional, false);
    };
    const auto kindOf = [&](HTrelline h) {
        const SubPath* path = pathOf(h);
        return path != nullptr && path->incomingLink() ? path->incomingLink()->getFlagWord() & 0xFFu
                                                       : 0u;
    };

    EXPECT_EQ(startWithTags(IncomingTag{"", false, "00-zz", ""}, std::nullopt), 0u);
    EXPECT_THAT(log.texts(), Contains(HasSubstr("deserializeLinkFromString failed 1 time(s). "
                                                "Incorrect traceparent syntax Incoming tags: ")));
    const HTrelline root = startWithTags(std::nullopt, IncomingTag{"", true, "", "a=1"});
    ASSERT_NE(root, 0u) << "the blob tag allows a new root path";
    EXPECT_TRUE(pathOf(root)->isRoot());
    EXPECT_THAT(log.texts(),
                Contains(HasSubstr("deserializeLinkFromBlob failed 1 time(s). No traceparent "
                                   "present, ignoring tracestate Incoming blob: ")));

    const std::string vendor =
        "FW2;43;9;2748;5;" + std::to_string(Link::makeLinkIdWord(26, false, 0)) + ";7";
    const IncomingTag both{vendor, false, traceParent, ""};
    EXPECT_EQ(kindOf(startWithTags(both, std::nullopt)), Link::TYPE_TRACE_CONTEXT);
    const IncomingTag withState{"", false, traceParent, "a=1,7-2b@zq=x"};
    HTrelline h = startWithTags(withState, std::nullopt);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(pathOf(h)->getTracestate(2), "a=1") << "the other vendors' entries";

    config.setInteger("correlation.traceStateWriteMode", 2, 100, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    h = startWithTags(withState, std::nullopt);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(pathOf(h)->getTracestate(2), "a=1,7-2b@zq=x") << "write mode 2 keeps it whole";

    config.setBoolean("correlation.disableTraceContext", true, 100, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    EXPECT_EQ(kindOf(startWithTags(both, std::nullopt)), Link::TYPE_FW2) << "the vendor tag alone";
    EXPECT_EQ(startWithTags(withState, std::nullopt), 0u) << "no tags left";
}

// A W3C link hands the other environment's entry of its tracestate to the path's foreign
// link and stays the path's incoming link; the first such start says so once.
TEST_F(PathLinkTest, TraceContextLinkHandsItsForeignPartToThePath)
{
    OptionalPathData optional;
    optional.textTag = IncomingTag{
        "", false, "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "a=1,5-6@zq=ra4;y"};
    const HTrelline h = core->startPath(1, -1, INVALID_LINK, {}, optional, false);
    ASSERT_NE(h, 0u);
    const SubPath* path = pathOf(h);
    ASSERT_NE(path->incomingLink(), nullptr);
    EXPECT_EQ(path->incomingLink()->getFlagWord() & 0xFFu, Link::TYPE_TRACE_CONTEXT);
    ASSERT_NE(path->foreignLink(), nullptr);
    EXPECT_EQ(path->foreignLink()->toDebugString(), "ForeignLink[5-6@zq=ra4;y]");
    EXPECT_TRUE(path->isRoot()) << "a path with a foreign link begins a trace here";
    const std::string line = "Foreign Link was created (skip logging from now): "
                             "Foreign(5-6@zq=ra4;y) Parent()";
    EXPECT_THAT(log.texts(), Contains(line));
    ASSERT_NE(core->startPath(1, -1, INVALID_LINK, {}, optional, false), 0u);
    const std::vector<std::string> texts = log.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1);
}

// The caller may pass another vendor's tag it read itself: it becomes the path's foreign link
// unless the incoming link already brought one.
TEST_F(PathLinkTest, AForeignTagOfTheCallerIsThePathsForeignLinkWhenThereIsNone)
{
    const char* const traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    const struct {
        const char* name;
        std::optional<std::string> foreignTag;
        const char* tracestate; // null: no incoming tag
        const char* expected;   // the foreign link's text; null: none
    } cases[] = {
        {"tag without a link", "vendor-x=1", nullptr, "ForeignLink[vendor-x=1]"},
        {"empty tag", "", nullptr, nullptr},
        {"no tag", std::nullopt, nullptr, nullptr},
        {"W3C link without a foreign part", "vendor-x=2", "a=1", "ForeignLink[vendor-x=2]"},
        {"the W3C link's foreign part comes first", "vendor-x=3", "a=1,5-6@zq=ra4;y",
         "ForeignLink[5-6@zq=ra4;y]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExternalPathData external;
        external.foreignTag = c.foreignTag;
        OptionalPathData optional;
        if (c.tracestate != nullptr) {
            optional.textTag = IncomingTag{"", false, traceparent, c.tracestate};
        }
        const HTrelline h = core->startPath(1, -1, INVALID_LINK, external, optional, false);
        ASSERT_NE(h, 0u);
        const SubPath* path = pathOf(h);
        if (c.expected == nullptr) {
            EXPECT_EQ(path->foreignLink(), nullptr);
            EXPECT_FALSE(path->hasForeignTag());
        } else {
            ASSERT_NE(path->foreignLink(), nullptr);
            EXPECT_EQ(path->foreignLink()->toDebugString(), c.expected);
            EXPECT_TRUE(path->hasForeignTag()) << "counted with the path's first message";
            EXPECT_TRUE(path->isRoot()) << "a path with a foreign link begins a trace here";
        }
        core->endPath(h, -1);
        releaseFinished();
    }
}

TEST_F(PathLinkTest, ALinkUsedOverAndOverIsRefusedAndReleased)
{
    // Sensors 3 and 51 are not checked.
    for (int i = 0; i < 150; ++i) {
        const HTrelline h = startWith(fw2(21), 3);
        ASSERT_NE(h, 0u);
        core->endPath(h, -1);
        releaseFinished();
    }
    HTrelline h = 0;
    int started = 0;
    for (; started < 150; ++started) {
        h = startWith(fw2(21));
        if (h == 0) {
            break;
        }
        core->endPath(h, -1);
        releaseFinished();
    }
    EXPECT_EQ(started, 101);
    EXPECT_EQ(core->linkAccessor().usedCount(), 0u);
    EXPECT_THAT(log.texts(), Contains(HasSubstr("repeated usage")));
}

TEST_F(PathLinkTest, RefusedStartsReleaseTheirLink)
{
    agentState.active = false;
    const HLink link = fw2(22);
    EXPECT_EQ(startWith(link), 0u);
    EXPECT_FALSE(core->resolveLink(link));
}

TEST_F(PathLinkTest, PoolsExhaustedStartAContextWhenSkippedAsIgnored)
{
    agentState.resourceLimit = true;
    const HTrelline root = startWith(INVALID_LINK);
    EXPECT_TRUE(handle::isSubPathContext(root)) << std::hex << root;
    const HTrelline linked = startWith(fw2(23));
    EXPECT_TRUE(handle::isSubPathContext(linked)) << std::hex << linked;
    EXPECT_NE(root, linked);
    EXPECT_EQ(core->pathsInUse(), 0u);
    EXPECT_TRUE(core->endPath(root, -1));
    EXPECT_TRUE(core->endPath(linked, -1));
    EXPECT_FALSE(core->subPathContexts().find(root));

    config.setBoolean("correlation.enableSkippedAsIgnoredPath", false, 100, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    EXPECT_EQ(startWith(INVALID_LINK), 0u);
}

TEST_F(PathLinkTest, IgnoredStartsAreCountedInTheTrafficControlFigures)
{
    startWith(IGNORED_LINK);
    startWith(IGNORED_ROOTPATH_NOLINK);
    EXPECT_EQ(store->subPaths.load(), 1u);
    EXPECT_EQ(store->subPathsIgnored.load(), 1u);
    EXPECT_EQ(store->rootPaths.load(), 1u);
    EXPECT_EQ(store->rootPathsIgnored.load(), 1u);
}

TEST_F(PathLinkTest, DebugLinesDescribeTheParentLink)
{
    config.setBoolean("debugLogPathCorrelationNative", true, 100, false);
    config.setBoolean("debugLogSubPathContextCorrelationNative", true, 100, false);
    core->onRuntimeConfigUpdate(std::nullopt);
    log.setLevel(util::Log::LEVEL_DEBUG);
    const HTrelline h = startWith(fw2(24));
    ASSERT_NE(h, 0u);
    EXPECT_THAT(log.texts(),
                Contains(testing::AllOf(HasSubstr("startPath: "), HasSubstr("PARENTLINK: "),
                                        HasSubstr("serverId(9,lnk)"))));
    ExternalPathData external;
    external.serverId = 12;
    core->startPath(1, -1, IGNORED_ROOTPATH_NOLINK, external, {}, false);
    EXPECT_THAT(log.texts(), Contains(HasSubstr("using ExternalPathdata: serverId(")));
}

} // namespace
