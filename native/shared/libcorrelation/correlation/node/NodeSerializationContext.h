#pragma once

// What a node's attachments see while the node writes its record into a sub-path message.

namespace protostream::protocols::messages {
class NodeMessageEncoder;
}

namespace correlation {

class Correlation;

struct NodeSerializationContext {
    Correlation& correlation;
    /// The open node record; attachments open their own sub-message in it.
    protostream::protocols::messages::NodeMessageEncoder& encoder;
    /// The node's last pass: the final-only data go with it.
    bool final;
};

} // namespace correlation
