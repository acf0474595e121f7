// The node's times and marks and the node pool.

#include "CorrelationFixture.h"
#include "TestLink.h"

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodePool.h>
#include <correlation/spanprotocol/SpanId.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

using correlation::Node;
using correlation::NodePool;

namespace correlationtest {
namespace {

constexpr std::int64_t MS = 1'000'000;

class NodeTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override
    {
        build();
        startPath(0, false, &path);
        ASSERT_NE(path, nullptr);
    }
    correlation::SubPath* path = nullptr;
};

struct ExitCase {
    const char* name;
    std::int64_t entry, exit, entryCpu, exitCpu, suspensionCpu;
    bool check; // debugCheckCpuTimesNative
    std::int64_t duration, exitTime, cpu;
    std::int64_t parentChildrenDuration, parentChildrenCpu;
    const char* warning; // start of the expected warning, or null
};

TEST_F(NodeTest, ExitTimesCorrectNegativeDurationsAndImplausibleCpuTimes)
{
    const std::vector<ExitCase> cases = {
        {"plain", 1000, 5000, 100, 1100, 0, false, 4000, 5000, 1000, 4000, 1000, nullptr},
        {"exit before entry", 5000, 1000, 100, 200, 0, false, 0, 5000, 0, 0, 0,
         "Negative duration detected, entryTime(5'000ns) endTime(1'000ns)"},
        {"no entry cpu", 0, 2000, -1, 500, 0, false, 2000, 2000, -1, 2000, 0, nullptr},
        {"no exit cpu", 0, 2000, 10, -1, 0, false, 2000, 2000, -1, 2000, 0, nullptr},
        {"suspension taken out", 0, 10 * MS, 0, 4 * MS, 1 * MS, false, 10 * MS, 10 * MS, 3 * MS,
         10 * MS, 3 * MS, nullptr},
        {"cpu over duration within allowance", 0, 2 * MS, 0, 3 * MS, 0, true, 2 * MS, 2 * MS,
         2 * MS, 2 * MS, 2 * MS, nullptr},
        {"cpu over duration beyond allowance", 0, 2 * MS, 0, 1500 * MS, 0, true, 2 * MS, 2 * MS,
         2 * MS, 2 * MS, 2 * MS, "Detected invalid node CPU times (>duration)"},
        {"cpu over duration, check off", 0, 2 * MS, 0, 1500 * MS, 0, false, 2 * MS, 2 * MS, 2 * MS,
         2 * MS, 2 * MS, nullptr},
        {"negative cpu beyond allowance", 0, 2 * MS, 1500 * MS, 0, 0, true, 2 * MS, 2 * MS, 0,
         2 * MS, 0, "Detected invalid node CPU times (<0)"},
        {"negative cpu within allowance", 0, 2 * MS, 5 * MS, 4 * MS, 0, true, 2 * MS, 2 * MS, 0,
         2 * MS, 0, nullptr},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        config.setBoolean("debugCheckCpuTimesNative", c.check, 100, false);
        log.clear();
        Node parent;
        Node node;
        node.type = Node::Method;
        node.entryTime = c.entry;
        node.entryCpuTime = c.entryCpu;
        node.suspensionCpuTime = c.suspensionCpu;
        node.allocatedBytes = 7;
        node.childrenAllocatedBytes = 3;
        node.setExitTimes(*core, *path, &parent, c.exit, c.exitCpu);
        EXPECT_EQ(node.duration, c.duration);
        EXPECT_EQ(node.exitTime, c.exitTime);
        EXPECT_EQ(node.cpuTime, c.cpu);
        EXPECT_EQ(parent.childrenDuration, c.parentChildrenDuration);
        EXPECT_EQ(parent.childrenCpuTime, c.parentChildrenCpu);
        EXPECT_EQ(parent.childrenAllocatedBytes, 10);
        const std::vector<LogLine> lines = log.lines();
        if (c.warning == nullptr) {
            EXPECT_TRUE(lines.empty()) << lines.front().text;
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, util::Log::LEVEL_WARNING);
            EXPECT_EQ(lines[0].text.rfind(c.warning, 0), 0u) << lines[0].text;
        }
    }
}

TEST_F(NodeTest, MeasurementWindowAddsIdleTimeAndSuspensionCpuUpTheChain)
{
    Node root;
    Node child;
    child.parent = &root;
    EXPECT_FALSE(child.endPause(10, 10)); // none open
    EXPECT_TRUE(child.beginPause(100, 1000, 1));
    EXPECT_FALSE(child.beginPause(150, 1500, 1)); // the first start stays
    EXPECT_TRUE(child.endPause(400, 1300));
    EXPECT_EQ(child.idleTime, 300);
    EXPECT_EQ(child.suspensionCpuTime, 300);
    EXPECT_EQ(root.suspensionCpuTime, 300);
    EXPECT_EQ(root.idleTime, 0);

    // Kind 0 counts no idle time; an unmeasurable CPU start adds no CPU time.
    EXPECT_TRUE(child.beginPause(500, -7, 0));
    EXPECT_EQ(child.pauseStartCpu, -2);
    EXPECT_TRUE(child.endPause(900, 2000));
    EXPECT_EQ(child.idleTime, 300);
    EXPECT_EQ(child.suspensionCpuTime, 300);

    // The reference time counts when both ends are known.
    child.referenceTime = 50;
    child.addReferenceTime(80);
    child.addReferenceTime(-1);
    EXPECT_EQ(child.idleTime, 330);
}

TEST_F(NodeTest, CompletionGivesAnOpenMethodNodeDurationZero)
{
    Node method;
    method.type = Node::Method;
    EXPECT_FALSE(method.isCompleted());
    EXPECT_FALSE(method.markCompleted());
    EXPECT_EQ(method.duration, 0);
    EXPECT_TRUE(method.isCompleted());
    EXPECT_TRUE(method.markCompleted());

    Node exception;
    exception.type = Node::Exception;
    exception.markCompleted();
    EXPECT_EQ(exception.duration, -1); // only method nodes get a duration
    EXPECT_TRUE(exception.isCompleted());

    Node link;
    link.type = Node::Link;
    link.setLink(nullptr, false);
    EXPECT_TRUE(link.isCompleted());
    EXPECT_TRUE(link.asynchronousLink);
    EXPECT_TRUE(link.isContentChanged());
}

struct LinkSpanIdCase {
    const char* name;
    std::uint8_t linkType;
    std::optional<correlation::SpanId> linkSpanId;
    bool withParent;
    std::optional<correlation::SpanId> parentSpanId;
    bool ownSpanIdMark;
    bool useLinkNodeVersion, markAfter;
    const char* message; // start of the expected log line, or null
    int level;
};

TEST_F(NodeTest, LinkSpanIdIsCheckedAgainstTheParentAndEachDiscrepancyLoggedOnce)
{
    constexpr correlation::SpanId A{1, 2, 3, 4, 5, 6, 7, 8};
    constexpr correlation::SpanId B{1, 2, 3, 4, 5, 6, 7, 9};
    constexpr std::uint8_t RA4 = correlation::Link::TYPE_RA4;
    constexpr std::uint8_t W3C = correlation::Link::TYPE_TRACE_CONTEXT;
    constexpr int INFO = util::Log::LEVEL_INFO;
    const std::vector<LinkSpanIdCase> cases = {
        {"own id confirmed by the parent", RA4, A, true, A, true, true, false, nullptr, 0},
        {"equal ids", W3C, A, true, A, false, true, false, nullptr, 0},
        {"ids differ", RA4, A, true, B, true, false, true, "SpanId Discrepancy (not equal) on ",
         INFO},
        {"parent without id", RA4, A, true, std::nullopt, false, false, false,
         "SpanId Discrepancy (one empty) on ", INFO},
        // The case before logged the one-empty line already.
        {"link without id", W3C, std::nullopt, true, A, false, false, false, nullptr, 0},
        {"other link kinds are not checked", correlation::Link::TYPE_FW3, A, true, B, false, false,
         false, nullptr, 0},
        {"no parent", RA4, A, false, std::nullopt, false, false, false,
         "SpanId Discrepancy (no ParentNode) on ", util::Log::LEVEL_WARNING},
    };
    for (int round = 0; round < 2; ++round) {
        for (const LinkSpanIdCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " round " << round);
            log.clear();
            auto link = std::make_shared<correlationtest::TestLink>("L", c.linkType);
            link->spanId = c.linkSpanId;
            link->setLinkByte(c.ownSpanIdMark ? 1 : 0);
            Node parent;
            parent.hasSpanId = c.parentSpanId.has_value();
            parent.spanId = c.parentSpanId.value_or(correlation::SpanId{});
            Node node;
            node.type = Node::Link;
            node.parent = c.withParent ? &parent : nullptr;
            node.hasSpanId = !c.withParent; // only read without a parent
            node.spanId = A;
            node.setLink(link, true);
            node.checkLinkSpanId(*core, *path);
            EXPECT_EQ(node.useLinkNodeVersion, c.useLinkNodeVersion);
            EXPECT_EQ(link->getLinkByte() != 0, c.markAfter);
            const std::vector<LogLine> lines = log.lines();
            if (c.message == nullptr || round == 1) { // each message once per correlation
                EXPECT_TRUE(lines.empty()) << lines.front().text;
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].level, c.level);
                EXPECT_EQ(lines[0].text.rfind(c.message, 0), 0u) << lines[0].text;
            }
        }
    }
    Node withoutLink;
    withoutLink.type = Node::Link;
    withoutLink.checkLinkSpanId(*core, *path); // nothing to check
    EXPECT_FALSE(withoutLink.useLinkNodeVersion);
}

TEST_F(NodeTest, OnlyACompletedTopNodeTakesThePathsTopNodeSpanAttributes)
{
    const util::HashableString key("http.route");
    correlation::SpanAttributes staged;
    ASSERT_FALSE(staged.add(key, correlation::CaptureValue(std::int64_t{7})).isError());
    path->setTopNodeSpanAttributes(staged);

    Node child;
    child.type = Node::Method;
    child.depth = 1;
    child.markCompleted();
    child.onTopNodeCompleted(*core, *path);
    Node top;
    top.type = Node::Method;
    top.onTopNodeCompleted(*core, *path); // still open
    EXPECT_EQ(child.spanAttributes().size(), 0u);
    EXPECT_EQ(top.spanAttributes().size(), 0u);

    top.markCompleted();
    top.onTopNodeCompleted(*core, *path);
    EXPECT_NE(top.spanAttributes().find(key), nullptr);
    EXPECT_FALSE(path->takeTopNodeSpanAttributes().has_value()); // taken out of the path
}

TEST_F(NodeTest, LoggingContentIsLoggedWithIndentedLinesAndDropped)
{
    Node node;
    EXPECT_FALSE(node.hasLoggingContent());
    node.updateLoggingContent([](correlation::NodeLoggingContent& c) { c.text = "IDX: 1"; });
    node.updateLoggingContent([](correlation::NodeLoggingContent& c) {
        c.text += " Method";
        c.lines = {"SqlAttachment a", "WebRequest b"};
    });
    log.setLevel(util::Log::LEVEL_DEBUG);
    log.clear();
    node.dumpLoggingContent(*core);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "IDX: 1 Method",
                               std::string(24, ' ') + "+ SqlAttachment a",
                               std::string(24, ' ') + "+ WebRequest b",
                           }));
    EXPECT_FALSE(node.hasLoggingContent());
    log.clear();
    node.dumpLoggingContent(*core); // nothing left
    // A log that takes no debug lines gets nothing; the content is dropped all the same.
    node.updateLoggingContent([](correlation::NodeLoggingContent& c) { c.text = "not shown"; });
    log.setLevel(util::Log::LEVEL_NONE);
    node.dumpLoggingContent(*core);
    const std::vector<std::string> texts = log.texts();
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "not shown"), texts.end());
    EXPECT_FALSE(node.hasLoggingContent());
}

template <typename Set>
Set attributesOf(std::initializer_list<std::pair<const char*, std::int64_t>> values)
{
    Set set;
    for (const auto& [key, value] : values) {
        EXPECT_TRUE(
            set.add(util::HashableString(key), correlation::CaptureValue(value)).isSuccess());
    }
    return set;
}

std::int64_t valueOf(const correlation::ResourceAttributes& set, const char* key)
{
    const correlation::Attribute* found = set.find(util::HashableString(key));
    return found != nullptr ? found->getValue().getInt64() : -1;
}

TEST_F(NodeTest, ResourceAttributesAreRefusedOnceTheNodeIsFinishedOrSerialized)
{
    using correlation::ResourceAttributes;
    Node open;
    open.type = Node::Method;
    ASSERT_TRUE(open.setResourceAttributes(attributesOf<ResourceAttributes>({{"a", 1}, {"b", 2}}))
                    .isSuccess());
    ASSERT_TRUE(
        open.setResourceAttributes(attributesOf<ResourceAttributes>({{"a", 3}})).isSuccess());
    ASSERT_TRUE(open.setResourceAttribute(util::HashableString("b"),
                                          correlation::CaptureValue(std::int64_t{4}))
                    .isSuccess());
    EXPECT_EQ(valueOf(open.resourceAttributes(), "a"), 3); // the new value wins
    EXPECT_EQ(valueOf(open.resourceAttributes(), "b"), 4);

    const std::string finished = "Can't set resource attributes: Node is already finished";
    const std::string serialized =
        "Can't set resource attributes: Node was serialized at least once";
    struct Case {
        const char* name;
        bool completed, serialized;
        const std::string& refusal;
    };
    for (const Case& c :
         {Case{"completed and serialized", true, true, finished},
          Case{"completed", true, false, finished}, Case{"serialized", false, true, serialized}}) {
        SCOPED_TRACE(c.name);
        Node node;
        node.type = Node::Method;
        ASSERT_TRUE(node.setResourceAttribute(util::HashableString("kept"),
                                              correlation::CaptureValue(std::int64_t{1}))
                        .isSuccess());
        if (c.completed) {
            node.markCompleted();
        }
        if (c.serialized) {
            node.setResourceAttributesSerialized();
        }
        EXPECT_EQ(
            node.setResourceAttributes(attributesOf<ResourceAttributes>({{"x", 1}})).message(),
            c.refusal);
        EXPECT_EQ(node.setResourceAttribute(util::HashableString("kept"),
                                            correlation::CaptureValue(std::int64_t{9}))
                      .message(),
                  c.refusal);
        EXPECT_TRUE(node.setResourceAttributes(ResourceAttributes{}).isSuccess()); // nothing to do
        EXPECT_EQ(node.resourceAttributes().size(), 1u);
        EXPECT_EQ(valueOf(node.resourceAttributes(), "kept"), 1);
    }
}

TEST_F(NodeTest, ResourceAttributesFlowDownFromTheTopNodeAndOwnValuesWin)
{
    using correlation::ResourceAttributes;
    Node top;
    Node middle;
    Node leaf;
    Node alone;
    middle.parent = &top;
    leaf.parent = &middle;
    ASSERT_TRUE(top.setResourceAttributes(attributesOf<ResourceAttributes>({{"a", 2}, {"b", 3}}))
                    .isSuccess());
    ASSERT_TRUE(leaf.setResourceAttributes(attributesOf<ResourceAttributes>({{"a", 1}, {"c", 4}}))
                    .isSuccess());

    leaf.resolveResourceAttributes(nullptr); // resolves its callers first
    const ResourceAttributes onLeaf = leaf.resourceAttributes();
    EXPECT_EQ(onLeaf.size(), 3u);
    EXPECT_EQ(valueOf(onLeaf, "a"), 1);
    EXPECT_EQ(valueOf(onLeaf, "b"), 3);
    EXPECT_EQ(valueOf(onLeaf, "c"), 4);
    // A node without a set of its own shares its caller's; the caller's set is unchanged.
    EXPECT_EQ(middle.getResourceAttributes(), top.getResourceAttributes());
    EXPECT_EQ(top.resourceAttributes().size(), 2u);
    // Once resolution began, the node takes no more resource attributes.
    EXPECT_EQ(leaf.setResourceAttribute(util::HashableString("d"),
                                        correlation::CaptureValue(std::int64_t{5}))
                  .message(),
              "Can't set resource attributes: Node is being prepared for serialization");

    alone.resolveResourceAttributes(nullptr); // no caller, no local-link source
    EXPECT_EQ(alone.getResourceAttributes(), nullptr);
}

TEST_F(NodeTest, TakenResourceAttributesReplaceTheNodesSetWhileItIsOpen)
{
    using correlation::ResourceAttributes;
    const auto set = [](std::int64_t value) {
        return std::make_shared<ResourceAttributes>(
            attributesOf<ResourceAttributes>({{"k", value}}));
    };
    Node node;
    node.type = Node::Method;
    node.takeResourceAttributes(set(1));
    node.takeResourceAttributes(std::make_shared<ResourceAttributes>()); // empty: ignored
    node.takeResourceAttributes(nullptr);
    EXPECT_EQ(valueOf(node.resourceAttributes(), "k"), 1);
    node.takeResourceAttributes(set(2));
    EXPECT_EQ(valueOf(node.resourceAttributes(), "k"), 2);
    node.markCompleted();
    node.takeResourceAttributes(set(3));
    EXPECT_EQ(valueOf(node.resourceAttributes(), "k"), 2);
}

TEST_F(NodeTest, SpanAttributeTargetsFillTheSpanAndThePropagatedSets)
{
    using correlation::SpanAttributes;
    const auto propagated = [](Node& node) {
        std::unique_ptr<SpanAttributes> taken = node.takePropagatedSpanAttributes();
        return taken ? taken->size() : std::size_t{0};
    };
    Node node;
    EXPECT_EQ(node.takePropagatedSpanAttributes(), nullptr); // none yet

    // Propagated only: a first set is taken over without marking the content changed.
    ASSERT_TRUE(node.addSpanAttributes(attributesOf<SpanAttributes>({{"p", 1}}),
                                       Node::PROPAGATED_SPAN_ATTRIBUTES)
                    .isSuccess());
    EXPECT_FALSE(node.isContentChanged());
    EXPECT_EQ(node.spanAttributes().size(), 0u);
    ASSERT_TRUE(node.addSpanAttributes(attributesOf<SpanAttributes>({{"q", 2}}),
                                       Node::PROPAGATED_SPAN_ATTRIBUTES)
                    .isSuccess());
    EXPECT_TRUE(node.isContentChanged());
    EXPECT_EQ(propagated(node), 2u);
    EXPECT_EQ(propagated(node), 0u); // an empty set stays behind

    // Both: a copy into the span attributes, the set into the propagated ones; KeepExisting
    // keeps a value present.
    ASSERT_TRUE(node.addSpanAttributes(attributesOf<SpanAttributes>({{"k", 1}})).isSuccess());
    ASSERT_TRUE(node.addSpanAttributes(attributesOf<SpanAttributes>({{"k", 5}, {"m", 6}}),
                                       Node::BOTH_SPAN_ATTRIBUTE_SETS,
                                       Node::OverwritePolicy::KeepExisting)
                    .isSuccess());
    const SpanAttributes own = node.spanAttributes();
    EXPECT_EQ(own.size(), 2u);
    EXPECT_EQ(own.find(util::HashableString("k"))->getValue().getInt64(), 1);
    EXPECT_EQ(propagated(node), 2u);

    // A full span set refuses the copy; the propagated set stays as it was.
    Node full;
    SpanAttributes many;
    for (int i = 0; i < static_cast<int>(correlation::MAX_ATTRIBUTES_PER_NODE); ++i) {
        ASSERT_TRUE(many.add(util::HashableString("a" + std::to_string(i)),
                             correlation::CaptureValue(std::int64_t{i}))
                        .isSuccess());
    }
    full.addSpanAttributes(std::move(many)); // taken over whole
    ASSERT_EQ(full.spanAttributes().size(), correlation::MAX_ATTRIBUTES_PER_NODE);
    const util::Result refused = full.addSpanAttributes(attributesOf<SpanAttributes>({{"z", 1}}),
                                                        Node::BOTH_SPAN_ATTRIBUTE_SETS);
    EXPECT_EQ(refused.message(), "Attribute limit reached, not adding any more attributes");
    EXPECT_EQ(full.takePropagatedSpanAttributes(), nullptr);
}

// The application thread adds propagated span attributes while the sending thread takes
// them out: every accepted attribute is taken exactly once.
TEST_F(NodeTest, PropagatedSpanAttributesAddedWhileTheSenderTakesThemAreTakenOnce)
{
    using correlation::SpanAttributes;
    constexpr int ADDS = 4000;
    Node node;
    std::atomic<bool> adding{true};
    std::size_t accepted = 0;
    std::size_t taken = 0;
    std::thread application([&] {
        for (int i = 0; i < ADDS; ++i) {
            SpanAttributes one;
            one.add(util::HashableString("k" + std::to_string(i)),
                    correlation::CaptureValue(std::int64_t{i}));
            if (node.addSpanAttributes(std::move(one), Node::PROPAGATED_SPAN_ATTRIBUTES)
                    .isSuccess()) {
                ++accepted;
            }
        }
        adding.store(false);
    });
    std::thread sender([&] {
        while (adding.load()) {
            if (std::unique_ptr<SpanAttributes> out = node.takePropagatedSpanAttributes()) {
                taken += out->size();
            }
        }
    });
    application.join();
    sender.join();
    if (std::unique_ptr<SpanAttributes> rest = node.takePropagatedSpanAttributes()) {
        taken += rest->size();
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(taken, accepted);
}

TEST_F(NodeTest, SpanLinksAreCappedAndRefusedOnceTheNodeCompleted)
{
    correlation::SpanLink link;
    link.spanId = {1, 2, 3, 4, 5, 6, 7, 8};
    Node node;
    node.type = Node::Method;
    EXPECT_FALSE(node.addSpanLink(link, 0));
    EXPECT_FALSE(node.attachmentsAdded);
    EXPECT_TRUE(node.addSpanLink(link, 2));
    EXPECT_TRUE(node.attachmentsAdded);
    EXPECT_TRUE(node.isContentChanged());
    EXPECT_TRUE(node.addSpanLink(link, 2));
    EXPECT_FALSE(node.addSpanLink(link, 2)); // the third of at most two
    EXPECT_EQ(node.spanLinks().size(), 2u);
    node.markCompleted();
    EXPECT_FALSE(node.addSpanLink(link, 5));
    EXPECT_EQ(node.spanLinks().size(), 2u);
}

TEST_F(NodeTest, DebugTextShowsKindIdentityAndTimes)
{
    Node node;
    node.type = Node::Method;
    node.depth = 2;
    node.serialNo = 17;
    node.methodId = 99;
    node.spanId = {0, 0, 0, 0, 0, 0, 0x12, 0xab};
    node.hasSpanId = true;
    node.duration = 1'500'000;
    node.cpuTime = 500'000;
    node.creator = Node::CREATOR_SDK << 4;
    EXPECT_EQ(node.toDebugString(*core),
              "NODE: SpanId(00000000000012ab) FINISHED SDK Method depth(2) indexNo(-1) "
              "serialNo(17) unused(FALSE) contentChged(FALSE) durationUs(1'500us) "
              "cpuDurationUs(500us)  aggr[excl(FALSE) info(FALSE) root(FALSE) fin(FALSE)] "
              "method[99, cat=0, art=FALSE, drp=FALSE]");
    Node link;
    link.type = Node::Link;
    EXPECT_EQ(link.toDebugString(*core),
              "NODE: SpanId(null) Link depth(0) indexNo(-1) serialNo(0) unused(FALSE) "
              "contentChged(FALSE) SYNC LinkId(-1) SpanId(null) Creator(CreationApi::Undefined) ");
    EXPECT_STREQ(Node::kindName(9), "Undefined");
}

// The call-node mark follows the first added attachment whose kind makes a call node, by the
// single add and by the staged batch alike.
TEST_F(NodeTest, AttachmentOfACallKindMakesItsNodeACallNode)
{
    const correlation::AttachmentKindInfo* callKind = nullptr;
    const correlation::AttachmentKindInfo* otherKind = nullptr;
    for (const correlation::AttachmentKindInfo& kind : correlation::ATTACHMENT_KINDS) {
        if (kind.built && !kind.entryOnly && (kind.call ? !callKind : !otherKind)) {
            (kind.call ? callKind : otherKind) = &kind;
        }
    }
    ASSERT_NE(callKind, nullptr);
    ASSERT_NE(otherKind, nullptr);

    Node single;
    single.type = Node::Method;
    ASSERT_TRUE(
        single.addAttachment(*core, path, core->allocateAttachment(otherKind->type), false));
    EXPECT_FALSE(single.isCallNode()) << otherKind->className;
    ASSERT_TRUE(single.addAttachment(*core, path, core->allocateAttachment(callKind->type), false));
    EXPECT_TRUE(single.isCallNode()) << callKind->className;

    Node batched;
    batched.type = Node::Method;
    std::vector<std::pair<std::int32_t, std::shared_ptr<correlation::Attachment>>> batch;
    batch.emplace_back(otherKind->type, core->allocateAttachment(otherKind->type));
    batch.emplace_back(callKind->type, core->allocateAttachment(callKind->type));
    batched.addAttachments(*core, path, batch, false, false);
    EXPECT_TRUE(batched.isCallNode());
    EXPECT_EQ(batched.attachmentCount(), 2);
}

TEST_F(NodeTest, DebugTextNamesTheLinkOrTheAttachmentsAndTheDirectService)
{
    using correlation::Link;
    struct Case {
        const char* name;
        bool withLink, synchronous;
        std::int32_t word;
        std::uint8_t origin;
        const char* text;
    };
    const Case cases[] = {
        {"no link", false, false, 0, 0,
         "ASYNC LinkId(-1) SpanId(null) Creator(CreationApi::Undefined)"},
        {"created", true, true, (1 << 31) | (3 << 27) | 77, Link::ORIGIN_CREATE_LINK,
         "SYNC LinkId(77) SpanId(0123456789abcdef) Creator(CreationApi::Create)"},
        {"add-serialize", true, false, 5, Link::ORIGIN_CREATE_ADD_SERIALIZE,
         "Creator(CreationApi::CreateAddSerialize)"},
        {"incoming", true, false, 5, Link::ORIGIN_INCOMING, "Creator(CreationApi::Deserialize)"},
        {"context", true, false, 5, Link::ORIGIN_SUBPATH_CONTEXT,
         "Creator(CreationApi::SubPathContext)"},
        {"unknown", true, false, 5, 9, "Creator(invalid CreationApi enum)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        node.type = Node::Link;
        if (c.withLink) {
            auto link = std::make_shared<TestLink>();
            link->linkIdWord = c.word;
            link->spanId = correlation::SpanId{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
            link->setOrigin(static_cast<Link::Origin>(c.origin));
            node.setLink(link, c.synchronous);
        } else {
            node.asynchronousLink = true;
        }
        EXPECT_NE(node.toDebugString(*core).find(c.text), std::string::npos)
            << node.toDebugString(*core);
    }

    Node method;
    method.type = Node::Method;
    EXPECT_EQ(method.toDebugString(*core).find("Attachments("), std::string::npos);
    ASSERT_TRUE(method.addAttachment(*core, path, core->allocateAttachment(99), false));
    ASSERT_TRUE(method.addAttachment(*core, path, core->allocateAttachment(2), false));
    method.setCustomService(util::HashableString("billing"));
    const std::string text = method.toDebugString(*core);
    EXPECT_NE(text.find(" Attachments(TestAttachment AutosensorAttachment ) DirectSetCS("),
              std::string::npos)
        << text;
}

// Release empties the node under its lock: attachments, link, custom service, attribute sets
// and span links; without a path there are no link records to tell.
TEST_F(NodeTest, ReleasedNodeGivesUpEverythingItHolds)
{
    Node node;
    node.type = Node::Method;
    ASSERT_TRUE(node.addAttachment(*core, path, core->allocateAttachment(99), false));
    node.setCustomService(util::HashableString("svc"));
    ASSERT_TRUE(
        node.setResourceAttributes(attributesOf<correlation::ResourceAttributes>({{"a", 1}}))
            .isSuccess());
    ASSERT_TRUE(node.addSpanAttributes(attributesOf<correlation::SpanAttributes>({{"s", 1}}),
                                       Node::BOTH_SPAN_ATTRIBUTE_SETS)
                    .isSuccess());
    ASSERT_TRUE(node.addSpanLink(correlation::SpanLink{}, 4));
    node.ensureAggregationContent();

    node.releaseResources(*core, nullptr);
    EXPECT_EQ(node.attachmentCount(), 0);
    EXPECT_FALSE(node.customService().has_value());
    EXPECT_EQ(node.getResourceAttributes(), nullptr);
    EXPECT_TRUE(node.spanAttributes().empty());
    EXPECT_EQ(node.takePropagatedSpanAttributes(), nullptr);
    EXPECT_TRUE(node.spanLinks().empty());
    EXPECT_FALSE(node.aggregationContent().has_value());
    EXPECT_EQ(node.resourceResolutionState(), 2);
    node.resolveResourceAttributes(nullptr);
    EXPECT_EQ(node.resourceResolutionState(), 2) << "final: no resolution after release";
}

// The pool resets a node given back in place, without clearing its memory first: a node that
// went through a whole call, attachment and exit included, must come out as a new one.
TEST_F(NodeTest, ANodeGivenBackAfterAFullCallComesOutAsANewNode)
{
    const auto state = [](const Node& n) {
        return std::make_tuple(
            n.methodId, n.serialNo, n.sensorId, n.indexNo, n.depth, n.flagWord(),
            static_cast<int>(n.type), n.parent, n.entryTime, n.exitTime, n.exitTime32,
            n.referenceTime, n.duration, n.entryCpuTime, n.cpuTime, n.childrenDuration,
            n.childrenCpuTime, n.suspensionCpuTime, n.idleTime, n.pauseStartTime, n.pauseStartCpu,
            n.pauseKind, n.spanId, n.hasSpanId, n.aggregatable, n.childCall, n.exitByException,
            n.attachmentsAdded, n.processingPending, n.isCompleted(), n.isExited(),
            n.isContentChanged(), n.nextInPath(), n.attachmentCount());
    };
    correlation::NodePool& pool = core->nodePool();
    Node parent;
    Node::UniquePtr node = pool.take();
    ASSERT_TRUE(node);
    node->type = Node::Method;
    node->setFlagWord(0x00030201);
    node->methodId = 42;
    node->serialNo = 7;
    node->depth = 3;
    node->parent = &parent;
    node->entryTime = 1000;
    node->entryCpuTime = 500;
    node->referenceTime = 10;
    node->spanId = correlation::generateRandomSpanId();
    node->hasSpanId = true;
    node->exitByException = true;
    node->processingPending = 1;
    ASSERT_TRUE(node->addAttachment(*core, path, core->allocateAttachment(99), false));
    ASSERT_TRUE(node->beginPause(1000, 500, 1));
    node->addReferenceTime(30);
    node->setExitTimes(*core, *path, &parent, 3000, 900);
    node->setCompleted();
    node->setExited();
    node->setContentChanged(true);
    node->releaseResources(*core, path);
    const Node* const used = node.get();
    node.reset();

    // The thread's cache hands the node just given back out first.
    const Node::UniquePtr again = pool.take();
    ASSERT_EQ(again.get(), used);
    const Node fresh;
    EXPECT_EQ(state(*again), state(fresh));
    EXPECT_EQ(again->pool(), &pool);
}

TEST(SpanIdTest, RandomSpanIdsAreNeverZeroAndDiffer)
{
    std::set<correlation::SpanId> seen;
    for (int i = 0; i < 1000; ++i) {
        const correlation::SpanId id = correlation::generateRandomSpanId();
        EXPECT_TRUE(correlation::isValidSpanId(id));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(correlation::toHexString({1, 2, 3, 4, 5, 6, 7, 0xff}), "01020304050607ff");
}

class NodePoolTest : public ::testing::Test {
protected:
    std::atomic<std::uint32_t> limit{4};
    correlation::CorrelationState::PoolData pools;
    static constexpr int IN_USE = correlation::CorrelationState::PoolData::NODE_POOL_SIZE;
};

TEST_F(NodePoolTest, TakesUpToTheLimitAndReusesFreedNodes)
{
    NodePool pool(&limit, &pools, 4, 2);
    std::vector<Node::UniquePtr> nodes;
    for (int i = 0; i < 4; ++i) {
        nodes.push_back(pool.take());
        ASSERT_TRUE(nodes.back());
        EXPECT_EQ(nodes.back()->pool(), &pool);
    }
    EXPECT_FALSE(pool.take()); // the limit
    EXPECT_EQ(pools.values[IN_USE].load(), 4);
    EXPECT_EQ(pools.values[IN_USE + 1].load(), 3); // the largest count seen before a take
    EXPECT_EQ(pool.getCreatedCount(), 4u);

    // A node comes back reset; past the keep limit nodes are freed.
    nodes[0]->serialNo = 5;
    nodes[0]->setContentChanged(true);
    Node* first = nodes[0].get();
    nodes.clear();
    EXPECT_EQ(pool.getInUse(), 0);
    EXPECT_EQ(pool.getFreeCount(), 2u);

    Node::UniquePtr again = pool.take();
    Node::UniquePtr again2 = pool.take();
    Node::UniquePtr fresh = pool.take();
    EXPECT_EQ(pool.getCreatedCount(), 5u); // two reused, one new
    for (Node* n : {again.get(), again2.get()}) {
        EXPECT_EQ(n->serialNo, 0u);
        EXPECT_FALSE(n->isContentChanged());
        EXPECT_EQ(n->pool(), &pool);
    }
    static_cast<void>(first);

    // A lower limit applies at once.
    limit = 2;
    EXPECT_FALSE(pool.take());
}

TEST_F(NodePoolTest, AdmissionThresholdIsEightyPercentOfTheLimit)
{
    limit = 1000;
    NodePool pool(&limit, &pools);
    EXPECT_EQ(pool.getThreshold(), 800u);
    pools.values[IN_USE] = 799;
    EXPECT_FALSE(pool.isOnLimit());
    pools.values[IN_USE] = 800;
    EXPECT_TRUE(pool.isOnLimit());
    limit = 1001; // recomputed for a new limit, rounded down
    EXPECT_EQ(pool.getThreshold(), 800u);
    limit = 4'000'000'000u; // no 32-bit wrap
    EXPECT_EQ(pool.getThreshold(), 3'200'000'000u);
    pools.values[IN_USE] = 0;
}

TEST_F(NodePoolTest, ConcurrentTakesAndReturnsBalance)
{
    limit = 100000;
    NodePool pool(&limit, &pools);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool] {
            std::vector<Node::UniquePtr> held;
            for (int i = 0; i < 2000; ++i) {
                held.push_back(pool.take());
                if (held.size() == 16) {
                    held.clear();
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(pool.getInUse(), 0);
    EXPECT_LE(pool.getCreatedCount(), 64u);
    EXPECT_EQ(pool.getFreeCount(), pool.getCreatedCount());
}

/// A thread that takes nodes from a pool and gives them back (so that its cache holds them),
/// then waits until released and runs a second step.
class CachingThread {
public:
    CachingThread(NodePool& pool, int nodes, std::function<void()> then = {})
        : m_thread([this, &pool, nodes, then = std::move(then)] {
              std::vector<Node::UniquePtr> held;
              for (int i = 0; i < nodes; ++i) {
                  held.push_back(pool.take());
              }
              held.clear();
              m_cached.count_down();
              m_release.wait();
              if (then) {
                  then();
              }
          })
    {
        m_cached.wait();
    }
    CachingThread(const CachingThread&) = delete;
    CachingThread& operator=(const CachingThread&) = delete;
    ~CachingThread() { finish(); }
    void finish()
    {
        if (m_thread.joinable()) {
            m_release.count_down();
            m_thread.join();
        }
    }

private:
    std::latch m_cached{1};
    std::latch m_release{1};
    std::thread m_thread;
};

TEST_F(NodePoolTest, NodesCachedByAThreadAreFreeAndReturnWhenItExits)
{
    limit = 1000;
    NodePool pool(&limit, &pools);
    CachingThread thread(pool, 10);
    // Cached nodes are free, not in use, and do not count against the limit.
    EXPECT_EQ(pool.getFreeCount(), 10u);
    EXPECT_EQ(pool.getInUse(), 0);
    limit = 10;
    std::vector<Node::UniquePtr> mine;
    for (int i = 0; i < 10; ++i) {
        mine.push_back(pool.take());
        ASSERT_TRUE(mine.back());
    }
    EXPECT_FALSE(pool.take()); // the limit holds with nodes in the caches too
    EXPECT_EQ(pool.getCreatedCount(), 20u);
    mine.clear();

    thread.finish();
    EXPECT_EQ(pool.getFreeCount(), 20u);
    // The exited thread's nodes serve other threads.
    for (int i = 0; i < 10; ++i) {
        mine.push_back(pool.take());
    }
    std::thread([&] { mine.clear(); }).join(); // given back on another thread
    for (int i = 0; i < 20; ++i) {
        mine.push_back(pool.take());
        ASSERT_TRUE(i < 10 || !mine.back());
    }
    EXPECT_EQ(pool.getCreatedCount(), 20u);
    EXPECT_EQ(pool.getInUse(), 10);
}

TEST_F(NodePoolTest, ManyNodesGivenBackOnOneThreadReachTheSharedList)
{
    limit = 100000;
    NodePool pool(&limit, &pools);
    std::vector<Node::UniquePtr> nodes;
    for (int i = 0; i < 1000; ++i) {
        nodes.push_back(pool.take());
    }
    nodes.clear(); // past the cache's capacity: drained in batches
    EXPECT_EQ(pool.getFreeCount(), 1000u);
    std::size_t taken = 0;
    std::thread([&] {
        std::vector<Node::UniquePtr> others;
        for (int i = 0; i < 1000; ++i) {
            others.push_back(pool.take());
        }
        taken = others.size();
    }).join();
    EXPECT_EQ(taken, 1000u);
    EXPECT_LE(pool.getCreatedCount(), 1000u + NodePool::CACHE_CAPACITY);
    EXPECT_EQ(pool.getFreeCount(), pool.getCreatedCount());
}

TEST_F(NodePoolTest, TheSharedListHandsOutTheNodeFreedLongestAgoFirst)
{
    // Below the caches' keep limit every node goes through the shared list. It starts with
    // room for two and grows while the ring holds nodes that wrapped around its end.
    limit = 100;
    NodePool pool(&limit, &pools, 2, 6);
    std::vector<Node::UniquePtr> nodes;
    std::vector<Node*> order;
    for (int i = 0; i < 8; ++i) {
        nodes.push_back(pool.take());
        order.push_back(nodes.back().get());
    }
    const auto giveBack = [&](int index) { nodes[static_cast<std::size_t>(index)].reset(); };
    const auto takeInto = [&](int index) {
        nodes[static_cast<std::size_t>(index)] = pool.take();
        return nodes[static_cast<std::size_t>(index)].get();
    };
    giveBack(0);
    giveBack(1);
    EXPECT_EQ(takeInto(0), order[0]);
    giveBack(2); // wraps around the ring's end
    giveBack(3); // grows the ring
    giveBack(4);
    EXPECT_EQ(takeInto(2), order[1]);
    EXPECT_EQ(takeInto(1), order[2]);
    for (int i : {5, 6, 7, 0, 1, 2}) {
        giveBack(i);
    }
    EXPECT_EQ(pool.getFreeCount(), 6u); // the keep limit: the last two given back were freed
    std::vector<Node::UniquePtr> held;
    for (Node* expected : {order[3], order[4], order[5], order[6], order[7], order[0]}) {
        held.push_back(pool.take());
        EXPECT_EQ(held.back().get(), expected);
    }
    EXPECT_EQ(pool.getFreeCount(), 0u);
}

TEST_F(NodePoolTest, AThreadRefillingItsCacheGetsTheNodesFreedFirst)
{
    // The nodes another thread freed last are still in that thread's core: a refill takes
    // the oldest batch of the shared list instead.
    limit = 100000;
    NodePool pool(&limit, &pools);
    std::vector<Node::UniquePtr> nodes;
    for (int i = 0; i < 1000; ++i) {
        nodes.push_back(pool.take());
    }
    std::vector<Node*> freedFirst;
    for (std::size_t i = 0; i < NodePool::CACHE_CAPACITY; ++i) {
        freedFirst.push_back(nodes[i].get());
    }
    // In order: the cache drains its older half to the shared list each time it is full.
    for (Node::UniquePtr& node : nodes) {
        node.reset();
    }
    Node* taken = nullptr;
    std::thread([&] {
        Node::UniquePtr node = pool.take();
        taken = node.get();
    }).join();
    EXPECT_NE(std::find(freedFirst.begin(), freedFirst.end(), taken), freedFirst.end());
}

TEST_F(NodePoolTest, APoolDestroyedWhileAnotherThreadCachesItsNodes)
{
    limit = 1000;
    auto first = std::make_unique<NodePool>(&limit, &pools);
    std::unique_ptr<NodePool> second;
    std::uint64_t createdBySecond = 0;
    bool freshFromSecond = false;
    {
        CachingThread thread(*first, 5, [&] {
            // The cache still holds the first pool's nodes; the second pool (perhaps at the
            // same address) must not hand them out.
            Node::UniquePtr node = second->take();
            freshFromSecond = node && node->pool() == second.get();
            createdBySecond = second->getCreatedCount();
        });
        EXPECT_EQ(first->getFreeCount(), 5u);
        first.reset();
        second = std::make_unique<NodePool>(&limit, &pools);
        EXPECT_EQ(second->getFreeCount(), 0u);
    }
    EXPECT_TRUE(freshFromSecond);
    EXPECT_EQ(createdBySecond, 1u);
    EXPECT_EQ(second->getFreeCount(), 1u); // the thread's exit returned the node
    EXPECT_EQ(second->getInUse(), 0);
}

TEST_F(NodePoolTest, AForkedChildKeepsAWorkingPool)
{
    limit = 100000;
    NodePool pool(&limit, &pools);
    CachingThread thread(pool, 20); // its thread does not exist in the child
    std::vector<Node::UniquePtr> mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(pool.take());
    }
    mine.pop_back(); // one node in this thread's cache
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        pool.resetAfterFork();
        bool clean = pool.getFreeCount() == 1;
        for (int round = 0; round < 3 && clean; ++round) {
            std::vector<Node::UniquePtr> nodes;
            for (int i = 0; i < 200; ++i) {
                nodes.push_back(pool.take());
                clean = clean && nodes.back() != nullptr;
            }
            nodes.clear();
            clean = clean && pool.getFreeCount() == 200;
        }
        mine.clear();
        clean = clean && pool.getInUse() == 0;
        _exit(clean ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    mine.clear();
    thread.finish();
    EXPECT_EQ(pool.getFreeCount(), 23u); // the parent lost nothing
}

TEST(NodePoolSwitchTest, DisabledPoolsKeepOneFreeNode)
{
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        CorrelationFixture fixture;
        fixture.config.setBoolean("correlation.test.disableNodePathPools", disabled, 100, false);
        correlation::Correlation& core = fixture.build();
        std::vector<Node::UniquePtr> nodes;
        for (int i = 0; i < 3; ++i) {
            nodes.push_back(core.nodePool().take());
        }
        nodes.clear();
        EXPECT_EQ(core.nodePool().getFreeCount(), disabled ? 1u : 3u);
        EXPECT_EQ(core.nodePool().getKeepLimit(), disabled ? 1u : NodePool::DEFAULT_KEEP_LIMIT);
    }
}

} // namespace
} // namespace correlationtest
