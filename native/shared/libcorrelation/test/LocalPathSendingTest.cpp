// Local paths in the sending cycle: a main path's message carries its own nodes as LocalPath
// entry 0 and then one entry per local path, in ascending local path id; gaps and unresolved
// parent nodes hold entries back, droppable and unresolvable local paths become dropped
// entries, and the main path's last message waits until it is finalized. The bytes are decoded
// with the test wire reader.

#include "CorrelationFixture.h"
#include "SubPathMessageReader.h"

#include <correlation/CoarseClock.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/SendState.h>
#include <correlation/SubPathPool.h>
#include <correlation/core/CorrelationSerializer.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/subpath/LocalLinkInfo.h>
#include <correlation/subpath/LocalPathInfo.h>
#include <correlation/subpath/MainPathInfo.h>
#include <correlation/subpath/SubPathUniquePtr.h>
#include <correlation/subpath/TimeoutHandler.h>

#include <agent/communication/MessageAllocator.h>
#include <util/detail/SpinLockWord.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using correlation::HLink;
using correlation::HTrelline;
using correlation::MainPathInfo;
using correlation::Node;
using correlation::SendState;
using correlation::SubPath;

namespace correlationtest {
namespace {

// Field numbers of the sub-path message and of its LocalPath entries.
enum : std::uint32_t {
    LAST_MESSAGE_LOCAL_PATH_SENDING = 4,
    NODES_LOCAL_PATH_SENDING = 6,
    LOCAL_PATH_LOCAL_PATH_SENDING = 11
};
enum : std::uint32_t {
    LP_ID = 1,
    LP_PARENT = 2,
    LP_NODE = 3,
    LP_LINK_TYPE = 4,
    LP_FINISHED = 5,
    LP_SENSOR = 6,
    LP_CREATION_TIME = 7,
    LP_CREATION_SENSOR = 8,
    LP_DROPPED = 11,
};

/// One LocalPath entry as decoded from the message.
struct Entry {
    std::vector<wire::Field> fields;

    std::int64_t id() const { return static_cast<std::int32_t>(find(fields, LP_ID)->value); }
    bool has(std::uint32_t number) const { return find(fields, number) != nullptr; }
    std::uint64_t value(std::uint32_t number) const { return find(fields, number)->value; }
    std::size_t nodes() const { return all(fields, LP_NODE).size(); }
};

std::vector<Entry> entriesOf(const Received& message)
{
    std::vector<Entry> out;
    for (const wire::Field& f : all(message.fields(), LOCAL_PATH_LOCAL_PATH_SENDING)) {
        out.push_back(Entry{wire::parse(f.bytes)});
    }
    return out;
}

std::vector<std::int64_t> idsOf(const std::vector<Entry>& entries)
{
    std::vector<std::int64_t> ids;
    for (const Entry& e : entries) {
        ids.push_back(e.id());
    }
    return ids;
}

bool lastMessage(const Received& message)
{
    const std::vector<wire::Field> fields = message.fields();
    const wire::Field* f = find(fields, LAST_MESSAGE_LOCAL_PATH_SENDING);
    return f != nullptr && f->value == 1;
}

class LocalPathSendingTest : public ::testing::Test, public CorrelationFixture {
protected:
    agent::communication::MessageAllocator allocator{1 << 20};
    RecordingVisitor visitor;

    /// A local path registered with its main path, and its handle.
    struct Local {
        SubPath* path = nullptr;
        HTrelline handle = 0;
        std::int32_t id = -1;
    };

    /// A running main path that keeps its slot after its end while local links exist.
    SubPath* startMain(HTrelline* handle)
    {
        SubPath* path = nullptr;
        *handle = startPath(0, true, &path);
        EXPECT_NE(path, nullptr);
        EXPECT_TRUE(path->isMainPath());
        return path;
    }
    MainPathInfo& infoOf(SubPath* main) { return *main->subPathV2AddOn.main(); }

    std::uint32_t enter(HTrelline h, correlation::MethodId method = 11)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = method;
        p.cpuTime = -1000;
        return core->methodEnter(h, p, false) ? p.serialNo : 0;
    }
    void exit(HTrelline h, std::uint32_t serial)
    {
        correlation::MethodNodeParameter p;
        p.serialNo = serial;
        p.cpuTime = -1000;
        EXPECT_TRUE(core->methodExitInternal(h, p, false));
    }

    /// A method node on a path that the path API does not reach (a local path).
    Node* enterOn(SubPath& path, correlation::MethodId method)
    {
        Node::UniquePtr node = path.allocateNode(core->nodePool(), *core);
        EXPECT_TRUE(node);
        Node* current = path.currentNode();
        node->type = Node::Method;
        node->depth = current != nullptr ? static_cast<std::uint16_t>(current->depth + 1) : 0;
        node->methodId = method;
        node->exitTime32 = -1;
        node->entryTime = 0;
        node->setContentChanged(true);
        Node* raw = node.get();
        path.addNodeInternal(*core, std::move(node), correlation::OptionalSpanId());
        return raw;
    }
    void exitOn(SubPath& path, std::int64_t relative = 5'000'000)
    {
        const auto [exited, current] = path.popCurrentNode(*core, false);
        ASSERT_NE(exited, nullptr);
        exited->setExitTimes(*core, path, current, relative, -1);
        exited->setCompleted();
        exited->setContentChanged(true);
        exited->setExited();
    }

    /// A local link on the node of the main path: its handle as the main path's node gives it.
    HLink link(SubPath* main, HTrelline mainHandle, Node* node, std::int32_t maxLocalPaths,
               bool sync = false, std::int64_t creationNanos = 2'500)
    {
        correlation::LocalLinkBehaviour behaviour;
        behaviour.linkSensorId = 41;
        behaviour.maxLocalPath = maxLocalPaths;
        behaviour.sync = sync;
        const correlation::LocalLinkCreationResult r = infoOf(main).addLinkInfo(
            *core, node, 0, behaviour, std::chrono::nanoseconds(creationNanos));
        EXPECT_NE(r.linkId, 0);
        main->markLocalLinksCreated();
        main->setLocalLinkRequested();
        return static_cast<HLink>((mainHandle & 0xf000ffff80007fffULL) |
                                  std::uint64_t{r.linkId} << 16 |
                                  std::uint64_t{r.generation & 0xfffu} << 48 | 0x8000u);
    }

    /// A local path started from the link, registered with the main path.
    Local startLocal(SubPath* main, HLink linkHandle, std::int32_t sensorId = 7)
    {
        correlation::SubPathUniquePtr path(
            core->pathPool().allocate(correlation::SubPathPool::LOCAL),
            correlation::SubPathReleaser{core.get()});
        EXPECT_TRUE(path);
        path->setTagId(main->tagId());
        SubPath::StartData data;
        data.sensorId = sensorId;
        path->start(*core, SubPath::Type::LOCAL, data);
        SubPath* raw = path.get();
        const auto [handle, id] =
            infoOf(main).registerLocalPath(*core, linkHandle, std::move(path));
        EXPECT_NE(handle, 0u);
        return Local{raw, handle, id};
    }
    /// The local path with one finished method node.
    Local startLocalWithNode(SubPath* main, HLink linkHandle, std::int32_t sensorId = 7)
    {
        Local local = startLocal(main, linkHandle, sensorId);
        enterOn(*local.path, 900 + local.id);
        exitOn(*local.path);
        return local;
    }
    void endLocal(SubPath* main, const Local& local)
    {
        local.path->end(*core, std::chrono::milliseconds(5));
        local.path->setCompleted();
        EXPECT_TRUE(main->deregisterLocalPath(local.path, local.handle));
    }

    void send(std::uint32_t state) { core->sendPaths(allocator, visitor, SendState{state}); }
    /// An update cycle in which the running main path is due: its data changed and the
    /// updating time has passed.
    void sendUpdate(SubPath* main)
    {
        main->markNodesUpdated();
        clockProvider.advance(std::chrono::seconds(5));
        send(SendState::UPDATED | SendState::V2_UPDATED);
    }
    /// A running main path enters update mode at its first update cycle.
    TestCorrelation& buildCore()
    {
        config.setInteger("correlation.minRootNodeAgeMs", 0, 100, false);
        return build();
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
    /// An ended main path whose one local path ended too: its message carries the local
    /// path's entry, which is handed over for good once written.
    HTrelline endedMainWithLocalPath()
    {
        HTrelline h = 0;
        SubPath* main = startMain(&h);
        const std::uint32_t root = enter(h, 501);
        const HLink l = link(main, h, main->currentNode(), 1);
        endLocal(main, startLocalWithNode(main, l));
        exit(h, root);
        EXPECT_TRUE(endPath(h));
        return h;
    }
    /// The main path's only message: its own nodes and the local path, and the last one.
    static void expectMainWithLocalPath(const Received& message, HTrelline h)
    {
        EXPECT_EQ(message.handle, h);
        EXPECT_EQ(message.sequence, 0);
        EXPECT_TRUE(lastMessage(message));
        const std::vector<Entry> entries = entriesOf(message);
        ASSERT_EQ(idsOf(entries), (std::vector<std::int64_t>{0, 1}));
        EXPECT_EQ(entries[0].nodes(), 1u);
        EXPECT_EQ(entries[1].nodes(), 1u);
        EXPECT_TRUE(entries[1].has(LP_FINISHED));
    }
    std::uint32_t droppedLocalCount()
    {
        return core->state().counters().values[correlation::CorrelationState::DROPPED_LOCAL].load();
    }
};

// The main path's own nodes come first as local path 0, then its local paths in ascending id,
// whatever order they ended in; each names its parent node and link.
TEST_F(LocalPathSendingTest, MainPathThenLocalPathsInAscendingIdWithTheirLinkData)
{
    buildCore();
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    const std::uint32_t root = enter(h, 501);
    const HLink async = link(main, h, main->currentNode(), 2, false, 7'500);
    const HLink sync = link(main, h, main->currentNode(), 1, true);
    const Local first = startLocalWithNode(main, async);
    const Local second = startLocalWithNode(main, sync);
    const Local third = startLocalWithNode(main, async, 42);
    ASSERT_EQ((std::vector<std::int32_t>{first.id, second.id, third.id}),
              (std::vector<std::int32_t>{1, 2, 3}));
    endLocal(main, third);
    endLocal(main, first);
    endLocal(main, second);
    exit(h, root);
    ASSERT_TRUE(endPath(h));

    send(SendState::UPDATED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    const Received& message = visitor.messages[0];
    EXPECT_TRUE(main->isFinalized()) << "every link used up and no local path running";
    EXPECT_TRUE(lastMessage(message));
    EXPECT_TRUE(all(message.fields(), NODES_LOCAL_PATH_SENDING).empty());
    const std::vector<Entry> entries = entriesOf(message);
    ASSERT_EQ(idsOf(entries), (std::vector<std::int64_t>{0, 1, 2, 3}));

    EXPECT_EQ(entries[0].nodes(), 1u);
    EXPECT_FALSE(entries[0].has(LP_PARENT)) << "the main path names no parent";
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // id, finished, parent, creation sensor, creation time, sensor, link type, node.
        EXPECT_EQ(numbers(e.fields),
                  (std::vector<std::uint32_t>{LP_ID, LP_FINISHED, LP_PARENT, LP_CREATION_SENSOR,
                                              LP_CREATION_TIME, LP_SENSOR, LP_LINK_TYPE, LP_NODE}));
        const std::vector<wire::Field> parent = wire::parse(find(e.fields, LP_PARENT)->bytes);
        EXPECT_EQ(numbers(parent), (std::vector<std::uint32_t>{2, 1}));
        EXPECT_EQ(find(parent, 2)->value, 0u) << "the main path's root node";
        EXPECT_EQ(find(parent, 1)->value, 0u) << "made by the main path itself";
        EXPECT_EQ(e.value(LP_CREATION_SENSOR), 41u);
    }
    EXPECT_EQ(entries[1].value(LP_LINK_TYPE), 2u) << "ASYNC";
    EXPECT_EQ(entries[2].value(LP_LINK_TYPE), 1u) << "SYNC";
    EXPECT_EQ(entries[1].value(LP_CREATION_TIME), 8u) << "7.5 us rounds half to even";
    EXPECT_EQ(entries[3].value(LP_SENSOR), 42u);

    // Sent as finished: the local paths went back to the pool in the same cycle, the main path
    // at the next cycle of finished paths.
    EXPECT_EQ(infoOf(main).finishedListCount.load(), 0u);
    send(SendState::FINISHED);
    send(SendState::UPDATED);
    EXPECT_EQ(visitor.messages.size(), 1u);
    EXPECT_EQ(core->pathsInUse(), 0u);
}

// A node that created local links tells how many local paths may hang below it (zigzag
// varint, field 79); a link without a limit makes it unlimited (-1). Other nodes leave the
// field out.
TEST_F(LocalPathSendingTest, NodesWithLocalLinksCarryTheirAllowanceOfLocalPaths)
{
    constexpr std::uint32_t ALLOWED_LOCAL_PATH_CHILDREN = 79;
    buildCore();
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    const std::uint32_t root = enter(h, 501);
    const HLink two = link(main, h, main->currentNode(), 2);
    const HLink one = link(main, h, main->currentNode(), 1);
    const std::uint32_t unlimited = enter(h, 502);
    link(main, h, main->currentNode(), 0); // no local path may start: used up at once
    exit(h, unlimited);
    const std::uint32_t plain = enter(h, 503);
    exit(h, plain);
    endLocal(main, startLocalWithNode(main, two));
    endLocal(main, startLocalWithNode(main, two));
    endLocal(main, startLocalWithNode(main, one));
    exit(h, root);
    ASSERT_TRUE(endPath(h));

    send(SendState::UPDATED);
    ASSERT_EQ(visitor.messages.size(), 1u);
    const std::vector<Entry> entries = entriesOf(visitor.messages[0]);
    ASSERT_FALSE(entries.empty());
    const std::vector<wire::Field> nodes = all(entries[0].fields, LP_NODE);
    ASSERT_EQ(nodes.size(), 3u);
    const std::uint64_t expected[] = {6, 1}; // 2 + 1 = 3, and -1, as zigzag varints
    for (std::size_t i = 0; i < 2; ++i) {
        const std::vector<wire::Field> node = wire::parse(nodes[i].bytes);
        const wire::Field* allowance = find(node, ALLOWED_LOCAL_PATH_CHILDREN);
        ASSERT_NE(allowance, nullptr) << i;
        EXPECT_EQ(allowance->value, expected[i]) << i;
    }
    EXPECT_EQ(find(wire::parse(nodes[2].bytes), ALLOWED_LOCAL_PATH_CHILDREN), nullptr);
}

// A running main path sends its local paths with it in every update; a local path that is
// still running is sent without "finished" and again, finished, once it ended.
TEST_F(LocalPathSendingTest, RunningLocalPathsAreSentIncrementallyAndTheMainPathWaits)
{
    buildCore();
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    const std::uint32_t root = enter(h, 501);
    const HLink l = link(main, h, main->currentNode(), 100000);
    const Local running = startLocal(main, l);
    enterOn(*running.path, 901);
    exitOn(*running.path);
    enterOn(*running.path, 902); // still open

    sendUpdate(main);
    ASSERT_EQ(visitor.messages.size(), 1u);
    EXPECT_FALSE(lastMessage(visitor.messages[0]));
    std::vector<Entry> entries = entriesOf(visitor.messages[0]);
    ASSERT_EQ(idsOf(entries), (std::vector<std::int64_t>{0, 1}));
    EXPECT_FALSE(entries[1].has(LP_FINISHED));
    EXPECT_EQ(entries[1].nodes(), 2u) << "the finished node and the open call stack";

    exitOn(*running.path);
    endLocal(main, running);
    exit(h, root);
    ASSERT_TRUE(endPath(h));
    sendUpdate(main);
    ASSERT_EQ(visitor.messages.size(), 2u);
    entries = entriesOf(visitor.messages[1]);
    ASSERT_EQ(idsOf(entries), (std::vector<std::int64_t>{0, 1}));
    EXPECT_TRUE(entries[1].has(LP_FINISHED));
    EXPECT_EQ(entries[1].nodes(), 1u) << "only the node that was open before";
    // The link still allows local paths: the main path waits for the finalising time-out.
    EXPECT_FALSE(main->isFinalized());
    EXPECT_FALSE(lastMessage(visitor.messages[1]));
}

// Ids 1, 2 and 4 with 2 sent last: 4 waits one cycle behind the gap, then goes.
TEST_F(LocalPathSendingTest, GapInTheIdsDelaysTheRestByOneCycle)
{
    config.setBoolean("debugLogLocalPathProcessingNative", true, 100, false);
    buildCore();
    log.setLevel(util::Log::LEVEL_DEBUG);
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    enter(h, 501);
    const HLink l = link(main, h, main->currentNode(), 100000);
    const Local one = startLocal(main, l);
    const Local two = startLocal(main, l);
    const Local three = startLocal(main, l);
    const Local four = startLocal(main, l);
    // Path 3 left before this cycle: taken off the finished list and released by hand.
    endLocal(main, three);
    std::vector<SubPath*> gone;
    infoOf(main).takeFinishedLocalPaths(gone);
    ASSERT_EQ(gone.size(), 1u);
    core->releaseSubPath(three.path);
    infoOf(main).lastSentLocalPathId.store(2);

    sendUpdate(main);
    ASSERT_EQ(visitor.messages.size(), 1u);
    EXPECT_EQ(idsOf(entriesOf(visitor.messages[0])), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_TRUE(logged("LOCAL-PATH-GAP detected, start delaying @"));

    enterOn(*four.path, 904); // something new to send
    sendUpdate(main);
    ASSERT_EQ(visitor.messages.size(), 2u);
    const std::vector<std::int64_t> ids = idsOf(entriesOf(visitor.messages[1]));
    EXPECT_NE(std::find(ids.begin(), ids.end(), 4), ids.end()) << "sent one cycle later";
    static_cast<void>(one);
    static_cast<void>(two);
}

// A local path whose parent node never got an index waits; once it has ended and waited more
// than once, it is written as dropped and counted.
TEST_F(LocalPathSendingTest, UnresolvableParentIndexEndsInADroppedEntry)
{
    buildCore();
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    enter(h, 501);
    // The link's node belongs to no message: its index never becomes known.
    Node::UniquePtr stray = main->allocateNode(core->nodePool(), *core);
    ASSERT_TRUE(stray);
    stray->type = Node::Method;
    const HLink l = link(main, h, stray.get(), 100000);
    const Local local = startLocalWithNode(main, l);
    endLocal(main, local);

    sendUpdate(main);
    ASSERT_EQ(visitor.messages.size(), 1u);
    EXPECT_EQ(idsOf(entriesOf(visitor.messages[0])), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(local.path->unresolvedIndexFailures(), 1u);

    sendUpdate(main);
    ASSERT_EQ(visitor.messages.size(), 2u);
    const std::vector<Entry> entries = entriesOf(visitor.messages[1]);
    ASSERT_EQ(idsOf(entries), (std::vector<std::int64_t>{0, 1})) << "0: the open root again";
    EXPECT_EQ(numbers(entries[1].fields), (std::vector<std::uint32_t>{LP_ID, LP_DROPPED}));
    EXPECT_TRUE(logged("Dropping because of an unresolvable index:"));
    EXPECT_EQ(droppedLocalCount(), 1u);
    EXPECT_EQ(infoOf(main).droppedCount.load(), 1u);
}

// Droppable local paths (a lone short node of sensor 3, or no node at all) become dropped
// entries and mark their link; a path that was sent while running and ended without a node
// is dropped with the delay mark.
TEST_F(LocalPathSendingTest, DroppableLocalPathsBecomeDroppedEntries)
{
    config.setBoolean("debugLogPathLimitationReachedNative", true, 100, false);
    buildCore();
    log.setLevel(util::Log::LEVEL_DEBUG);
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    enter(h, 501);
    const HLink l = link(main, h, main->currentNode(), 100000);
    const Local shortNode = startLocal(main, l, 3);
    enterOn(*shortNode.path, 903);
    exitOn(*shortNode.path, 100);
    shortNode.path->end(*core, std::chrono::microseconds(100));
    shortNode.path->setCompleted();
    ASSERT_TRUE(main->deregisterLocalPath(shortNode.path, shortNode.handle));
    const Local empty = startLocal(main, l);
    endLocal(main, empty);
    const Local laterEmpty = startLocal(main, l);

    sendUpdate(main);
    ASSERT_EQ(visitor.messages.size(), 1u);
    std::vector<Entry> entries = entriesOf(visitor.messages[0]);
    ASSERT_EQ(idsOf(entries), (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(numbers(entries[1].fields), (std::vector<std::uint32_t>{LP_ID, LP_DROPPED}));
    EXPECT_EQ(numbers(entries[2].fields), (std::vector<std::uint32_t>{LP_ID, LP_DROPPED}));
    EXPECT_FALSE(entries[3].has(LP_DROPPED)) << "running: sent with its link data";
    EXPECT_TRUE(entries[3].has(LP_PARENT));
    EXPECT_EQ(droppedLocalCount(), 2u);
    EXPECT_TRUE(logged("PATH-DROPPING: "));
    {
        MainPathInfo& info = infoOf(main);
        util::detail::SpinWordGuard lock(info.linkLock);
        EXPECT_TRUE(info.linkInfoVector[0].hasDroppedPaths);
    }

    endLocal(main, laterEmpty);
    sendUpdate(main);
    ASSERT_EQ(visitor.messages.size(), 2u);
    entries = entriesOf(visitor.messages[1]);
    ASSERT_EQ(idsOf(entries), (std::vector<std::int64_t>{0, 3}));
    EXPECT_EQ(numbers(entries[1].fields), (std::vector<std::uint32_t>{LP_ID, LP_DROPPED}));
    EXPECT_TRUE(logged("DELAYED PATH-DROPPING: "));
    EXPECT_EQ(droppedLocalCount(), 3u);
    EXPECT_EQ(infoOf(main).droppedCount.load(), 3u);
}

// The root node's method value is the path's flags word: its upper half 5 lets any sensor's
// lone node be dropped, its bit 1 drops a node of any duration unless an attachment (other
// than type 2) says otherwise. Local paths' nodes remember the link they continue.
TEST_F(LocalPathSendingTest, RootFlagsWordSteersTheDroppingTest)
{
    buildCore();
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    enter(h, 501);
    const HLink l = link(main, h, main->currentNode(), 100000);
    struct Case {
        const char* name;
        std::int32_t sensorId;
        std::uint32_t methodValue;
        std::int64_t durationMicros;
        bool droppable;
    };
    const Case cases[] = {
        {"sensor 3, short", 3, 0, 100, true},
        {"sensor 3, long", 3, 0, 2000, false},
        {"sensor 7, short", 7, 0, 100, false},
        {"sensor 7, short, any-sensor word", 7, 5U << 16, 100, true},
        {"sensor 7, long, any-sensor word", 7, 5U << 16, 2000, false},
        {"sensor 7, long, judged by attachments", 7, 0x2, 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Local local = startLocal(main, l, c.sensorId);
        Node::UniquePtr node = local.path->allocateNode(core->nodePool(), *core);
        ASSERT_TRUE(node);
        node->type = Node::Method;
        node->setFlagWord(c.methodValue);
        node->exitTime32 = -1;
        Node* raw = node.get();
        local.path->addMethodNode(*core, std::move(node), correlation::MethodNodeParameter{});
        EXPECT_EQ(local.path->rootNodeFlags(), c.methodValue);
        EXPECT_EQ(raw->pathLocalLinkId, infoOf(main).linkInfoVector.size());
        EXPECT_EQ(raw->pathLocalLinkGeneration, 1);
        exitOn(*local.path, 50'000);
        local.path->end(*core, std::chrono::microseconds(c.durationMicros));
        local.path->setCompleted();
        EXPECT_EQ(local.path->isDroppableLocalPath(0), c.droppable);
        EXPECT_TRUE(main->deregisterLocalPath(local.path, local.handle));
    }
}

// A finished local path that an API call still holds is written, but released only in a later
// cycle; it is not written again.
TEST_F(LocalPathSendingTest, FinishedLocalPathHeldByAnApiCallIsReleasedLater)
{
    buildCore();
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    enter(h, 501);
    const HLink l = link(main, h, main->currentNode(), 100000);
    const Local local = startLocalWithNode(main, l);
    endLocal(main, local);
    const std::size_t inUse = core->pathsInUse();
    {
        correlation::PathAccessGuard guard;
        ASSERT_TRUE(guard.enterApi(local.path, "addAttachment", false));
        sendUpdate(main);
        ASSERT_EQ(visitor.messages.size(), 1u);
        EXPECT_EQ(idsOf(entriesOf(visitor.messages[0])), (std::vector<std::int64_t>{0, 1}));
        EXPECT_TRUE(logged("used by other thread API: 'addAttachment'. Delay releasing"));
        EXPECT_EQ(infoOf(main).finishedListCount.load(), 1u);
        EXPECT_EQ(core->pathsInUse(), inUse);
    }
    sendUpdate(main);
    ASSERT_EQ(visitor.messages.size(), 2u);
    EXPECT_EQ(idsOf(entriesOf(visitor.messages[1])), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(infoOf(main).finishedListCount.load(), 0u);
    EXPECT_EQ(core->pathsInUse(), inUse - 1);
}

// The main path's last message: only once it is finalized at the start of a cycle and no local
// path is running. With links left it waits for the finalising time-out.
TEST_F(LocalPathSendingTest, MainPathIsFinalizedAfterTheTimeOutWhenLinksAreLeft)
{
    // A long time-out, and the path's times moved back below: a stall of the test machine
    // between the path's end and the first cycle must not finalise it early.
    constexpr std::int64_t MS = 1'000'000;
    config.setInteger("correlation.finalizingMainPathTimeoutMs", 60000, 100, false);
    buildCore();
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    const std::uint32_t root = enter(h, 501);
    const HLink l = link(main, h, main->currentNode(), 100000);
    const Local local = startLocalWithNode(main, l);
    exit(h, root);
    ASSERT_TRUE(endPath(h));
    EXPECT_FALSE(main->tryToDisableLocalPaths(*core)) << "a local path is running";

    endLocal(main, local);
    sendUpdate(main);
    ASSERT_EQ(visitor.messages.size(), 1u);
    EXPECT_FALSE(lastMessage(visitor.messages[0]));
    EXPECT_FALSE(main->isFinalized()) << "the link could still start local paths";

    // The finalising time-out counts from the last use and the last local path's end.
    const std::int64_t past = correlation::CoarseClock::now() - 120000 * MS;
    main->touchCoarseLastActivity(past);
    infoOf(main).lastEnded.store(past);
    sendUpdate(main);
    EXPECT_TRUE(main->isFinalized());
    ASSERT_EQ(visitor.messages.size(), 2u);
    EXPECT_TRUE(lastMessage(visitor.messages[1]));
    EXPECT_TRUE(main->isLastMessageSent());
}

// A main path that turned long-runner while its local path worked gives its place back when
// the sending cycle takes it out of its slot; the place is then free for another idle path.
TEST_F(LocalPathSendingTest, LongRunningMainPathRemovedByTheCycleFreesItsPlace)
{
    constexpr std::int64_t MS = 1'000'000;
    config.setInteger("correlation.pathTimeoutMs", 1000, 100, false);
    config.setInteger("correlation.longRunningPathTimeoutMs", 100000, 100, false);
    config.setInteger("correlation.maxLongRunningPaths", 1, 100, false);
    buildCore();
    correlation::TimeoutHandler& handler = core->timeoutHandler();
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    const std::uint32_t root = enter(h, 501);
    const HLink l = link(main, h, main->currentNode(), 1);
    const Local local = startLocalWithNode(main, l);
    exit(h, root);
    ASSERT_TRUE(endPath(h));
    main->touchCoarseLastActivity(correlation::CoarseClock::now() - 2000 * MS);
    EXPECT_EQ(core->checkTimeouts(), 0u);
    ASSERT_TRUE(main->isLongRunning()) << "an ended main path waiting for its local path";
    ASSERT_EQ(handler.longRunnerCount(), 1u);

    endLocal(main, local);
    sendUpdate(main);
    ASSERT_TRUE(main->isLastMessageSent());
    EXPECT_EQ(core->accessor().find(h).first, nullptr) << "the cycle took it out of its slot";
    EXPECT_EQ(handler.longRunnerCount(), 0u);

    SubPath* idle = nullptr;
    startPath(0, false, &idle);
    ASSERT_NE(idle, nullptr);
    idle->touchCoarseLastActivity(correlation::CoarseClock::now() - 2000 * MS);
    EXPECT_EQ(core->checkTimeouts(), 0u) << "the freed place makes it a long-runner";
    EXPECT_TRUE(idle->isLongRunning());
    EXPECT_FALSE(idle->isTimedOut());
}

// The update decision of a main path reads its local paths: progress makes a V2 update, the
// number of current local paths forces one.
TEST_F(LocalPathSendingTest, LocalPathsDriveTheUpdateDecisionOfTheMainPath)
{
    config.setInteger("correlation.localPathsPerPathThreshold", 2, 100, false);
    build();
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    enter(h, 501);
    const HLink l = link(main, h, main->currentNode(), 100000);
    EXPECT_TRUE(main->shallV2Update()) << "a new link";
    EXPECT_FALSE(main->shallV2Update()) << "nothing new since";
    const std::int64_t now = clockProvider.now().time_since_epoch().count();
    EXPECT_FALSE(main->isUpdateCandidateAdvanced(*core, SubPath::UpdateType::V2, now));
    const Local a = startLocal(main, l);
    const Local b = startLocal(main, l);
    EXPECT_TRUE(main->getCurrentLocalPathCount(*core, SubPath::UpdateType::V2));
    EXPECT_TRUE(main->isUpdateCandidateAdvanced(*core, SubPath::UpdateType::V2, now))
        << "two current local paths reach the threshold";
    endLocal(main, a);
    EXPECT_TRUE(main->shallV2Update()) << "a local path ended";
    static_cast<void>(b);
}

// Local paths start, add nodes and end on their own threads while the sender cycles: every
// local path is written as finished exactly once, and the main path ends with its last
// message after all of them.
TEST_F(LocalPathSendingTest, ThreadsEndLocalPathsWhileTheSenderCycles)
{
    buildCore();
    HTrelline h = 0;
    SubPath* main = startMain(&h);
    const std::uint32_t root = enter(h, 501);
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 25;
    const HLink l = link(main, h, main->currentNode(), THREADS * PER_THREAD);

    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done.load()) {
            send(SendState::UPDATED | SendState::V2_UPDATED);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < PER_THREAD; ++i) {
                const Local local = startLocal(main, l);
                enterOn(*local.path, 950);
                exitOn(*local.path);
                endLocal(main, local);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    exit(h, root);
    ASSERT_TRUE(endPath(h));
    for (int i = 0; i < 100 && !main->isLastMessageSent(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    sender.join();
    sendUpdate(main);

    // Each local path ends once: finished, or folded into an equal one of its cycle (the
    // local-path aggregation writes it as dropped).
    std::vector<int> finished(THREADS * PER_THREAD + 1, 0);
    std::vector<std::int64_t> order;
    bool last = false;
    for (const Received& message : visitor.messages) {
        EXPECT_FALSE(last) << "nothing after the last message";
        last = lastMessage(message);
        for (const Entry& e : entriesOf(message)) {
            order.push_back(e.id());
            if (e.id() > 0 && (e.has(LP_FINISHED) || e.has(LP_DROPPED))) {
                ++finished[static_cast<std::size_t>(e.id())];
            }
        }
        std::vector<std::int64_t> ids = idsOf(entriesOf(message));
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    }
    EXPECT_TRUE(last);
    for (std::size_t id = 1; id < finished.size(); ++id) {
        EXPECT_EQ(finished[id], 1) << "local path " << id;
    }
}

} // namespace
} // namespace correlationtest

namespace correlationtest {
namespace {

// A message with local-path entries that finds the allocator full waits in the serializer (its
// local paths were handed over with it) and goes out, before any newer message, in the first
// cycle with room.
TEST_F(LocalPathSendingTest, MessageWithLocalPathsWaitsForRoomAndGoesOutFirst)
{
    buildCore();
    agent::communication::MessageAllocator tiny(4096);
    void* filler = tiny.alloc(4096 - agent::communication::MessageAllocator::HEADER_SIZE);
    ASSERT_NE(filler, nullptr);
    const HTrelline h = endedMainWithLocalPath();
    const std::size_t inUse = core->pathsInUse();

    core->sendPaths(tiny, visitor, SendState{SendState::UPDATED});
    EXPECT_TRUE(visitor.messages.empty());
    EXPECT_EQ(visitor.notSent, 1u);
    EXPECT_EQ(core->serializer().pendingMessages(), 1u);
    EXPECT_GT(core->serializer().pendingBytes(), 0u);
    EXPECT_TRUE(logged("Not sending 1 path message(s). Last Reason: message allocator exhausted "
                       "(message kept for a later cycle)"));
    EXPECT_EQ(core->pathsInUse(), inUse - 1) << "the local path was handed over";

    // Still no room: it keeps waiting and is not reported twice.
    core->sendPaths(tiny, visitor, SendState{SendState::FINISHED | SendState::UPDATED});
    EXPECT_TRUE(visitor.messages.empty());
    EXPECT_EQ(visitor.notSent, 1u);
    EXPECT_EQ(core->serializer().pendingMessages(), 1u);

    // Room again, and a newer path waiting: the kept message goes first.
    tiny.free(filler);
    const HTrelline other = startPath(1);
    enter(other, 7);
    ASSERT_TRUE(endPath(other));
    core->sendPaths(tiny, visitor,
                    SendState{SendState::FINISHED | SendState::IGNORE_DELAY | SendState::UPDATED});
    ASSERT_EQ(visitor.messages.size(), 2u);
    expectMainWithLocalPath(visitor.messages[0], h);
    EXPECT_EQ(visitor.messages[1].handle, other);
    EXPECT_EQ(visitor.notSent, 1u);
    EXPECT_EQ(core->serializer().pendingMessages(), 0u);
    EXPECT_EQ(core->serializer().pendingBytes(), 0u);

    core->sendPaths(tiny, visitor, SendState{SendState::FINISHED | SendState::UPDATED});
    core->sendPaths(tiny, visitor, SendState{SendState::FINISHED});
    EXPECT_EQ(visitor.messages.size(), 2u) << "nothing twice";
    EXPECT_EQ(core->pathsInUse(), 0u);
}

// Only so many messages wait: a path beyond the bound is not written until they went out, and
// nothing is lost.
TEST_F(LocalPathSendingTest, WaitingMessagesAreBounded)
{
    using correlation::CorrelationSerializer;
    buildCore();
    agent::communication::MessageAllocator full(1 << 20);
    void* filler = full.alloc((1 << 20) - agent::communication::MessageAllocator::HEADER_SIZE);
    ASSERT_NE(filler, nullptr);
    std::vector<HTrelline> mains;
    for (std::size_t i = 0; i <= CorrelationSerializer::MAX_PENDING_MESSAGES; ++i) {
        mains.push_back(endedMainWithLocalPath());
    }

    core->sendPaths(full, visitor, SendState{SendState::UPDATED});
    EXPECT_TRUE(visitor.messages.empty());
    EXPECT_EQ(visitor.notSent, mains.size());
    EXPECT_EQ(core->serializer().pendingMessages(), CorrelationSerializer::MAX_PENDING_MESSAGES);
    EXPECT_EQ(core->serializer().messagesDroppedForBuffers(), mains.size());

    full.free(filler);
    core->sendPaths(full, visitor, SendState{SendState::UPDATED});
    ASSERT_EQ(visitor.messages.size(), mains.size()) << "the held-back path written at last";
    std::vector<HTrelline> received;
    for (const Received& message : visitor.messages) {
        expectMainWithLocalPath(message, message.handle);
        received.push_back(message.handle);
    }
    std::sort(received.begin(), received.end());
    EXPECT_EQ(std::unique(received.begin(), received.end()), received.end());
    EXPECT_EQ(core->serializer().pendingMessages(), 0u);
    EXPECT_EQ(visitor.notSent, mains.size()) << "nothing more held back";
}

// A forked child does not send its parent's waiting messages; the parent still does.
TEST_F(LocalPathSendingTest, ForkedChildDropsTheWaitingMessages)
{
    buildCore();
    agent::communication::MessageAllocator tiny(4096);
    void* filler = tiny.alloc(4096 - agent::communication::MessageAllocator::HEADER_SIZE);
    ASSERT_NE(filler, nullptr);
    const HTrelline h = endedMainWithLocalPath();
    core->sendPaths(tiny, visitor, SendState{SendState::UPDATED});
    ASSERT_EQ(core->serializer().pendingMessages(), 1u);
    tiny.free(filler);

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        core->resetAfterFork();
        RecordingVisitor childVisitor;
        core->sendPaths(tiny, childVisitor, SendState{SendState::FINISHED | SendState::UPDATED});
        _exit(core->serializer().pendingMessages() == 0 && childVisitor.messages.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    core->sendPaths(tiny, visitor, SendState{SendState::UPDATED});
    ASSERT_EQ(visitor.messages.size(), 1u);
    expectMainWithLocalPath(visitor.messages[0], h);
}

} // namespace
} // namespace correlationtest
