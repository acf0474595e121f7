/*
 * Writes sub-paths into messages for a visitor and collects the finished paths until they can
 * return to the pool. For each path processPathVector calls writeAndSend, which fills the shared
 * buffer, checks the size and copies the bytes into an allocator block; without room they wait in
 * m_pending and go out ahead of newer messages. Under the span protocol the nodes gather in one
 * builder instead, which sendSpanExport empties after the loop. releasePaths later gives back what
 * the loop put on the release list. Buffer, context and lists are shared by these steps without a
 * lock, so one thread must run them all.
 */
#include <correlation/core/CorrelationSerializer.h>

#include <correlation/Correlation.h>
#include <correlation/DeletionTask.h>
#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/linking/TraceId.h>
#include <correlation/spanprotocol/SpanExportBuilder.h>
#include <correlation/statistics/StatisticsCollector.h>
#include <correlation/subpath/MainPathInfo.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SendContext.h>
#include <util/IClockProvider.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <optional>

namespace correlation {

namespace {

/// The message of a path is written into this much of the buffer before it may grow.
constexpr std::uint64_t BASE_SIZE = 262144;
constexpr std::uint64_t BASE_SIZE_SMALL_AGENT = 65536;
constexpr agent::AgentType SMALL_BUFFER_AGENT = static_cast<agent::AgentType>(10);

// The result goes to both OutputBuffer::reset and copyReversedTo, and the two calls for one
// message must get the same value. Callers therefore read it once into a local and pass that on.
std::uint64_t baseSize(const Correlation& correlation) noexcept
{
    return correlation.agentType() == SMALL_BUFFER_AGENT ? BASE_SIZE_SMALL_AGENT : BASE_SIZE;
}

} // namespace

CorrelationSerializer::CorrelationSerializer()
{
    // Both lists get the room because releasePaths swaps them: whichever one serves as the release
    // list next has it already.
    m_releaseList.reserve(RESERVED_RELEASE_LIST);
    m_keepList.reserve(RESERVED_RELEASE_LIST);
}

// Defaulted here and not in the header, because the unique_ptr to SpanExportStorage needs the
// complete type to delete it and the header only declares the class.
CorrelationSerializer::~CorrelationSerializer() = default;

// Works in two modes. With notProcessed set, this is a cycle of finished paths: each ends on the
// release list or in notProcessed. Without it, the paths are still running, and only main paths
// that are done leave the accessor for the release list. An exception from one path is caught
// inside the loop, so the remaining paths are still written.
std::uint32_t CorrelationSerializer::processPathVector(
    Correlation& correlation, SendState state, const SubPathVector& paths,
    agent::communication::MessageAllocator& allocator, ISubPathMessageVisitor& visitor,
    SubPathVector* notProcessed)
{
    const CorrelationRuntimeConfig::Values& settings = correlation.config().current();
    const bool dropping = settings.subPathDropping.get();
    const bool finishedCycle = notProcessed != nullptr;
    // Read once, so that all paths of the cycle are judged and written against the same time.
    const std::int64_t now = correlation.clockProvider().now().time_since_epoch().count();
    std::uint32_t skipped = 0;
    std::uint32_t failed = 0;

    // The span protocol: the nodes of all paths go into one export of the cycle.
    std::optional<span::SpanExportBuilder> builder;
    if (correlation.isSpanProtocol()) {
        // Empty before the first span cycle, and again after releaseAllAfterFork let go of a
        // storage that was in use.
        if (!m_spanStorage) {
            m_spanStorage = std::make_unique<span::SpanExportStorage>();
        }
        // The builder lives on this stack frame and works on the storage that outlasts it.
        // m_context points to the builder while the loop runs, so that pointer has to be cleared
        // before this method ends.
        builder.emplace(correlation.warningLog(), correlation.isVerboseSpanLogging(),
                        correlation.debugFlags().logRawSpanProtocolMessages.get(),
                        m_spanStorage.get());
        builder->setAgentId(static_cast<std::int64_t>(correlation.agentId().get()));
        builder->setTenantUUID(correlation.agentText());
        builder->setExportMetaInfo(span::ExportMetaInfo{});
        m_buffer.setStringLengthLimit(settings.spanStringTruncationLimit.get());
    }
    // Messages of earlier cycles that waited for room go out before any new one.
    failed += sendPending(correlation, allocator, visitor);

    for (std::size_t at = 0; at < paths.size(); ++at) {
        SubPath* path = paths[at];
        UTIL_ASSERT_TEXT(path != nullptr, "path!=nullptr");
        // The paths were written on other cores and have left this one's caches: the record
        // two ahead and the nodes of the next one (unless it waits another round) are asked
        // for while this one is written.
        if (at + 2 < paths.size() && paths[at + 2] != nullptr) {
            paths[at + 2]->prefetchRecord();
        }
        // The second half of the condition mirrors the delay check below: a path that will only be
        // put back is not touched, so loading its nodes would be wasted.
        if (at + 1 < paths.size() && paths[at + 1] != nullptr &&
            !(finishedCycle && paths[at + 1]->sendDelayRounds() > 0)) {
            paths[at + 1]->prefetchNodes();
        }
        // A snapshot, because the path can become finalized while it is being worked on. The main
        // path tests below read the snapshot, so a path finalized after this point is not taken
        // for one that was already final when its message was written.
        path->setFinalizedAtCycleStart(path->isFinalized());
        // Counts down one round per finished cycle: a path with 2 is put back with 1, then with 0,
        // and is handled in the third cycle. Running cycles ignore the delay.
        if (finishedCycle && path->sendDelayRounds() > 0) {
            path->setSendDelayRounds(static_cast<std::uint8_t>(path->sendDelayRounds() - 1));
            notProcessed->push_back(path);
            ++skipped;
            continue;
        }
        // One context serves all paths, so what the previous path left must go first. The fields
        // set below, the builder pointer included, are filled in again after each reset.
        m_context.resetKeepingRoom();
        m_context.sendState = state;
        m_context.now = now;
        m_context.nodes = &m_nodes;
        if (builder) {
            m_context.spanExportBuilder = &*builder;
            const std::shared_ptr<TraceId>& traceId = path->traceId();
            if (traceId && traceId->isValid()) {
                if (path->serverId() > 0) {
                    builder->setClusterSpanEnvelopeServerId(
                        span::CSEGroupingKey(*traceId, path->pathInfo()), path->serverId());
                }
            } else {
                // An all-zero TraceId groups no spans: warned like a missing one instead of
                // failing the cycle on the grouping key's assertion.
                util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                        "SpanExportBuilder: Processing path without a valid "
                                        "TraceId");
            }
        }
        try {
            // In a finished cycle a path that is not yet completed is not written. It is not
            // skipped either: it goes to notProcessed and still counts as processed in the return
            // value.
            const bool write = path->isCompleted() || !finishedCycle;
            // A skipped path gets no message. In a finished cycle skipping also means the path is
            // done and goes to the release list, so a condition may join this chain only if
            // nothing of the path has to be sent any more.
            bool skip = false;
            if (dropping && path->isDroppableLocalPath(now)) {
                // Ignored paths are left out of the DROPPED counter, though they are skipped just
                // the same.
                if (!path->isIgnored()) {
                    correlation.state().counters().increment(CorrelationState::DROPPED);
                    if (correlation.debugFlags().logPathLimitationReached.get()) {
                        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                                "PATH-DROPPING: {} has been dropped",
                                                path->getDebugString());
                    }
                }
                skip = true;
            } else if (path->isRoot() && path->isIgnored()) {
                skip = true;
            } else if (path->isLastMessageSent()) {
                // The last message went out in an earlier cycle, so nothing is left to write; the
                // path is here only to be released.
                skip = true;
            } else if (path->isMainPath() && !path->isFinalizedAtCycleStart() && path->isEnded() &&
                       path->subPathV2AddOn.main()->currentLocalPaths() == 0 &&
                       !path->hasNodes() &&
                       !path->subPathV2AddOn.main()->newAutosensorData.load()) {
                // A main path without current local paths and without nodes of its own has
                // nothing to send yet.
                skip = true;
            }
            skipped += skip ? 1 : 0;

            bool kept = true;
            if (!skip && write) {
                const Outcome outcome =
                    writeAndSend(correlation, *path, allocator, visitor, finishedCycle);
                // LOST, PENDING and RETRY all count as one failure for the visitor, even though a
                // PENDING message may still go out later. Only RETRY makes the path itself come
                // back.
                failed += outcome == Outcome::SENT ? 0 : 1;
                kept = outcome != Outcome::RETRY;
            }

            if (finishedCycle) {
                // A path whose last message is not out yet returns through notProcessed, even if
                // this cycle wrote a message for it. The skipped nodes are reported here, once, as
                // the path leaves.
                if (kept && (path->isLastMessageSent() || skip)) {
                    correlation.state().signalSkippedNodes(path->skippedNodeCount(),
                                                           path->isNodeLimitReached());
                    m_releaseList.push_back(path);
                } else {
                    notProcessed->push_back(path);
                }
            } else if (path->isMainPath()) {
                if ((path->isFinalizedAtCycleStart() && path->isIgnored()) ||
                    (path->isLastMessageSent() && !path->isIgnored())) {
                    // The path is queued only if the accessor returns this very path for the
                    // handle. releasePaths does not look for duplicates, so a path queued twice
                    // would be given back twice.
                    if (correlation.accessor().removePath(path->handle()) == path) {
                        m_releaseList.push_back(path);
                    }
                } else if (!settings.delayedNodeSending.get() || path->isIgnored()) {
                    // The advanced selection asked already; otherwise ask here whether the
                    // main path can be finalized.
                    path->tryToDisableLocalPaths(correlation);
                }
            }
        } catch (const std::exception& e) {
            // A completed path is released although its message failed, so that one which throws
            // each time does not come back forever. In a running cycle no list changes here.
            notSent(correlation, *path, e.what());
            if (finishedCycle && path->isCompleted()) {
                m_releaseList.push_back(path);
            } else if (finishedCycle) {
                notProcessed->push_back(path);
            }
            ++failed;
        }
    }

    if (builder) {
        // Cleared before the export is sent, so that the context no longer points to the local
        // builder, whatever way this method is left.
        m_context.spanExportBuilder = nullptr;
        failed += sendSpanExport(correlation, *builder, allocator, visitor);
    }
    // Reported once per cycle as a sum: failures of waiting messages, of paths and of span exports
    // together.
    if (failed > 0) {
        visitor.onMessagesNotSent(failed);
    }
    // Skipped paths are the delayed ones and those without anything to send. For 10 paths with 2
    // delayed and 3 skipped the result is 5, and a path whose message failed is among those 5.
    return static_cast<std::uint32_t>(paths.size()) - skipped;
}

CorrelationSerializer::Outcome
CorrelationSerializer::writeAndSend(Correlation& correlation, SubPath& path,
                                    agent::communication::MessageAllocator& allocator,
                                    ISubPathMessageVisitor& visitor, bool finishedCycle)
{
    // With the span protocol no path message needs a block, so the waiting messages do not hold a
    // path back.
    if (m_context.spanExportBuilder == nullptr && pendingFull()) {
        // Writing hands over what the nodes hold once (custom service, span attributes and
        // links, a link node's link, attachment fields): only a message that can be kept is
        // written. The path waits untouched.
        ++m_droppedForBuffers;
        notSent(correlation, path,
                "message allocator exhausted (path held back while messages wait for room)");
        return Outcome::RETRY;
    }
    const std::uint64_t base = baseSize(correlation);
    m_buffer.reset(base);
    agent::communication::SendContext sendContext;
    // The nodes sent for the last time are released once the message is handed over or kept.
    if (!path.toProtobufOutputStream(correlation, m_buffer, m_context, sendContext, false)) {
        // No message came out of the path, which is not a failure: SENT keeps it out of the failed
        // count.
        return Outcome::SENT;
    }
    if (m_context.spanExportBuilder != nullptr) {
        // The path's nodes went into the cycle's span export; the path message itself is not
        // sent.
        path.commitSentNodes(m_context);
        releaseSentNodes(correlation, path);
        return Outcome::SENT;
    }
    const std::uint64_t size = m_buffer.size();
    if (!checkMessageSize(correlation, size, &path)) {
        // The nodes of a dropped message count as sent: they are not sent again.
        path.commitSentNodes(m_context);
        releaseSentNodes(correlation, path);
        return Outcome::SENT;
    }
    // While older messages wait for room, a new one waits too: messages keep their order.
    // The message is freed on the sending thread once its envelope is posted.
    void* block =
        m_pending.empty() ? allocator.allocShortLived(static_cast<std::size_t>(size)) : nullptr;
    if (block == nullptr) {
        ++m_droppedForBuffers;
        // Tells a lack of room that may pass from one that cannot. If the header took 16 bytes and
        // the largest block were 1000, a message of 984 could wait, while one of 985 would be
        // lost.
        const bool tooBig =
            size + agent::communication::MessageAllocator::HEADER_SIZE > allocator.getMaxSize();
        // The message holds what its nodes handed over: it waits here for room (never beyond
        // the bounds, checked before it was written). One that never fits is lost.
        const bool kept = !tooBig && keepPending(path, sendContext, base);
        if (!kept) {
            path.addSkippedNode();
        }
        // Commit comes before release in each branch: releaseSentNodes asks isLastMessageSent and
        // hands the nodes of this message to the deletion task, after which they must not be
        // touched here.
        path.commitSentNodes(m_context);
        releaseSentNodes(correlation, path);
        notSent(correlation, path,
                kept     ? "message allocator exhausted (message kept for a later cycle)"
                : tooBig ? "message larger than the message allocator"
                         : "message allocator exhausted (too many messages waiting)");
        if (kept) {
            // A kept message enters the statistics now, because sendPending does not signal it
            // when it finally goes out. A lost one is not counted.
            if (StatisticsCollector* collector = correlation.statisticsCollector()) {
                collector->signalPathMessage(&path, static_cast<std::uint32_t>(size),
                                             finishedCycle);
            }
        }
        return kept ? Outcome::PENDING : Outcome::LOST;
    }
    // The block has room for exactly size bytes, so nothing may be written to the buffer between
    // taking the size and this copy.
    m_buffer.copyReversedTo(block, base);
    // The nodes are committed and released before the visitor runs. If visit throws,
    // processPathVector counts a failure, but these nodes are not written again.
    path.commitSentNodes(m_context);
    releaseSentNodes(correlation, path);
    SubPathMessage message;
    message.bytes = agent::communication::MessageAllocator::AutoPointer(
        &allocator, block, static_cast<std::size_t>(size));
    // With sending disabled the message is still written, measured and counted. It is just not
    // visited, and the block is left to its AutoPointer.
    if (!correlation.startupConfig().pathSendingDisabled) {
        message.tagId = path.tagId();
        message.handle = path.handle();
        message.traceId = path.traceId();
        // seqNo is read after the message was written and is one ahead of it: with seqNo 1 the
        // message carries sequence 0. keepPending computes it the same way.
        message.sequence = path.seqNo() - 1;
        visitor.visit(sendContext, message);
    }
    if (StatisticsCollector* collector = correlation.statisticsCollector()) {
        collector->signalPathMessage(&path, static_cast<std::uint32_t>(size), finishedCycle);
    }
    return Outcome::SENT;
}

// Each bound is enough by itself. With 63 messages and 4194303 bytes there is still room, and the
// next message is kept whatever its size; from 64 messages or 4194304 bytes on, nothing more is
// kept.
bool CorrelationSerializer::pendingFull() const noexcept
{
    return m_pending.size() >= MAX_PENDING_MESSAGES || m_pendingBytes >= MAX_PENDING_BYTES;
}

// Copies everything the visitor will need, because the path counts as processed and may be
// released before the message goes out. The shared pointer keeps the trace id alive until then.
bool CorrelationSerializer::keepPending(const SubPath& path,
                                        const agent::communication::SendContext& sendContext,
                                        std::uint64_t base)
{
    if (pendingFull()) {
        return false;
    }
    const std::size_t size = m_buffer.size();
    PendingMessage pending;
    pending.bytes.resize(size);
    m_buffer.copyReversedTo(pending.bytes.data(), base);
    pending.sendContext = sendContext;
    pending.tagId = path.tagId();
    pending.handle = path.handle();
    pending.traceId = path.traceId();
    pending.sequence = path.seqNo() - 1;
    // Must stay the sum of the sizes in m_pending: sendPending subtracts the same size when it
    // takes the message out, and pendingFull relies on the total.
    m_pendingBytes += size;
    m_pending.push_back(std::move(pending));
    return true;
}

void CorrelationSerializer::sendPendingMessages(Correlation& correlation,
                                                agent::communication::MessageAllocator& allocator,
                                                ISubPathMessageVisitor& visitor)
{
    if (m_pending.empty()) {
        return;
    }
    // The failures are reported here because no cycle adds them up; processPathVector calls
    // sendPending directly and adds them to its own count.
    if (const std::uint32_t failed = sendPending(correlation, allocator, visitor); failed > 0) {
        visitor.onMessagesNotSent(failed);
    }
}

std::uint32_t CorrelationSerializer::sendPending(Correlation& correlation,
                                                 agent::communication::MessageAllocator& allocator,
                                                 ISubPathMessageVisitor& visitor)
{
    std::uint32_t failed = 0;
    while (!m_pending.empty()) {
        PendingMessage& pending = m_pending.front();
        void* block = nullptr;
        if (!correlation.startupConfig().pathSendingDisabled) {
            block = allocator.allocShortLived(pending.bytes.size());
            // Stops at the first message without room, even if a smaller one behind it would fit,
            // so that messages keep their order. The front entry was not changed and is tried
            // again as it is.
            if (block == nullptr) {
                // Still no room: counted when it was written, tried again next cycle.
                break;
            }
            std::memcpy(block, pending.bytes.data(), pending.bytes.size());
        }
        // Taken out of the queue before the visitor sees it. If visit throws, the message is
        // counted as failed and not tried again, and the queue and its byte count already agree.
        PendingMessage taken = std::move(pending);
        m_pending.pop_front();
        m_pendingBytes -= taken.bytes.size();
        // The block is null here only when sending is disabled: waiting messages are then
        // discarded one after the other instead of filling the queue.
        if (block == nullptr) {
            continue;
        }
        SubPathMessage message;
        message.bytes = agent::communication::MessageAllocator::AutoPointer(&allocator, block,
                                                                            taken.bytes.size());
        message.tagId = taken.tagId;
        message.handle = taken.handle;
        message.traceId = taken.traceId;
        message.sequence = taken.sequence;
        try {
            visitor.visit(taken.sendContext, message);
        } catch (const std::exception& e) {
            notSent(correlation,
                    fmt::format("message {} of tag id {}", taken.sequence, taken.tagId), e.what());
            ++failed;
        }
    }
    return failed;
}

std::uint32_t
CorrelationSerializer::sendSpanExport(Correlation& correlation, span::SpanExportBuilder& builder,
                                      agent::communication::MessageAllocator& allocator,
                                      ISubPathMessageVisitor& visitor)
{
    if (!builder.hasSpans()) {
        if (correlation.isVerboseSpanLogging()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "SpanExportBuilder has no spans, won't serialize envelope");
        }
        return 0;
    }
    const std::uint64_t base = baseSize(correlation);
    m_buffer.reset(base);
    // Set once before the loop, since all messages of this export share the resource. Serializing
    // it may use the buffer, which is why the buffer is reset again for each message.
    builder.setResource(correlation.getPreSerializedResourcesForSpans(allocator, m_buffer));
    std::uint32_t failed = 0;
    // More spans than one message holds go out in several messages.
    while (builder.hasSpans()) {
        m_buffer.reset(base);
        agent::communication::MessageAllocator::AutoPointer bytes =
            builder.createSpanExportMessage(allocator, m_buffer);
        // The loop ends only when the builder has no spans left, so it depends on
        // createSpanExportMessage taking spans out even when it returns no bytes.
        if (bytes.data() == nullptr) {
            ++failed;
            continue;
        }
        // The spans are still drained from the builder, but the finished message is dropped.
        if (correlation.startupConfig().pathSendingDisabled) {
            continue;
        }
        SubPathMessage message;
        // The bytes travel in owner and no tag id, handle or sequence is set, because one export
        // can hold spans of many paths.
        message.owner =
            std::make_shared<agent::communication::MessageAllocator::AutoPointer>(std::move(bytes));
        agent::communication::SendContext sendContext;
        visitor.visit(sendContext, message);
    }
    m_buffer.reset(base);
    return failed;
}

void CorrelationSerializer::releaseSentNodes(Correlation& correlation, SubPath& path)
{
    // An empty node list is no reason to return after the last message: the content of the path
    // itself still has to be released.
    if (m_nodes.empty() && !path.isLastMessageSent()) {
        return;
    }
    DeletionTask::execute(correlation, m_nodes,
                          DeletionTask::Context{&path, path.isLastMessageSent()});
}

void CorrelationSerializer::notSent(Correlation& correlation, SubPath& path, const char* reason)
{
    // The debug string is built only when the detailed warning will use it; the throttled report
    // does not print it.
    notSent(correlation, correlation.debugFlags().logWarnings.get() ? path.getDebugString() : "",
            reason);
}

void CorrelationSerializer::notSent(Correlation& correlation, const std::string& what,
                                    const char* reason)
{
    if (correlation.debugFlags().logWarnings.get()) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "Failed to send message for {}, {}", what, reason);
    }
    // Independent of the detailed warning above: the throttle sums up failures, so frequent ones
    // lead to a single line with their count.
    if (correlation.shallReport(Correlation::PATHS_NOT_SENT)) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "Not sending {} path message(s). Last Reason: {}",
                                correlation.reportThrottle(Correlation::PATHS_NOT_SENT).lastCount,
                                reason);
    }
}

// Changes counters and the path, so it must be called once per written message. The limit itself
// is allowed: with a limit of 1000, a size of 1000 passes and 1001 does not. The path must not be
// null.
bool CorrelationSerializer::checkMessageSize(Correlation& correlation, std::uint64_t size,
                                             SubPath* path)
{
    // The path was given up at its first message, so later ones are refused whatever their size,
    // without another log line or count.
    if (path->isDroppedForSize()) {
        return false;
    }
    const std::uint32_t limit =
        correlation.config().current().maxSerializedSubPathMessageSize.get();
    if (size <= limit) {
        return true;
    }
    // With seqNo 1 it is the first message that is too large, and the whole path is given up.
    // Later on only this message is lost, and following ones may still pass.
    if (path->seqNo() == 1) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "PATH-DROPPING: message size {}, limit {} reached, {}", size, limit,
                                path->getDebugString());
        correlation.state().counters().increment(CorrelationState::DROPPED);
        path->setDroppedForSize();
    } else {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "DROPPED_SUBPATH_MESSAGE: message size {}, limit {} reached, "
                                "skipping nodes {}",
                                size, limit, path->getDebugString());
        // Read before addSkippedNode below, so that a path with several oversized messages raises
        // TOO_LONG at most once.
        if (path->skippedNodeCount() == 0) {
            correlation.state().counters().increment(CorrelationState::TOO_LONG);
        }
    }
    path->addSkippedNode();
    return false;
}

void CorrelationSerializer::releasePaths(Correlation& correlation)
{
    m_keepList.clear();
    m_freeList.clear();
    for (SubPath* path : m_releaseList) {
        // A path an API call still holds waits for a later cycle; its counters belong to the
        // calls that hold it and are never changed here.
        if (path->isInUse()) {
            m_keepList.push_back(path);
        } else {
            m_freeList.push_back(path);
        }
    }
    // In one go: the pool's shared counts and free lists change once per cycle, not once per
    // path, so the tracing threads that take paths find them in their own caches.
    correlation.releaseSubPaths(m_freeList);
    m_freeList.clear();
    // With paths A, B and C listed and B in use, A and C are given back and the list is left with
    // B. m_keepList now holds the old entries, released ones included, and must not be read before
    // the next call clears it.
    m_releaseList.swap(m_keepList);
}

void CorrelationSerializer::releaseAllAfterFork(Correlation& correlation)
{
    m_pending.clear();
    m_pendingBytes = 0;
    if (m_spanStorage && m_spanStorage->inUse()) {
        // The parent's sender thread forked away in the middle of a span export: its builder
        // never ends here, and the storage may be half changed. It is left as it stands (with
        // the spans it holds) and the next cycle makes a new one.
        static_cast<void>(m_spanStorage.release());
    }
    // Only the forking thread lives on in the child, so holds taken by other threads would never
    // end. They are cleared before releasePaths asks isInUse, and relaxed stores suffice with no
    // other thread running.
    for (SubPath* path : m_releaseList) {
        path->accessWord().store(0, std::memory_order_relaxed);
        path->accessCount().store(0, std::memory_order_relaxed);
    }
    releasePaths(correlation);
}

void CorrelationSerializer::selectUpdateCandidates(Correlation& correlation, SendState state,
                                                   const SubPathVector& running,
                                                   SubPathVector& selected)
{
    if (correlation.config().current().delayedNodeSending.get()) {
        selectUpdateCandidatesAdvanced(correlation, state, running, selected);
    } else {
        selectUpdateCandidatesQuick(correlation, state, running, selected);
    }
}

void CorrelationSerializer::selectUpdateCandidatesQuick(Correlation& correlation, SendState state,
                                                        const SubPathVector& running,
                                                        SubPathVector& selected)
{
    // Cleared before the check for an empty input, so that the caller does not find the selection
    // of an earlier cycle.
    selected.clear();
    if (running.empty()) {
        return;
    }
    const bool debug = correlation.debugFlags().logPathProcessing.get() &&
                       util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG);
    // Built only for debug output, since the loop uses it in log lines alone.
    const std::string stateText = debug ? logging::getSendStateString(state) : std::string();
    const std::int64_t now = correlation.clockProvider().now().time_since_epoch().count();
    if (debug) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "CALLED BY SUBPATHSENDER: {}, processing paths={}", stateText,
                                running.size());
    }
    for (SubPath* path : running) {
        if (!path->isQuickUpdateCandidate(now)) {
            if (debug) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "NO UPDATE CANDIDATE: {} {}", stateText,
                                        path->getDebugString());
            }
            continue;
        }
        const char* reason = nullptr;
        // The order decides. UPDATED takes each candidate, main path or not; after that only main
        // paths remain, and a finalized one is chosen in any state. V2_UPDATED comes before
        // ENFORCE_FINALIZE_ALL_MAIN, so the latter acts only in a state without the former.
        if (state.has(SendState::UPDATED)) {
            reason = "V1+V2";
        } else if (!path->isMainPath()) {
            continue;
        } else if (path->isFinalized()) {
            reason = "MAIN-PATH_FINALIZED";
        } else if (state.has(SendState::V2_UPDATED)) {
            if (!path->shallV2Update()) {
                if (debug) {
                    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                            "NOT UPDATING(V2): {}, {}", stateText,
                                            path->getDebugString());
                }
                continue;
            }
            reason = "V2";
        } else if (state.has(SendState::ENFORCE_FINALIZE_ALL_MAIN)) {
            // Set during selection, so that processPathVector finds the path finalized when it
            // takes its snapshot.
            path->setFinalized();
            reason = "DISABLE-MAIN";
        } else {
            continue;
        }
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "UPDATING({}): {}, {}", reason, stateText,
                                    path->getDebugString());
        }
        path->markSelectedForUpdate();
        selected.push_back(path);
    }
}

// Unlike the quick selection, this one asks each main path with created local links whether it can
// be finalized now. That is why processPathVector leaves the question out for such cycles, except
// for ignored paths.
void CorrelationSerializer::selectUpdateCandidatesAdvanced(Correlation& correlation,
                                                           SendState state,
                                                           const SubPathVector& running,
                                                           SubPathVector& selected)
{
    selected.clear();
    if (running.empty()) {
        return;
    }
    const bool debug = correlation.debugFlags().logAdvancedPathSerializing.get() &&
                       util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG);
    const std::int64_t now = correlation.clockProvider().now().time_since_epoch().count();
    for (SubPath* path : running) {
        bool candidate = false;
        if (path->isV2AddonSwitchedOff()) {
            candidate = path->isUpdateCandidateAdvanced(correlation, SubPath::UpdateType::V1, now);
        } else if (path->isLocalPath()) {
            // A local path is not sent as an update by itself; only the time check for spans below
            // can still select it.
            candidate = false;
        } else if (path->isMainPath() && path->hasCreatedLocalLinks()) {
            if (path->isFinalized()) {
                candidate = true;
                if (debug) {
                    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                            "FINALIZE: {}", path->getDebugString());
                }
            } else if (state.has(SendState::ENFORCE_FINALIZE_ALL_MAIN)) {
                path->setFinalized();
                candidate = true;
                if (debug) {
                    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                            "DISABLE_MAIN_PATH(SubPathFinalizeAllMainPaths): {}",
                                            path->getDebugString());
                }
            } else if (path->tryToDisableLocalPaths(correlation)) {
                // The call can change the path, so it comes after the checks for a path that is
                // already finalized or is finalized by force.
                candidate = true;
                if (debug) {
                    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                            "DISABLE_MAIN_PATH: {}",
                                            path->getDetailedDebugString(&correlation));
                }
            } else {
                candidate =
                    path->isUpdateCandidateAdvanced(correlation, SubPath::UpdateType::V2, now);
            }
        } else {
            candidate = path->isUpdateCandidateAdvanced(correlation, SubPath::UpdateType::V1, now);
        }
        // Spans of running nodes become due by time alone (initial after 3 s, keep-alives).
        if (correlation.isSpanProtocol()) {
            // Can only add paths, and does so for each kind, local paths included. The time is not
            // asked for a path that was chosen already.
            candidate = candidate || path->isThreeSecondsSinceUpdate(now);
        }
        if (candidate) {
            path->markSelectedForUpdate();
            selected.push_back(path);
        }
    }
}

} // namespace correlation
