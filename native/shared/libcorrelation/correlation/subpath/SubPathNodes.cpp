// The node list and call stack of a sub-path: admission of nodes against the pool and the
// limits, adding and popping nodes, and their texts.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/node/NodePool.h>

#include <osapi/IClock.h>
#include <osapi/ICurrentThreadCpuTime.h>
#include <util/IllegalStateException.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace correlation {

SubPath::~SubPath()
{
    releaseNodes();
}

void SubPath::addSkippedNode() noexcept
{
    std::int32_t value = m_skippedNodes.load(std::memory_order_relaxed);
    while (value >= 0 && value < std::numeric_limits<std::int32_t>::max() &&
           !m_skippedNodes.compare_exchange_weak(value, value + 1, std::memory_order_relaxed)) {
    }
}

Node::UniquePtr SubPath::refuseNode(Correlation& correlation, const char* what, std::uint32_t limit,
                                    bool warning, bool setLimitReached, bool setTruncated)
{
    // Every check below the first runs only while nothing was refused yet: this is the
    // path's first refusal, the one that is logged.
    if (what != nullptr && correlation.shallLogWarning()) {
        const int level = warning ? util::Log::LEVEL_WARNING : util::Log::LEVEL_INFO;
        if (setLimitReached) {
            util::Log::logFormatted(&correlation.log(), level, "Node not added, {} {} reached: {}",
                                    what, limit, getDebugString());
        } else if (setTruncated) {
            util::Log::logFormatted(&correlation.log(), level,
                                    "Node not added, node pool exhausted: {}", getDebugString());
        } else {
            util::Log::logFormatted(&correlation.log(), level,
                                    "Node not added, subPathNodeCallstackLimit {} reached: {}",
                                    limit, getDebugString());
        }
    }
    if (setLimitReached) {
        setFlag(m_nodeLimitLogged, true);
        setFlag(m_nodeLimitReached, true);
    }
    if (setTruncated) {
        setFlag(m_truncated, true);
    }
    addSkippedNode();
    return nullptr;
}

Node::UniquePtr SubPath::allocateNode(NodePool& pool, Correlation& correlation)
{
    const std::int32_t skipped = skippedNodeCount();
    if (skipped >= 1) {
        // One refusal truncates the path: the rest of it is refused too.
        addSkippedNode();
        return nullptr;
    }
    if (skipped == -1 || isEnded() || isTimedOut() || isStopped()) {
        return nullptr;
    }
    if (isErrorSignalled()) {
        return refuseNode(correlation, nullptr, 0, false, false, true);
    }
    const std::uint32_t limit = correlation.config().current().maxNodesPerPath.get();
    if (const std::int32_t next = nextNodeIdx();
        limit != 0 && next >= 0 && static_cast<std::uint32_t>(next) >= limit) {
        return refuseNode(correlation, "pathNodeLimit", limit, false, true, false);
    }
    // The size and the current node change only on this thread (the one holding the path);
    // the sending thread may shrink the list meanwhile, which only makes room.
    const std::size_t listSize = nodeListSize();
    const Node* current = currentNode();
    const int depth = current != nullptr ? current->depth + 1 : 0;
    if (limit != 0 && listSize >= limit) {
        return refuseNode(correlation, "nodeListSize", limit, false, true, false);
    }
    const std::uint32_t stackLimit = correlation.startupConfig().nodeCallStackLimitPerPath;
    // A node's depth has 16 bits: deeper stacks are refused rather than wrapped.
    if (static_cast<std::uint32_t>(depth) >= stackLimit ||
        depth > std::numeric_limits<std::uint16_t>::max()) {
        return refuseNode(correlation, "subPathNodeCallstackLimit", stackLimit, true, false, false);
    }
    Node::UniquePtr node = pool.take();
    if (node) {
        return node;
    }
    return refuseNode(correlation, "pool", 0, true, false, true);
}

void SubPath::addNodeInternal(Correlation& correlation, Node::UniquePtr node,
                              const OptionalSpanId& spanId)
{
    if (!isStarted()) {
        UTIL_THROW(util::IllegalStateException("isStarted()"));
    }
    if (isEnded()) {
        UTIL_THROW(util::IllegalStateException("!isEnded()"));
    }
    static_cast<void>(correlation);
    Node* raw = node.release();
    if (raw->type != Node::Link) {
        raw->spanId = spanId ? *spanId : generateRandomSpanId();
        raw->hasSpanId = true;
        moveNextNodeDataTo(correlation, *raw, false);
    }
    {
        util::detail::SpinWordGuard guard(m_nodeListLock);
        // The aggregation rules mark nodes they may fold before the node comes here.
        if (raw->aggregatable) {
            ++m_aggregatableNodeCount;
        }
        raw->setNextInPath(nullptr);
        if (m_nodeTail == nullptr) {
            m_nodeHead = raw;
        } else {
            m_nodeTail->setNextInPath(raw);
        }
        m_nodeTail = raw;
        // Every change of the size is made under the lock.
        m_nodeListSize.store(m_nodeListSize.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
        raw->parent = currentNode();
        if (raw->type == Node::Method) {
            m_currentNode.store(raw, std::memory_order_release);
        }
        if (m_rootNodeStart == -1) {
            m_rootNodeStart = raw->entryTime;
            m_rootNodeFirstTime = raw->entryTime;
        }
    }
    if (raw->processingPending != 0) {
        m_aggregationPending.fetch_or(raw->processingPending, std::memory_order_relaxed);
    }
    setFlag(m_hasNodes, true);
}

void SubPath::addNonMethodNode(Correlation& correlation, Node::UniquePtr node, Node* parent)
{
    UTIL_ASSERT_TEXT(node->type != Node::Method, "type!=Node::Method");
    if (parent != nullptr) {
        // A parent with a link or an event below it is not folded by the aggregation (the
        // rules that keep it foldable for links join with the aggregation rules).
        if (node->type == Node::Link || parent->depth < node->depth) {
            parent->aggregatable = false;
        }
        parent->setContentChanged(true);
    }
    node->markCompleted();
    addNodeInternal(correlation, std::move(node), std::nullopt);
    markNodesUpdated();
    countFinishedNode();
}

std::pair<Node*, Node*> SubPath::popCurrentNode(Correlation& correlation, bool exitByException)
{
    static_cast<void>(correlation);
    Node* node = currentNode();
    if (node == nullptr) {
        return {nullptr, nullptr};
    }
    node->exitByException = node->exitByException || exitByException;
    moveNextNodeDataTo(correlation, *node, true);
    if (node->processingPending != 0) {
        m_aggregationPending.fetch_or(node->processingPending, std::memory_order_relaxed);
    }
    Node* newCurrent = node->parent;
    m_currentNode.store(newCurrent, std::memory_order_release);
    // With more than 8 attachment handles on the path, the node's handles are released from
    // the path's table here (the attachment table of the path).
    markNodesUpdated();
    countFinishedNode();
    return {node, newCurrent};
}

void SubPath::markNodesUpdated() noexcept
{
    // A local path also marks the main paths above it once they keep their local paths.
    setFlag(m_nodesUpdated, true);
}

void SubPath::countFinishedNode() noexcept
{
    // A local path counts on its top main path once main paths keep their local paths.
    // Only the call holding the path (its access guard admits one API call at a time) adds
    // nodes, so a load and a store make the increment; the sending thread only reads it.
    m_finishedNodeCount.store(m_finishedNodeCount.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
}

std::chrono::nanoseconds SubPath::getRootNodeAge(const Correlation& correlation) const
{
    const std::int64_t now = correlation.clock().now().time_since_epoch().count();
    const std::int64_t sinceStart = std::max<std::int64_t>(0, now - m_osStartNanos);
    return std::chrono::nanoseconds(sinceStart - m_rootNodeStart);
}

std::int64_t SubPath::getCachedThreadCpuTime(const osapi::ICurrentThreadCpuTime& cpuClock,
                                             std::int64_t now)
{
    if (m_cpuCacheInterval < 0) {
        m_cpuCacheInterval = cpuClock.callOverhead();
    }
    if (m_cpuCacheValue > 0 && m_cpuCacheTime > 0 && now - m_cpuCacheTime < m_cpuCacheInterval) {
        return m_cpuCacheValue;
    }
    m_cpuCacheValue = cpuClock.currentThreadCpuTime();
    m_cpuCacheTime = now;
    return m_cpuCacheValue;
}

int SubPath::getExceptionNodeDepth() const noexcept
{
    const Node* current = currentNode();
    if (current == nullptr) {
        return 0;
    }
    if (current->aggregatable && !current->customServicePresent) {
        return current->depth;
    }
    return current->depth + 1;
}

std::string SubPath::getNodesDebugString(const Correlation& correlation) const
{
    util::detail::SpinWordGuard guard(m_nodeListLock);
    if (m_nodeHead == nullptr) {
        return "No Nodes";
    }
    std::string text = fmt::format("ROOT{}", m_nodeHead->toDebugString(correlation));
    if (m_nodeTail != m_nodeHead) {
        fmt::format_to(std::back_inserter(text), " TOP{}", m_nodeTail->toDebugString(correlation));
    }
    return text;
}

void SubPath::releaseNodes() noexcept
{
    // The aggregation state points at nodes of the list.
    resetAggregation();
    Node* head = nullptr;
    {
        util::detail::SpinWordGuard guard(m_nodeListLock);
        head = detachNodeList();
    }
    freeNodes(head);
}

Node* SubPath::detachNodeList() noexcept
{
    Node* head = m_nodeHead;
    m_nodeHead = nullptr;
    m_nodeTail = nullptr;
    m_currentNode.store(nullptr, std::memory_order_release);
    m_nodeListSize.store(0, std::memory_order_relaxed);
    return head;
}

void SubPath::freeNodes(Node* head) noexcept
{
    // A local path's nodes leave before its main path's link records do.
    const bool handOver = isLocalPath();
    while (head != nullptr) {
        Node* next = head->nextInPath();
        if (handOver) {
            handOverLocalLinks(*head);
        }
        NodeDeleter()(head);
        head = next;
    }
}

void SubPath::closeOpenNodes(Correlation& correlation, std::int64_t elapsed, std::int64_t cpuTime)
{
    std::shared_ptr<Attachment> rootRequest;
    {
        util::detail::SpinWordGuard guard(m_nodeListLock);
        // The walk reaches the root node; open nodes are closed only with a CPU time.
        for (Node* node = currentNode(); node != nullptr; node = node->parent) {
            if (cpuTime != -1 && !node->isCompleted()) {
                node->setExitTimes(correlation, *this, node->parent, elapsed, cpuTime);
                node->markCompleted();
                node->setContentChanged(true);
            }
        }
        if (rootNode() != nullptr && !isLocalPath()) {
            rootRequest = rootNode()->getAttachment(attachmenttype::WEB_REQUEST);
        }
    }
    // An announced server name that never came (a host name still to be resolved) is sent
    // as "localhost", so that the announcement is kept.
    if (auto* request = dynamic_cast<WebRequestAttachment*>(rootRequest.get())) {
        AttachmentLockGuard lock(request);
        if (request->needsAnnouncedServerName()) {
            request->setServerName(util::HashableString("localhost"));
        }
    }
}

void SubPath::resetNodeList() noexcept
{
    // Only the pool's release comes here, when no other thread can reach the path any more
    // (its handle is gone and no API call holds it): the list needs no lock.
    resetAggregation();
    freeNodes(detachNodeList());
    m_nextNodeIdx.store(0, std::memory_order_relaxed);
    m_finishedNodeCount.store(0, std::memory_order_relaxed);
    m_sentFinishedNodeCount = 0;
    m_skippedEnterCount = 0;
    m_aggregatableNodeCount = 0;
    m_aggregationPending.store(0, std::memory_order_relaxed);
    m_rootNodeStart = -1;
    m_rootNodeFirstTime = -1;
    m_lastNodeTime = -1;
    m_cpuCacheValue = -1;
    m_cpuCacheTime = -1;
    m_cpuCacheInterval = -1;
    for (std::atomic<bool>* f : {&m_hasNodes, &m_nodesUpdated, &m_truncated, &m_nodeLimitReached,
                                 &m_errorSignalled, &m_lockRequired}) {
        f->store(false, std::memory_order_relaxed);
    }
}

} // namespace correlation
