#pragma once

#include <correlation/SendState.h>

#include <cstdint>
#include <vector>

namespace agent::communication {
struct SendContext;
}

namespace correlation {

class Node;
namespace span {
class SpanExportBuilder;
}

/// What the sending cycle prepared for one message of a path: the cycle, the nodes chosen
/// for the message and whether it is the path's final message.
struct LocalPathControlContext {
    SendState sendState;
    /// The agent clock time of the cycle.
    std::int64_t now = 0;
    /// All nodes go into this message: the path was completed when its nodes were collected.
    bool final = false;
    /// Non-zero when the nodes go into the path's own message, zero for a LocalPath entry.
    std::uint32_t mainMessage = 1;
    /// The nodes of the message, in node-list order, and how many of them to write.
    std::vector<Node*>* nodes = nullptr;
    std::uint32_t nodeCount = 0;
    /// The path's current node when the nodes were collected.
    Node* currentNode = nullptr;
    /// Nodes that are sent for the last time with this message: marked once the written
    /// message is handed over, kept to wait for room or dropped.
    std::vector<Node*> sentFinal;
    /// A local path's own node vector (nodes points at it); normal and main paths share one
    /// vector of the serializer instead.
    std::vector<Node*> ownNodes;
    /// The LocalPath entries of local paths a main path's message carries.
    std::uint32_t localPathsWritten = 0;
    /// The cycle's span export in the span protocol (the nodes go there as spans), else null.
    span::SpanExportBuilder* spanExportBuilder = nullptr;
    /// The dispatching context of the message the nodes go into; links add themselves to it.
    agent::communication::SendContext* sendContext = nullptr;

    /// A fresh context for the next path whose node lists keep their room: a cycle over many
    /// paths allocates them once.
    void resetKeepingRoom() noexcept
    {
        std::vector<Node*> sent = std::move(sentFinal);
        std::vector<Node*> own = std::move(ownNodes);
        *this = LocalPathControlContext{};
        sent.clear();
        own.clear();
        sentFinal = std::move(sent);
        ownNodes = std::move(own);
    }
};

} // namespace correlation
