#pragma once

// What a node and its attachments see while the node writes its record into a sub-path
// message for one pass.

#include <cstdint>

namespace agent::communication {
struct SendContext;
}
namespace protostream::protocols::messages {
class NodeMessageEncoder;
}

#include <cstdint>

namespace correlation {

class Correlation;
class Node;
class SubPath;
struct NodeLoggingContent;
struct NodeProcessingContext;

struct NodeSerializationContext {
    /// Fails the assertion "ne != nullptr" without an encoder.
    NodeSerializationContext(Correlation& correlation, const NodeProcessingContext& processing,
                             Node& node, protostream::protocols::messages::NodeMessageEncoder* ne,
                             agent::communication::SendContext& sendContext,
                             NodeLoggingContent* loggingContent, bool final);

    Correlation& correlation;
    SubPath* path;
    Node& node;
    /// The open node record; attachments open their own sub-message in it. Never null.
    protostream::protocols::messages::NodeMessageEncoder* nodeEncoder;
    /// The dispatching context of the message, to which links add themselves.
    agent::communication::SendContext& sendContext;
    /// The node's debug text, or null when debug text is off.
    NodeLoggingContent* loggingContent;
    /// The node's last pass: the final-only data go with it.
    bool final;
    /// The pass time of the processing context (ns).
    std::int64_t passTime;
    /// The sub-path's reference time of autosensor time stamps (nanoseconds); -1 none.
    std::int64_t autosensorReferenceTime = -1;
};

} // namespace correlation
