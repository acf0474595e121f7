#pragma once

#include <correlation/SendState.h>
#include <correlation/subpath/LocalPathControlContext.h>

#include <protostream/OutputBuffer.h>

#include <cstdint>
#include <vector>

namespace agent::communication {
class MessageAllocator;
}

namespace correlation {

class Correlation;
class ISubPathMessageVisitor;
class Node;
class SubPath;
namespace span {
class SpanExportBuilder;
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

    CorrelationSerializer();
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

    /// In a forked child: no API call of the parent holds a path any more.
    void releaseAllAfterFork(Correlation& correlation);

    const SubPathVector& releaseList() const noexcept { return m_releaseList; }
    /// Messages written but lost because the message allocator had no room, since start.
    std::uint64_t messagesDroppedForBuffers() const noexcept { return m_droppedForBuffers; }
    const protostream::OutputBuffer& outputBuffer() const noexcept { return m_buffer; }

private:
    void selectUpdateCandidatesQuick(Correlation& correlation, SendState state,
                                     const SubPathVector& running, SubPathVector& selected);
    void selectUpdateCandidatesAdvanced(Correlation& correlation, SendState state,
                                        const SubPathVector& running, SubPathVector& selected);
    /// SENT: handed over (or dropped for its size, which counts as sent); LOST: written but
    /// lost, the path counts as processed; RETRY: not kept, the path is as it was before and
    /// is written again in a later cycle.
    enum class Outcome { SENT, LOST, RETRY };
    /// Writes one path's message and hands it over.
    Outcome writeAndSend(Correlation& correlation, SubPath& path,
                         agent::communication::MessageAllocator& allocator,
                         ISubPathMessageVisitor& visitor, bool finishedCycle);
    /// Gives the nodes sent for the last time back to the pool, and the content of a path
    /// that sent its last message.
    void releaseSentNodes(Correlation& correlation, SubPath& path);
    void notSent(Correlation& correlation, SubPath& path, const char* reason);
    /// The span export messages of the cycle to the visitor; the number that failed.
    std::uint32_t sendSpanExport(Correlation& correlation, span::SpanExportBuilder& builder,
                                 agent::communication::MessageAllocator& allocator,
                                 ISubPathMessageVisitor& visitor);

    protostream::OutputBuffer m_buffer{INITIAL_BUFFER_SIZE};
    SubPathVector m_releaseList;
    SubPathVector m_keepList;
    /// The nodes of the message being written; reused for every path.
    std::vector<Node*> m_nodes;
    LocalPathControlContext m_context;
    std::uint64_t m_droppedForBuffers = 0;
};

} // namespace correlation
