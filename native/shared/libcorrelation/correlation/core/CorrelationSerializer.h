#pragma once

#include <correlation/Handles.h>
#include <correlation/SendState.h>
#include <correlation/subpath/LocalPathControlContext.h>

#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace agent::communication {
class MessageAllocator;
}

namespace correlation {

class Correlation;
class ISubPathMessageVisitor;
class Node;
class SubPath;
class TraceId;
namespace span {
class SpanExportBuilder;
class SpanExportStorage;
}

using SubPathVector = std::vector<SubPath*>;

/// Turns the sub-paths of a sending cycle into size-limited messages and hands them to the
/// sender. Keeps the paths that are done until no API call holds them any more. One per
/// Correlation, used by the sub-path sender thread only.
class CorrelationSerializer {
public:
    /// The buffer every message is written into; it keeps its block between messages.
    static constexpr std::size_t INITIAL_BUFFER_SIZE = 65536;
    static constexpr std::size_t RESERVED_RELEASE_LIST = 256;
    /// Bounds of the written messages that wait for room in the message allocator: while they
    /// are reached, no path is written (the last one kept may pass the byte bound).
    static constexpr std::size_t MAX_PENDING_MESSAGES = 64;
    static constexpr std::size_t MAX_PENDING_BYTES = 4 * 1024 * 1024;

    CorrelationSerializer();
    ~CorrelationSerializer();
    CorrelationSerializer(const CorrelationSerializer&) = delete;
    CorrelationSerializer& operator=(const CorrelationSerializer&) = delete;

    /// Writes the paths of the vector and hands their messages to the visitor. notProcessed is
    /// given in cycles of finished paths only: it receives the paths that come back in a later
    /// cycle. Returns the number of paths of the vector that were not skipped.
    std::uint32_t processPathVector(Correlation& correlation, SendState state,
                                    const SubPathVector& paths,
                                    agent::communication::MessageAllocator& allocator,
                                    ISubPathMessageVisitor& visitor, SubPathVector* notProcessed);
    /// The running paths that are to be sent as updates now, marked as selected.
    void selectUpdateCandidates(Correlation& correlation, SendState state,
                                const SubPathVector& running, SubPathVector& selected);
    /// Whether a message of the size may be sent for the path; counts and logs a drop.
    bool checkMessageSize(Correlation& correlation, std::uint64_t size, SubPath* path);
    /// Gives the paths of the release list back to the pool once no API call holds them.
    void releasePaths(Correlation& correlation);

    /// Hands the messages that waited for room in the allocator to the visitor, oldest first,
    /// as far as the allocator has room now; a cycle does this before it writes new messages.
    void sendPendingMessages(Correlation& correlation,
                             agent::communication::MessageAllocator& allocator,
                             ISubPathMessageVisitor& visitor);

    /// In a forked child: no API call of the parent holds a path any more, and the messages
    /// waiting for room are the parent's to send.
    void releaseAllAfterFork(Correlation& correlation);

    const SubPathVector& releaseList() const noexcept { return m_releaseList; }
    /// Messages that found no room in the message allocator (kept to wait, held back unwritten
    /// or, larger than the allocator, lost), since start.
    std::uint64_t messagesDroppedForBuffers() const noexcept { return m_droppedForBuffers; }
    /// Written messages that wait for room in the message allocator.
    std::size_t pendingMessages() const noexcept { return m_pending.size(); }
    std::size_t pendingBytes() const noexcept { return m_pendingBytes; }
    const protostream::OutputBuffer& outputBuffer() const noexcept { return m_buffer; }

private:
    void selectUpdateCandidatesQuick(Correlation& correlation, SendState state,
                                     const SubPathVector& running, SubPathVector& selected);
    void selectUpdateCandidatesAdvanced(Correlation& correlation, SendState state,
                                        const SubPathVector& running, SubPathVector& selected);
    /// SENT: handed over (or dropped for its size, which counts as sent); LOST: written but
    /// lost, the path counts as processed; PENDING: written, kept here until the allocator has
    /// room, the path counts as processed; RETRY: not written while messages wait, the path
    /// comes again in a later cycle.
    enum class Outcome { SENT, LOST, PENDING, RETRY };

    /// A written message that found no room in the message allocator, with what the visitor
    /// is given with it.
    struct PendingMessage {
        std::vector<std::uint8_t> bytes;
        agent::communication::SendContext sendContext;
        std::int32_t tagId = -1;
        HTrelline handle = 0;
        std::shared_ptr<TraceId> traceId;
        std::int32_t sequence = 0;
    };
    /// Hands the waiting messages over, oldest first, while the allocator has room; the number
    /// that failed.
    std::uint32_t sendPending(Correlation& correlation,
                              agent::communication::MessageAllocator& allocator,
                              ISubPathMessageVisitor& visitor);
    /// Whether no further message may wait: a path is then not written at all.
    bool pendingFull() const noexcept;
    /// Keeps the message in the buffer until the allocator has room; false beyond the bounds.
    bool keepPending(const SubPath& path, const agent::communication::SendContext& sendContext,
                     std::uint64_t base);
    /// Writes one path's message and hands it over.
    Outcome writeAndSend(Correlation& correlation, SubPath& path,
                         agent::communication::MessageAllocator& allocator,
                         ISubPathMessageVisitor& visitor, bool finishedCycle);
    /// Gives the nodes sent for the last time back to the pool, and the content of a path
    /// that sent its last message.
    void releaseSentNodes(Correlation& correlation, SubPath& path);
    void notSent(Correlation& correlation, SubPath& path, const char* reason);
    void notSent(Correlation& correlation, const std::string& what, const char* reason);
    /// The span export messages of the cycle to the visitor; the number that failed.
    std::uint32_t sendSpanExport(Correlation& correlation, span::SpanExportBuilder& builder,
                                 agent::communication::MessageAllocator& allocator,
                                 ISubPathMessageVisitor& visitor);

    protostream::OutputBuffer m_buffer{INITIAL_BUFFER_SIZE};
    SubPathVector m_releaseList;
    SubPathVector m_keepList;
    SubPathVector m_freeList;
    /// The nodes of the message being written; reused for every path.
    std::vector<Node*> m_nodes;
    LocalPathControlContext m_context;
    std::uint64_t m_droppedForBuffers = 0;
    std::deque<PendingMessage> m_pending;
    std::size_t m_pendingBytes = 0;
    /// What the span export of one cycle leaves to the next: made at the first span cycle.
    std::unique_ptr<span::SpanExportStorage> m_spanStorage;
};

} // namespace correlation
