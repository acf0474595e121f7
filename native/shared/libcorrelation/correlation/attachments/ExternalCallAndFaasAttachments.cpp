/*
 * Renders two kinds of attachment, an external call and a serverless invocation, as log text,
 * protobuf records and span attributes. After a record of a node that still runs, each clears its
 * texts, so that a later record carries what was set since; the final record leaves them in place.
 * The external call leaves host, port and addresses in its span copy to
 * HostnameResolvableAttachment and then consumes its own two fields. The serverless one tracks set
 * fields by flags, and its span copy changes nothing.
 */
#include <correlation/attachments/CallAttachments.h>

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/CallAndExceptionAttachments.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <fmt/format.h>

namespace correlation {

// ---- external call --------------------------------------------------------------------------

void ExternalCallAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID field,
                                             const AttachmentValue& value)
{
    if (field != HOSTNAME) {
        throwInvalidFieldId(field);
    }
    m_hostname = value.getString();
}

std::string ExternalCallAttachment::toString() const
{
    return fmt::format("call={}, operationName={}, hostname={}, port={}", m_callType,
                       logging::getCapturedStringText(m_operationName),
                       logging::getCapturedStringText(m_hostname), m_portNo);
}

std::uint64_t ExternalCallAttachment::getAggregationHash(const Correlation&) const
{
    // The sum is unsigned, so it wraps around instead of overflowing. Widening to 64 bits keeps
    // the sign, so a port of -1 subtracts one: call type 2 with port -1 adds 1 to the two text
    // hashes.
    return m_operationName.getHash() + static_cast<std::uint64_t>(std::int64_t{m_callType}) +
           static_cast<std::uint64_t>(std::int64_t{m_portNo}) + m_hostname.getHash();
}

const char* ExternalCallAttachment::databaseSystemOf(std::int32_t callType) noexcept
{
    switch (callType) {
    case 1:
        return "redis";
    case 2:
        return "memcached";
    default:
        return "unknown";
    }
}

void ExternalCallAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startExternalCallAttachment();
        // Below -1 is no call type; -1 itself ("not set") is written.
        if (m_callType >= -1) {
            message.writeCallType(m_callType);
        }
        message.writeOperationName(m_operationName);
        message.writeHostName(m_hostname);
        writeIpContainer(context, [&] { return message.startHostIpContainer(); });
    }
    // The port is not reset here, since takeIpContainerTurn and writeResolution still read it when
    // a later record carries the addresses.
    if (!context.final) {
        m_callType = -1;
        m_operationName.clear();
        m_hostname.clear();
    }
}

void ExternalCallAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                        SpanAttributes::OverwritePolicy policy)
{
    // The base goes first: it throws for an unfitting span kind, and must do so before the call
    // type and operation name below are consumed.
    HostnameResolvableAttachment::addSpanProtoSpanAttributes(attributes, policy);
    if (m_callType != -1) {
        addSpanAttribute(attributes, "db.system",
                         CaptureValue(util::HashableString(databaseSystemOf(m_callType))), policy);
        // Back to "not set", so a second copy adds no "db.system" again. A set type outside the
        // table, such as 7, has been added as "unknown".
        m_callType = -1;
    }
    if (!m_operationName.empty()) {
        addSpanAttribute(attributes, "db.operation.name", CaptureValue(m_operationName), policy);
        m_operationName.clear();
    }
}

// ---- serverless invocation ------------------------------------------------------------------

std::string FaasInvocationAttachment::toString() const
{
    using logging::getCapturedStringText;
    return fmt::format("primaryStableFunctionId={}, functionName={}, faasPlatform={}, "
                       "cloudRegion={}",
                       getCapturedStringText(m_primaryStableFunctionId),
                       getCapturedStringText(m_functionName), getCapturedStringText(m_faasPlatform),
                       getCapturedStringText(m_cloudRegion));
}

void FaasInvocationAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startFaasInvocationAttachment();
        // The flag decides, not the text: a field that was set to an empty text is still written.
        if (isSet(PRIMARY_STABLE_FUNCTION_ID)) {
            message.writePrimaryStableFunctionId(m_primaryStableFunctionId);
        }
        if (isSet(FUNCTION_NAME)) {
            message.writeFunctionName(m_functionName);
        }
        if (isSet(CLOUD_REGION)) {
            message.writeCloudRegion(m_cloudRegion);
        }
        if (isSet(FAAS_PLATFORM)) {
            message.writeFaasPlatform(m_faasPlatform);
        }
    }
    if (!context.final) {
        // A later record of the running node sends only what is set again.
        m_primaryStableFunctionId.clear();
        m_functionName.clear();
        m_faasPlatform.clear();
        m_cloudRegion.clear();
        // The flags must go together with the texts, or the next record would write the cleared
        // texts as if they had been set.
        m_set.reset();
    }
}

void FaasInvocationAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                          SpanAttributes::OverwritePolicy policy)
{
    // A function name that was set but is empty adds no attribute.
    if (isSet(FUNCTION_NAME) && !m_functionName.empty()) {
        addSpanAttribute(attributes, "faas.name", CaptureValue(m_functionName), policy);
    }
}

} // namespace correlation
