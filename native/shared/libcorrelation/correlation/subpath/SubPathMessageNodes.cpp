// The nodes of a sub-path message: which nodes go into it, their indexes, and their writing.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/subpath/LocalPathControlContext.h>
#include <correlation/subpath/LocalPathInfo.h>

#include <agent/communication/SendContext.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/Prefetch.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>

namespace correlation {

namespace {

// Largest capacity collectNodes keeps for reuse; a vector with room for 4096 nodes gives its
// memory back.
constexpr std::size_t MAX_KEPT_NODE_VECTOR = 4095;
// One millisecond in nanoseconds, for comparing with duration().
constexpr std::int64_t ONE_MILLI = 1'000'000;

// A completed Method node still counts as unfinished while its duration is negative; other node
// types need completion only. The node limit uses this to spare nodes whose result is not known
// yet.
bool isMethodCompletedWithDuration(const Node& node) noexcept
{
    return node.isCompleted() && (node.type != Node::Method || node.duration >= 0);
}

// An open node the aggregation may still fold: aggregatable, without child calls and local
// links, and holding intermediate state of an aggregation rule. It waits for its exit.
bool keepsOpenAggregationState(const Correlation& correlation, const Node& node)
{
    return node.aggregatable && !node.childCall && !node.isLocalLinkAnchor() &&
           correlation.hasIntermediateState(&node);
}

} // namespace

// The caller supplies the vector through the context. Afterwards it holds just the nodes to write,
// nodeCount is its size, and sentFinal lists the nodes that commitSentNodes will mark. The three
// steps must keep their order, because the last one reads the aggregation flags as they stand
// after processing.
void SubPath::prepareNodes(Correlation& correlation, LocalPathControlContext& context)
{
    UTIL_ASSERT_TEXT(context.nodes != nullptr, "nodes!=nullptr");
    collectNodes(correlation, *context.nodes, context);
    // The deferred node tasks (SQL normalising, aggregation, attachment work) run between
    // collection and indexing, on the sending thread.
    NodeProcessingContext processing;
    processing.path = this;
    // Valid only after collectNodes, which sets the context's final flag.
    processing.pathFinished = context.final;
    processing.processServerNames = true;
    correlation.nodeProcessor().process(correlation, *context.nodes, processing);
    finishNodePreparation(correlation, *context.nodes, context);
}

void SubPath::prefetchRecord() const noexcept
{
    util::prefetchForRead(this, sizeof(SubPath));
}

// Works in two passes: the first asks for the nodes themselves while walking the list under the
// lock, the second follows them to their attachments after the lock is released. At most 16 nodes
// are covered, which bounds the time the lock is held.
void SubPath::prefetchNodes() const noexcept
{
    // A running path's list still grows on its own thread; a completed one's stays.
    if (!isCompleted()) {
        return;
    }
    constexpr std::size_t MAX_NODES = 16;
    std::array<const Node*, MAX_NODES> nodes{};
    std::size_t count = 0;
    {
        util::detail::SpinWordGuard lock(nodeListLockWord());
        for (const Node* node = rootNode(); node != nullptr && count < MAX_NODES;
             node = node->nextInPath()) {
            util::prefetchForRead(node, sizeof(Node));
            nodes[count++] = node;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        nodes[i]->prefetchAttachments();
    }
}

void SubPath::collectNodes(Correlation& correlation, std::vector<Node*>& nodes,
                           LocalPathControlContext& context)
{
    if (nodes.capacity() > MAX_KEPT_NODE_VECTOR) {
        // One large path does not keep its memory for every later one.
        std::vector<Node*>().swap(nodes);
    } else {
        nodes.clear();
    }
    util::detail::SpinWordGuard lock(nodeListLockWord());
    // Completion is read once, and the choice and closing of nodes below rely on this snapshot. A
    // path that completes a moment later is still treated as running for this message, and its
    // remaining nodes wait for a later one.
    context.final = isCompleted();
    if (rootNode() == nullptr) {
        return;
    }
    context.currentNode = currentNode();
    if (context.final) {
        // A completed path gives all its nodes, and even one without an exit counts as completed
        // at collection, since nothing more will come for it.
        for (Node* node = rootNode(); node != nullptr; node = node->nextInPath()) {
            node->completedAtCollection = true;
            nodes.push_back(node);
        }
        return;
    }
    // Starts below every real depth so that the first open node is taken. With open nodes at
    // depths 0, 1, 2 and then 1, the last is less than 2 and ends the walk; completed nodes in
    // between do not change the mark.
    int lastOpenDepth = -1;
    for (Node* node = rootNode(); node != nullptr; node = node->nextInPath()) {
        if (node->isCompleted()) {
            // Remembers the state at this moment, so that a node which completes between
            // collection and sending is not taken for one that was collected complete.
            node->completedAtCollection = true;
            nodes.push_back(node);
            continue;
        }
        // The open call stack: deeper and deeper; an open node above the last one taken
        // belongs to a later call and ends the collection, and so does an open node whose
        // aggregation is still undecided.
        if (keepsOpenAggregationState(correlation, *node) || node->depth < lastOpenDepth) {
            break;
        }
        nodes.push_back(node);
        lastOpenDepth = node->depth;
    }
}

// Filters the collected nodes in place and gives the survivors their indexes. A continue leaves
// out one node, while a break leaves out that node and everything behind it; both touch only the
// vector, so the nodes stay in the path's list for a later message. A node becomes done for good
// through the sentFinal mark alone.
void SubPath::finishNodePreparation(Correlation& correlation, std::vector<Node*>& nodes,
                                    LocalPathControlContext& context)
{
    const CorrelationRuntimeConfig::Values& settings = correlation.config().current();
    const std::uint32_t limit = settings.maxNodesPerPath.get();
    const bool checkSequences = !settings.stopAggregationBySerialization.get();
    const bool final = context.final;
    const bool endedByForce = isTimedOut() || isStopped();
    std::size_t kept = 0;
    std::uint32_t walked = 0;
    context.sentFinal.clear();

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        Node* node = nodes[i];
        ++walked;
        // Nodes marked by an earlier message remain in the path's list and are collected again
        // each time, so they have to be dropped here.
        if (node->sentFinal) {
            continue;
        }
        if (!final) {
            // On a running path the message stops before the current node if that node was
            // collected complete, as the path's thread may still be working at this position.
            if (node == context.currentNode && node->completedAtCollection) {
                break;
            }
            // Unless serialization is allowed to stop aggregation, the message ends before an open
            // sequence, before the completed parent directly above it, and before the node that
            // follows it. For example, a completed node at depth 3 followed by an open sequence at
            // depth 4 is held back together with it.
            if (checkSequences) {
                // The neighbours are the ones collected, even if they were filtered out: kept
                // never runs ahead of i, so slot i - 1 can only have been rewritten with its own
                // node.
                const Node* previous = i > 0 ? nodes[i - 1] : nullptr;
                const Node* next = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
                if (node->aggregationSequenceOpen ||
                    (next != nullptr && node->isCompleted() && next->depth == node->depth + 1 &&
                     next->aggregationSequenceOpen) ||
                    (previous != nullptr && previous->aggregationSequenceOpen)) {
                    break;
                }
            }
        }

        bool include = true;
        // Asked again although collectNodes tested it, because node processing ran in between and
        // can change the aggregation state.
        if (!final && !node->isCompleted() && keepsOpenAggregationState(correlation, *node)) {
            include = false;
        } else if (!final && node->aggregationSequenceOpen) {
            // With sequence checks on, such a node has already ended the loop, so this applies
            // only when serialization may stop aggregation. The node then goes out if it is
            // completed and its content has not changed.
            include = node->isCompleted() && !node->isContentChanged();
        }
        if (!include) {
            continue;
        }
        // A node folded into an aggregated node fails the send test: it is never sent.
        // (Short nodes that the aggregation rule sets drop join here with those rule sets.)
        if (node->unused && node->isCompleted() && !node->childCall) {
            // Takes no index and no place in the message, but is listed so that the commit marks
            // it and later messages pass over it.
            context.sentFinal.push_back(node);
            continue;
        }

        // A limit of 0 means no limit. With a limit of 1000, new nodes are skipped once
        // nextNodeIdx() has reached 1000. Nodes still open are exempt, and so are nodes that
        // already have an index, because an earlier message may have carried them.
        if (limit != 0 && nextNodeIdx() >= static_cast<std::int64_t>(limit) &&
            skippedNodeCount() != -1 && isMethodCompletedWithDuration(*node) && node->indexNo < 0) {
            addSkippedNode();
            setFlag(m_nodeLimitReached, true);
            // Set at once instead of through the commit: the node is never written, and without
            // the mark the next message would count it as skipped again.
            node->sentFinal = true;
            continue;
        }
        // An index is given once and kept, so a node sent while open and again when completed has
        // the same number in both messages. Filtered nodes never get this far and therefore use up
        // no number.
        if (node->indexNo < 0) {
            // A thread creating a local link on the node reads the index concurrently.
            std::atomic_ref<std::int32_t>(node->indexNo)
                .store(m_nextNodeIdx.fetch_add(1, std::memory_order_relaxed),
                       std::memory_order_release);
        }
        if (!isNormalPath()) {
            // Local paths started from the node's links name it as their parent by this index.
            SubPathV2Addon::registerIndexNo(this, node, node->indexNo);
        }
        // Must come before the test for missing exits: a timed-out or stopped path has open nodes
        // by nature, and they are closed here instead of being reported.
        if (endedByForce) {
            node->markCompleted();
        }
        if (final && !node->isCompleted() && !endedByForce) {
            if (agentError() != AGENT_ERROR_TIMEDOUT_NODES) {
                setAgentError(AGENT_ERROR_METHOD_EXIT_MISSING);
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                        "MethodExitMissing: {} finished, but node misses "
                                        "duration: {}",
                                        getDebugString(), node->toDebugString(correlation));
            }
        }
        // Only nodes in their last state are listed for the final mark. One that was open at
        // collection on a running path is written now but not listed, so it goes out again after
        // its exit. A completed node with an open sequence likewise waits until the sequence is
        // closed or the path is final.
        if ((node->completedAtCollection || final) &&
            (!node->aggregationSequenceOpen || node->aggregationSequenceClosed || final)) {
            context.sentFinal.push_back(node);
        }
        nodes[kept++] = node;
    }
    nodes.resize(kept);
    context.nodeCount = static_cast<std::uint32_t>(kept);
    static_cast<void>(walked);

    // Left until the path has ended, so that partial messages of a running path do not raise the
    // counters.
    if (isEnded()) {
        reportNodeLimits(correlation, limit);
    }
}

// Each of the two conditions is handled on three levels: the counter goes up every time, the
// summary line is throttled by shallReport, and the debug line names this path whether or not the
// summary was due.
void SubPath::reportNodeLimits(Correlation& correlation, std::uint32_t limit)
{
    const bool debug = correlation.debugFlags().logPathLimitationReached.get();
    if (isNodeLimitReached()) {
        correlation.state().counters().increment(CorrelationState::TOO_LONG);
        if (correlation.shallReport(Correlation::NODE_LIMIT_PATHS)) {
            util::Log::logFormatted(
                &correlation.log(), util::Log::LEVEL_INFO,
                "NODE-PER-PATH-LIMIT: {} of {} SubPath(s) have reached the node-per-path limit "
                "of {} nodes",
                correlation.reportThrottle(Correlation::NODE_LIMIT_PATHS).lastCount,
                correlation.state().counters().values[CorrelationState::PATHS].load(), limit);
        }
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "NODE-PER-PATH-LIMIT: {} has reached the node-per-path limit "
                                    "of {} nodes",
                                    getDebugString(), limit);
        }
    }
    if (isTruncatedByPool()) {
        correlation.state().counters().increment(CorrelationState::TRUNCATED);
        if (correlation.shallReport(Correlation::TRUNCATED_PATHS)) {
            util::Log::logFormatted(
                &correlation.log(), util::Log::LEVEL_WARNING,
                "PATH-TRUNCATION: {} of {} SubPath(s) have been truncated because of node pool "
                "exhaustion",
                correlation.reportThrottle(Correlation::TRUNCATED_PATHS).lastCount,
                correlation.state().counters().values[CorrelationState::PATHS].load());
        }
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "PATH-TRUNCATION: {} was truncated because of node pool "
                                    "exhaustion, {} skipped nodes",
                                    getDebugString(), skippedNodeCount());
        }
    }
}

// Makes the marks permanent: from here on finishNodePreparation leaves these nodes out. Without
// this call they are offered again with the next message, so it belongs after the message has been
// handed over. The list is emptied at the end, which makes a second call harmless.
void SubPath::commitSentNodes(LocalPathControlContext& context) noexcept
{
    const bool notify = !isNormalPath();
    for (Node* node : context.sentFinal) {
        node->sentFinal = true;
        if (notify) {
            try {
                SubPathV2Addon::notifyParentNodeWasFinallySent(this, node);
            } catch (...) {
                // Only the link records' sent time is lost; the message is kept.
            }
        }
    }
    context.sentFinal.clear();
}

// The tests run from cheap to costly, and the list is locked only for an ended path that passed
// the first group. True means that the path's nodes need not be sent.
bool SubPath::isDroppableLocalPath(std::int64_t now) const
{
    static_cast<void>(now);
    // A negative duration means that no valid one is known. A path that was serialized before or
    // has created local links must stay, since messages or other paths may refer to it.
    if (!isEnded() || duration() < 0 || isSerialized() || isPrunedBySubPathSampling() ||
        hasCreatedLocalLinks() || isMainPath()) {
        return false;
    }
    util::detail::SpinWordGuard lock(nodeListLockWord());
    const Node* root = rootNode();
    // A path that ended without nodes has nothing to lose.
    if (root == nullptr) {
        return true;
    }
    if (nodeListSize() > 1) {
        return false;
    }
    // A single short node of a sensor whose lone nodes carry nothing worth sending; a root
    // flagged by its caller (bit 1) is judged by its attachments alone.
    const std::uint32_t flags = rootNodeFlags();
    const bool judgedByAttachments = (flags & 0x2U) != 0;
    if (!judgedByAttachments &&
        (duration() > ONE_MILLI || ((flags >> 16) != 5 && sensorId() != 3 && sensorId() != 51))) {
        return false;
    }
    // Autosensor samples on the local link go with the local path's entry.
    if (const LocalPathInfo* local = subPathV2AddOn.local();
        local != nullptr && local->hasAutosensorData) {
        return false;
    }
    if (root->type == Node::Link) {
        return false;
    }
    if (judgedByAttachments) {
        // The shared pointers keep the attachments alive while their types are read; only the
        // first count entries are filled.
        std::array<std::shared_ptr<Attachment>, NodeAttachments::CAPACITY> attachments;
        const std::size_t count = root->copyAttachments(attachments);
        const auto end = attachments.begin() + static_cast<std::ptrdiff_t>(count);
        const bool other = std::any_of(attachments.begin(), end, [](const auto& a) {
            return a != nullptr && a->getType() != 2;
        });
        // With no attachments, or only ones of type 2, the path can go without a look at the
        // service data; any other type leaves the decision to the last line.
        if (!other) {
            return true;
        }
    }
    return !root->serviceData && !root->customServicePresent;
}

// Writes to exactly one target: the span builder if the context has one, otherwise the message,
// otherwise the local path. Without a span builder, one of the two encoders must be given.
bool SubPath::writeNodeList(Correlation& correlation, LocalPathControlContext& context,
                            protostream::protocols::messages::SubPathMessageEncoder* message,
                            protostream::protocols::messages::LocalPathEncoder* localPath)
{
    std::vector<Node*>& nodes = *context.nodes;
    // A vector shorter than the announced count is refused before anything is written, because the
    // loops below index it by nodeCount.
    if (nodes.size() < context.nodeCount) {
        if (correlation.shallLogWarning()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "SUBPATH serialization nodeCnt={}, localNodes size={}, {}",
                                    context.nodeCount, nodes.size(), getDebugString());
        }
        return false;
    }
    // A separate forward pass, since indexes rise in list order while the writing below runs
    // backwards. If 4 is the highest index so far and 6 comes next, 5 < 6 reports a gap and the
    // mark moves to 6; a node sent again with a lower index leaves it alone.
    for (std::uint32_t i = 0; i < context.nodeCount; ++i) {
        const Node* node = nodes[i];
        if (node->indexNo == -1) {
            continue;
        }
        if (m_maxWrittenNodeIdx + 1 < node->indexNo && correlation.shallLogWarning()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "Node Index Gap detected in {} before {}", getDebugString(),
                                    node->toDebugString(correlation));
        }
        m_maxWrittenNodeIdx = std::max(m_maxWrittenNodeIdx, node->indexNo);
    }
    NodeProcessingContext processing{this, context.final, false};
    // Stands in when the caller has no send context, so that the nodes always get a valid
    // reference; it must live as long as the loop.
    agent::communication::SendContext unused;
    agent::communication::SendContext& sendContext =
        context.sendContext != nullptr ? *context.sendContext : unused;
    try {
        // Back to front: the last node first, so that the nodes stand in list order on the wire.
        for (std::uint32_t i = context.nodeCount; i-- > 0;) {
            Node* node = nodes[i];
            if (node->indexNo < 0) {
                continue;
            }
            node->onTopNodeCompleted(correlation, *this);
            if (context.spanExportBuilder != nullptr) {
                node->serializeNodeAsSpan(correlation, *this, context, *context.spanExportBuilder);
                continue;
            }
            auto encoder = message != nullptr ? message->startNodes() : localPath->startNode();
            processing.passTime = context.now;
            node->toProtobufOutputStream(correlation, processing, &encoder, sendContext,
                                         localLinkTable(),
                                         context.final || node->isCompleted());
            node->dumpLoggingContent(correlation);
        }
    } catch (const std::exception& e) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "Serialization of Nodes failed for {} caused by: {}",
                                getDebugString(), e.what());
    }
    // An error recorded earlier is more specific and is not overwritten.
    if ((isTimedOut() || isStopped()) && agentError() == 0) {
        setAgentError(AGENT_ERROR_TIMEDOUT_NODES);
    }
    return true;
}

void SubPath::writeLocalPath(Correlation& correlation, LocalPathControlContext& context,
                             protostream::protocols::messages::SubPathMessageEncoder& encoder)
{
    const bool debug = correlation.debugFlags().logPathProcessing.get();
    if (debug) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG, "_BEGIN {}",
                                getDebugString());
    }
    std::string collected;
    auto entry = encoder.startLocalPath();
    // Back to front: the nodes first, the local path id last (it stands first on the wire).
    if (context.nodeCount > 0) {
        writeNodeList(correlation, context, nullptr, &entry);
    }
    // Null for a path that is not local: its own part is then written without link fields and
    // under local path id 0.
    const LocalPathInfo* local = isLocalPath() ? subPathV2AddOn.local() : nullptr;
    if (local != nullptr && context.final && !hasNodes() &&
        correlation.config().current().localPathDropping.get()) {
        // A local path that ended without ever having a node: nothing worth keeping.
        writeDroppedLocalPath(correlation, entry, true);
        collected = "DROPPED(delayed)";
    } else {
        if (local != nullptr) {
            const char* linkType = local->sync ? "SYNC" : "ASYNC";
            entry.writeLinkType(local->sync
                                    ? protostream::protocols::messages::LINK_TYPE::LINK_TYPE_SYNC
                                    : protostream::protocols::messages::LINK_TYPE::LINK_TYPE_ASYNC);
            entry.writeSensorId(sensorId());
            // Clamped first, because a negative timestamp would turn into a huge number in the
            // unsigned cast.
            const std::int64_t creationMicros = logging::roundHalfEven(
                std::max<std::int64_t>(0, local->linkCreationTimestamp), std::int64_t{1000});
            entry.writeLinkCreationTimestamp(static_cast<std::uint64_t>(creationMicros));
            entry.writeLinkCreationSensorId(local->linkCreationSensorId);
            {
                auto parent = entry.startParentNode();
                parent.writePathId(local->parentLocalPathId);
                parent.writeNodeIndex(local->parentNodeIndex);
            }
            if (debug) {
                collected = fmt::format("parentPId={},nodeIndex={}) linkType({}) sensorId({}) "
                                        "linkCreation({}) creatorSensorId({}) ",
                                        local->parentLocalPathId, local->parentNodeIndex, linkType,
                                        sensorId(), creationMicros, local->linkCreationSensorId);
            }
        }
        if (context.final) {
            if (flag(m_ownLocalPartSentFinished)) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                        "LocalPath was already sent as finished: {}",
                                        getDebugString());
            }
            // Written for the final message only; the flag records it so that a second finished
            // entry shows up in the log.
            entry.writeFinished(true);
            setFlag(m_ownLocalPartSentFinished, true);
        }
        // The thread id and name go out with the first entry that has them and are cleared
        // afterwards, so later messages of the same path do not repeat them.
        OptionalPathData& optional = m_optionalPathData;
        if (optional.threadId != 0) {
            entry.writeThreadId(optional.threadId);
            optional.threadId = 0;
        }
        // An empty text can still carry information: a name known by its hash alone, or one marked
        // unavailable, is written too.
        if (!optional.threadName.empty() || optional.threadName.hash() != 0 ||
            optional.threadName.unavailable()) {
            entry.writeThreadName(optional.threadName);
            optional.threadName.clear();
        }
        entry.writeLocalPathId(local != nullptr ? local->localPathId : 0);
    }
    entry.close();
    // Set for the dropped form as well, since an entry for this path has been written in both
    // cases.
    setFlag(m_serialized, true);
    if (debug) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "_END   {} nextIdx({}) {}", getDebugString(), nextNodeIdx(),
                                collected);
    }
}

} // namespace correlation
