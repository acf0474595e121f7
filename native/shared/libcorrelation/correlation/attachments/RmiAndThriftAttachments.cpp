/*
 * Prints, keys and encodes the attachments for Java RMI and Thrift calls, one client and one
 * server class for each. The classes are thin: shared helpers take their members by reference, so
 * a helper that writes or copies a field also resets it in the attachment. RMI numbers return to
 * -1 as soon as they are written, in any pass, whereas the Thrift writers leave resetting to
 * clearWrittenFields and tell it whether the record is final. Sampling keys are built from the
 * current members and so depend on being asked for before such a reset.
 */
#include <correlation/attachments/RmiAndThriftAttachments.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AggregationAttachment.h>
#include <correlation/attachments/AttachmentFields.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/RpcServiceAttachments.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <fmt/format.h>

namespace correlation {

namespace rmithrift {

// An unset number is shown as -1.
std::string rmiText(std::int32_t wireProtocolType, std::int32_t details)
{
    return fmt::format("wireProtocolType={}, details={}", wireProtocolType, details);
}

/// Both RMI records: what is set goes out and is reset, in every pass.
template <typename Encoder>
void writeRmi(Encoder&& message, std::int32_t& wireProtocolType, std::int32_t& details)
{
    // Just -1 counts as unset here. The two fields are tested separately: with type 3 and details
    // -1, the record carries the type alone, and a second pass without new values writes neither.
    if (wireProtocolType != -1) {
        message.writeWireProtocolType(wireProtocolType);
        wireProtocolType = -1;
    }
    if (details != -1) {
        message.writeDetails(details);
        details = -1;
    }
}

// Takes the wire protocol type alone; the details have no span attribute and remain for the
// record. Since the type is reset at the end, a record written afterwards leaves it out.
void addRmiAttributes(SpanAttributes& attributes, std::int32_t& wireProtocolType,
                      SpanAttributes::OverwritePolicy policy)
{
    if (wireProtocolType < 0) {
        return;
    }
    addSpanAttribute(attributes, "rpc.system", CaptureValue(util::HashableString("java_rmi")),
                     policy);
    // The raw number goes beside the fixed system name, which is the same for any wire protocol
    // type.
    addSpanAttribute(attributes, "__qv.attr2att.rmi.wire_protocol_type",
                     CaptureValue(std::int64_t{wireProtocolType}), policy);
    wireProtocolType = -1;
}

/// The source name, then service and method; each text is copied once.
void addThriftAttributes(SpanAttributes& attributes, const char* name,
                         util::HashableString& serviceName, util::HashableString& methodName,
                         SpanAttributes::OverwritePolicy policy)
{
    // Added even when both names are empty, so the source of the span is marked in any case.
    addSourceAttachmentName(attributes, name, policy, true);
    // The test looks at characters: a name known just by its hash is neither copied nor cleared
    // and can still go into the record.
    if (!serviceName.empty()) {
        addSpanAttribute(attributes, "rpc.service", CaptureValue(serviceName), policy);
        serviceName.clear();
    }
    if (!methodName.empty()) {
        addSpanAttribute(attributes, "rpc.method", CaptureValue(methodName), policy);
        methodName.clear();
    }
}

// Combines the hashes of the two names and does not ask for text first, so two empty names still
// give a key. Client and server both use this helper, and the same pair of names leads to the same
// hash on either side.
sampling::SamplingKey thriftKey(const util::HashableString& serviceName,
                                const util::HashableString& methodName)
{
    sampling::SamplingKey key;
    key.hash = samplingRecordHash({serviceName.getHash(), methodName.getHash()});
    return key;
}

} // namespace rmithrift

// ---- RMI ------------------------------------------------------------------------------------

std::string RmiClientAttachment::toString() const
{
    return rmithrift::rmiText(m_wireProtocolType, m_details);
}

void RmiClientAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    setChanged(false);
    // The record is opened before the numbers are tested, so it appears even when both are unset.
    // The encoder is a temporary that lives until the whole call is over, which covers the writes
    // inside writeRmi.
    rmithrift::writeRmi(context.nodeEncoder->startRmiClientAttachment(), m_wireProtocolType,
                        m_details);
}

void RmiClientAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                     SpanAttributes::OverwritePolicy policy)
{
    rmithrift::addRmiAttributes(attributes, m_wireProtocolType, policy);
}

std::string RmiServerAttachment::toString() const
{
    return rmithrift::rmiText(m_wireProtocolType, m_details);
}

sampling::SamplingKey RmiServerAttachment::getSamplingKey() const
{
    sampling::SamplingKey key;
    // Both numbers are widened as signed values, so an unset -1 becomes a word with all 64 bits
    // set. Once a record has been written, both fields are back at -1 and the key no longer tells
    // calls apart.
    key.hash = samplingRecordHash({static_cast<std::uint64_t>(std::int64_t{m_wireProtocolType}),
                                   static_cast<std::uint64_t>(std::int64_t{m_details})});
    return key;
}

void RmiServerAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    setChanged(false);
    rmithrift::writeRmi(context.nodeEncoder->startRmiServerAttachment(), m_wireProtocolType,
                        m_details);
}

void RmiServerAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                     SpanAttributes::OverwritePolicy policy)
{
    rmithrift::addRmiAttributes(attributes, m_wireProtocolType, policy);
}

// ---- Thrift ---------------------------------------------------------------------------------

std::string ThriftClientAttachment::toString() const
{
    using logging::getCapturedStringText;
    return fmt::format("serviceName={}, methodName={}, hostName={}, port={}",
                       getCapturedStringText(m_serviceName), getCapturedStringText(m_methodName),
                       getCapturedStringText(m_hostname), m_portNo);
}

sampling::SamplingKey ThriftClientAttachment::getSamplingKey() const
{
    return rmithrift::thriftKey(m_serviceName, m_methodName);
}

// Clears the changed mark, writes names, host and addresses, and then hands the fields to
// clearWrittenFields.
void ThriftClientAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    setChanged(false);
    {
        auto message = context.nodeEncoder->startThriftClientAttachment();
        message.writeServiceName(m_serviceName);
        message.writeMethodName(m_methodName);
        message.writeHostName(m_hostname);
        // The callback leaves it to writeIpContainer when the address container is opened.
        writeIpContainer(context, [&] { return message.startIpContainer(); });
    }
    // Stands after the inner block so that the message has ended before its source fields may be
    // reset.
    clearWrittenFields(context.final);
}

void ThriftClientAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                        SpanAttributes::OverwritePolicy policy)
{
    // The base class adds the host attributes first; the Thrift names follow through the helper
    // shared with the server.
    HostnameResolvableAttachment::addSpanProtoSpanAttributes(attributes, policy);
    rmithrift::addThriftAttributes(attributes, getName(), m_serviceName, m_methodName, policy);
}

std::string ThriftServerAttachment::toString() const
{
    using logging::getCapturedStringText;
    return fmt::format("serviceName={}, methodName={}", getCapturedStringText(m_serviceName),
                       getCapturedStringText(m_methodName));
}

sampling::SamplingKey ThriftServerAttachment::getSamplingKey() const
{
    return rmithrift::thriftKey(m_serviceName, m_methodName);
}

// Same order as on the client, but a server has no remote host, so the two names are the whole
// record.
void ThriftServerAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    setChanged(false);
    {
        auto message = context.nodeEncoder->startThriftServerAttachment();
        message.writeServiceName(m_serviceName);
        message.writeMethodName(m_methodName);
    }
    clearWrittenFields(context.final);
}

void ThriftServerAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                        SpanAttributes::OverwritePolicy policy)
{
    rmithrift::addThriftAttributes(attributes, getName(), m_serviceName, m_methodName, policy);
}

} // namespace correlation
