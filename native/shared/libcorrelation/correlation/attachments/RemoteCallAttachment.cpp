/*
 * Keeps the identity and channel of a remote call and turns them into a sampling key, a node
 * record or span attributes. setField fills the members and marks the attachment changed; the
 * client and server writers clear that mark and send the shared fields through writeCallFields.
 * Unset is -1 for the two type numbers and an empty value for texts, so writing or copying a field
 * can consume it by resetting it. The sampling key therefore has to be taken while the call fields
 * are still set. On the server, m_keepForCapture lets three texts outlive the record so that
 * getPropagatedSpanAttribute can still read them.
 */
#include <correlation/attachments/RemoteCallAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AggregationAttachment.h>
#include <correlation/attachments/AttachmentFields.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/node/NodeSerializationContext.h>
#include <correlation/sampling/SamplingRpcMatcher.h>

#include <rpcsampling/RpcWireProtocol.h>

#include <protostream/attachment/RemoteCallAttachment.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <basics/hash/MurmurHash.h>

#include <fmt/format.h>

namespace correlation {

namespace {

// Asks for characters, not for a hash. A value known just by its hash thus yields no attribute in
// addSpanProtoSpanAttributes, and is not cleared there either.
bool hasText(const util::HashableString& value) noexcept
{
    return !value.empty();
}

/// Text, hash, character set or the unavailable mark: what the record writer sends.
bool isWritable(const util::HashableString& value) noexcept
{
    // Wider than hasText: a value with no characters still counts if it carries a hash, a
    // character set id or the unavailable mark.
    return !value.empty() || value.hash() != 0 || value.ccsid() != 0 || value.unavailable();
}

/// The sampling hash of a text: MurmurHash64A of its bytes, the length taken as 32 bits. A
/// value the sensor gave by its hash alone has no bytes: its stored hash stands for it, so that
/// calls known only by hash keep apart.
std::uint64_t textHash(const util::HashableString& value) noexcept
{
    // Both conditions are needed. An unset value has no text and hash 0, so it goes on to the
    // computation over zero bytes and gets the same constant result each time.
    if (value.empty() && value.hash() != 0) {
        return value.hash();
    }
    const std::uint32_t length = static_cast<std::uint32_t>(value.length());
    return basics::hash::murmurHash64A(value.data(), length, 0xe17a1465u);
}

} // namespace

// m_client is const, so the side is settled here for the object's lifetime and steers the branches
// in setField and addSpanProtoSpanAttributes.
RemoteCallAttachment::RemoteCallAttachment(std::int32_t type, bool client) noexcept
    : HostnameResolvableAttachment(type), m_client(client)
{
    // Only the client names a remote host (the kind table starts it as to be resolved).
    if (client) {
        // Tells the base class which field ids stand for host and port. These are the two ids that
        // setField refuses on the server.
        setHostnameFields(HOSTNAME, PORTNO);
    }
}

// Names do not depend on the side: HOSTNAME and PORTNO have a name on the server too, although
// setField refuses them there. Ids outside the enum, such as 2, are left to the base class.
std::string RemoteCallAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case PROTOCOL_TYPE:
        return "REMOTE_CALL_PROTOCOL_TYPE_ID";
    case PROTOCOL_NAME:
        return "REMOTE_CALL_PROTOCOL_NAME_ID";
    case SERVICE_METHOD:
        return "REMOTE_CALL_SERVICE_METHOD_ID";
    case SERVICE_NAME:
        return "REMOTE_CALL_SERVICE_NAME_ID";
    case SERVICE_ENDPOINT:
        return "REMOTE_CALL_SERVICE_ENDPOINT_ID";
    case HOSTNAME:
        return "REMOTE_CALL_HOSTNAME_ID";
    case PORTNO:
        return "REMOTE_CALL_PORTNO_ID";
    case CHANNEL_TYPE:
        return "REMOTE_CALL_CHANNEL_TYPE_ID";
    case CHANNEL_ENDPOINT:
        return "REMOTE_CALL_CHANNEL_ENDPOINT_ID";
    default:
        return Attachment::getFieldName(field);
    }
}

// Stores one field and then marks the attachment as changed. Numbers are narrowed to 32 bits, and
// most texts go through setTextField, which also gets the attachment, the correlation and the
// field id.
void RemoteCallAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                    const AttachmentValue& value)
{
    switch (field) {
    case PROTOCOL_TYPE:
        // A negative number is stored as given but treated as unset later: the record and the span
        // attributes take the protocol type from 0 upwards.
        m_protocolType = static_cast<std::int32_t>(value.getInteger());
        break;
    case PROTOCOL_NAME:
        setTextField(*this, correlation, field, m_protocolName, value.getString());
        break;
    case SERVICE_METHOD:
        setTextField(*this, correlation, field, m_serviceMethod, value.getString());
        break;
    case SERVICE_NAME:
        setTextField(*this, correlation, field, m_serviceName, value.getString());
        break;
    case SERVICE_ENDPOINT:
        setTextField(*this, correlation, field, m_serviceEndpoint, value.getString());
        break;
    case HOSTNAME:
        // Checked before the assignment, so a refused host name leaves m_hostname as it was. The
        // port below follows the same pattern.
        if (!m_client) {
            throwInvalidFieldId(field);
        }
        // Assigned directly, unlike the other texts, which pass through setTextField.
        m_hostname = value.getString();
        break;
    case PORTNO:
        if (!m_client) {
            throwInvalidFieldId(field);
        }
        setPortNo(static_cast<std::int32_t>(value.getInteger()));
        break;
    case CHANNEL_TYPE:
        m_channelType = static_cast<std::int32_t>(value.getInteger());
        break;
    case CHANNEL_ENDPOINT:
        setTextField(*this, correlation, field, m_channelEndpoint, value.getString());
        break;
    default:
        throwInvalidFieldId(field);
    }
    // Reached for accepted fields alone, because throwInvalidFieldId does not return. The flag
    // stays set until toProtobufOutputStream clears it.
    setChanged(true);
}

std::string RemoteCallAttachment::toString() const
{
    using logging::getCapturedStringText;
    return fmt::format("protocolType={}, protocolName={}, serviceMethod={}, serviceName={}, "
                       "serviceEndPoint={}, hostname={}, portno={}, channelTypeId={}, "
                       "channelEndpoint={}",
                       m_protocolType, getCapturedStringText(m_protocolName),
                       getCapturedStringText(m_serviceMethod), getCapturedStringText(m_serviceName),
                       getCapturedStringText(m_serviceEndpoint), getCapturedStringText(m_hostname),
                       m_portNo, m_channelType, getCapturedStringText(m_channelEndpoint));
}

// Sampling rules take precedence over the computed hash. Both ways read the current members, so a
// call after clearSentFields or addSpanProtoSpanAttributes would build the key from fields that
// have already been reset.
sampling::SamplingKey RemoteCallAttachment::getSamplingKey(const Correlation& correlation) const
{
    // A correlation without a matcher, or with one that has no rules, goes straight to the hash.
    if (const sampling::SamplingRpcMatcher* matcher = correlation.getRpcMatcher();
        matcher != nullptr && matcher->hasRules()) {
        // The matcher gets the plain bytes of the texts, so a field known just by its hash offers
        // it no characters to compare.
        const sampling::SamplingKey key =
            matcher->match(m_serviceMethod.bytes(), m_serviceName.bytes(),
                           m_serviceEndpoint.bytes(), m_protocolType);
        // Any other rule kind means that no RPC rule applied; that key is dropped and the hash
        // below is used.
        if (key.ruleKind == sampling::SamplingKey::RPC_RULE) {
            return key;
        }
    }
    sampling::SamplingKey key;
    // The protocol type is widened as a signed number first: -1 becomes a word with all 64 bits
    // set, so an unset type enters the hash as a different word than type 0.
    key.hash = samplingRecordHash({textHash(m_serviceMethod), textHash(m_serviceName),
                                   textHash(m_serviceEndpoint),
                                   static_cast<std::uint64_t>(std::int64_t{m_protocolType})});
    return key;
}

std::string RemoteCallAttachment::toSamplingKeyString() const
{
    // Method, service and endpoint are captured values (an endpoint may carry credentials):
    // the line shows them by length and hash only, like every other captured text.
    using logging::getCapturedStringText;
    // The protocol is given both as a number and as the enum value, so a type the enum does not
    // know can still be identified by its number.
    return fmt::format("OPNAME='{}', SERVICE='{}', ENDPOINT='{}', PROTO='{}={}'",
                       getCapturedStringText(m_serviceMethod), getCapturedStringText(m_serviceName),
                       getCapturedStringText(m_serviceEndpoint), m_protocolType,
                       static_cast<rpcsampling::RpcWireProtocol>(m_protocolType));
}

// Resets the fields after a record so that the next one carries just what was set since. With
// m_keepForCapture the three identity texts stay, and a later record is given them again, while
// protocol type, endpoint, channel and host are reset in either case. The port number is not
// touched here.
void RemoteCallAttachment::clearSentFields()
{
    if (!m_keepForCapture) {
        m_protocolName.clear();
        m_serviceName.clear();
        m_serviceMethod.clear();
    }
    m_protocolType = -1;
    m_serviceEndpoint.clear();
    m_channelType = -1;
    m_channelEndpoint.clear();
    m_hostname.clear();
}

// Depends on its arguments alone, so it can be used without an attachment. Numbers that match none
// of the cases, negative ones included, end in the default branch.
util::HashableString
RemoteCallAttachment::getRpcSystemName(std::int32_t protocolType,
                                       const util::HashableString& protocolName)
{
    using rpcsampling::RpcWireProtocol;
    switch (static_cast<RpcWireProtocol>(protocolType)) {
    case RpcWireProtocol::ADK:
        // The name must have characters: an ADK call whose protocol name is known just by its hash
        // is reported as "other_rpc".
        return hasText(protocolName) ? protocolName : util::HashableString("other_rpc");
    case RpcWireProtocol::DOTNET_REMOTING:
    case RpcWireProtocol::DOTNET_REMOTING_TCP:
    case RpcWireProtocol::DOTNET_REMOTING_HTTP:
    case RpcWireProtocol::DOTNET_REMOTING_XMLRPC:
        return util::HashableString("dotnet_remoting");
    case RpcWireProtocol::GRPC:
    case RpcWireProtocol::GRPC_BIDI:
    case RpcWireProtocol::GPRC_UNARY:
    case RpcWireProtocol::GRPC_SERVERSTREAM:
    case RpcWireProtocol::GRPC_CLIENSTREAM:
        return util::HashableString("grpc");
    case RpcWireProtocol::AWS_SDK:
        return util::HashableString("aws_api");
    default:
        return util::HashableString("other_rpc");
    }
}

// The unset value -1 would also come out as "other", which is why the caller tests for 0 or more
// before asking.
const char* RemoteCallAttachment::getNetworkTransportName(std::int32_t channelType) noexcept
{
    switch (channelType) {
    case 1:
        return "tcp";
    case 2:
        return "unix";
    case 3:
        return "pipe";
    case 4:
        return "inproc";
    default:
        return "other";
    }
}

// Copies the fields into attributes and resets those it copied, so a second call does not offer
// them again, and a record or sampling key made later no longer sees them. The protocol name is
// the exception: it is read for "rpc.system" and stays set.
void RemoteCallAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                      SpanAttributes::OverwritePolicy policy)
{
    // Host attributes come from the base class, and a server has no host fields to offer.
    if (m_client) {
        HostnameResolvableAttachment::addSpanProtoSpanAttributes(attributes, policy);
    }
    if (hasText(m_serviceMethod)) {
        addSpanAttribute(attributes, "rpc.method", CaptureValue(m_serviceMethod), policy);
        m_serviceMethod.clear();
    }
    if (hasText(m_serviceName)) {
        addSpanAttribute(attributes, "rpc.service", CaptureValue(m_serviceName), policy);
        m_serviceName.clear();
    }
    if (hasText(m_serviceEndpoint)) {
        addSpanAttribute(attributes, "__qv.attr2att.rpc.service_endpoint",
                         CaptureValue(m_serviceEndpoint), policy);
        m_serviceEndpoint.clear();
    }
    // Added whether or not any field was set. getName() is virtual, so the name is that of the
    // client or server class.
    addSourceAttachmentName(attributes, getName(), policy, true);
    // Type 0 counts as set. The number feeds two attributes, the readable system name and the raw
    // type, so it is reset after both have been added.
    if (m_protocolType >= 0) {
        addSpanAttribute(attributes, "rpc.system",
                         CaptureValue(getRpcSystemName(m_protocolType, m_protocolName)), policy);
        addSpanAttribute(attributes, "__qv.attr2att.rpc.wire_protocol_type",
                         CaptureValue(std::int64_t{m_protocolType}), policy);
        m_protocolType = -1;
    }
    // The channel attributes below belong to the client; on the server the channel fields are left
    // as they are.
    if (!m_client) {
        return;
    }
    // Type 2, for example, gives "unix" as transport and 2 as channel type; type 7 gives "other"
    // and 7, so the number is not lost.
    if (m_channelType >= 0) {
        addSpanAttribute(attributes, "network.transport",
                         CaptureValue(util::HashableString(getNetworkTransportName(m_channelType))),
                         policy);
        addSpanAttribute(attributes, "__qv.attr2att.rpc.channel.type",
                         CaptureValue(std::int64_t{m_channelType}), policy);
        m_channelType = -1;
    }
    if (hasText(m_channelEndpoint)) {
        addSpanAttribute(attributes, "__qv.attr2att.rpc.channel.endpoint",
                         CaptureValue(m_channelEndpoint), policy);
        m_channelEndpoint.clear();
    }
}

// A template because the client and server records have encoders of different types. It changes no
// member, so resetting remains the task of the calling writer.
template <typename Encoder>
void RemoteCallAttachment::writeCallFields(Encoder& message)
{
    // The number needs its own guard, as -1 would otherwise be sent as a value. The texts are
    // passed unchecked, since the record writer itself decides what of a text is sent.
    if (m_protocolType >= 0) {
        message.writeWireProtocol(m_protocolType);
    }
    message.writeWireProtocolName(m_protocolName);
    message.writeServiceMethod(m_serviceMethod);
    message.writeServiceName(m_serviceName);
    message.writeServiceEndpoint(m_serviceEndpoint);
}

// ---- client ---------------------------------------------------------------------------------

RemoteCallClientAttachment::RemoteCallClientAttachment() noexcept
    : RemoteCallAttachment(attachmenttype::REMOTE_CALL_CLIENT, true)
{
}

std::int32_t RemoteCallClientAttachment::getType() const noexcept
{
    return attachmenttype::REMOTE_CALL_CLIENT;
}

// Writes the shared fields, the resolved addresses and the channel, then resets them unless this
// is the final record.
void RemoteCallClientAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    namespace attachment = protostream::protocols::messages::attachment;
    setChanged(false);
    {
        auto message = context.nodeEncoder->startRemoteClientAttachment();
        writeCallFields(message);
        // The container is opened through a callback, so it is started when writeIpContainer calls
        // for it and not beforehand.
        writeIpContainer(context, [&] { return message.startHostIpContainer(); });
        if (m_channelType >= 0) {
            message.writeChannelType(static_cast<attachment::CHANNEL_TYPE>(m_channelType));
        }
        message.writeChannelEndpoint(m_channelEndpoint);
    }
    // After an intermediate record the fields are reset, so the next one carries later changes;
    // after the final record they keep their values. The block above has closed the message by
    // then.
    if (!context.final) {
        clearSentFields();
    }
}

// ---- server ---------------------------------------------------------------------------------

RemoteCallServerAttachment::RemoteCallServerAttachment() noexcept
    : RemoteCallAttachment(attachmenttype::REMOTE_CALL_SERVER, false)
{
}

std::int32_t RemoteCallServerAttachment::getType() const noexcept
{
    return attachmenttype::REMOTE_CALL_SERVER;
}

// Has to run before the first record: m_keepForCapture starts as false, and clearSentFields would
// then drop the texts meant for the capture. The setting is copied, so a later configuration
// change takes effect with the next call.
void RemoteCallServerAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    m_keepForCapture = correlation.config().current().spanAttributes.get();
}

void RemoteCallServerAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    setChanged(false);
    {
        auto message = context.nodeEncoder->startRemoteServerAttachment();
        writeCallFields(message);
    }
    // Unlike the client, the server resets after the final record too; what the capture needs
    // survives through m_keepForCapture.
    clearSentFields();
}

// Reads the three identity texts without resetting them, so repeated calls give the same result as
// long as no field changes.
std::optional<Attachment::PropagatedSpanAttribute>
RemoteCallServerAttachment::getPropagatedSpanAttribute() const
{
    // A text that carries nothing but the unavailable mark passes this test but fails hasValue
    // below. If that is all there is, the result is present but holds no attributes.
    if (!isWritable(m_protocolName) && !isWritable(m_serviceName) && !isWritable(m_serviceMethod)) {
        return std::nullopt;
    }
    // hasValue: text, hash or character set.
    const auto hasValue = [](const util::HashableString& value) {
        return !value.empty() || value.hash() != 0 || value.ccsid() != 0;
    };
    SpanAttributes captured;
    if (hasValue(m_protocolName)) {
        // captured is a fresh local set, so Overwrite replaces nothing here. The policy that goes
        // with the result is the KeepExisting given at the return.
        addSpanAttribute(captured, "rpc.system", CaptureValue(m_protocolName),
                         SpanAttributes::Overwrite);
    }
    if (hasValue(m_serviceName)) {
        addSpanAttribute(captured, "rpc.service", CaptureValue(m_serviceName),
                         SpanAttributes::Overwrite);
    }
    if (hasValue(m_serviceMethod)) {
        addSpanAttribute(captured, "rpc.method", CaptureValue(m_serviceMethod),
                         SpanAttributes::Overwrite);
    }
    return PropagatedSpanAttribute{std::move(captured), SpanAttributes::KeepExisting};
}

} // namespace correlation
