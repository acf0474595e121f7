#pragma once

// What a node's attachments see while the node writes its record into a sub-path message.

namespace protostream::protocols::messages {
class NodeMessageEncoder;
}

#include <cstdint>

namespace correlation {

class Correlation;
class Node;

struct NodeSerializationContext {
    Correlation& correlation;
    /// The open node record; attachments open their own sub-message in it.
    protostream::protocols::messages::NodeMessageEncoder& encoder;
    /// The node's last pass: the final-only data go with it.
    bool final;
    /// The node being written, for the kinds that read or set its times; null outside a node.
    Node* node = nullptr;
    /// The sub-path's reference time of autosensor time stamps (nanoseconds); -1 none.
    std::int64_t autosensorReferenceTime = -1;
};

} // namespace correlation
