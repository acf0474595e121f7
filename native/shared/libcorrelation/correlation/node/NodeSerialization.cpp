// The node's record inside a sub-path message.

#include <correlation/node/Node.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Log.h>

#include <exception>
#include <memory>
#include <vector>

namespace correlation {

namespace {

// Each attachment that goes with this pass writes its own record, under its lock. The table
// is walked from its end, so that the back-to-front writer leaves the records in table order;
// a record that fails is logged and left out.
void serializeAttachments(Correlation& correlation, Node& node,
                          protostream::protocols::messages::NodeMessageEncoder& encoder,
                          bool final)
{
    std::vector<std::shared_ptr<Attachment>> attachments;
    node.copyAttachments(attachments);
    NodeSerializationContext context{correlation, encoder, final, &node};
    for (auto it = attachments.rbegin(); it != attachments.rend(); ++it) {
        Attachment* attachment = it->get();
        if (attachment == nullptr) {
            continue;
        }
        AttachmentLockGuard lock(attachment);
        if (!attachment->needsSerialization(final)) {
            continue;
        }
        try {
            attachment->toProtobufOutputStream(context);
        } catch (const std::exception& e) {
            if (correlation.shallLogWarning()) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                        "Serialization of {} failed for {} caused by: {}",
                                        logging::formatAttachment(attachment),
                                        node.toDebugString(correlation), e.what());
            }
        }
    }
}

} // namespace

bool Node::toProtobufOutputStream(Correlation& correlation,
                                  protostream::protocols::messages::NodeMessageEncoder& encoder)
{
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
    if (attachmentCount() > 0) {
        serializeAttachments(correlation, *this, encoder, completed);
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
