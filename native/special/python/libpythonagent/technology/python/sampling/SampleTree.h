#pragma once

// The call tree of one ambient-sampling window. Nodes, leaves and the per-thread counts of the
// leaves come from arrays allocated once at construction and reused after every reset, so
// adding a stack never allocates; the limits bound the memory instead. A node's children are
// a singly linked list searched linearly, which keeps a node within one cache line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

namespace technology::python::sampling {

namespace detail {

/// Storage for a fixed number of T, each made when the tree takes it: the slots are not
/// initialised in advance, so the pages of slots never taken are never written and stay out
/// of the process's resident memory (at the default limits the three arrays are 900 KiB, of
/// which a window of a typical application takes a few pages).
template <class T>
class SlotArray {
    static_assert(std::is_trivially_destructible_v<T>);

public:
    explicit SlotArray(std::size_t count)
        : m_count(count), m_slots(count == 0 ? nullptr : std::allocator<T>{}.allocate(count))
    {
    }
    ~SlotArray()
    {
        if (m_slots != nullptr) {
            std::allocator<T>{}.deallocate(m_slots, m_count);
        }
    }
    SlotArray(const SlotArray&) = delete;
    SlotArray& operator=(const SlotArray&) = delete;

    /// Makes slot `at` anew from the arguments and returns it.
    template <class... Args>
    T& make(std::size_t at, Args&&... args) noexcept
    {
        return *std::construct_at(m_slots + at, T{std::forward<Args>(args)...});
    }
    /// A slot made before.
    T& operator[](std::size_t at) noexcept { return m_slots[at]; }
    const T& operator[](std::size_t at) const noexcept { return m_slots[at]; }
    const T* data() const noexcept { return m_slots; }

private:
    std::size_t m_count;
    T* m_slots;
};

} // namespace detail

/// The samples one thread (in the companion: one thread of one process) has at a leaf.
struct ThreadCounts {
    std::int32_t serviceCount = 0;
    bool serviceTruncated = false;
    std::int32_t ambientCount = 0;
    bool ambientTruncated = false;
};

/// What a node at which stacks end counts. Its per-thread counts are a list, in key order,
/// of entries in the tree's entry array.
struct SampleTreeLeaf {
    std::int32_t ambientCount = 0;
    bool ambientTruncated = false;
    std::int32_t serviceCount = 0;
    bool serviceTruncated = false;
    /// Index of the first thread entry; -1 while the leaf's thread map is empty.
    std::int32_t firstThread = -1;
};

struct alignas(64) SampleTreeNode {
    std::uint64_t methodId = 0;
    SampleTreeNode* parent = nullptr;
    SampleTreeNode* firstChild = nullptr;
    SampleTreeNode* nextSibling = nullptr;
    /// Null until a stack ends here.
    SampleTreeLeaf* leaf = nullptr;
    /// The single thread (and process) whose stacks end here, while there is only one; -1
    /// when there is none or more than one (then the leaf's thread map holds them).
    std::int32_t processIndex = -1;
    std::int32_t threadIndex = -1;
    /// 1 upwards in creation order; the root has 0.
    std::int32_t nodeId = -1;
};

enum class SampleKind { AMBIENT, SERVICE };

/// MultiProcess: the companion's tree, whose thread key is {thread index, process index} and
/// which accounts threads always; the single-process tree keys by thread index and accounts
/// only samples that carry one.
template <bool MultiProcess>
class alignas(64) BasicSampleTree {
public:
    /// Thread entries available per leaf: a leaf needs one per thread whose stacks end there.
    static constexpr std::int32_t THREAD_ENTRIES_PER_LEAF = 8;

    struct ThreadEntry {
        std::int32_t threadIndex = -1;
        std::int32_t processIndex = -1;
        ThreadCounts counts;
        /// The next entry of the same leaf in key order; -1 at the end.
        std::int32_t next = -1;
    };

    /// Negative limits count as 0.
    BasicSampleTree(std::int32_t nodeLimit, std::int32_t leafLimit)
        : m_nodeLimit(std::max(nodeLimit, 0)), m_leafLimit(std::max(leafLimit, 0)),
          m_threadEntryLimit(static_cast<std::int32_t>(
              std::min<std::int64_t>(std::int64_t{m_leafLimit} * THREAD_ENTRIES_PER_LEAF,
                                     std::numeric_limits<std::int32_t>::max()))),
          m_nodes(static_cast<std::size_t>(m_nodeLimit)),
          m_leaves(static_cast<std::size_t>(m_leafLimit)),
          m_threadEntries(static_cast<std::size_t>(m_threadEntryLimit))
    {
        reset();
    }
    BasicSampleTree(const BasicSampleTree&) = delete;
    BasicSampleTree& operator=(const BasicSampleTree&) = delete;

    void reset() noexcept
    {
        m_root = SampleTreeNode{};
        m_root.nodeId = 0;
        m_nodesUsed = 0;
        m_leavesUsed = 0;
        m_threadEntriesUsed = 0;
    }

    /// Adds a stack (frames outermost first) of which at most depthLimit frames are walked.
    /// Returns the frames added: min(count, depthLimit), or 0 when the stack is refused because
    /// the tree could not take all count frames as new nodes, has no leaf left, or has no
    /// thread entry left for a thread new at its leaf. A stack cut by the depth limit marks its
    /// counts truncated.
    std::int32_t addStack(const std::uint64_t* frames, std::int32_t count, std::int32_t depthLimit,
                          SampleKind kind, std::int32_t threadIndex,
                          std::int32_t processIndex = -1) noexcept
    {
        const std::int32_t walked = std::min(count, std::max(depthLimit, 0));
        if (frames == nullptr || walked <= 0) {
            return 0;
        }
        // The whole count, not only the frames walked: the test must not depend on which of
        // them exist already.
        if (static_cast<std::int64_t>(m_nodesUsed) + count > m_nodeLimit ||
            m_leavesUsed >= m_leafLimit) {
            return 0;
        }
        if (!MultiProcess) {
            processIndex = -1;
        }
        const bool accounted = MultiProcess || threadIndex != -1;
        SampleTreeNode* node = &m_root;
        for (std::int32_t i = 0; i < walked; ++i) {
            node = childFor(*node, frames[i]);
        }
        // A node that existed before had all of its path: refusing here leaves nothing behind.
        if (accounted && m_threadEntriesUsed + entriesNeeded(*node, threadIndex, processIndex) >
                             m_threadEntryLimit) {
            return 0;
        }
        if (node->leaf == nullptr) {
            node->leaf = &m_leaves.make(static_cast<std::size_t>(m_leavesUsed++));
        }
        const bool cut = walked < count;
        if (accounted) {
            accountThread(*node, threadIndex, processIndex, kind, cut);
        }
        count_(node->leaf->ambientCount, node->leaf->ambientTruncated, node->leaf->serviceCount,
               node->leaf->serviceTruncated, kind, cut);
        return walked;
    }

    const SampleTreeNode& root() const noexcept { return m_root; }
    /// The used nodes in creation order (node id 1 first).
    std::span<const SampleTreeNode> nodes() const noexcept
    {
        return {m_nodes.data(), static_cast<std::size_t>(m_nodesUsed)};
    }
    std::int32_t nodesUsed() const noexcept { return m_nodesUsed; }
    std::int32_t leavesUsed() const noexcept { return m_leavesUsed; }
    std::int32_t nodeLimit() const noexcept { return m_nodeLimit; }
    std::int32_t leafLimit() const noexcept { return m_leafLimit; }

    /// Calls visit(const ThreadEntry&) for the leaf's thread entries in key order (process
    /// index, then thread index).
    template <class Visit>
    void forEachThread(const SampleTreeLeaf& leaf, Visit&& visit) const
    {
        for (std::int32_t at = leaf.firstThread; at != -1;
             at = m_threadEntries[static_cast<std::size_t>(at)].next) {
            visit(m_threadEntries[static_cast<std::size_t>(at)]);
        }
    }

private:
    static void count_(std::int32_t& ambient, bool& ambientTruncated, std::int32_t& service,
                       bool& serviceTruncated, SampleKind kind, bool cut) noexcept
    {
        if (kind == SampleKind::AMBIENT) {
            ++ambient;
            ambientTruncated = ambientTruncated || cut;
        } else {
            ++service;
            serviceTruncated = serviceTruncated || cut;
        }
    }

    SampleTreeNode* childFor(SampleTreeNode& parent, std::uint64_t methodId) noexcept
    {
        for (SampleTreeNode* child = parent.firstChild; child != nullptr;
             child = child->nextSibling) {
            if (child->methodId == methodId) {
                return child;
            }
        }
        SampleTreeNode* node = &m_nodes.make(static_cast<std::size_t>(m_nodesUsed));
        ++m_nodesUsed;
        node->nodeId = m_nodesUsed;
        node->methodId = methodId;
        node->parent = &parent;
        node->nextSibling = parent.firstChild;
        parent.firstChild = node;
        return node;
    }

    /// The thread entries that accounting the key at the node would take.
    std::int32_t entriesNeeded(const SampleTreeNode& node, std::int32_t threadIndex,
                               std::int32_t processIndex) const noexcept
    {
        if (node.leaf == nullptr ||
            (node.threadIndex == threadIndex && node.processIndex == processIndex)) {
            return 0;
        }
        if (node.leaf->firstThread == -1) {
            // The first thread is remembered in the node; a second one maps both.
            return node.threadIndex == -1 && node.processIndex == -1 ? 0 : 2;
        }
        for (std::int32_t at = node.leaf->firstThread; at != -1;
             at = m_threadEntries[static_cast<std::size_t>(at)].next) {
            const ThreadEntry& entry = m_threadEntries[static_cast<std::size_t>(at)];
            if (entry.threadIndex == threadIndex && entry.processIndex == processIndex) {
                return 0;
            }
        }
        return 1;
    }

    /// The leaf's entry of the key, inserted in key order when missing.
    ThreadEntry& entryFor(SampleTreeLeaf& leaf, std::int32_t threadIndex,
                          std::int32_t processIndex) noexcept
    {
        std::int32_t* link = &leaf.firstThread;
        while (*link != -1) {
            ThreadEntry& entry = m_threadEntries[static_cast<std::size_t>(*link)];
            if (entry.processIndex == processIndex && entry.threadIndex == threadIndex) {
                return entry;
            }
            if (entry.processIndex > processIndex ||
                (entry.processIndex == processIndex && entry.threadIndex > threadIndex)) {
                break;
            }
            link = &entry.next;
        }
        const std::int32_t at = m_threadEntriesUsed++;
        ThreadEntry& entry = m_threadEntries.make(static_cast<std::size_t>(at), threadIndex,
                                                  processIndex, ThreadCounts{}, *link);
        *link = at;
        return entry;
    }

    void accountThread(SampleTreeNode& node, std::int32_t threadIndex, std::int32_t processIndex,
                       SampleKind kind, bool cut) noexcept
    {
        if (node.threadIndex == threadIndex && node.processIndex == processIndex) {
            return;
        }
        SampleTreeLeaf& leaf = *node.leaf;
        if (leaf.firstThread == -1) {
            if (node.threadIndex == -1 && node.processIndex == -1) {
                node.threadIndex = threadIndex;
                node.processIndex = processIndex;
                return;
            }
            // A second thread: the first one's counts so far move into the map.
            ThreadEntry& first = entryFor(leaf, node.threadIndex, node.processIndex);
            first.counts = ThreadCounts{leaf.serviceCount, leaf.serviceTruncated, leaf.ambientCount,
                                        leaf.ambientTruncated};
            node.threadIndex = -1;
            node.processIndex = -1;
        }
        ThreadCounts& counts = entryFor(leaf, threadIndex, processIndex).counts;
        count_(counts.ambientCount, counts.ambientTruncated, counts.serviceCount,
               counts.serviceTruncated, kind, cut);
    }

    std::int32_t m_nodeLimit;
    std::int32_t m_leafLimit;
    std::int32_t m_threadEntryLimit;
    detail::SlotArray<SampleTreeNode> m_nodes;
    detail::SlotArray<SampleTreeLeaf> m_leaves;
    detail::SlotArray<ThreadEntry> m_threadEntries;
    SampleTreeNode m_root;
    std::int32_t m_nodesUsed = 0;
    std::int32_t m_leavesUsed = 0;
    std::int32_t m_threadEntriesUsed = 0;
};

/// The single-process tree.
using SampleTree = BasicSampleTree<false>;
/// The companion's tree over the threads of several processes.
using SampleTreeMultiProcess = BasicSampleTree<true>;

} // namespace technology::python::sampling
