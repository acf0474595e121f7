// The call tree of ambient sampling: its limits and how a leaf accounts the threads whose
// stacks end there.

#include <technology/python/sampling/SampleTree.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <tuple>
#include <vector>

namespace {

namespace tps = technology::python::sampling;
using tps::SampleKind;

std::int32_t addTo(tps::SampleTree& tree, const std::vector<std::uint64_t>& frames,
                   std::int32_t threadIndex = -1, std::int32_t depthLimit = 300)
{
    return tree.addStack(frames.data(), static_cast<std::int32_t>(frames.size()), depthLimit,
                         SampleKind::AMBIENT, threadIndex);
}

std::vector<std::uint64_t> framesUpTo(std::uint64_t count)
{
    std::vector<std::uint64_t> frames(count);
    std::iota(frames.begin(), frames.end(), 1);
    return frames;
}

/// {thread index, process index, ambient count} of a leaf's thread entries, in their order.
template <class Tree>
std::vector<std::tuple<int, int, int>> threadsAt(const Tree& tree, const tps::SampleTreeNode& node)
{
    std::vector<std::tuple<int, int, int>> rows;
    tree.forEachThread(*node.leaf, [&](const typename Tree::ThreadEntry& e) {
        rows.emplace_back(e.threadIndex, e.processIndex, e.counts.ambientCount);
    });
    return rows;
}

TEST(SampleTree, AStackDeeperThanTheLimitAddsExactlyTheLimitFromTheOutermostFrame)
{
    tps::SampleTree tree(8000, 2000);
    EXPECT_EQ(addTo(tree, framesUpTo(310), 0), 300);
    EXPECT_EQ(tree.nodesUsed(), 300);
    const tps::SampleTreeNode& last = tree.nodes().back();
    EXPECT_EQ(last.methodId, 300U);
    EXPECT_EQ(last.nodeId, 300);
    ASSERT_NE(last.leaf, nullptr);
    EXPECT_EQ(last.leaf->ambientCount, 1);
    EXPECT_TRUE(last.leaf->ambientTruncated);
    // The path from the root is the outermost frames in order.
    EXPECT_EQ(tree.nodes().front().parent, &tree.root());
    EXPECT_EQ(tree.nodes()[1].parent, &tree.nodes()[0]);

    EXPECT_EQ(addTo(tree, framesUpTo(300), 0), 300);
    EXPECT_EQ(tree.nodesUsed(), 300);
    EXPECT_EQ(last.leaf->ambientCount, 2);
}

TEST(SampleTree, TheNodeLimitCountsEveryFrameEvenThoseThatExist)
{
    tps::SampleTree tree(10, 100);
    EXPECT_EQ(addTo(tree, framesUpTo(6)), 6);
    // All six frames exist already, yet 6 + 6 would pass 10.
    EXPECT_EQ(addTo(tree, framesUpTo(6)), 0);
    EXPECT_EQ(addTo(tree, framesUpTo(4)), 4);
    EXPECT_EQ(tree.nodesUsed(), 6);
    EXPECT_EQ(tree.nodes()[3].leaf->ambientCount, 1);
    EXPECT_EQ(tree.nodes()[5].leaf->ambientCount, 1);

    tree.reset();
    EXPECT_EQ(tree.nodesUsed(), 0);
    EXPECT_EQ(tree.leavesUsed(), 0);
    EXPECT_EQ(tree.root().firstChild, nullptr);
    EXPECT_EQ(addTo(tree, framesUpTo(10)), 10);
    // A reused leaf starts from nothing.
    EXPECT_EQ(tree.nodes()[9].leaf->ambientCount, 1);
}

TEST(SampleTree, WhenTheLeavesAreUsedUpEvenAStackEndingAtAnOldLeafIsRefused)
{
    tps::SampleTree tree(100, 2);
    EXPECT_EQ(addTo(tree, {1, 2}), 2);
    EXPECT_EQ(addTo(tree, {1, 3}), 2);
    EXPECT_EQ(addTo(tree, {1, 2}), 0);
    EXPECT_EQ(tree.nodes()[1].leaf->ambientCount, 1);
    // Nothing is walked for a refused or empty stack.
    EXPECT_EQ(tree.addStack(nullptr, 0, 300, SampleKind::AMBIENT, 0), 0);
    EXPECT_EQ(addTo(tree, {}), 0);
    EXPECT_EQ(tree.nodesUsed(), 3);
}

TEST(SampleTree, ChildrenAreFoundByMethodAndNewOnesGoFirst)
{
    tps::SampleTree tree(100, 100);
    addTo(tree, {1, 2});
    addTo(tree, {1, 3});
    addTo(tree, {4});
    addTo(tree, {1, 2});
    ASSERT_EQ(tree.nodesUsed(), 4);
    const auto nodes = tree.nodes();
    EXPECT_EQ(tree.root().firstChild, &nodes[3]); // method 4, the newest child of the root
    EXPECT_EQ(nodes[3].nextSibling, &nodes[0]);
    EXPECT_EQ(nodes[0].firstChild, &nodes[2]); // method 3
    EXPECT_EQ(nodes[2].nextSibling, &nodes[1]);
    EXPECT_EQ(nodes[1].leaf->ambientCount, 2);
    EXPECT_EQ(nodes[0].leaf, nullptr);
}

TEST(SampleTree, ALeafRemembersItsOnlyThreadAndMapsThemOnceASecondArrives)
{
    tps::SampleTree tree(100, 100);
    addTo(tree, {1}, 0);
    addTo(tree, {1}, 0);
    const tps::SampleTreeNode& node = tree.nodes()[0];
    EXPECT_EQ(node.threadIndex, 0);
    EXPECT_EQ(node.leaf->firstThread, -1);

    addTo(tree, {1}, 3);
    EXPECT_EQ(node.threadIndex, -1);
    EXPECT_EQ(threadsAt(tree, node),
              (std::vector<std::tuple<int, int, int>>{{0, -1, 2}, {3, -1, 1}}));
    addTo(tree, {1}, 1);
    addTo(tree, {1}, 3);
    // A sample without a thread counts at the leaf only.
    addTo(tree, {1}, -1);
    EXPECT_EQ(threadsAt(tree, node),
              (std::vector<std::tuple<int, int, int>>{{0, -1, 2}, {1, -1, 1}, {3, -1, 2}}));
    EXPECT_EQ(node.leaf->ambientCount, 6);

    // Service samples have counters of their own.
    const std::uint64_t frame = 1;
    tree.addStack(&frame, 1, 300, SampleKind::SERVICE, 1);
    EXPECT_EQ(node.leaf->serviceCount, 1);
    EXPECT_EQ(node.leaf->ambientCount, 6);

    // After a reset the node, leaf and thread entries taken again start from nothing.
    addTo(tree, {1, 2}, 0);
    tree.reset();
    addTo(tree, {7}, 5);
    addTo(tree, {7}, 6);
    EXPECT_EQ(node.methodId, 7U);
    EXPECT_EQ(node.firstChild, nullptr);
    EXPECT_EQ(threadsAt(tree, node),
              (std::vector<std::tuple<int, int, int>>{{5, -1, 1}, {6, -1, 1}}));
    EXPECT_EQ(node.leaf->serviceCount, 0);
    EXPECT_EQ(node.leaf->ambientCount, 2);
}

TEST(SampleTree, TheCompanionsTreeKeysThreadsByProcessThenThread)
{
    tps::SampleTreeMultiProcess tree(100, 100);
    const std::uint64_t frames[] = {1, 2};
    tree.addStack(frames, 2, 300, SampleKind::AMBIENT, 0, 2);
    const tps::SampleTreeNode& node = tree.nodes()[1];
    EXPECT_EQ(node.threadIndex, 0);
    EXPECT_EQ(node.processIndex, 2);
    // The same thread index in another process is another thread.
    tree.addStack(frames, 2, 300, SampleKind::AMBIENT, 0, 1);
    tree.addStack(frames, 2, 300, SampleKind::AMBIENT, 5, 0);
    tree.addStack(frames, 2, 1, SampleKind::AMBIENT, 1, 1);
    tree.addStack(frames, 2, 300, SampleKind::AMBIENT, 0, 2);
    EXPECT_EQ(node.processIndex, -1);
    EXPECT_EQ(threadsAt(tree, node),
              (std::vector<std::tuple<int, int, int>>{{5, 0, 1}, {0, 1, 1}, {0, 2, 2}}));
    // The depth-cut sample ended at the first node, not here.
    EXPECT_TRUE(tree.nodes()[0].leaf->ambientTruncated);
}

TEST(SampleTree, ALeafWithTooManyThreadsRefusesTheNextOneInsteadOfGrowing)
{
    // Two leaves: sixteen thread entries in all, here all for one leaf.
    tps::SampleTree tree(100, 2);
    int accepted = 0;
    for (std::int32_t thread = 0; thread < 20; ++thread) {
        accepted += addTo(tree, {1}, thread);
    }
    EXPECT_EQ(accepted, 16);
    EXPECT_EQ(tree.nodes()[0].leaf->ambientCount, 16);
    // Samples of known threads, and those without a thread, still count.
    EXPECT_EQ(addTo(tree, {1}, 15), 1);
    EXPECT_EQ(addTo(tree, {1}, -1), 1);
    EXPECT_EQ(threadsAt(tree, tree.nodes()[0]).size(), 16U);
    EXPECT_EQ(tree.nodesUsed(), 1);
}

} // namespace
