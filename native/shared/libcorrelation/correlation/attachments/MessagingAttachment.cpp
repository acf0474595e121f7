/*
 * Collects the details of one sent or received message through setField and hands them on in two
 * ways: as a record in the node message or as span attributes. Scalars use -1 and optionals use no
 * value to mean unset, while texts and byte strings count as unset when empty. Both outputs read
 * the same members and reset what they have delivered, so a value taken by one is no longer there
 * for the other. The client and server classes share one record template, which works out from the
 * encoder type whether the server-only fields exist. Feature flags follow their own dirty mark and
 * keep their values after being written.
 */
#include <correlation/attachments/MessagingAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentFields.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/MessagingAttachment.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <util/encoding/convert/Convert.h>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace correlation {

namespace {

// Compares the hash first, so different strings usually fail before their bytes are looked at. The
// unavailable mark takes part too: two strings with equal bytes still differ if just one is marked
// unavailable.
bool sameValue(const util::HashableString& a, const util::HashableString& b) noexcept
{
    return a.hash() == b.hash() && a.unavailable() == b.unavailable() && a.bytes() == b.bytes();
}

// Both members refer to string literals, so the system pointer stays valid for the whole run and
// can be returned without a copy.
struct Vendor {
    std::string_view name;
    const char* system;
};

// Names are matched whole, so row order does not matter and "MQSeries JMS" cannot be mistaken for
// "MQSeries". The row count is part of the type and has to be raised when a vendor is added.
constexpr std::array<Vendor, 13> VENDORS{{
    {"Azure Service Bus", "azure_servicebus"},
    {"Apache Kafka", "kafka"},
    {"WebSphere", "websphere"},
    {"Artemis", "artemis"},
    {"webMethods Broker", "sag_webmethods_is"},
    {"WebLogic", "weblogic"},
    {"Tibco", "tibco_ems"},
    {"MQSeries JMS", "jms"},
    {"ActiveMQ", "activemq"},
    {"HornetQ", "hornetq"},
    {"RabbitMQ", "rabbitmq"},
    {"MSMQ", "msmq"},
    {"MQSeries", "mqseries"},
}};

// Folds only the first argument, so the second must already be lower case. Only A to Z are
// changed, independent of the locale: 'Q' - 'A' + 'a' gives 'q', so "Queue" equals "queue". Bytes
// outside ASCII have to match exactly.
bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lower) noexcept
{
    // Equal lengths are also what makes indexing the second text with the first one's positions
    // valid in the loop below.
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

// Works in place: the string is brought into a byte-comparable encoding if needed, then replaced
// by the matching lower-case word. "TOPIC" becomes "topic", "exchange" becomes empty, and an empty
// input stays empty. Callers must check for empty afterwards, not before.
void normalizeMessagingDestinationKind(util::HashableString& kind)
{
    // The comparison below works on raw bytes against ASCII literals, so text in an encoding where
    // those bytes mean other characters could not match without conversion.
    if (!kind.empty() && !isByteComparableCcsid(kind.ccsid())) {
        basics::string::EncodedString converted;
        // A non-zero result means the conversion failed. The kind is then dropped, so no
        // unreadable text goes on to the attributes.
        if (util::encoding::convert::tryTo(
                basics::string::EncodedStringView(kind.bytes(), kind.ccsid()), util::ccsid::UTF8,
                converted) != 0) {
            kind.clear();
            return;
        }
        kind = util::HashableString(std::move(converted));
    }
    for (const char* word : {"queue", "topic"}) {
        if (equalsIgnoringAsciiCase(kind.bytes(), word)) {
            // Assigning the literal instead of keeping the input fixes both spelling and encoding,
            // whatever the caller passed in.
            kind = util::HashableString(word);
            return;
        }
    }
    kind.clear();
}

// A server starts with transmission type 1, so its first record carries one even if setField never
// supplied it. A client starts at -1 and stays there, because setField refuses the field on that
// side.
MessagingAttachment::MessagingAttachment(std::int32_t type, bool client) noexcept
    : HostnameResolvableAttachment(type), m_client(client), m_transmissionType(client ? -1 : 1)
{
    // The base handles host and port but does not know this class's field numbers, so they are
    // passed to it here.
    setHostnameFields(HOSTNAME, PORTNO);
}

std::string MessagingAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case DESTINATION:
        return "MESSAGING_NODE_DESTINATION";
    case TYPE:
        return "MESSAGING_NODE_TYPE";
    case SIZE:
        return "MESSAGING_NODE_SIZE";
    case TRANSMISSION_TYPE:
        // The client has no name of its own for this field and leaves the answer to the base
        // class.
        return m_client ? Attachment::getFieldName(field) : "MESSAGING_NODE_TRANSMISSION_TYPE";
    case QUEUE_VENDOR:
        return "MESSAGING_NODE_QUEUE_VENDOR";
    case DESTINATION_TYPE:
        return "MESSAGING_NODE_DESTINATION_TYPE";
    case HOSTNAME:
        return "MESSAGING_NODE_HOSTNAME";
    case PORTNO:
        return "MESSAGING_NODE_PORT";
    case TOPOLOGY:
        return "MESSAGING_NODE_TOPOLOGY";
    case WILL_HAVE_DESTINATION_TYPE:
        return "MESSAGING_NODE_WILL_HAVE_DESTINATION_TYPE";
    case WILL_HAVE_IPCONTAINER:
        return "MESSAGING_NODE_WILL_HAVE_IPCONTAINER";
    case WILL_HAVE_TOPOLOGY:
        return "MESSAGING_NODE_WILL_HAVE_TOPOLOGY";
    case IS_TEMPORARY_QUEUE:
        return "MESSAGING_NODE_IS_TEMPORARY_QUEUE";
    case WILL_HAVE_TEMPORARY_QUEUE:
        return "MESSAGING_NODE_WILL_HAVE_TEMPORARY_QUEUE";
    case WILL_HAVE_QUEUE_VENDOR_NAME:
        return "MESSAGING_NODE_WILL_HAVE_QUEUE_VENDOR_NAME";
    case WILL_HAVE_MQ_QUEUE_MANAGER_NAME:
        return "MESSAGING_NODE_WILL_HAVE_MQ_QUEUE_MANAGER_NAME";
    case MQ_QUEUE_MANAGER_NAME:
        return "MESSAGING_NODE_MQ_QUEUE_MANAGER_NAME";
    case MESSAGE_RECEIVED:
        return "MESSAGING_NODE_MESSAGE_RECEIVED";
    case VENDOR_MESSAGE_ID:
        return "MESSAGING_NODE_VENDOR_MESSAGE_ID";
    case VENDOR_MESSAGE_ID_BYTES:
        return "MESSAGING_NODE_VENDOR_MESSAGE_ID_BYTES";
    case VENDOR_CORRELATION_ID:
        return "MESSAGING_NODE_VENDOR_CORRELATION_ID";
    case VENDOR_CORRELATION_ID_BYTES:
        return "MESSAGING_NODE_VENDOR_CORRELATION_ID_BYTES";
    default:
        return Attachment::getFieldName(field);
    }
}

// Stores one value by field id. Every accepted field reaches setChanged(true) at the end, even if
// the value equals the old one; a refused id leaves through throwInvalidFieldId before anything is
// stored. Passing -1 for the type, size or topology is the same as not setting it, since -1 is
// their unset mark.
void MessagingAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                   const AttachmentValue& value)
{
    // Marks the flags as changed even when the value is the same or false, so the next record
    // sends the whole flag group again.
    const auto announce = [&](bool& flag) {
        flag = value.getBoolean();
        m_featureFlagsChanged = true;
    };
    switch (field) {
    case DESTINATION:
        setTextField(*this, correlation, field, m_destination, value.getString());
        break;
    case TYPE:
        m_messageType = static_cast<std::int32_t>(value.getInteger());
        break;
    case SIZE:
        m_messageSize = value.getInteger();
        break;
    case TRANSMISSION_TYPE:
        // The check comes before the assignment, so a refused call leaves the client's -1
        // untouched.
        if (m_client) {
            throwInvalidFieldId(field);
        }
        m_transmissionType = static_cast<std::int32_t>(value.getInteger());
        break;
    case QUEUE_VENDOR:
        setTextField(*this, correlation, field, m_queueVendorName, value.getString());
        break;
    case DESTINATION_TYPE:
        setTextField(*this, correlation, field, m_destinationType, value.getString());
        break;
    case HOSTNAME:
        m_hostname = value.getString();
        break;
    case PORTNO:
        m_portNo = static_cast<std::int32_t>(value.getInteger());
        break;
    case TOPOLOGY:
        m_topology = static_cast<std::int32_t>(value.getInteger());
        break;
    case WILL_HAVE_DESTINATION_TYPE:
        announce(m_willHaveDestinationType);
        break;
    // The value is not read, since writeRecord writes a constant 1 for this flag. The call still
    // marks the attachment as changed, but does not cause the flag group to be sent again.
    case WILL_HAVE_IPCONTAINER:
        // The record always announces the IP container.
        break;
    case WILL_HAVE_TOPOLOGY:
        announce(m_willHaveTopology);
        break;
    case IS_TEMPORARY_QUEUE:
        m_isTemporaryQueue = value.getBoolean();
        break;
    case WILL_HAVE_TEMPORARY_QUEUE:
        announce(m_willHaveTemporaryQueue);
        break;
    case WILL_HAVE_QUEUE_VENDOR_NAME:
        announce(m_willHaveQueueVendorName);
        break;
    case WILL_HAVE_MQ_QUEUE_MANAGER_NAME:
        announce(m_willHaveMqQueueManagerName);
        break;
    case MQ_QUEUE_MANAGER_NAME:
        setTextField(*this, correlation, field, m_mqQueueManagerName, value.getString());
        break;
    case MESSAGE_RECEIVED:
        if (m_client) {
            throwInvalidFieldId(field);
        }
        // Being optional, an explicit false differs from never set: false is written to the
        // record, an unset value is left out.
        m_messageReceived = value.getBoolean();
        break;
    case VENDOR_MESSAGE_ID:
        setTextField(*this, correlation, field, m_vendorMessageId, value.getString());
        break;
    case VENDOR_MESSAGE_ID_BYTES:
        // An empty array has the same effect as no id, because writeRecord skips empty byte
        // strings.
        m_vendorMessageIdBytes.assign(value.getByteArray().bytes());
        break;
    case VENDOR_CORRELATION_ID:
        setTextField(*this, correlation, field, m_vendorCorrelationId, value.getString());
        break;
    case VENDOR_CORRELATION_ID_BYTES:
        m_vendorCorrelationIdBytes.assign(value.getByteArray().bytes());
        break;
    default:
        throwInvalidFieldId(field);
    }
    setChanged(true);
}

std::string MessagingAttachment::toString() const
{
    using logging::getCapturedStringText;
    return fmt::format("destname={}, hostname={}, portno={}, topology={}, queuevendor={}",
                       getCapturedStringText(m_destination), getCapturedStringText(m_hostname),
                       m_portNo, m_topology, getCapturedStringText(m_queueVendorName));
}

// The port is widened with its sign before the unsigned cast, so a port of -1 enters the hash as
// 64 one bits. The key is computed from the current members, so it should be read before an export
// clears the destination or host.
sampling::SamplingKey MessagingAttachment::getSamplingKey() const
{
    sampling::SamplingKey key;
    key.hash = samplingRecordHash({m_destination.getHash(), m_hostname.getHash(),
                                   static_cast<std::uint64_t>(std::int64_t{m_portNo})});
    return key;
}

// The comparison is case-sensitive: "Apache Kafka" gives "kafka", while "apache kafka" gives null.
// Callers have to handle null.
const char* MessagingAttachment::messagingSystemOf(std::string_view queueVendor) noexcept
{
    for (const Vendor& vendor : VENDORS) {
        if (vendor.name == queueVendor) {
            return vendor.system;
        }
    }
    return nullptr;
}

// Each block adds an attribute if its member is set and then unsets the member, so a second call
// does not repeat it and a later record will not contain it. The transmission type, the received
// mark, the byte-array ids and the feature flags have no attribute here and stay as they are.
void MessagingAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                     SpanAttributes::OverwritePolicy policy)
{
    HostnameResolvableAttachment::addSpanProtoSpanAttributes(attributes, policy);
    // Only -1 is skipped, so a message with an empty body is still reported with size 0.
    if (m_messageSize != -1) {
        addSpanAttribute(attributes, "messaging.message.body.size",
                         CaptureValue(std::int64_t{m_messageSize}), policy);
        m_messageSize = -1;
    }
    if (!m_vendorMessageId.empty()) {
        addSpanAttribute(attributes, "messaging.message.id", CaptureValue(m_vendorMessageId),
                         policy);
        m_vendorMessageId.clear();
    }
    if (!m_vendorCorrelationId.empty()) {
        addSpanAttribute(attributes, "messaging.message.conversation_id",
                         CaptureValue(m_vendorCorrelationId), policy);
        m_vendorCorrelationId.clear();
    }
    if (!m_queueVendorName.empty()) {
        // A listed vendor is reported under its mapped name, an unlisted one unchanged. "RabbitMQ"
        // yields "rabbitmq"; "MyBroker" is not in the table and is passed through as it is.
        if (const char* system = messagingSystemOf(m_queueVendorName.bytes())) {
            const util::HashableString value(system);
            addSpanAttribute(attributes, "messaging.system", CaptureValue(value), policy);
            // Mapping loses the original spelling, so it is kept in a second attribute whenever it
            // differs from the mapped value. "Apache Kafka" therefore gives two attributes.
            if (!sameValue(value, m_queueVendorName)) {
                addSpanAttribute(attributes, "__qv.attr2att.messaging.attachment.queue.vendor",
                                 CaptureValue(m_queueVendorName), policy);
            }
        } else {
            addSpanAttribute(attributes, "messaging.system", CaptureValue(m_queueVendorName),
                             policy);
        }
        m_queueVendorName.clear();
    }
    // Has to run before the empty check, because it may clear the member. An unrecognized kind
    // adds no attribute and is gone from the attachment as well.
    normalizeMessagingDestinationKind(m_destinationType);
    if (!m_destinationType.empty()) {
        addSpanAttribute(attributes, "__qv.attr2att.messaging.destination.kind",
                         CaptureValue(m_destinationType), policy);
        m_destinationType.clear();
    }
    if (!m_destination.empty()) {
        addSpanAttribute(attributes, "messaging.destination.name", CaptureValue(m_destination),
                         policy);
        m_destination.clear();
    }
    if (!m_mqQueueManagerName.empty()) {
        addSpanAttribute(attributes, "messaging.destination.manager_name",
                         CaptureValue(m_mqQueueManagerName), policy);
        m_mqQueueManagerName.clear();
    }
    // Tests whether a value is present, not whether it is true, so an explicit false is exported
    // too.
    if (m_isTemporaryQueue) {
        static_cast<void>(attributes.add(util::HashableString("messaging.destination.temporary"),
                                         CaptureValue(*m_isTemporaryQueue), policy));
        m_isTemporaryQueue.reset();
    }
    if (m_messageType != -1) {
        addSpanAttribute(attributes, "__qv.attr2att.messaging.message.type",
                         CaptureValue(std::int64_t{m_messageType}), policy);
        m_messageType = -1;
    }
    if (m_topology != -1) {
        addSpanAttribute(attributes, "__qv.attr2att.messaging.topology",
                         CaptureValue(std::int64_t{m_topology}), policy);
        m_topology = -1;
    }
    if (m_client) {
        // clearSentFields does not reset this mark, so the operation is added once over the
        // attachment's whole life, not once per record.
        if (!m_operationTypeWritten) {
            addSpanAttribute(attributes, "messaging.operation.type",
                             CaptureValue(util::HashableString("publish")), policy);
            m_operationTypeWritten = true;
        }
    } else {
        addSpanAttribute(attributes, "messaging.operation.type",
                         CaptureValue(util::HashableString("process")), policy);
    }
}

// Drops the texts that writeRecord sends but leaves in place: destination, kind, vendor, queue
// manager, ids and host. Without it they would be repeated in the next record. The scalars cleared
// here are partly unset by writeRecord already; repeating that does no harm.
void MessagingAttachment::clearSentFields()
{
    m_messageType = -1;
    if (!m_client) {
        // The constructor's initial 1 is not restored, so later server records omit the
        // transmission type unless setField supplies it again.
        m_transmissionType = -1;
        if (m_messageReceived) {
            *m_messageReceived = false;
        }
    }
    m_messageSize = -1;
    m_topology = -1;
    m_destination.clear();
    m_destinationType.clear();
    m_queueVendorName.clear();
    m_mqQueueManagerName.clear();
    m_vendorMessageId.clear();
    m_vendorCorrelationId.clear();
    m_hostname.clear();
    m_vendorMessageIdBytes.clear();
    m_vendorCorrelationIdBytes.clear();
    if (m_isTemporaryQueue) {
        *m_isTemporaryQueue = false;
    }
}

// Defining the template here is enough because both classes that instantiate it are implemented
// below. Scalars, optionals and byte ids are unset as soon as they are written; texts are kept
// until clearSentFields.
template <typename Encoder>
void MessagingAttachment::writeRecord(Encoder& message, const NodeSerializationContext& context)
{
    namespace attachment = protostream::protocols::messages::attachment;
    // True at compile time if the encoder has writeTransmissionType. The server-only blocks are
    // then compiled or discarded by type; an ordinary if on m_client would still require the
    // client encoder to have those methods.
    constexpr bool server = requires(Encoder & e)
    {
        e.writeTransmissionType(attachment::TRANSMISSIONTYPE{});
    };
    setChanged(false);
    message.writeDestination(m_destination);
    message.writeDestinationType(m_destinationType);
    // One changed flag sends all six, so a group in a record is always complete. The nested group
    // is closed before the next field of the enclosing message is written.
    if (m_featureFlagsChanged) {
        auto flags = message.startServiceDetectionFeatureFlags();
        flags.writeWillHaveDestinationType(m_willHaveDestinationType ? 1 : 0);
        flags.writeWillHaveIpContainer(1);
        flags.writeWillHaveTopology(m_willHaveTopology ? 1 : 0);
        flags.writeWillHaveTemporaryQueue(m_willHaveTemporaryQueue ? 1 : 0);
        flags.writeWillHaveQueueVendorName(m_willHaveQueueVendorName ? 1 : 0);
        flags.writeWillHaveMqQueueManagerName(m_willHaveMqQueueManagerName ? 1 : 0);
        flags.close();
        m_featureFlagsChanged = false;
    }
    if constexpr (server) {
        if (m_transmissionType != -1) {
            message.writeTransmissionType(
                static_cast<attachment::TRANSMISSIONTYPE>(m_transmissionType));
            m_transmissionType = -1;
        }
    }
    if (m_messageType != -1) {
        message.writeMessageType(static_cast<attachment::MESSAGING_MESSAGETYPE>(m_messageType));
        m_messageType = -1;
    }
    if (m_messageSize != -1) {
        message.writeMessageSize(m_messageSize);
        m_messageSize = -1;
    }
    message.writeQueueVendorName(m_queueVendorName);
    message.writeVendorMessageId(m_vendorMessageId);
    // The raw ids are written only when present and cleared at once, unlike the text ids next to
    // them.
    if (!m_vendorMessageIdBytes.empty()) {
        message.writeVendorMessageIdBytes(m_vendorMessageIdBytes);
        m_vendorMessageIdBytes.clear();
    }
    message.writeVendorCorrelationId(m_vendorCorrelationId);
    if (!m_vendorCorrelationIdBytes.empty()) {
        message.writeVendorCorrelationIdBytes(m_vendorCorrelationIdBytes);
        m_vendorCorrelationIdBytes.clear();
    }
    // The container is started inside a callback, so the base decides whether and when the nested
    // message is opened.
    writeIpContainer(context, [&] { return message.startIpContainer(); });
    if (hasTextOrHash(m_hostname)) {
        message.writeHostname(m_hostname);
    }
    if (m_topology != -1) {
        message.writeTopology(m_topology);
        m_topology = -1;
    }
    if (m_isTemporaryQueue) {
        message.writeIsTemporaryQueue(*m_isTemporaryQueue);
        m_isTemporaryQueue.reset();
    }
    message.writeMqQueueManagerName(m_mqQueueManagerName);
    if constexpr (server) {
        if (m_messageReceived) {
            message.writeMessageReceived(*m_messageReceived);
            m_messageReceived.reset();
        }
    }
}

// ---- client ---------------------------------------------------------------------------------

MessagingClientAttachment::MessagingClientAttachment() noexcept
    : MessagingAttachment(attachmenttype::MESSAGING_CLIENT, true)
{
}

std::int32_t MessagingClientAttachment::getType() const noexcept
{
    return attachmenttype::MESSAGING_CLIENT;
}

// The inner block ends the encoder's lifetime before the fields are cleared, so the record is
// finished while the strings it was written from still exist.
void MessagingClientAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startClientSideMessagingAttachment();
        writeRecord(message, context);
    }
    clearSentFields();
}

// ---- server ---------------------------------------------------------------------------------

MessagingServerAttachment::MessagingServerAttachment() noexcept
    : MessagingAttachment(attachmenttype::MESSAGING_SERVER, false)
{
}

std::int32_t MessagingServerAttachment::getType() const noexcept
{
    return attachmenttype::MESSAGING_SERVER;
}

void MessagingServerAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startServerSideMessagingAttachment();
        writeRecord(message, context);
    }
    // After the final record the texts stay readable on the attachment. The type, size, topology
    // and other values that writeRecord unsets itself are gone in either case.
    if (!context.final) {
        clearSentFields();
    }
}

} // namespace correlation
