#pragma once

// Messages sent to (client, producer) or received from (server, consumer) a queue or topic:
// the fields both sides share, their record in the node message with the service-detection
// feature flags, and their span attributes. The broker's host and port live in the
// host-name-resolvable base.

#include <correlation/attachments/HostnameResolvableAttachment.h>

#include <util/HashableString.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace correlation {

class MessagingAttachment : public HostnameResolvableAttachment {
public:
    enum Field : ATTACHMENT_FIELD_ID {
        DESTINATION = 0,
        TYPE = 1,
        SIZE = 2,
        TRANSMISSION_TYPE = 3, ///< server only
        QUEUE_VENDOR = 4,
        DESTINATION_TYPE = 6,
        HOSTNAME = 7,
        PORTNO = 8,
        TOPOLOGY = 9,
        WILL_HAVE_DESTINATION_TYPE = 10,
        WILL_HAVE_IPCONTAINER = 11,
        WILL_HAVE_TOPOLOGY = 12,
        IS_TEMPORARY_QUEUE = 13,
        WILL_HAVE_TEMPORARY_QUEUE = 14,
        WILL_HAVE_QUEUE_VENDOR_NAME = 15,
        WILL_HAVE_MQ_QUEUE_MANAGER_NAME = 16,
        MQ_QUEUE_MANAGER_NAME = 17,
        MESSAGE_RECEIVED = 19, ///< server only (the client names it but refuses it)
        VENDOR_MESSAGE_ID = 20,
        VENDOR_MESSAGE_ID_BYTES = 21,
        VENDOR_CORRELATION_ID = 22,
        VENDOR_CORRELATION_ID_BYTES = 23,
    };

    using HostnameResolvableAttachment::getSamplingKey;

    bool isEntryOnly() const noexcept override { return true; }
    bool isSpanProtocolSupported() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    /// "destname=…, hostname=…, portno=…, topology=…, queuevendor=…"; texts by length and hash.
    std::string toString() const override;
    /// MurmurHash64A of the destination's hash, the host's hash and the port.
    sampling::SamplingKey getSamplingKey() const override;
    /// The host, then the "messaging.*" attributes; what is copied is consumed. The client
    /// adds the "publish" operation once, the server "process" every time.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    /// After a record: everything written but the feature flags, the port and the resolution
    /// goes back to unset.
    void clearSentFields();

    /// The "messaging.system" value of a queue vendor name (exact spelling); null when the
    /// vendor is not in the table.
    static const char* messagingSystemOf(std::string_view queueVendor) noexcept;

    const util::HashableString& destination() const noexcept { return m_destination; }
    const util::HashableString& destinationType() const noexcept { return m_destinationType; }
    const util::HashableString& queueVendorName() const noexcept { return m_queueVendorName; }
    std::int32_t messageType() const noexcept { return m_messageType; }
    std::int64_t messageSize() const noexcept { return m_messageSize; }
    std::int32_t topology() const noexcept { return m_topology; }
    std::optional<bool> isTemporaryQueue() const noexcept { return m_isTemporaryQueue; }
    const std::string& vendorMessageIdBytes() const noexcept { return m_vendorMessageIdBytes; }
    bool areFeatureFlagsChanged() const noexcept { return m_featureFlagsChanged; }

protected:
    MessagingAttachment(std::int32_t type, bool client) noexcept;

    /// Writes the record of either side (the encoders share their write methods; the server's
    /// adds the transmission type and the received mark) and resets what goes only once.
    template <typename Encoder>
    void writeRecord(Encoder& message, const NodeSerializationContext& context);

    const bool m_client;
    std::int32_t m_transmissionType;
    std::int32_t m_messageType = -1;
    std::int64_t m_messageSize = -1;
    util::HashableString m_destination;
    util::HashableString m_destinationType;
    util::HashableString m_queueVendorName;
    util::HashableString m_mqQueueManagerName;
    std::int32_t m_topology = -1;
    bool m_willHaveDestinationType = false;
    bool m_willHaveTopology = false;
    bool m_willHaveTemporaryQueue = false;
    bool m_willHaveQueueVendorName = false;
    bool m_willHaveMqQueueManagerName = false;
    /// The first record always carries the flags.
    bool m_featureFlagsChanged = true;
    std::optional<bool> m_isTemporaryQueue;
    std::optional<bool> m_messageReceived;
    bool m_operationTypeWritten = false;
    util::HashableString m_vendorMessageId;
    std::string m_vendorMessageIdBytes;
    util::HashableString m_vendorCorrelationId;
    std::string m_vendorCorrelationIdBytes;
};

/// The node that receives and processes a message from a queue or topic.
class MessagingServerAttachment final : public MessagingAttachment {
public:
    MessagingServerAttachment() noexcept;

    const char* getName() const noexcept override { return "MessagingServerAttachment"; }
    std::int32_t getType() const noexcept override;
    std::int32_t getSpanKind() const noexcept override { return 5; }
    void toProtobufOutputStream(NodeSerializationContext& context) override;
};

/// A destination kind as the span attribute has it: "queue" or "topic" whatever the case, the
/// string cleared for anything else (and for a text that does not convert to UTF-8).
void normalizeMessagingDestinationKind(util::HashableString& kind);

} // namespace correlation
