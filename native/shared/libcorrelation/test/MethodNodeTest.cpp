// The method node that method enter adds: its parent's marks and propagation stamp, and the
// span id the caller chooses for it.

#include "CorrelationFixture.h"

#include <correlation/LinkAccessor.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/linking/ZemboV4Link.h>
#include <correlation/node/Node.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using testing::Contains;
using testing::HasSubstr;

constexpr SpanId EXTERNAL{1, 2, 3, 4, 5, 6, 7, 8};
constexpr SpanId OF_LINK{8, 7, 6, 5, 4, 3, 2, 1};

class MethodNodeTest : public ::testing::Test, public CorrelationFixture {
protected:
    void start(std::uint32_t protocol = 0)
    {
        startup.protocol = protocol;
        build();
        Correlation::InitializeArgs args;
        args.clusterId = 43;
        core->initialize(args);
        h = startPath(0, false, &path);
        ASSERT_NE(h, 0u);
    }
    MethodNodeParameter parameter()
    {
        MethodNodeParameter p;
        p.serialNo = core->nextNodeSerialNo();
        p.methodId = 11;
        return p;
    }
    Node* enter(const MethodNodeParameter& p)
    {
        EXPECT_TRUE(core->methodEnter(h, p, false));
        return path->currentNode();
    }
    /// A link in the table whose span id is OF_LINK.
    HLink storedLink()
    {
        std::shared_ptr<Link> link = ZemboV4Link::create({5, 11, 0x2748, 43, 7}, 3, 7, {}, 0,
                                                         nullptr, std::nullopt, OF_LINK, {});
        return core->linkAccessor().store(std::move(link));
    }

    HTrelline h = 0;
    SubPath* path = nullptr;
};

TEST_F(MethodNodeTest, ParentBecomesAChangedCallerAndItsSpanIsStamped)
{
    start(1);
    Node* parent = enter(parameter());
    ASSERT_NE(parent, nullptr);
    parent->setContentChanged(false);
    EXPECT_FALSE(parent->childCall);
    EXPECT_EQ(parent->spanLastPropagateTime, 0);

    const Node* child = enter(parameter());
    ASSERT_NE(child, parent);
    EXPECT_EQ(child->parent, parent);
    EXPECT_TRUE(parent->childCall);
    EXPECT_TRUE(parent->isContentChanged());
    EXPECT_EQ(parent->spanLastPropagateTime, path->startNanos() + child->entryTime);
    EXPECT_FALSE(child->childCall);
}

TEST_F(MethodNodeTest, WithoutTheSpanProtocolNoSpanIsStamped)
{
    start(0);
    Node* parent = enter(parameter());
    enter(parameter());
    EXPECT_TRUE(parent->childCall);
    EXPECT_EQ(parent->spanLastPropagateTime, 0);
}

TEST_F(MethodNodeTest, SpanIdOfTheExternalIdOrOfTheNamedLink)
{
    start();
    const HLink link = storedLink();
    ASSERT_NE(link, INVALID_LINK);
    HLink gone = storedLink();
    core->deleteLink(gone);

    struct Case {
        const char* name;
        bool external;
        HLink link;
        std::optional<SpanId> expected; // none: a fresh random one
        bool warns;
    };
    const Case cases[] = {
        {"external only", true, 0, EXTERNAL, false},
        {"link only", false, link, OF_LINK, false},
        {"both: the external one wins", true, link, EXTERNAL, true},
        {"a link that is gone", false, gone, std::nullopt, false},
        {"the not-traced link", false, IGNORED_LINK, std::nullopt, false},
        {"neither", false, 0, std::nullopt, false},
    };
    for (const Case& c : cases) {
        log.clear();
        MethodNodeParameter p = parameter();
        p.hasExternalSpanId = c.external;
        p.externalSpanId = EXTERNAL;
        p.externalLinkHandle = static_cast<std::int64_t>(c.link);
        const Node* node = enter(p);
        ASSERT_NE(node, nullptr) << c.name;
        EXPECT_TRUE(node->hasSpanId) << c.name;
        if (c.expected) {
            EXPECT_EQ(node->spanId, *c.expected) << c.name;
        } else {
            EXPECT_NE(node->spanId, EXTERNAL) << c.name;
            EXPECT_NE(node->spanId, OF_LINK) << c.name;
            EXPECT_TRUE(isValidSpanId(node->spanId)) << c.name;
        }
        std::vector<std::string> texts;
        for (const auto& line : log.lines()) {
            texts.push_back(line.text);
        }
        if (c.warns) {
            EXPECT_THAT(texts, Contains(HasSubstr("methodEnter try to use Link's"))) << c.name;
        } else {
            EXPECT_THAT(texts, testing::Not(Contains(HasSubstr("methodEnter try to use"))))
                << c.name;
        }
    }
    // Naming a link for a node leaves it where it was.
    EXPECT_TRUE(core->resolveLink(link));
}

} // namespace

namespace {

// The exported enter opens a measurement window (mode 1) at every node. It spans the node's
// own run: none of it is idle time, and a child's run never makes its caller's self duration
// negative. A caller's reference clock still counts, within the node's own wall time.
TEST_F(MethodNodeTest, MeasurementWindowAtEveryEnterLeavesSelfDurationsIntact)
{
    start(0);
    const std::int64_t t0 = path->osStartNanos() + 1000;
    struct Step {
        std::int64_t at, reference;
    };
    const auto enterAt = [&](Step s) {
        MethodNodeParameter p = parameter();
        p.time = t0 + s.at;
        p.referenceTime = s.reference;
        p.measurementMode = true;
        EXPECT_TRUE(core->methodEnter(h, p, true));
        return path->currentNode();
    };
    const auto exitAt = [&](const Node* node, Step s) {
        MethodNodeParameter p;
        p.serialNo = node->serialNo;
        p.time = t0 + s.at;
        p.referenceTime = s.reference;
        EXPECT_TRUE(core->methodExitInternal(h, p, false));
    };
    Node* root = enterAt({0, -1});
    Node* child = enterAt({10, 500});
    Node* grandChild = enterAt({12, -1});
    exitAt(grandChild, {20, -1});
    exitAt(child, {30, 507}); // 7 ns on the caller's reference clock
    Node* second = enterAt({40, 100});
    exitAt(second, {45, 900}); // a reference delta beyond the node's own wall time
    exitAt(root, {100, -1});

    const auto self = [](const Node* n) { return n->duration - n->childrenDuration - n->idleTime; };
    EXPECT_EQ(root->duration, 100);
    EXPECT_EQ(root->childrenDuration, 25);
    EXPECT_EQ(root->idleTime, 0);
    EXPECT_EQ(self(root), 75);
    EXPECT_EQ(child->idleTime, 7);
    EXPECT_EQ(self(child), 20 - 8 - 7);
    EXPECT_EQ(grandChild->idleTime, 0);
    EXPECT_EQ(self(grandChild), 8);
    EXPECT_EQ(second->idleTime, 5);
    EXPECT_EQ(self(second), 0);
    for (const Node* n : {root, child, grandChild, second}) {
        EXPECT_EQ(n->pauseStartTime, -1); // the window is closed
    }
}

} // namespace
