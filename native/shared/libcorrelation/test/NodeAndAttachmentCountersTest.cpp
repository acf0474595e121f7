// The attachment-kind statistics, the hourly skipped-node report, node type names and the
// choice of a node's span kind.

#include <correlation/core/CorrelationState.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeClassification.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using correlation::CorrelationState;
using correlation::SimpleCorrelationState;

constexpr std::int64_t HOUR = 3600'000'000'000LL;
std::atomic<std::int64_t> s_now{1000};
std::int64_t now() noexcept
{
    return s_now.load();
}

class NodeAndAttachmentCounters : public testing::Test {
protected:
    void SetUp() override { s_now = 1000; }
    CorrelationState::PoolData pools;
    SimpleCorrelationState state{nullptr, &pools, false, &now};
};

TEST_F(NodeAndAttachmentCounters, AttachmentStatisticsShowTheKindsCountedSinceTheLastText)
{
    EXPECT_EQ(state.getAttachmentStatisticsString(), "ATTACHMENT[Periodic[All=0]]");
    for (int i = 0; i < 1234; ++i) {
        state.countAttachment(27); // SQL
    }
    for (std::uint32_t type : {20u, 2u, 22u, 24u, 28u, 35u, 99u, 0u}) {
        state.countAttachment(type);
    }
    EXPECT_EQ(state.getAttachmentStatisticsString(),
              "ATTACHMENT[Periodic[All=1'242, EX=1, AS=1, WR=1, CLWR=1, CP=1, SQL=1'234, SCAV=1, "
              "Rest=2]]");
    EXPECT_EQ(state.getAttachmentStatisticsString(), "ATTACHMENT[Periodic[All=0]]")
        << "nothing new since the last text";
    state.countAttachment(22);
    EXPECT_EQ(state.getAttachmentStatisticsString(), "ATTACHMENT[Periodic[All=1, WR=1]]");
}

TEST_F(NodeAndAttachmentCounters, AttachmentCountersThatWentBackStartAFreshDifference)
{
    auto& data = *state.getData();
    data.attachmentKinds[CorrelationState::EX] = 10;
    (void)state.getAttachmentStatisticsString();
    data.attachmentKinds[CorrelationState::EX] = 3; // e.g. reset
    EXPECT_EQ(state.getAttachmentStatisticsString(), "ATTACHMENT[Periodic[All=3, EX=3]]");
}

TEST_F(NodeAndAttachmentCounters, SkippedNodesAreReportedOnceAnHour)
{
    state.signalSkippedNodes(0, true);
    state.signalSkippedNodes(-4, true);
    s_now = 1000 + HOUR;
    EXPECT_FALSE(state.takeSkippedNodeReport().has_value()) << "nothing skipped";
    state.signalSkippedNodes(5, true);
    state.signalSkippedNodes(3, false);
    state.signalSkippedNodes(2, false);
    s_now = 1000 + 2 * HOUR - 1;
    EXPECT_FALSE(state.takeSkippedNodeReport().has_value())
        << "an hour after the empty report only; the counts wait";
    s_now = 1000 + 2 * HOUR;
    EXPECT_EQ(state.takeSkippedNodeReport().value_or("none"),
              "SKIPPED Nodes in the last period(60min): TRUNCATED[MainPaths(3), Nodes(10), "
              "MaxPerPath(5), Average(3), LIMIT_REACHED(1)]");
    s_now = 1000 + 3 * HOUR;
    EXPECT_FALSE(state.takeSkippedNodeReport().has_value()) << "the counters started again";
}

TEST(NodeClassification, NodeTypeNames)
{
    const struct {
        std::uint32_t type;
        const char* name;
    } cases[] = {{0, "None"},
                 {1, "Database"},
                 {5, "AspNetLifecycleEvents"},
                 {6, "Unknown"},
                 {9, "Unknown"},
                 {10, "WebRequest"},
                 {13, "IISModuleTracing"},
                 {20, "PhpCompilation"},
                 {27, "DotNetHttpSelfHost"},
                 {28, "Unknown"},
                 {0xffffffffu, "Unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(correlation::getNodeTypeName(c.type), c.name) << c.type;
    }
}

TEST(NodeClassification, SpanKindGoesToTheStrongestSource)
{
    using namespace correlation::spankind;
    correlation::Node node;
    EXPECT_FALSE(chooseSpanKindFromAttachment(node, 22, [] { return 0; })) << "no kind";
    EXPECT_TRUE(chooseSpanKindFromAttachment(node, 119, [] { return 2; })); // FaaS: 1
    EXPECT_TRUE(chooseSpanKindFromAttachment(node, 22, [] { return 2; }));  // other: 2
    EXPECT_TRUE(chooseSpanKindFromAttachment(node, 92, [] { return 3; }));  // remote call: 3
    EXPECT_FALSE(chooseSpanKindFromAttachment(node, 92, [] { return 4; })) << "equal keeps";
    EXPECT_TRUE(chooseSpanKindFromAttachment(node, 30, [] { return 4; })); // messaging: 4
    EXPECT_EQ(node.spanKind(), 4);
    node.setSpanKind(3);
    EXPECT_EQ(node.spanKindPriority(), PRIORITY_EXPLICIT);
    bool asked = false;
    EXPECT_FALSE(chooseSpanKindFromAttachment(node, 30, [&] {
        asked = true;
        return 5;
    })) << "an explicit kind is not replaced by any attachment";
    EXPECT_FALSE(asked) << "nor is the attachment asked";
    EXPECT_EQ(node.spanKind(), 3);
    EXPECT_TRUE(correlation::chooseSpanKind(node, KIND_LINK, PRIORITY_LINK))
        << "a link node's kind replaces an explicit one";
    node.setSpanKind(2);
    EXPECT_EQ(node.spanKind(), KIND_LINK);
}

} // namespace
