#include "CorrelationFixture.h"
#include "WaitUntil.h"

#include <correlation/CoarseClock.h>
#include <correlation/Handles.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/MainPathInfo.h>
#include <correlation/subpath/SubPathV2Addon.h>

#include <util/AssertionErrorException.h>
#include <util/detail/SpinLockWord.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using testing::HasSubstr;

/// A tracing core with local paths enabled: every started path is a main path.
class LocalPathsTest : public ::testing::Test, public CorrelationFixture {
protected:
    void ready()
    {
        build();
        agentId.initialize();
        Correlation::InitializeArgs args;
        args.clusterId = 5;
        args.localPathsEnabled = true;
        core->initialize(args);
        CoarseClock::update(true);
    }

    /// A started main path with one open method node.
    HTrelline startMain(SubPath** out)
    {
        const HTrelline h = core->startPath(3, -1, INVALID_LINK, {}, {}, false);
        SubPath* path = core->accessor().find(h).first;
        EXPECT_NE(path, nullptr);
        EXPECT_TRUE(path != nullptr && path->isMainPath());
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = 11;
        p.cpuTime = -1;
        EXPECT_TRUE(core->methodEnter(h, p, false));
        *out = path;
        return h;
    }

    static MainPathInfo& info(SubPath* main) { return *main->subPathV2AddOn.main(); }

    /// A local link on the main path's current node, as the local-link creation makes it.
    HLink addLink(SubPath* main, std::int32_t maxLocalPath, bool sync = false,
                  std::int32_t creator = 0)
    {
        main->setLocalLinkRequested();
        const LocalLinkCreationResult r = info(main).addLinkInfo(
            *core, main->currentNode(), creator, LocalLinkBehaviour{7, maxLocalPath, sync},
            std::chrono::nanoseconds(1000));
        if (r.linkId == 0) {
            return INVALID_LINK;
        }
        return static_cast<HLink>(
            handle::makeLocalLinkHandle(main->handle(), r.linkId, r.generation));
    }

    /// A started local path registered from the link: (handle, localPathId).
    std::pair<HTrelline, std::int32_t> startLocal(SubPath* main, HLink link,
                                                  std::int32_t sensorId = 3)
    {
        SubPathUniquePtr local(core->pathPool().allocate(SubPathPool::LOCAL),
                               SubPathReleaser{core.get()});
        if (!local) {
            return {0, -1};
        }
        local->setTagId(core->nextTagId());
        SubPath::StartData data;
        data.sensorId = sensorId;
        local->start(*core, SubPath::Type::LOCAL, data);
        return info(main).registerLocalPath(*core, link, std::move(local));
    }

    SubPath* resolve(HTrelline h)
    {
        PathAccessGuard guard;
        return core->accessor().accessPath(*core, h, guard, "test");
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

TEST_F(LocalPathsTest, LocalPathHandlesResolveThroughTheMainPathAndEndOnce)
{
    ready();
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    const HLink link = addLink(main, 10);
    ASSERT_NE(link, INVALID_LINK);

    const auto [h1, id1] = startLocal(main, link);
    const auto [h2, id2] = startLocal(main, link);
    EXPECT_EQ(id1, 1);
    EXPECT_EQ(id2, 2);
    EXPECT_EQ(h1, handle::makeLocalPathHandle(mh, 1, 1));
    EXPECT_EQ(h2, handle::makeLocalPathHandle(mh, 2, 2));
    SubPath* local1 = resolve(h1);
    ASSERT_NE(local1, nullptr);
    EXPECT_TRUE(local1->isLocalPath());
    EXPECT_EQ(local1->mainPathOfLocal(), main);
    EXPECT_EQ(resolve(h2)->subPathV2AddOn.local()->localPathId, 2);
    EXPECT_TRUE(core->isValidPath(h1));
    EXPECT_EQ(resolve(h1 ^ (HTrelline{1} << handle::LOCAL_GENERATION_SHIFT)), nullptr)
        << "a wrong generation finds nothing";
    EXPECT_EQ(resolve(handle::makeLocalPathHandle(mh, 3, 3)), nullptr) << "an empty slot";

    // The main path ends but stays in its slot; its local paths end through their handles.
    ASSERT_TRUE(core->endPath(mh, -1));
    EXPECT_EQ(core->accessor().find(mh).first, main);
    EXPECT_TRUE(info(main).hasProcessingLocalPaths());
    ASSERT_TRUE(core->endPath(h1, -1));
    EXPECT_TRUE(local1->isEnded() && local1->isCompleted());
    EXPECT_EQ(info(main).processingCount.load(), 1u);
    EXPECT_EQ(info(main).finishedCount.load(), 1u);
    EXPECT_EQ(info(main).finishedListCount.load(), 1u);
    EXPECT_EQ(resolve(h1), nullptr) << "a deregistered local path leaves its slot";
    EXPECT_FALSE(core->endPath(h1, -1)) << "ended once";
    EXPECT_FALSE(main->deregisterLocalPath(local1, h1));
    EXPECT_EQ(info(main).finishedCount.load(), 1u);

    // The freed slot is handed out again with another generation: the old handle stays dead.
    const auto [h3, id3] = startLocal(main, link);
    EXPECT_EQ(handle::localIndexOf(h3), 1u);
    EXPECT_EQ(id3, 3);
    EXPECT_NE(h3, h1);
    EXPECT_EQ(resolve(h1), nullptr);
    EXPECT_NE(resolve(h3), nullptr);
}

TEST_F(LocalPathsTest, RegistrationRefusals)
{
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    const HLink one = addLink(main, 1);
    const HLink none = addLink(main, 0);
    const HTrelline oneBits = static_cast<HTrelline>(one);
    struct Case {
        const char* what;
        HLink link;
        const char* message;
    };
    const HLink unknownId = static_cast<HLink>(handle::makeLocalLinkHandle(main->handle(), 9, 1));
    const HLink staleGeneration = static_cast<HLink>(
        handle::makeLocalLinkHandle(main->handle(), handle::localIndexOf(oneBits), 2));
    const HLink generationZero = static_cast<HLink>(
        handle::makeLocalLinkHandle(main->handle(), handle::localIndexOf(oneBits), 0));
    ASSERT_NE(startLocal(main, one).first, 0u);
    const Case cases[] = {
        {"second start from a link for one path", one, "local-path per link limit is reached"},
        {"link without paths", none, "local-path per link limit is reached"},
        {"unknown link id", unknownId, "is invalid"},
        {"stale generation", staleGeneration, "has an outdated generation"},
        {"generation 0", generationZero, "has an outdated generation"},
    };
    for (const Case& c : cases) {
        log.clear();
        const std::int64_t inUse = core->pathPool().getLocalInUse();
        EXPECT_EQ(startLocal(main, c.link), (std::pair<HTrelline, std::int32_t>{0, -1})) << c.what;
        EXPECT_TRUE(logged(c.message)) << c.what;
        EXPECT_TRUE(logged("PARENT ")) << c.what;
        EXPECT_EQ(core->pathPool().getLocalInUse(), inUse) << c.what << ": back to the pool";
    }
    EXPECT_FALSE(info(main).stop.load()) << "link refusals do not stop the main path";
    EXPECT_EQ(info(main).allCount.load(), 1u);
}

TEST_F(LocalPathsTest, MainPathLimitSetsTheStopFlagAndDroppedPathsDoNotCount)
{
    config.setInteger("correlation.maxLocalPathsPerMainPath", 2, 100, false);
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    const HLink link = addLink(main, 100);
    ASSERT_NE(startLocal(main, link).first, 0u);
    ASSERT_NE(startLocal(main, link).first, 0u);
    EXPECT_FALSE(info(main).stop.load());
    EXPECT_EQ(startLocal(main, link).first, 0u);
    EXPECT_TRUE(info(main).stop.load());
    EXPECT_TRUE(logged("stop adding local paths because local-path per main-path limit 2 is "
                       "reached"));

    // A local path dropped at sending no longer counts against the limit.
    main->incDroppedLocalPaths();
    EXPECT_EQ(info(main).droppedCount.load(), 1u);
    EXPECT_NE(startLocal(main, link).first, 0u);
    EXPECT_EQ(startLocal(main, link).first, 0u);
    EXPECT_EQ(info(main).allCount.load(), 3u);
}

TEST_F(LocalPathsTest, SpanSensorPathsOfAggregatableLinksGetADroppedHandle)
{
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    const HLink link = addLink(main, 5);
    info(main).linkInfoVector[0].aggregatable = true;
    const std::int64_t inUse = core->pathPool().getLocalInUse();
    const auto [h, id] = startLocal(main, link, 336);
    EXPECT_EQ(id, -1);
    EXPECT_TRUE(handle::isDroppedLocalPath(h));
    EXPECT_EQ(h, handle::makeDroppedLocalPath(static_cast<HTrelline>(link)));
    EXPECT_EQ(core->pathPool().getLocalInUse(), inUse);
    EXPECT_EQ(info(main).allCount.load(), 0u);
    EXPECT_EQ(info(main).linkInfoVector[0].remaining, 5);
    // Other sensors start as usual from the same link.
    EXPECT_GT(startLocal(main, link, 3).second, 0);
}

TEST_F(LocalPathsTest, LinkRecordsAreRecycledWithTheNextGeneration)
{
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    MainPathInfo& m = info(main);
    const HLink first = addLink(main, 1);
    const auto [h, id] = startLocal(main, first);
    ASSERT_NE(h, 0u);
    LocalPathInfo& local = *resolve(h)->subPathV2AddOn.local();

    // Unresolved while the creating node has no index.
    EXPECT_FALSE(resolve(h)->subPathV2AddOn.resolveParentNodeIdx(true));
    SubPathV2Addon::registerIndexNo(main, main->currentNode(), 4);
    EXPECT_TRUE(resolve(h)->subPathV2AddOn.resolveParentNodeIdx(true));
    EXPECT_EQ(local.parentNodeIndex, 4);
    EXPECT_EQ(local.linkCreationTimestamp, 1000);
    EXPECT_EQ(local.linkCreationSensorId, 7);
    EXPECT_EQ(resolve(h)->subPathV2AddOn.getParentNodeIndex(), 4);

    // The last use of a used-up link frees the record: generation 2, id reused.
    EXPECT_EQ(m.linkInfoVector[0].generation, 2);
    EXPECT_EQ(m.linkInfoVector[0].parentNodeIndex, -1);
    EXPECT_EQ(startLocal(main, first).first, 0u);
    EXPECT_TRUE(logged("has an outdated generation"));
    const HLink second = addLink(main, 1);
    EXPECT_EQ(handle::localIndexOf(static_cast<HTrelline>(second)), 1u);
    EXPECT_EQ(handle::localGenerationOf(static_cast<HTrelline>(second)), 2u);
    EXPECT_EQ(m.reusedCount, 1u);
    EXPECT_EQ(m.linkCount, 2u);

    // Generation 4095 is followed by 1, never 0.
    m.linkInfoVector[0].generation = 4095;
    const HLink last = static_cast<HLink>(handle::makeLocalLinkHandle(main->handle(), 1, 4095));
    const auto [h2, id2] = startLocal(main, last);
    ASSERT_NE(h2, 0u);
    m.linkInfoVector[0].parentNodeIndex = 6;
    EXPECT_TRUE(resolve(h2)->subPathV2AddOn.resolveParentNodeIdx(true));
    EXPECT_EQ(m.linkInfoVector[0].generation, 1);

    // Without the reuse switch a free record keeps its generation.
    const HLink third = addLink(main, 1);
    const auto [h3, id3] = startLocal(main, third);
    SubPathV2Addon::registerIndexNo(main, main->currentNode(), 8);
    const std::uint16_t generation = m.linkInfoVector[0].generation;
    EXPECT_TRUE(resolve(h3)->subPathV2AddOn.resolveParentNodeIdx(false));
    EXPECT_EQ(m.linkInfoVector[0].generation, generation);
    EXPECT_TRUE(m.freeLinkIds.empty());
}

TEST_F(LocalPathsTest, RecordsWithUsersOrAutosensorDataStay)
{
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    MainPathInfo& m = info(main);
    const HLink link = addLink(main, 2);
    const HTrelline a = startLocal(main, link).first;
    const HTrelline b = startLocal(main, link).first;
    SubPathV2Addon::registerIndexNo(main, main->currentNode(), 1);
    EXPECT_TRUE(resolve(a)->subPathV2AddOn.resolveParentNodeIdx(true));
    EXPECT_EQ(m.linkInfoVector[0].generation, 1) << "b still uses the record";
    m.linkInfoVector[0].hasAutosensorData = true;
    EXPECT_TRUE(resolve(b)->subPathV2AddOn.resolveParentNodeIdx(true));
    EXPECT_EQ(m.linkInfoVector[0].generation, 1) << "autosensor data keep the record";
    EXPECT_TRUE(resolve(b)->subPathV2AddOn.local()->hasAutosensorData);

    // A dropped local path marks its record; a stale one only marks itself resolved.
    const HLink other = addLink(main, 1);
    const HTrelline c = startLocal(main, other).first;
    resolve(c)->subPathV2AddOn.markLinkInfoHasDroppedPaths(true);
    EXPECT_TRUE(m.linkInfoVector[1].hasDroppedPaths);
    EXPECT_EQ(m.linkInfoVector[1].generation, 2) << "the drop was the last use";
    EXPECT_TRUE(resolve(c)->subPathV2AddOn.local()->resolved);
}

TEST_F(LocalPathsTest, NodeBookkeepingSkipsStaleGenerationsAndNodesWithoutLinks)
{
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    MainPathInfo& m = info(main);
    Node* creator = main->currentNode();
    addLink(main, 1);
    // The record was recycled and reused: the node's old pair must not touch it.
    m.linkInfoVector[0].generation = 3;
    SubPathV2Addon::registerIndexNo(main, creator, 9);
    SubPathV2Addon::notifyParentNodeWasFinallySent(main, creator);
    EXPECT_EQ(m.linkInfoVector[0].parentNodeIndex, -1);
    EXPECT_EQ(m.linkInfoVector[0].parentNodeSentTime, -1);

    Node plain;
    SubPathV2Addon::registerIndexNo(main, &plain, 2);
    EXPECT_EQ(m.linkInfoVector[0].parentNodeIndex, -1);

    // The node's link learnt an index once (the stale record skipped it); it is not asked
    // again, while the last sending reaches every record of the node.
    m.linkInfoVector[0].generation = 1;
    SubPathV2Addon::registerIndexNo(main, creator, 9);
    EXPECT_EQ(m.linkInfoVector[0].parentNodeIndex, -1);
    SubPathV2Addon::notifyParentNodeWasFinallySent(main, creator);
    EXPECT_EQ(m.linkInfoVector[0].parentNodeSentTime, CoarseClock::now());
    addLink(main, 1);
    SubPathV2Addon::registerIndexNo(main, creator, 9);
    EXPECT_EQ(m.linkInfoVector[1].parentNodeIndex, 9) << "a link added since learns it";
    EXPECT_EQ(m.linkInfoVector[0].parentNodeIndex, -1);

    // A link created on a node that already has an index knows it at once.
    const HLink later = addLink(main, 1);
    EXPECT_EQ(
        m.linkInfoVector[handle::localIndexOf(static_cast<HTrelline>(later)) - 1].parentNodeIndex,
        -1);
    creator->indexNo = 12;
    addLink(main, 1);
    EXPECT_EQ(m.linkInfoVector.back().parentNodeIndex, 12);

    // Normal paths have no link table.
    SubPathUniquePtr normal = core->allocateSubPath();
    EXPECT_THROW(SubPathV2Addon::registerIndexNo(normal.get(), creator, 1),
                 util::AssertionErrorException);
}

TEST_F(LocalPathsTest, LocalPathsOfLocalPathsDrawLinkIdsFromTheMainPath)
{
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    const HTrelline h = startLocal(main, addLink(main, 2)).first;
    SubPath* local = resolve(h);
    main->linkIdCounter().store(40);
    EXPECT_EQ(local->subPathV2AddOn.getNextLinkId(), 40);
    EXPECT_EQ(local->subPathV2AddOn.getNextLinkId(), 41);
    EXPECT_EQ(main->linkIdCounter().load(), 42u);
    EXPECT_EQ(local->linkIdCounter().load(), 0u);
    EXPECT_THROW(main->subPathV2AddOn.getNextLinkId(), util::AssertionErrorException);
    EXPECT_THROW(main->subPathV2AddOn.isSync(), util::AssertionErrorException);
    EXPECT_THROW(local->subPathV2AddOn.hasProcessingLocalPaths(), util::AssertionErrorException);
    EXPECT_THROW(local->subPathV2AddOn.ensureMainPath(local), util::AssertionErrorException);
}

TEST_F(LocalPathsTest, ReleasingTheMainPathReleasesEveryLocalPathOnce)
{
    ready();
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    const HLink link = addLink(main, 10);
    std::vector<HTrelline> locals;
    for (int i = 0; i < 4; ++i) {
        locals.push_back(startLocal(main, link).first);
    }
    EXPECT_EQ(core->pathPool().getLocalInUse(), 4);
    ASSERT_TRUE(core->endPath(locals[0], -1));
    ASSERT_TRUE(core->endPath(locals[2], -1));
    EXPECT_EQ(info(main).currentLocalPaths(), 4u);
    EXPECT_EQ(info(main).unfinishedLocalPaths(), 2u);
    ASSERT_TRUE(core->endPath(mh, -1));
    SubPath* removed = core->accessor().removePath(mh);
    ASSERT_EQ(removed, main);
    core->releaseSubPath(main);
    EXPECT_EQ(core->pathPool().getLocalInUse(), 0);
    EXPECT_EQ(core->pathPool().getInUse(), 0);
    EXPECT_EQ(resolve(locals[1]), nullptr);
}

TEST_F(LocalPathsTest, DisablingLocalPathsFinalizesOnlyWhenNothingCanArrive)
{
    ready();
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    MainPathInfo& m = info(main);
    const HLink link = addLink(main, 1);
    const HTrelline local = startLocal(main, link).first;

    EXPECT_FALSE(main->tryToDisableLocalPaths(*core)) << "the main path runs";
    EXPECT_FALSE(main->tryToEmergencyDisableLocalPaths());
    ASSERT_TRUE(core->endPath(mh, -1));
    EXPECT_FALSE(main->tryToDisableLocalPaths(*core)) << "a local path is processing";
    EXPECT_FALSE(main->tryToEmergencyDisableLocalPaths());
    ASSERT_TRUE(core->endPath(local, -1));
    {
        PathAccessGuard inUse;
        ASSERT_TRUE(inUse.enterApi(main, "methodEnter", false));
        EXPECT_FALSE(main->tryToDisableLocalPaths(*core)) << "an API call holds it";
    }
    // Every link is used up: no time-out to wait for.
    EXPECT_TRUE(main->tryToDisableLocalPaths(*core));
    EXPECT_TRUE(main->isFinalized());
    EXPECT_TRUE(main->tryToDisableLocalPaths(*core));
    EXPECT_EQ(resolve(mh), nullptr) << "a finalized main path refuses calls";
    static_cast<void>(m);
}

// "No local path processing" and "every link used up" are one decision with the finalizing:
// a local path that registers while the sending thread decides keeps its main path open, and
// one that comes after the main path was finalized is refused.
TEST_F(LocalPathsTest, FinalizingAndRegisteringExcludeEachOther)
{
    ready();
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    MainPathInfo& m = info(main);
    const HLink link = addLink(main, 1);
    ASSERT_TRUE(core->endPath(mh, -1));

    // The sending thread decides while a registration holds the link lock; the registration
    // uses up the link and counts its path as processing, as registerLocalPath does.
    util::detail::spinLockAcquire(m.linkLock);
    std::atomic<int> decided{-1};
    std::atomic<pid_t> senderTid{0};
    std::thread sender([&] {
        senderTid = static_cast<pid_t>(::syscall(SYS_gettid));
        decided = main->tryToDisableLocalPaths(*core) ? 1 : 0;
    });
    // The sender waits for the link lock once it backs off asleep.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const long call = senderTid.load() == 0 ? -1 : testsupport::blockedSyscallOf(senderTid);
            return call == SYS_nanosleep || call == SYS_clock_nanosleep;
        },
        "the sender to wait for the link lock"));
    --m.linkInfoVector[0].remaining;
    m.processingCount.fetch_add(1);
    util::detail::spinLockRelease(m.linkLock);
    sender.join();
    EXPECT_EQ(decided.load(), 0) << "a local path is processing";
    EXPECT_FALSE(main->isFinalized());
    m.processingCount.fetch_sub(1);
    ++m.linkInfoVector[0].remaining;

    // Finalized with the link left (as at an emergency): a registration now is refused, and a
    // start becomes an orphaned path.
    ASSERT_TRUE(main->tryToEmergencyDisableLocalPaths());
    EXPECT_EQ(startLocal(main, link).first, 0u);
    EXPECT_EQ(m.processingCount.load(), 0u);
    EXPECT_EQ(m.linkInfoVector[0].remaining, 1);
    const HTrelline orphan = core->startLocalPath(3, -1, link, {});
    ASSERT_NE(orphan, 0u);
    EXPECT_EQ(m.processingCount.load(), 0u);
    SubPath* orphanPath = resolve(orphan);
    ASSERT_NE(orphanPath, nullptr);
    EXPECT_FALSE(orphanPath->isLocalPath());
}

TEST_F(LocalPathsTest, DisablingWaitsForTheFinalizingTimeOutWhileLinksAreLeft)
{
    config.setInteger("correlation.finalizingMainPathTimeoutMs", 1000, 100, false);
    ready();
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    MainPathInfo& m = info(main);
    addLink(main, 5);
    ASSERT_TRUE(core->endPath(mh, -1));
    const std::int64_t now = CoarseClock::now();
    const std::int64_t old = now - 2'000'000'000;
    struct Case {
        std::int64_t lastUsage;
        std::int64_t lastEnded;
        bool finalized;
    };
    for (const Case& c : {Case{now, now, false}, Case{old, now, false}, Case{now, old, false},
                          Case{old, old, true}}) {
        main->touchCoarseLastActivity(c.lastUsage);
        m.lastEnded.store(c.lastEnded);
        EXPECT_EQ(main->tryToDisableLocalPaths(*core), c.finalized)
            << c.lastUsage - now << " " << c.lastEnded - now;
    }
    EXPECT_TRUE(main->isFinalized());
}

TEST_F(LocalPathsTest, EmergencyDisablingNeedsNoTimeOut)
{
    ready();
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    addLink(main, 5);
    ASSERT_TRUE(core->endPath(mh, -1));
    EXPECT_FALSE(main->tryToDisableLocalPaths(*core));
    EXPECT_TRUE(main->tryToEmergencyDisableLocalPaths());
    EXPECT_TRUE(main->isFinalized());
}

TEST_F(LocalPathsTest, IgnoredMainPathWaitsForItsIgnoredLocalPaths)
{
    config.setInteger("correlation.finalizingMainPathTimeoutMs", 1, 100, false);
    ready();
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    addLink(main, 0);
    main->setIgnored(true);
    main->incIgnoredLocalPaths();
    ASSERT_TRUE(core->endPath(mh, -1));
    main->touchCoarseLastActivity(0);
    info(main).lastEnded.store(0);
    EXPECT_FALSE(main->tryToDisableLocalPaths(*core));
    // The ignored local path ends through the ignored local-link handle.
    const HTrelline ignoredLocal =
        (mh & ~(HTrelline{0xFFFF} << 15)) | handle::IGNORED_BIT | handle::LOCAL_LINK_BIT;
    EXPECT_TRUE(core->endPath(ignoredLocal, -1));
    EXPECT_EQ(main->ignoredLocalPaths(), 0);
    main->touchCoarseLastActivity(0);
    EXPECT_TRUE(main->tryToDisableLocalPaths(*core)) << "ignored: the time-out passed";
}

TEST_F(LocalPathsTest, ProgressTest)
{
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    MainPathInfo& m = info(main);
    EXPECT_FALSE(m.hasLocalPathProgress()) << "nothing yet";
    const HLink link = addLink(main, 2);
    EXPECT_TRUE(m.hasLocalPathProgress()) << "a new link";
    EXPECT_FALSE(m.hasLocalPathProgress());
    const HTrelline a = startLocal(main, link).first;
    EXPECT_FALSE(m.hasLocalPathProgress()) << "a start alone is no progress";
    ASSERT_TRUE(core->endPath(a, -1));
    EXPECT_TRUE(m.hasLocalPathProgress()) << "a local path ended";
    EXPECT_FALSE(m.hasLocalPathProgress());
    startLocal(main, link);
    EXPECT_TRUE(m.hasLocalPathProgress()) << "every link is used up";
    EXPECT_TRUE(m.allLinksExhausted());
}

TEST_F(LocalPathsTest, DebugTextsAndTheForcedEndOfTheMainPath)
{
    ready();
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    MainPathInfo& m = info(main);
    EXPECT_EQ(m.getLocalLinksDebugString(), "");
    const HLink link = addLink(main, 3);
    addLink(main, 1, true, 2);
    SubPathV2Addon::registerIndexNo(main, main->currentNode(), 5);
    EXPECT_EQ(m.getLocalLinksDebugString(), "Cnt=2 LLId(1,P:0,N:5,A) LLId(2,P:2,N:5,S)");
    const HTrelline a = startLocal(main, link).first;
    startLocal(main, link);
    ASSERT_TRUE(core->endPath(a, -1));
    EXPECT_THAT(m.getDebugString(),
                testing::StartsWith("MAIN-DATA nextLocalPathId(3) LPaths: all(2) fin(1 "
                                    "dropped(0)) CONTAINER: fin(1) proc(1) free(1,"));
    EXPECT_THAT(m.getDebugString(), HasSubstr("LLinks: all(2) reused(0) infos(2,"));

    // A timed-out main path force-ends its registered local paths.
    ASSERT_TRUE(core->accessor().timeOutPath(*core, 1, main, mh));
    const std::string text = main->getActivePathsDebugString(*core);
    EXPECT_THAT(text, testing::StartsWith("MAIN/NORMAL("));
    EXPECT_THAT(text, HasSubstr(" LOCAL("));
    EXPECT_THAT(text, HasSubstr("localPId(2)"));
    std::vector<SubPath*> registered;
    m.collectRegisteredLocalPaths(registered);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_TRUE(registered[0]->isTimedOut() && registered[0]->isCompleted());
}

TEST_F(LocalPathsTest, ReleasedNodesHandTheirAttributesToTheirLinks)
{
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    MainPathInfo& m = info(main);
    Node* node = main->currentNode();
    addLink(main, 1);
    addLink(main, 1);
    auto attributes = std::make_shared<ResourceAttributes>();
    LocalLinkIdOptionalResults ids = node->localLinkIds.snapshot();
    ASSERT_EQ(ids.size(), 2u);
    m.linkInfoVector[1].generation = 2; // reused meanwhile
    m.setAttributesPtrInLocalLinkInfo(std::move(ids), attributes, node);
    const auto first = m.getLinkNodeAndAttributes(1, 1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, nullptr);
    EXPECT_EQ(first->second, attributes);
    const auto second = m.getLinkNodeAndAttributes(2, 2);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->first, node) << "another generation's record keeps its node";
    EXPECT_FALSE(m.getLinkNodeAndAttributes(2, 1).has_value());
    const auto context = m.getLinkNodeContext(1, 1);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->spanId, node->spanId);
    EXPECT_FALSE(m.getLinkNodeContext(3, 1).has_value());

    // The nodes of a local path leave before the main path's records: they forget them.
    const HTrelline lh = startLocal(main, addLink(main, 1)).first;
    MethodNodeParameter p;
    p.serialNo = core->nextNodeSerialNo();
    p.methodId = 12;
    p.cpuTime = -1;
    ASSERT_TRUE(core->methodEnter(lh, p, false));
    SubPath* local = resolve(lh);
    Node* localNode = local->currentNode();
    const LocalLinkCreationResult r = m.addLinkInfo(
        *core, localNode, 1, LocalLinkBehaviour{7, 1, false}, std::chrono::nanoseconds(5));
    ASSERT_NE(r.linkId, 0);
    EXPECT_EQ(m.linkInfoVector[r.linkId - 1u].creatorLocalPathId, 1);
    ASSERT_EQ(m.getLinkNodeAndAttributes(r.linkId, r.generation)->first, localNode);
    local->releaseNodes();
    EXPECT_EQ(m.getLinkNodeAndAttributes(r.linkId, r.generation)->first, nullptr);
}

// The node's allowance of local-path children: 0 makes it unlimited (and it stays so), a
// positive delta adds up to 100000, a negative one replaces it.
TEST(LocalLinkIdsTest, AllowanceFollowsTheDeltasOfTheCreatedLinks)
{
    const struct {
        const char* name;
        std::vector<std::int32_t> deltas;
        std::vector<std::int32_t> allowances;
    } cases[] = {
        {"unlimited stays", {5, 0, 3}, {5, -1, -1}},
        {"capped", {99990, 20}, {99990, 100000}},
        {"negative replaces", {7, -2, 4}, {7, -2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalLinkIds ids;
        EXPECT_EQ(ids.allowance(), 0);
        for (std::size_t i = 0; i < c.deltas.size(); ++i) {
            ids.add(static_cast<LocalLinkId>(i + 1), 1, c.deltas[i]);
            EXPECT_EQ(ids.allowance(), c.allowances[i]) << i;
        }
    }
}

std::vector<LocalLinkIdEntry> entriesOf(const LocalLinkIdOptionalResults& results)
{
    std::vector<LocalLinkIdEntry> out;
    results.forEach([&](const LocalLinkIdEntry& e) { out.push_back(e); });
    return out;
}

TEST(LocalLinkIdsTest, NewLinksAreTakenOnceNewestFirstAndTheSnapshotKeepsThemAll)
{
    LocalLinkIds none;
    EXPECT_FALSE(none.isAnchor());
    EXPECT_TRUE(none.takeUnregistered().empty());
    EXPECT_TRUE(none.snapshot().empty());

    LocalLinkIds one;
    one.add(4, 2, 1);
    EXPECT_TRUE(one.isAnchor());
    const LocalLinkIdOptionalResults single = one.takeUnregistered();
    ASSERT_TRUE(single.hasSingle());
    EXPECT_EQ(entriesOf(single), (std::vector<LocalLinkIdEntry>{{4, 2, true}}));
    EXPECT_TRUE(one.takeUnregistered().empty());
    EXPECT_EQ(entriesOf(one.snapshot()), (std::vector<LocalLinkIdEntry>{{4, 2, true}}));

    LocalLinkIds three;
    three.add(1, 1, 1);
    three.add(2, 1, 1);
    three.countSecond();
    three.add(3, 5, 1);
    const LocalLinkIdOptionalResults taken = three.takeUnregistered();
    ASSERT_TRUE(taken.hasEntries());
    EXPECT_EQ(entriesOf(taken),
              (std::vector<LocalLinkIdEntry>{{3, 5, true}, {2, 1, true}, {1, 1, true}}));
    EXPECT_EQ(three.pendingCount(), 0);
    EXPECT_EQ(three.secondCount(), 0);
    EXPECT_TRUE(three.takeUnregistered().empty());

    // Links added since: only they are taken; the snapshot answers every entry in order.
    three.add(7, 1, 1);
    three.add(8, 1, 1);
    EXPECT_EQ(entriesOf(three.takeUnregistered()),
              (std::vector<LocalLinkIdEntry>{{8, 1, true}, {7, 1, true}}));
    const std::vector<LocalLinkIdEntry> all = entriesOf(three.snapshot());
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.front().id, 1);
    EXPECT_EQ(all.back().id, 8);
}

// The application thread creates links on a node while the sending thread registers them:
// every link is answered exactly once.
TEST(LocalLinkIdsTest, LinksAddedWhileTheSenderTakesAreEachTakenOnce)
{
    constexpr int LINKS = 2000;
    LocalLinkIds ids;
    std::atomic<bool> done{false};
    std::vector<LocalLinkId> taken;
    std::thread sender([&] {
        const auto take = [&] {
            ids.takeUnregistered().forEach([&](const LocalLinkIdEntry& e) {
                EXPECT_TRUE(e.registered);
                taken.push_back(e.id);
            });
            static_cast<void>(ids.snapshot());
            static_cast<void>(ids.allowance());
        };
        while (!done.load()) {
            take();
        }
        take();
    });
    for (int i = 1; i <= LINKS; ++i) {
        ids.add(static_cast<LocalLinkId>(i), 1, 1);
    }
    done.store(true);
    sender.join();
    std::sort(taken.begin(), taken.end());
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(LINKS));
    for (int i = 0; i < LINKS; ++i) {
        ASSERT_EQ(taken[static_cast<std::size_t>(i)], i + 1);
    }
    EXPECT_EQ(ids.allowance(), LINKS);
}

// Creating a local link makes its node an anchor: aggregation and the short-node dropping
// leave anchors alone, and the debug text shows them.
TEST_F(LocalPathsTest, NodeWithALocalLinkIsAnAnchor)
{
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    Node* node = main->currentNode();
    EXPECT_FALSE(node->isLocalLinkAnchor());
    addLink(main, 3);
    EXPECT_TRUE(node->isLocalLinkAnchor());
    EXPECT_EQ(node->localLinkIds.allowance(), 3);
    EXPECT_THAT(node->toDebugString(*core), HasSubstr(" LOCAL-LINK-ANCHOR"));
}

// A released node's link records keep its resource attributes (when they are on) and forget
// the node; a record it names wrongly is logged and the release goes on.
class ReleasedNodeTest : public LocalPathsTest, public testing::WithParamInterface<bool> {};

TEST_P(ReleasedNodeTest, HandsBackItsLinksAndGivesUpWhatItHolds)
{
    const bool attributesOn = GetParam();
    config.setBoolean("correlation.enableResourceAttributes", attributesOn, 100, false);
    ready();
    SubPath* main = nullptr;
    startMain(&main);
    MainPathInfo& m = info(main);
    Node* node = main->currentNode();
    ASSERT_TRUE(node->setResourceAttribute(util::HashableString("k"), CaptureValue(std::int64_t{1}))
                    .isSuccess());
    SpanAttributes span;
    ASSERT_TRUE(span.add(util::HashableString("s"), CaptureValue(std::int64_t{2})).isSuccess());
    ASSERT_TRUE(node->addSpanAttributes(span, Node::BOTH_SPAN_ATTRIBUTE_SETS).isSuccess());
    addLink(main, 1);
    const std::shared_ptr<ResourceAttributes> attributes = node->getResourceAttributes();

    node->releaseResources(*core, main);
    const auto kept = m.getLinkNodeAndAttributes(1, 1);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->first, nullptr);
    EXPECT_EQ(kept->second, attributesOn ? attributes : nullptr);
    EXPECT_EQ(node->getResourceAttributes(), nullptr);
    EXPECT_TRUE(node->spanAttributes().empty());
    EXPECT_EQ(node->takePropagatedSpanAttributes(), nullptr);
    EXPECT_EQ(node->resourceResolutionState(), 2);
    EXPECT_FALSE(logged("Failed to cleanup"));

    // A record the node names is gone: the check fails, is logged, and the node is released.
    SubPath* other = nullptr;
    startMain(&other);
    Node* otherNode = other->currentNode();
    addLink(other, 1);
    info(other).linkInfoVector.clear();
    otherNode->releaseResources(*core, other);
    EXPECT_TRUE(logged("Failed to cleanup resource attributes backlink while releasing node "));
    EXPECT_TRUE(logged("linkInfoVector.size()"));
    EXPECT_EQ(otherNode->resourceResolutionState(), 2);
}

INSTANTIATE_TEST_SUITE_P(ResourceAttributes, ReleasedNodeTest, testing::Bool());

// Before a node goes out as a span it inherits its caller's resource attributes, its link
// records learn the final sending and keep its attributes, and it counts as serialised.
TEST_F(LocalPathsTest, SpanPreparationResolvesHandsBackAndMarksTheNodeSerialised)
{
    ready();
    SubPath* main = nullptr;
    const HTrelline h = startMain(&main);
    Node* top = main->currentNode();
    ASSERT_TRUE(top->setResourceAttribute(util::HashableString("a"), CaptureValue(std::int64_t{2}))
                    .isSuccess());
    ASSERT_TRUE(top->setResourceAttribute(util::HashableString("b"), CaptureValue(std::int64_t{3}))
                    .isSuccess());
    MethodNodeParameter p;
    p.serialNo = core->nextNodeSerialNo();
    p.methodId = 12;
    p.cpuTime = -1;
    ASSERT_TRUE(core->methodEnter(h, p, false));
    Node* child = main->currentNode();
    ASSERT_NE(child, top);
    ASSERT_TRUE(
        child->setResourceAttribute(util::HashableString("a"), CaptureValue(std::int64_t{1}))
            .isSuccess());
    addLink(main, 1);
    main->markLocalLinksCreated();
    MainPathInfo& m = info(main);
    CoarseClock::update(true);

    child->prepareSpanSerialization(*core, *main, &m, false);
    EXPECT_EQ(m.linkInfoVector[0].parentNodeSentTime, -1) << "not the final pass";
    EXPECT_EQ(child->resourceAttributes().size(), 2u) << "b inherited, its own a kept";
    const auto kept = m.getLinkNodeAndAttributes(1, 1);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->first, nullptr);
    EXPECT_EQ(kept->second, child->getResourceAttributes());
    EXPECT_TRUE(child->areResourceAttributesSerialized());
    EXPECT_EQ(child->setResourceAttribute(util::HashableString("c"), CaptureValue(std::int64_t{4}))
                  .message(),
              "Can't set resource attributes: Node is being prepared for serialization");

    child->prepareSpanSerialization(*core, *main, &m, true);
    EXPECT_EQ(m.linkInfoVector[0].parentNodeSentTime, CoarseClock::now());
}

TEST_F(LocalPathsTest, ThreadsRegisterAndDeregisterConcurrently)
{
    ready();
    SubPath* main = nullptr;
    const HTrelline mh = startMain(&main);
    MainPathInfo& m = info(main);
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 200;
    const HLink link = addLink(main, THREADS * PER_THREAD);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // The sending side reads the bookkeeping while the threads work.
    std::thread sender([&] {
        std::vector<SubPath*> taken;
        while (!done.load()) {
            m.hasLocalPathProgress();
            static_cast<void>(m.unfinishedLocalPaths());
            static_cast<void>(m.getDebugString());
            taken.clear();
            m.takeFinishedLocalPaths(taken);
            for (SubPath* p : taken) {
                m.addFinishedLocalPath(p);
            }
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < PER_THREAD; ++i) {
                const HTrelline h = startLocal(main, link).first;
                if (h == 0 || !core->endPath(h, -1)) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    done.store(true);
    sender.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(m.allCount.load(), static_cast<std::uint32_t>(THREADS * PER_THREAD));
    EXPECT_EQ(m.finishedCount.load(), static_cast<std::uint32_t>(THREADS * PER_THREAD));
    EXPECT_EQ(m.processingCount.load(), 0u);
    EXPECT_EQ(m.finishedListCount.load(), static_cast<std::uint32_t>(THREADS * PER_THREAD));
    EXPECT_LE(m.plp.size(), static_cast<std::size_t>(THREADS)) << "slots are reused";
    ASSERT_TRUE(core->endPath(mh, -1));
    EXPECT_TRUE(main->tryToDisableLocalPaths(*core));
    ASSERT_EQ(core->accessor().removePath(mh), main);
    core->releaseSubPath(main);
    EXPECT_EQ(core->pathPool().getLocalInUse(), 0);
}

} // namespace
