#include <correlation/attachments/ServiceAttachments.h>

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/subpath/SubPathProtocol.proto.h>

#include <basics/hash/MurmurHash.h>
#include <util/BaseException.h>
#include <util/ThrowWithLocation.h>
#include <util/ccsid/Ccsid.h>

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace correlation {

namespace servicekinds {

std::string describe(const util::HashableString& value)
{
    return logging::getCapturedStringText(value);
}

/// Adds a text attribute when the text is there, then empties it: each value is copied once.
void addTextOnce(SpanAttributes& attributes, const char* key, util::HashableString& text,
                 SpanAttributes::OverwritePolicy policy)
{
    if (!text.empty()) {
        static_cast<void>(attributes.add(util::HashableString(key), CaptureValue(text), policy));
        text.clear();
    }
}

/// Adds a number attribute unless it is the none value, then sets it back to none.
template <typename Int>
void addNumberOnce(SpanAttributes& attributes, const char* key, Int& number, Int none,
                   SpanAttributes::OverwritePolicy policy)
{
    if (number != none) {
        static_cast<void>(attributes.add(util::HashableString(key),
                                         CaptureValue(static_cast<std::int64_t>(number)), policy));
        number = none;
    }
}

/// The semantics version as the service kinds write it: 1 stays 1, anything else is -1.
std::int32_t versionOneOrUnknown(std::int32_t version) noexcept
{
    return version == 1 ? 1 : -1;
}

const char* actorKindText(std::int32_t kind) noexcept
{
    switch (kind) {
    case 1:
        return "unavailable";
    case 2:
        return "user";
    case 3:
        return "system";
    default:
        return nullptr;
    }
}

const char* esbVendorText(std::uint32_t technology) noexcept
{
    switch (technology) {
    case 1:
        return "unavailable";
    case 2:
        return "ibm";
    case 3:
        return "tibco";
    default:
        return "";
    }
}

} // namespace servicekinds

sampling::SamplingKey serviceSamplingKey(std::initializer_list<const util::HashableString*> texts)
{
    std::vector<std::uint64_t> keys;
    keys.reserve(texts.size());
    for (const util::HashableString* text : texts) {
        keys.push_back(text->getHash());
    }
    sampling::SamplingKey key;
    key.hash = basics::hash::murmurHash64A(keys.data(), keys.size() * sizeof(std::uint64_t),
                                           basics::hash::MURMUR_SEED);
    return key;
}

// ---------------------------------------------------------------------------------------
// AWS Lambda

void completeFromArn(const util::HashableString& arn, util::HashableString& functionName,
                     util::HashableString& region, util::HashableString& accountId)
{
    if (arn.empty() || (!functionName.empty() && !region.empty() && !accountId.empty())) {
        return;
    }
    // Colons are looked for byte by byte, which only holds for the ASCII-based sets.
    if (!util::ccsid::isASCIIorUTF8(arn.ccsid())) {
        return;
    }
    const std::string_view text(arn.data(), arn.length());
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(
            text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    if (parts.size() != 7 && parts.size() != 8) {
        return;
    }
    const auto part = [&](std::size_t i) {
        return util::HashableString(
            basics::string::EncodedString(parts[i].data(), parts[i].size(), arn.ccsid()));
    };
    functionName = part(6);
    region = part(3);
    accountId = part(4);
}

std::string AwsLambdaServiceAttachment::toString() const
{
    util::HashableString functionName = m_functionName;
    util::HashableString region = m_region;
    util::HashableString accountId = m_accountId;
    completeFromArn(m_invokedFunctionArn, functionName, region, accountId);
    return fmt::format("functionName={}, ARN={}, region={}, accountId={}, coldstart={}",
                       servicekinds::describe(functionName),
                       servicekinds::describe(m_invokedFunctionArn), servicekinds::describe(region),
                       servicekinds::describe(accountId), m_coldStart);
}

sampling::SamplingKey AwsLambdaServiceAttachment::getSamplingKey() const
{
    return serviceSamplingKey({&m_functionName, &m_region, &m_invokedFunctionArn});
}

void AwsLambdaServiceAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    completeFromArn(m_invokedFunctionArn, m_functionName, m_region, m_accountId);
    {
        auto message = context.nodeEncoder->startAwsLambdaServiceAttachment();
        message.writeFunctionName(m_functionName);
        message.writeInvokedFunctionArn(m_invokedFunctionArn);
        message.writeRegion(m_region);
        message.writeAccountId(m_accountId);
        message.writeColdstart(m_coldStart);
    }
    clearWrittenFields(context.final);
}

AwsLambdaClientAttachment::AwsLambdaClientAttachment()
    : m_provider(basics::string::EncodedString("aws", util::ccsid::UTF8))
{
}

std::string AwsLambdaClientAttachment::toString() const
{
    return fmt::format("functionName={}, region={}, requestId={}, traceId={}",
                       servicekinds::describe(m_functionName), servicekinds::describe(m_region),
                       servicekinds::describe(m_requestId), servicekinds::describe(m_traceId));
}

sampling::SamplingKey AwsLambdaClientAttachment::getSamplingKey() const
{
    return serviceSamplingKey({&m_functionName, &m_region});
}

void AwsLambdaClientAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startAwsLambdaClientAttachment();
        message.writeFunctionName(m_functionName);
        message.writeRegion(m_region);
        message.writeRequestId(m_requestId);
        message.writeTraceId(m_traceId);
    }
    if (!context.final) {
        clearWrittenFields(false);
        m_provider.clear();
    }
}

void AwsLambdaClientAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                           SpanAttributes::OverwritePolicy policy)
{
    servicekinds::addTextOnce(attributes, "faas.invoked_name", m_functionName, policy);
    servicekinds::addTextOnce(attributes, "faas.invoked_region", m_region, policy);
    servicekinds::addTextOnce(attributes, "aws.request_id", m_requestId, policy);
    servicekinds::addTextOnce(attributes, "aws.xray.trace_id", m_traceId, policy);
    servicekinds::addTextOnce(attributes, "faas.invoked_provider", m_provider, policy);
}

// ---------------------------------------------------------------------------------------
// Actor messages

void AkkaOutgoingAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID,
                                             const AttachmentValue& value)
{
    m_hostname = value.getString();
}

std::string AkkaOutgoingAttachment::toString() const
{
    return fmt::format(
        "actorSystem={}, actorPath={}, messageType={}, hostname={}, portno={}, messageSize={}",
        servicekinds::describe(m_actorSystem), servicekinds::describe(m_actorPath),
        servicekinds::describe(m_messageType), servicekinds::describe(m_hostname), m_portNo,
        m_messageSize);
}

void AkkaOutgoingAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startAkkaOutgoingAttachment();
        message.writeActorSystem(m_actorSystem);
        message.writeActorPath(m_actorPath);
        message.writeMessageType(m_messageType);
        message.writeHostName(m_hostname);
        writeIpContainer(context, [&] { return message.startIpContainer(); });
        if (m_messageSize != -1) {
            message.writeMessageSize(m_messageSize);
        }
    }
    if (!context.final) {
        // The port and the resolution stay for the IP container's turn.
        clearWrittenFields(false);
        m_hostname.clear();
    }
}

void AkkaOutgoingAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                        SpanAttributes::OverwritePolicy policy)
{
    HostnameResolvableAttachment::addSpanProtoSpanAttributes(attributes, policy);
    servicekinds::addNumberOnce(attributes, "messaging.message.body.size", m_messageSize,
                                std::int64_t{-1}, policy);
    servicekinds::addTextOnce(attributes, "messaging.akka.actor.system", m_actorSystem, policy);
    servicekinds::addTextOnce(attributes, "messaging.akka.actor.path", m_actorPath, policy);
    servicekinds::addTextOnce(attributes, "messaging.akka.message.type", m_messageType, policy);
}

void AkkaIncomingAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID field,
                                             const AttachmentValue& value)
{
    const std::int64_t kind = value.getInteger();
    if (kind < 1 || kind > 3) {
        return;
    }
    (field == COMMUNICATION_KIND ? m_communicationKind : m_actorKind) =
        static_cast<std::int32_t>(kind);
}

std::string AkkaIncomingAttachment::toString() const
{
    return fmt::format("actorSystem={}, actorPath={}, messageType={}, hostname={}, "
                       "messageSize={}, communicationKind={}, actorKind={}, actorClassName={}",
                       servicekinds::describe(m_actorSystem), servicekinds::describe(m_actorPath),
                       servicekinds::describe(m_messageType), servicekinds::describe(m_hostname),
                       m_messageSize, m_communicationKind, m_actorKind,
                       servicekinds::describe(m_actorClassName));
}

sampling::SamplingKey AkkaIncomingAttachment::getSamplingKey() const
{
    return serviceSamplingKey({&m_actorSystem, &m_actorPath, &m_hostname});
}

void AkkaIncomingAttachment::clearAll()
{
    clearWrittenFields(false);
    m_communicationKind = 0;
    m_actorKind = 0;
}

void AkkaIncomingAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    {
        auto message = context.nodeEncoder->startAkkaIncomingAttachment();
        message.writeActorSystem(m_actorSystem);
        message.writeActorPath(m_actorPath);
        message.writeMessageType(m_messageType);
        message.writeHostName(m_hostname);
        if (m_messageSize != -1) {
            message.writeMessageSize(m_messageSize);
        }
        if (m_unsent && version() != 0) {
            message.writeServiceDetectionSemanticsVersion(
                servicekinds::versionOneOrUnknown(version()));
        }
        m_unsent = false;
        if (m_communicationKind != 0) {
            message.writeCommunicationKind(m_communicationKind);
        }
        if (m_actorKind != 0) {
            message.writeActorKind(m_actorKind);
        }
        message.writeActorClassName(m_actorClassName);
    }
    if (!context.final) {
        clearAll();
    }
}

void AkkaIncomingAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                        SpanAttributes::OverwritePolicy policy)
{
    servicekinds::addNumberOnce(attributes, "messaging.message.body.size", m_messageSize,
                                std::int64_t{-1}, policy);
    servicekinds::addTextOnce(attributes, "messaging.akka.actor.system", m_actorSystem, policy);
    servicekinds::addTextOnce(attributes, "messaging.akka.actor.path", m_actorPath, policy);
    servicekinds::addTextOnce(attributes, "messaging.akka.message.type", m_messageType, policy);
    servicekinds::addTextOnce(attributes, "messaging.akka.actor.type", m_actorClassName, policy);
    if (m_actorKind != 0) {
        if (const char* text = servicekinds::actorKindText(m_actorKind)) {
            static_cast<void>(attributes.add(util::HashableString("messaging.akka.actor.kind"),
                                             CaptureValue(util::HashableString(text)), policy));
        }
        m_actorKind = 0;
    }
    servicekinds::addTextOnce(attributes, "server.address", m_hostname, policy);
    servicekinds::addNumberOnce(attributes, "__qv.attr2att.messaging.akka.communication.kind",
                                m_communicationKind, 0, policy);
    if (!m_sdsAttributeWritten) {
        m_sdsAttributeWritten = true;
        if (version() != 0) {
            static_cast<void>(attributes.add(
                util::HashableString("__qv.attr2att.akka.incoming.attachment.sds.version"),
                CaptureValue(std::int64_t{servicekinds::versionOneOrUnknown(version())}), policy));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Service-bus workflows and custom external calls

void EsbWorkflowAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                                     const AttachmentValue& value)
{
    if (field < WORKFLOW_NAME || field > IS_SUBPROCESS) {
        UTIL_THROW(util::BaseException("unknown field"));
    }
    generated::EsbWorkflowAttachmentFields::setField(correlation, field, value);
}

void EsbWorkflowAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID field,
                                            const AttachmentValue& value)
{
    const std::int64_t number = value.getInteger();
    if (field == TECHNOLOGY) {
        // Read as an unsigned 32-bit number; unknown technologies are dropped silently.
        const auto technology = static_cast<std::uint32_t>(number);
        if (technology <= 3) {
            m_technology = technology;
        }
        return;
    }
    m_isSubprocess = number != 0;
    m_isSubprocessSet = true;
}

std::string EsbWorkflowAttachment::toString() const
{
    return fmt::format(
        "worklowName={}, applicationName={}, libraryName={}, technology={}, isSubprocess={}",
        servicekinds::describe(m_workflowName), servicekinds::describe(m_applicationName),
        servicekinds::describe(m_libraryName), m_technology, m_isSubprocess);
}

void EsbWorkflowAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startEsbWorkflowAttachment();
    if (m_unsent) {
        const std::int32_t v = version();
        message.writeServiceDetectionSemanticsVersion(
            static_cast<protostream::protocols::messages::attachment::
                            ESB_WORKFLOW_ATTACHMENT_SDS_VERSION>(v == 1 || v == 2 ? v : -1));
        m_unsent = false;
    }
    // Emptied after every pass, the last one included.
    message.writeWorkflowName(m_workflowName);
    m_workflowName.clear();
    message.writeApplicationName(m_applicationName);
    m_applicationName.clear();
    message.writeLibraryName(m_libraryName);
    m_libraryName.clear();
    if (m_technology != 0) {
        message.writeTechnology(
            static_cast<protostream::protocols::messages::attachment::ESB_WORKFLOW_TECHNOLOGY>(
                m_technology));
    }
    if (m_isSubprocessSet) {
        message.writeIsSubprocess(m_isSubprocess);
        m_isSubprocessSet = false;
    }
}

void EsbWorkflowAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                       SpanAttributes::OverwritePolicy policy)
{
    servicekinds::addTextOnce(attributes, "esb.workflow.name", m_workflowName, policy);
    servicekinds::addTextOnce(attributes, "esb.application.name", m_applicationName, policy);
    servicekinds::addTextOnce(attributes, "esb.library.name", m_libraryName, policy);
    if (m_technology != 0) {
        const std::string_view vendor = servicekinds::esbVendorText(m_technology);
        if (!vendor.empty()) {
            static_cast<void>(
                attributes.add(util::HashableString("esb.vendor"),
                               CaptureValue(util::HashableString(basics::string::EncodedString(
                                   vendor.data(), vendor.size(), util::ccsid::UTF8))),
                               policy));
        }
        m_technology = 0;
    }
    if (m_isSubprocessSet) {
        static_cast<void>(attributes.add(util::HashableString("esb.workflow.is_subprocess"),
                                         CaptureValue(m_isSubprocess), policy));
        m_isSubprocessSet = false;
    }
    if (!m_sdsVersionAdded) {
        const std::int32_t v = version();
        static_cast<void>(attributes.add(
            util::HashableString("__qv.attr2att.esb.workflow.attachment.sds.version"),
            CaptureValue(std::int64_t{v == 1 || v == 2 ? v : -1}), policy));
        m_sdsVersionAdded = true;
    }
}

std::string CustomExternalCallAttachment::toString() const
{
    return fmt::format("serviceName={}, instanceName={}", servicekinds::describe(m_serviceName),
                       servicekinds::describe(m_instanceName));
}

void CustomExternalCallAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startCustomExternalCallAttachment();
    message.writeInstanceName(m_instanceName);
    message.writeServiceName(m_serviceName);
}

} // namespace correlation
