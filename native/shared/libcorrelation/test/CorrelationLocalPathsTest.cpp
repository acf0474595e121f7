// Local links and local paths through the path API: a main path hands work over with a local
// link, the work continues as a local path (or an orphaned path, or not at all), and main and
// local paths on several threads end in any order and go back to the pool once each.

#include "CorrelationFixture.h"

#include "SubPathMessageReader.h"
#include "WaitUntil.h"

#include <correlation/MethodNodeParameter.h>
#include <correlation/SubPathContext.h>
#include <correlation/SubPathContextTable.h>
#include <correlation/SubPathPool.h>
#include <correlation/linking/TraceId.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/LocalLinkInfo.h>
#include <correlation/subpath/MainPathInfo.h>
#include <correlation/subpath/OptionalPathData.h>

#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/SendState.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace correlationtest {
namespace {

using correlation::HLink;
using correlation::HTrelline;
using correlation::LocalLinkBehaviour;
using correlation::MethodNodeParameter;
using correlation::SubPath;
using correlation::handle::DROPPED_LOCAL_PATH_BIT;
using correlation::handle::IGNORED_BIT;
using correlation::handle::LOCAL_LINK_BIT;

constexpr int PRIORITY_CORRELATION_LOCAL_PATHS = util::RuntimeConfig::PRIORITY_OPTION;
constexpr std::int32_t SENSOR = 3;

LocalLinkBehaviour behaviour(std::int32_t maxLocalPath = 100000, std::int32_t sensor = 12)
{
    LocalLinkBehaviour b;
    b.linkSensorId = sensor;
    b.maxLocalPath = maxLocalPath;
    b.sync = false;
    return b;
}

class CorrelationLocalPathsTest : public ::testing::Test, public CorrelationFixture {
protected:
    TestCorrelation& ready(bool localPaths = true)
    {
        build();
        correlation::Correlation::InitializeArgs args;
        args.clusterId = 5;
        args.localPathsEnabled = localPaths;
        core->initialize(args);
        return *core;
    }

    void setBoolean(std::string_view key, bool value)
    {
        config.setBoolean(key, value, PRIORITY_CORRELATION_LOCAL_PATHS, false);
        core->onRuntimeConfigUpdate(std::nullopt);
    }
    void setInteger(std::string_view key, std::int32_t value)
    {
        config.setInteger(key, value, PRIORITY_CORRELATION_LOCAL_PATHS, false);
        core->onRuntimeConfigUpdate(std::nullopt);
    }

    HTrelline startMain()
    {
        return core->startPath(SENSOR, -1, correlation::INVALID_LINK, {}, {}, false);
    }
    HTrelline startLocal(HLink link, const correlation::OptionalPathData& optional = {})
    {
        return core->startLocalPath(SENSOR, -1, link, optional);
    }

    std::uint32_t enter(HTrelline h)
    {
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodValue = 3;
        p.methodId = 11;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    bool exit(HTrelline h, std::uint32_t serial)
    {
        MethodNodeParameter p;
        p.serialNo = serial;
        p.cpuTime = -1000;
        return core->methodExitInternal(h, p, false);
    }

    SubPath* slotPath(HTrelline h) { return core->accessor().find(h).first; }
    correlation::MainPathInfo& mainInfo(HTrelline mainHandle)
    {
        SubPath* main = slotPath(mainHandle);
        EXPECT_NE(main, nullptr);
        EXPECT_NE(main->subPathV2AddOn.main(), nullptr);
        return *main->subPathV2AddOn.main();
    }
    SubPath* localPath(HTrelline h)
    {
        SubPath* main = slotPath(correlation::Correlation::mainHandleOf(h));
        return main != nullptr ? main->findRegisteredLocalPath(h) : nullptr;
    }

    std::int64_t counter(correlation::CorrelationState::Counter which)
    {
        return state.counters().values[which].load();
    }
    bool logged(const std::string& part) const
    {
        for (const std::string& text : log.texts()) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(CorrelationLocalPathsTest, HandlesThatNameNoRecordedPathPassThroughWithoutAnyPath)
{
    ready();
    setBoolean("correlation.experimental.enableOrphaningAllLocalPathFails", false);
    const HTrelline ignored = correlation::handle::makeIgnored(42);
    EXPECT_EQ(core->createLocalLink(ignored, -1, behaviour()), static_cast<HLink>(ignored));

    // A dropped local path hands on a dropped local link: index "none", bits 14 and 15.
    const HTrelline droppedPath =
        correlation::handle::makeDroppedLocalPath(0x1000'0003'0001'8005ULL | (HTrelline{2} << 16));
    ASSERT_TRUE(correlation::handle::isDroppedLocalPath(droppedPath));
    EXPECT_EQ(core->createLocalLink(droppedPath, -1, behaviour()),
              static_cast<HLink>(droppedPath | 0x7FFFC000ULL));

    // A dropped local link starts no path: the local path is dropped at once.
    const HLink droppedLink = static_cast<HLink>(0x1000'0003'0000'0005ULL | (HTrelline{9} << 16) |
                                                 DROPPED_LOCAL_PATH_BIT | LOCAL_LINK_BIT);
    const HTrelline dropped = startLocal(droppedLink);
    EXPECT_TRUE(correlation::handle::isDroppedLocalPath(dropped));
    EXPECT_EQ(correlation::handle::localGenerationOf(dropped), 9u);
    EXPECT_TRUE(core->endPath(dropped, -1));

    // Not a local link: no path unless every failure orphans.
    EXPECT_EQ(startLocal(0x1234), 0u);
    EXPECT_EQ(core->pathsInUse(), 0u);
    EXPECT_EQ(counter(correlation::CorrelationState::LOCAL_STARTS), 2);
    EXPECT_TRUE(logged("startLocalPath: invalid/outdated local link handle"));

    setBoolean("correlation.experimental.enableOrphaningAllLocalPathFails", true);
    const HTrelline orphan = startLocal(0x1234);
    ASSERT_NE(orphan, 0u);
    SubPath* orphanPath = slotPath(orphan);
    ASSERT_NE(orphanPath, nullptr);
    EXPECT_TRUE(orphanPath->isOrphaned());
    EXPECT_TRUE(orphanPath->isMainPath());
}

TEST_F(CorrelationLocalPathsTest, ContextHandlesKeepTheirContextForTheLocalPaths)
{
    ready();
    const HTrelline context = core->startSkippedPathContext(77, 5, nullptr, true, std::nullopt);
    ASSERT_TRUE(correlation::handle::isSubPathContext(context));
    const HLink link = core->createLocalLink(context, -1, behaviour());
    EXPECT_EQ(link, static_cast<HLink>(context));
    EXPECT_TRUE(core->subPathContexts().find(context)->hasLocalLinks());
    EXPECT_EQ(startLocal(link), context);
    EXPECT_EQ(core->pathsInUse(), 0u);
}

TEST_F(CorrelationLocalPathsTest, InactiveAgentRefusesBothCallsAndSaysSoOnce)
{
    ready();
    const HTrelline main = startMain();
    enter(main);
    agentState.active = false;
    EXPECT_EQ(core->createLocalLink(main, -1, behaviour()), 0);
    EXPECT_EQ(core->createLocalLink(main, -1, behaviour()), 0);
    EXPECT_EQ(startLocal(static_cast<HLink>(main | LOCAL_LINK_BIT)), 0u);
    int disabledLines = 0;
    for (const std::string& text : log.texts()) {
        disabledLines += text.find("agent got disabled") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(disabledLines, 2); // once per operation
}

TEST_F(CorrelationLocalPathsTest, WithoutPathCreationHandlesPassThroughAndStartsGiveTagIds)
{
    startup.pathCreationDisabled = true;
    ready();
    EXPECT_EQ(core->createLocalLink(0x55, -1, behaviour()), 0x55);
    const HTrelline first = startLocal(0x8055);
    EXPECT_EQ(startLocal(0x8055), first + 1); // a fresh tag id each time
}

TEST_F(CorrelationLocalPathsTest, LocalPathContinuesTheTraceOfItsMainPath)
{
    ready();
    const HTrelline main = startMain();
    ASSERT_NE(main, 0u);
    const std::uint32_t serial = enter(main);
    const HLink link = core->createLocalLink(main, -1, behaviour());
    ASSERT_GT(link, 0);
    const HTrelline l = static_cast<HTrelline>(link);
    EXPECT_EQ(l & LOCAL_LINK_BIT, LOCAL_LINK_BIT);
    EXPECT_EQ(correlation::Correlation::mainHandleOf(l), main);
    EXPECT_EQ(correlation::handle::localIndexOf(l), 1u); // link id 1
    EXPECT_EQ(correlation::handle::localGenerationOf(l), 1u);
    SubPath* mainPath = slotPath(main);
    EXPECT_TRUE(mainPath->isLocalLinkRequested());
    EXPECT_TRUE(mainPath->hasCreatedLocalLinks());

    correlation::OptionalPathData threadData;
    threadData.threadId = 4711;
    const HTrelline local = startLocal(link, threadData);
    ASSERT_NE(local, 0u);
    EXPECT_EQ(correlation::Correlation::mainHandleOf(local), main);
    EXPECT_EQ(correlation::handle::localIndexOf(local), 1u); // first slot of the main path
    EXPECT_EQ(local & (LOCAL_LINK_BIT | DROPPED_LOCAL_PATH_BIT | IGNORED_BIT), 0u);
    SubPath* localSub = localPath(local);
    ASSERT_NE(localSub, nullptr);
    EXPECT_TRUE(localSub->isLocalPath());
    EXPECT_EQ(localSub->handle(), local);
    const correlation::LocalPathInfo& info = *localSub->subPathV2AddOn.local();
    EXPECT_EQ(correlation::handle::localGenerationOf(local),
              static_cast<std::uint32_t>(info.localPathId) & 0xFFF);
    EXPECT_EQ(info.mainPath, mainPath);
    EXPECT_EQ(info.parentLocalPathId, 0);
    EXPECT_EQ(localSub->tagId(), mainPath->tagId());
    EXPECT_EQ(localSub->traceId(), mainPath->traceId()); // one shared TraceId
    EXPECT_EQ(localSub->serverId(), mainPath->serverId());
    EXPECT_EQ(localSub->pathInfo(), mainPath->pathInfo());
    EXPECT_EQ(localSub->clusterId(), mainPath->clusterId());
    EXPECT_EQ(localSub->subAgentId(), mainPath->subAgentId());
    EXPECT_EQ(localSub->sensorId(), SENSOR);
    EXPECT_EQ(localSub->threadId(), 4711u);
    EXPECT_EQ(counter(correlation::CorrelationState::LOCAL_PATHS), 1);

    // The local path is a path of its own for the API.
    const std::uint32_t localSerial = enter(local);
    ASSERT_NE(localSerial, 0u);
    EXPECT_EQ(localSub->nodeListSize(), 1u);
    EXPECT_TRUE(exit(local, localSerial));

    // The node that created the link hands its span id on.
    const auto context = mainPath->getNodeContext(link);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->first, mainPath->traceId());
    ASSERT_TRUE(context->second.has_value());
    EXPECT_EQ(*context->second, mainPath->currentNode()->spanId);
    EXPECT_FALSE(mainPath->getNodeContext(link + (HLink{1} << 16)).has_value()); // link id 2

    EXPECT_TRUE(core->endPath(local, -1));
    EXPECT_TRUE(localSub->isEnded());
    EXPECT_EQ(localPath(local), nullptr); // deregistered
    EXPECT_TRUE(exit(main, serial));
    EXPECT_TRUE(core->endPath(main, -1));
    EXPECT_EQ(slotPath(main), mainPath); // kept in its slot for further local paths
}

TEST_F(CorrelationLocalPathsTest, LocalPathsHandWorkOnWithLinksOfTheirOwn)
{
    ready();
    const HTrelline main = startMain();
    enter(main);
    const HTrelline first = startLocal(core->createLocalLink(main, -1, behaviour()));
    ASSERT_NE(first, 0u);
    enter(first);
    const HLink link = core->createLocalLink(first, -1, behaviour());
    ASSERT_GT(link, 0);
    EXPECT_EQ(correlation::Correlation::mainHandleOf(static_cast<HTrelline>(link)), main);
    EXPECT_EQ(correlation::handle::localIndexOf(static_cast<HTrelline>(link)), 2u); // link id 2

    const HTrelline second = startLocal(link);
    ASSERT_NE(second, 0u);
    const correlation::LocalPathInfo& info = *localPath(second)->subPathV2AddOn.local();
    EXPECT_EQ(info.parentLocalPathId, localPath(first)->subPathV2AddOn.local()->localPathId);
    EXPECT_EQ(info.localLinkId, 2u);
    EXPECT_TRUE(localPath(first)->hasCreatedLocalLinks());

    // A local path that another call holds makes no link.
    SubPath* firstPath = localPath(first);
    correlation::PathAccessGuard busy;
    ASSERT_TRUE(busy.enterApi(firstPath, "methodEnter", false));
    EXPECT_EQ(core->createLocalLink(first, -1, behaviour()), 0);
    EXPECT_TRUE(logged("is in use. No new local link will be created."));
}

TEST_F(CorrelationLocalPathsTest, PathsOfACoreWithoutLocalPathsCreateNoLocalLinks)
{
    ready(false);
    const HTrelline normal = startMain();
    enter(normal);
    EXPECT_EQ(core->createLocalLink(normal, -1, behaviour()), 0);
    EXPECT_TRUE(logged("is not able to create local links"));
}

TEST_F(CorrelationLocalPathsTest, CreateLocalLinkRefusesPathsThatCannotHandWorkOver)
{
    ready();
    const HTrelline noNode = startMain();
    EXPECT_EQ(core->createLocalLink(noNode, -1, behaviour()), 0);
    EXPECT_TRUE(logged("failed, no method-node existing"));

    const HTrelline truncated = startMain();
    enter(truncated);
    slotPath(truncated)->addSkippedNode();
    EXPECT_EQ(core->createLocalLink(truncated, -1, behaviour()), 0);
    EXPECT_TRUE(logged("is truncated. No new local link will be created."));

    // A handle whose slot has moved on names no main path.
    const HTrelline stale = truncated + (HTrelline{1} << 32);
    EXPECT_EQ(core->createLocalLink(stale, -1, behaviour()), 0);
    EXPECT_TRUE(logged("createLocalLink: no main-path existing."));
    // Nor does a finalized main path.
    const HTrelline finalized = startMain();
    enter(finalized);
    slotPath(finalized)->setFinalized();
    log.clear();
    EXPECT_EQ(core->createLocalLink(finalized, -1, behaviour()), 0);
    EXPECT_TRUE(logged("createLocalLink: no main-path existing."));
    // Nor does a local-path index that was never registered.
    EXPECT_EQ(core->createLocalLink(truncated | (HTrelline{3} << 16), -1, behaviour()), 0);
}

TEST_F(CorrelationLocalPathsTest, IgnoredMainPathCountsItsLocalPathsUntilTheyEnd)
{
    ready();
    const HTrelline main = startMain();
    SubPath* mainPath = slotPath(main);
    mainPath->setIgnored(true);
    const HLink link = core->createLocalLink(main, -1, behaviour());
    EXPECT_EQ(static_cast<HTrelline>(link), main | IGNORED_BIT | LOCAL_LINK_BIT);
    EXPECT_TRUE(mainPath->isLocalLinkRequested());

    const HTrelline local = startLocal(link);
    EXPECT_EQ(local, static_cast<HTrelline>(link)); // calls on it are calls on an ignored path
    EXPECT_EQ(startLocal(link), local);
    EXPECT_EQ(mainPath->ignoredLocalPaths(), 2);
    EXPECT_EQ(enter(local) != 0, true);
    EXPECT_TRUE(core->endPath(local, -1));
    EXPECT_EQ(mainPath->ignoredLocalPaths(), 1);
    EXPECT_EQ(core->pathsInUse(), 1u);
}

// Why a start cannot register, and whether it orphans with and without the switch.
struct FallbackCase {
    const char* name;
    const char* message;
    bool alwaysOrphans;
};

class LocalPathFallbackTest : public CorrelationLocalPathsTest,
                              public ::testing::WithParamInterface<FallbackCase> {
protected:
    // A link whose start the case refuses; the main path's handle in `main`.
    HLink prepare(const std::string& name, HTrelline& main)
    {
        main = startMain();
        enter(main);
        const HLink link = core->createLocalLink(main, -1, behaviour());
        SubPath* mainPath = slotPath(main);
        if (name == "finalized") {
            mainPath->setFinalized();
        } else if (name == "gone") {
            core->endPath(main, -1);
            std::vector<SubPath*> finished;
            core->accessor().removePath(main);
            core->releaseSubPath(mainPath);
        } else if (name == "truncated") {
            mainPath->addSkippedNode();
        } else if (name == "stopped") {
            mainPath->subPathV2AddOn.main()->stop = true;
        } else if (name == "pool") {
            setInteger("correlation.absoluteLocalPathLimit", 1);
            const HLink other = core->createLocalLink(main, -1, behaviour());
            if (core->pathPool().getLocalInUse() == 0) {
                EXPECT_NE(startLocal(other), 0u);
            }
        } else if (name == "perLink") {
            const HLink single = core->createLocalLink(main, -1, behaviour(1));
            EXPECT_NE(startLocal(single), 0u);
            return single;
        }
        return link;
    }
};

TEST_P(LocalPathFallbackTest, OrphanedPathOrNone)
{
    const FallbackCase& c = GetParam();
    ready();
    for (const bool orphanAll : {false, true}) {
        SCOPED_TRACE(orphanAll);
        log.clear();
        setBoolean("correlation.experimental.enableOrphaningAllLocalPathFails", orphanAll);
        HTrelline main = 0;
        const HLink link = prepare(c.name, main);
        const std::int64_t before = core->pathsInUse();
        const HTrelline h = startLocal(link);
        if (!orphanAll) { // the first time only
            EXPECT_TRUE(logged(c.message)) << c.message;
        }
        if (c.alwaysOrphans || orphanAll) {
            ASSERT_NE(h, 0u);
            SubPath* orphan = slotPath(h);
            ASSERT_NE(orphan, nullptr);
            EXPECT_TRUE(orphan->isOrphaned());
            EXPECT_TRUE(orphan->isMainPath());
            EXPECT_EQ(core->pathsInUse(), before + 1);
            // An orphaned path may hand work on itself.
            enter(h);
            EXPECT_GT(core->createLocalLink(h, -1, behaviour()), 0);
        } else {
            EXPECT_EQ(h, 0u);
            EXPECT_EQ(core->pathsInUse(), before); // the prepared local path went back
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LocalPathFallbackTest,
    ::testing::Values(
        FallbackCase{"finalized", "startLocalPath: Main path is already finalized", true},
        FallbackCase{"gone", "startLocalPath: Main path not existing anymore", true},
        FallbackCase{"truncated", "startLocalPath: Main path is truncated", false},
        FallbackCase{"stopped", "startLocalPath: too many local paths", false},
        FallbackCase{"pool", "startLocalPath: local path pool exhausted", false},
        FallbackCase{"perLink", "startLocalPath: local path couldn't be registered", false}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

TEST_F(CorrelationLocalPathsTest, OrphanedPathCanCarryTheMainTraceIdAndTheLinkNodeSpanId)
{
    ready();
    for (const bool carry : {false, true}) {
        SCOPED_TRACE(carry);
        setBoolean("correlation.experimental.enableOrphanedLocalPathTraceIdSpanId", carry);
        const HTrelline main = startMain();
        enter(main);
        const HLink link = core->createLocalLink(main, -1, behaviour());
        SubPath* mainPath = slotPath(main);
        const correlation::SpanId nodeSpan = mainPath->currentNode()->spanId;
        mainPath->setFinalized();

        const HTrelline orphan = startLocal(link);
        SubPath* orphanPath = slotPath(orphan);
        ASSERT_NE(orphanPath, nullptr);
        ASSERT_NE(orphanPath->traceId(), nullptr);
        EXPECT_EQ(*orphanPath->traceId() == *mainPath->traceId(), carry);
        EXPECT_EQ(orphanPath->externalSpanId() == correlation::OptionalSpanId(nodeSpan), carry);
    }
}

TEST_F(CorrelationLocalPathsTest, LinkLimitFollowsThePerMainPathSetting)
{
    struct Case {
        std::int32_t setting;
        std::int32_t maxLocalPath;
        std::int32_t expected;
    };
    for (const Case& c : {Case{100000, 100000, 100000}, Case{0, 100000, 100000}, Case{5, 100000, 5},
                          Case{5, 3, 3}}) {
        SCOPED_TRACE(c.setting);
        if (!core) {
            ready();
        }
        setInteger("correlation.maxLocalPathsPerMainPath", c.setting);
        const HTrelline main = startMain();
        enter(main);
        ASSERT_GT(core->createLocalLink(main, -1, behaviour(c.maxLocalPath)), 0);
        correlation::MainPathInfo& info = mainInfo(main);
        ASSERT_EQ(info.linkInfoVector.size(), 1u);
        EXPECT_EQ(info.linkInfoVector[0].behaviour.maxLocalPath, c.expected);
    }
}

TEST_F(CorrelationLocalPathsTest, PerMainPathLimitStopsEveryFurtherStart)
{
    ready();
    setInteger("correlation.maxLocalPathsPerMainPath", 2);
    const HTrelline main = startMain();
    enter(main);
    const HLink a = core->createLocalLink(main, -1, behaviour());
    const HLink b = core->createLocalLink(main, -1, behaviour());
    EXPECT_NE(startLocal(a), 0u);
    EXPECT_NE(startLocal(b), 0u);
    EXPECT_EQ(startLocal(b), 0u); // the main path's limit: the stop flag goes up
    EXPECT_TRUE(slotPath(main)->isLocalPathStartStopped());
    EXPECT_EQ(counter(correlation::CorrelationState::LOCAL_SKIPPED_MAIN_REFUSED), 1);
    EXPECT_EQ(startLocal(a), 0u); // link a still has room, but the main path refuses at once
    EXPECT_TRUE(logged("startLocalPath: too many local paths, starting no path"));
    EXPECT_EQ(counter(correlation::CorrelationState::LOCAL_SKIPPED_MAIN_REFUSED), 1);
}

TEST_F(CorrelationLocalPathsTest, LinksBeneathDatabaseNodesCanBeDropped)
{
    ready();
    const HTrelline main = startMain();
    enter(main);
    slotPath(main)->currentNode()->databaseNode = true;
    const HLink kept = core->createLocalLink(main, -1, behaviour());
    EXPECT_EQ(static_cast<HTrelline>(kept) & (LOCAL_LINK_BIT | DROPPED_LOCAL_PATH_BIT),
              LOCAL_LINK_BIT);
    EXPECT_TRUE(logged("createLocalLink: NO aggregation of this DB node possible"));

    setBoolean("correlation.enableDroppingLocalPathBeneathDbNode", true);
    const HLink dropped = core->createLocalLink(main, -1, behaviour());
    EXPECT_EQ(static_cast<HTrelline>(dropped),
              main | LOCAL_LINK_BIT | DROPPED_LOCAL_PATH_BIT); // no record
    EXPECT_EQ(mainInfo(main).linkInfoVector.size(), 1u);
    const HTrelline droppedLocal = startLocal(dropped);
    EXPECT_TRUE(correlation::handle::isDroppedLocalPath(droppedLocal));
    EXPECT_EQ(core->pathsInUse(), 1u);
}

// The local path entries of one sub-path message: (local path id, finished or dropped), in
// wire order.
std::vector<std::pair<std::int32_t, bool>> localPathEntries(const Received& message)
{
    constexpr std::uint32_t LOCAL_PATH = 11;
    constexpr std::uint32_t LOCAL_PATH_ID = 1;
    constexpr std::uint32_t FINISHED = 5;
    constexpr std::uint32_t DROPPED = 11;
    std::vector<std::pair<std::int32_t, bool>> entries;
    for (const wire::Field& entry : all(message.fields(), LOCAL_PATH)) {
        const std::vector<wire::Field> fields = wire::parse(entry.bytes);
        const wire::Field* id = find(fields, LOCAL_PATH_ID);
        const wire::Field* finished = find(fields, FINISHED);
        const wire::Field* dropped = find(fields, DROPPED);
        entries.emplace_back(id != nullptr ? static_cast<std::int32_t>(id->value) : 0,
                             (finished != nullptr && finished->value != 0) ||
                                 (dropped != nullptr && dropped->value != 0));
    }
    return entries;
}

// Whether the local paths end before the main path, after it, or some before and some after.
enum class EndOrder { MAIN_FIRST, LOCALS_FIRST, INTERLEAVED };

class LocalPathThreadsTest : public CorrelationLocalPathsTest,
                             public ::testing::WithParamInterface<EndOrder> {
protected:
    static constexpr int WORKERS = 4;
    static constexpr int ROUNDS = 6;

    agent::communication::MessageAllocator allocator{1 << 22};
    RecordingVisitor recorder;

    void send(std::uint32_t bits)
    {
        core->sendPaths(allocator, recorder, correlation::SendState{bits});
    }

    // One main path on its own thread hands one link to each worker thread; each worker runs
    // a local path with two nested nodes. Who ends first follows the order.
    void runRound(EndOrder order)
    {
        std::vector<HLink> links(WORKERS, 0);
        HTrelline main = 0;
        std::latch linksReady(1);
        std::latch localsStarted(WORKERS);
        const int early = order == EndOrder::LOCALS_FIRST  ? WORKERS
                          : order == EndOrder::INTERLEAVED ? WORKERS / 2
                                                           : 0;
        std::latch earlyEnded(early);
        std::latch mainEnded(1);
        std::atomic<int> started{0};

        std::thread mainThread([&] {
            main = startMain();
            const std::uint32_t outer = enter(main);
            for (HLink& link : links) {
                const std::uint32_t inner = enter(main);
                link = core->createLocalLink(main, -1, behaviour(1));
                exit(main, inner);
            }
            const auto endMain = [&] {
                exit(main, outer);
                core->endPath(main, -1);
                mainEnded.count_down();
            };
            if (order == EndOrder::MAIN_FIRST) {
                endMain();
                linksReady.count_down();
                return;
            }
            linksReady.count_down();
            localsStarted.wait();
            earlyEnded.wait();
            endMain();
        });
        std::vector<std::thread> workers;
        for (int w = 0; w < WORKERS; ++w) {
            workers.emplace_back([&, w] {
                linksReady.wait();
                const HTrelline local = startLocal(links[w]);
                if (local != 0 && !correlation::handle::isDroppedLocalPath(local)) {
                    started.fetch_add(1);
                }
                const std::uint32_t outer = enter(local);
                const std::uint32_t inner = enter(local);
                localsStarted.count_down();
                exit(local, inner);
                if (w >= early) {
                    mainEnded.wait();
                }
                exit(local, outer);
                EXPECT_TRUE(core->endPath(local, -1));
                if (w < early) {
                    earlyEnded.count_down();
                }
            });
        }
        std::atomic<bool> done{false};
        std::thread sender([&] {
            while (!done.load()) {
                send(correlation::SendState::FINISHED | correlation::SendState::UPDATED);
            }
        });
        testsupport::joinWithin(mainThread, "the main path's thread to end its path");
        for (std::thread& worker : workers) {
            testsupport::joinWithin(worker, "a worker to end its local path");
        }
        done = true;
        testsupport::joinWithin(sender, "the sending thread to stop");
        EXPECT_EQ(started.load(), WORKERS);
    }
};

TEST_P(LocalPathThreadsTest, EveryPathIsReleasedOnceWhateverEndsFirst)
{
    config.setInteger("correlation.minRootNodeAgeMs", 0, PRIORITY_CORRELATION_LOCAL_PATHS, false);
    ready();
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        runRound(GetParam());
    }
    // Every link is used up and no local path runs: the main paths finalize and are sent.
    for (int cycle = 0; cycle < 10 && core->pathsInUse() > 0; ++cycle) {
        send(correlation::SendState::FINISHED | correlation::SendState::UPDATED |
             correlation::SendState::IGNORE_DELAY);
    }
    EXPECT_EQ(core->pathsInUse(), 0u);
    EXPECT_EQ(core->pathPool().getInUse(), 0);
    EXPECT_EQ(core->pathPool().getLocalInUse(), 0);
    EXPECT_EQ(counter(correlation::CorrelationState::LOCAL_PATHS), WORKERS * ROUNDS);
    EXPECT_EQ(counter(correlation::CorrelationState::ORPHANED), 0);
    EXPECT_FALSE(recorder.messages.empty());
    // Each message lists the main path's own local path (id 0) first, then its local paths by
    // ascending id; over its messages, every local path of a main path ends exactly once.
    std::map<std::int32_t, std::vector<std::int32_t>> endedByTag;
    for (const Received& message : recorder.messages) {
        const auto entries = localPathEntries(message);
        for (std::size_t i = 1; i < entries.size(); ++i) {
            EXPECT_LT(entries[i - 1].first, entries[i].first);
            EXPECT_NE(entries[i].first, 0);
        }
        for (const auto& [id, ended] : entries) {
            if (id != 0 && ended) {
                endedByTag[message.tagId].push_back(id);
            }
        }
    }
    EXPECT_EQ(endedByTag.size(), static_cast<std::size_t>(ROUNDS));
    for (auto& [tag, ids] : endedByTag) {
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 3, 4})) << "tag " << tag;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, LocalPathThreadsTest,
                         ::testing::Values(EndOrder::MAIN_FIRST, EndOrder::LOCALS_FIRST,
                                           EndOrder::INTERLEAVED),
                         [](const ::testing::TestParamInfo<EndOrder>& info) {
                             switch (info.param) {
                             case EndOrder::MAIN_FIRST:
                                 return "MainFirst";
                             case EndOrder::LOCALS_FIRST:
                                 return "LocalsFirst";
                             default:
                                 return "Interleaved";
                             }
                         });

// The last local path of an ended main path leaves the main path's slots: from that moment
// the sending thread may finalize the main path and write its last message. The hook runs the
// sending cycles right there, on the ending thread, so the order is fixed: the local path's end
// must be in the messages exactly once, and the main path's last message must come after it.
TEST_F(CorrelationLocalPathsTest, LocalPathEndReachesTheLastMessageWhenItsDeregistrationFinalizes)
{
    constexpr std::uint32_t LAST_MESSAGE = 4;
    config.setInteger("correlation.minRootNodeAgeMs", 0, PRIORITY_CORRELATION_LOCAL_PATHS, false);
    ready();
    agent::communication::MessageAllocator allocator{1 << 20};
    RecordingVisitor recorder;
    const auto send = [&] {
        core->sendPaths(allocator, recorder,
                        correlation::SendState{correlation::SendState::FINISHED |
                                               correlation::SendState::UPDATED |
                                               correlation::SendState::IGNORE_DELAY});
    };

    const HTrelline main = startMain();
    const std::uint32_t outer = enter(main);
    const HLink link = core->createLocalLink(main, -1, behaviour(1));
    ASSERT_TRUE(exit(main, outer));
    ASSERT_TRUE(core->endPath(main, -1));
    const HTrelline local = startLocal(link);
    ASSERT_NE(local, 0u);
    ASSERT_FALSE(correlation::handle::isDroppedLocalPath(local));
    ASSERT_TRUE(exit(local, enter(local)));
    send(); // the main path's nodes get their indexes; the local path is still running

    struct Window {
        std::function<void()> cycles;
        int calls = 0;
    } window{[&] {
        for (int cycle = 0; cycle < 4; ++cycle) {
            send();
        }
    }};
    core->setLocalPathDeregisteredHook(
        [](void* context) {
            auto& w = *static_cast<Window*>(context);
            ++w.calls;
            w.cycles();
        },
        &window);
    ASSERT_TRUE(core->endPath(local, -1));
    core->setLocalPathDeregisteredHook(nullptr, nullptr);
    EXPECT_EQ(window.calls, 1);
    for (int cycle = 0; cycle < 10 && core->pathsInUse() > 0; ++cycle) {
        send();
    }
    EXPECT_EQ(core->pathsInUse(), 0u);
    EXPECT_EQ(core->pathPool().getLocalInUse(), 0);

    int ends = 0;
    int lastMessages = 0;
    for (const Received& message : recorder.messages) {
        const std::vector<wire::Field> fields = message.fields();
        const wire::Field* last = find(fields, LAST_MESSAGE);
        const bool isLast = last != nullptr && last->value != 0;
        for (const auto& [id, ended] : localPathEntries(message)) {
            if (id != 0 && ended) {
                EXPECT_EQ(lastMessages, 0) << "local path end after the last message";
                ++ends;
            }
        }
        lastMessages += isLast ? 1 : 0;
    }
    EXPECT_EQ(ends, 1) << "the local path's end, reported exactly once";
    EXPECT_EQ(lastMessages, 1);
}

// An ended main path whose link is not used up yet stays in its slot through update cycles:
// the local path started afterwards registers with it, and the main path sends its last
// message only once it is finalized. Both update selections (with and without delayed node
// sending) run the same script.
class EndedMainPathTest : public CorrelationLocalPathsTest,
                          public ::testing::WithParamInterface<bool> {
protected:
    static constexpr std::uint32_t LAST_MESSAGE = 4;
    static constexpr std::uint32_t UPDATE =
        correlation::SendState::FINISHED | correlation::SendState::UPDATED;

    agent::communication::MessageAllocator allocator{1 << 20};
    RecordingVisitor recorder;

    void update() { core->sendPaths(allocator, recorder, correlation::SendState{UPDATE}); }

    // The last messages seen so far, of any path.
    int lastMessages() const
    {
        int count = 0;
        for (const Received& message : recorder.messages) {
            const std::vector<wire::Field> fields = message.fields();
            const wire::Field* last = find(fields, LAST_MESSAGE);
            count += last != nullptr && last->value != 0 ? 1 : 0;
        }
        return count;
    }
};

TEST_P(EndedMainPathTest, KeepsItsSlotUntilFinalizedSoLaterLocalPathsRegister)
{
    config.setInteger("correlation.minRootNodeAgeMs", 0, PRIORITY_CORRELATION_LOCAL_PATHS, false);
    config.setBoolean("correlation.enableDelayNodeSending", GetParam(),
                      PRIORITY_CORRELATION_LOCAL_PATHS, false);
    ready();
    const HTrelline main = startMain();
    const std::uint32_t outer = enter(main);
    const HLink link = core->createLocalLink(main, -1, behaviour(1));
    ASSERT_GT(link, 0);
    exit(main, outer);
    ASSERT_TRUE(core->endPath(main, -1));
    SubPath* mainPath = slotPath(main);
    ASSERT_NE(mainPath, nullptr);

    for (int cycle = 0; cycle < 3; ++cycle) {
        update();
    }
    EXPECT_EQ(slotPath(main), mainPath);
    EXPECT_FALSE(mainPath->isFinalized());
    EXPECT_FALSE(mainPath->isLastMessageSent());
    EXPECT_EQ(lastMessages(), 0);

    const HTrelline local = startLocal(link);
    ASSERT_NE(local, 0u);
    SubPath* localSub = localPath(local); // registered with its main path, not orphaned
    ASSERT_NE(localSub, nullptr);
    EXPECT_EQ(localSub->subPathV2AddOn.local()->mainPath, mainPath);
    EXPECT_EQ(counter(correlation::CorrelationState::LOCAL_PATHS), 1);
    EXPECT_EQ(counter(correlation::CorrelationState::ORPHANED), 0);
    const std::uint32_t node = enter(local);
    ASSERT_NE(node, 0u);

    // A running local path holds the main path, whatever the cycles.
    update();
    EXPECT_EQ(slotPath(main), mainPath);
    EXPECT_FALSE(mainPath->isFinalized());
    EXPECT_EQ(lastMessages(), 0);

    exit(local, node);
    ASSERT_TRUE(core->endPath(local, -1));
    // The link is used up and nothing runs: the main path is finalized, then sent as final and
    // released with its local path.
    for (int cycle = 0; cycle < 5 && core->pathsInUse() > 0; ++cycle) {
        update();
    }
    EXPECT_EQ(core->pathsInUse(), 0u);
    EXPECT_EQ(lastMessages(), 1);
    EXPECT_EQ(core->pathPool().getInUse(), 0);
    EXPECT_EQ(core->pathPool().getLocalInUse(), 0);
    std::vector<std::pair<std::int32_t, bool>> ended;
    for (const Received& message : recorder.messages) {
        for (const auto& entry : localPathEntries(message)) {
            if (entry.first != 0 && entry.second) {
                ended.push_back(entry);
            }
        }
    }
    EXPECT_EQ(ended, (std::vector<std::pair<std::int32_t, bool>>{{1, true}}));
}

INSTANTIATE_TEST_SUITE_P(Selection, EndedMainPathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "DelayedNodeSending" : "QuickSelection";
                         });

} // namespace
} // namespace correlationtest
