// The node's record inside a sub-path message.

#include <correlation/node/Node.h>

#include <correlation/LoggingFacilities.h>

#include <protostream/subpath/SubPathProtocol.proto.h>

namespace correlation {

bool Node::toProtobufOutputStream(Correlation& correlation,
                                  protostream::protocols::messages::NodeMessageEncoder& encoder)
{
    static_cast<void>(correlation);
    constexpr std::int64_t NANOS_PER_MICRO = 1000;
    const bool completed = isCompleted();
    // Written back to front: the fields stand in ascending number on the wire.
    if (hasSpanId) {
        encoder.writeTraceContextSpanId(
            std::string_view(reinterpret_cast<const char*>(spanId.data()), spanId.size()));
    }
    if (type == Link && sensorId != -1) {
        encoder.writeSensorId(sensorId);
    }
    // The exit fields are final once the node is completed (the mark is set last); an open
    // node's exit may be written by the application thread meanwhile.
    if (completed && exitByException) {
        encoder.writeExitByException(true);
    }
    if (completed && duration >= 0) {
        encoder.writeDuration(logging::roundHalfEven(duration, NANOS_PER_MICRO));
    }
    if (methodId != 0) {
        encoder.writeMethodId(static_cast<std::int64_t>(methodId));
    }
    if (entryTime >= 0) {
        encoder.writeTimestamp(logging::roundHalfEven(entryTime, NANOS_PER_MICRO));
    }
    encoder.writeDepth(depth);
    encoder.writeIndex(indexNo);
    encoder.writeType(static_cast<protostream::protocols::messages::NODE_TYPE>(type));
    return completed;
}

} // namespace correlation
