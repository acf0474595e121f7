#include <correlation/attachments/WebserviceAttachments.h>

#include <correlation/Correlation.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentFields.h>
#include <correlation/attachments/DataMasking.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/RpcServiceAttachments.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace correlation {

namespace webservice {

/// Text, hash or character set.
bool hasValue(const util::HashableString& value) noexcept
{
    return !value.empty() || value.hash() != 0 || value.ccsid() != 0;
}

/// ", <label>='[…]'" for a non-empty list (texts by length and hash); nothing otherwise.
std::string endpointsText(const char* label,
                          const std::optional<std::vector<util::HashableString>>& endpoints)
{
    if (!endpoints || endpoints->empty()) {
        return {};
    }
    std::string out = fmt::format(", {}='[", label);
    for (std::size_t i = 0; i < endpoints->size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += logging::getCapturedStringText((*endpoints)[i]);
    }
    out += "]'";
    return out;
}

/// Each endpoint, last first, so that the back-to-front writer leaves them in stored order.
template <typename Write>
void writeEndpoints(const std::optional<std::vector<util::HashableString>>& endpoints,
                    const UrlMaskingSettings& settings, Write&& write)
{
    if (!endpoints) {
        return;
    }
    for (auto it = endpoints->rbegin(); it != endpoints->rend(); ++it) {
        write(masking::maskedIfEnabled(masking::maskUrl, *it, settings));
    }
}

} // namespace webservice

// ---- client ---------------------------------------------------------------------------------

void WebserviceClientAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    m_runtimeConfig = &correlation.config();
}

std::string WebserviceClientAttachment::toString() const
{
    using logging::getCapturedStringText;
    return fmt::format("endpoint={}, opname={}, hostname={}, portno={}",
                       getCapturedStringText(m_endpoint), getCapturedStringText(m_operationName),
                       getCapturedStringText(m_hostname), m_portNo);
}

sampling::SamplingKey WebserviceClientAttachment::getSamplingKey() const
{
    sampling::SamplingKey key;
    key.hash = samplingRecordHash({m_endpoint.getHash(), m_operationName.getHash()});
    return key;
}

void WebserviceClientAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    setChanged(false);
    {
        auto message = context.nodeEncoder->startWebServiceClient();
        // An endpoint is a URL: it may carry personal data in its path or query.
        message.writeEndpoint(masking::maskedIfEnabled(
            masking::maskUrl, m_endpoint, context.correlation.config().urlMaskingSettings()));
        message.writeOperationName(m_operationName);
        writeIpContainer(context, [&] { return message.startHostIpContainer(); });
    }
    clearWrittenFields(context.final);
}

void WebserviceClientAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                            SpanAttributes::OverwritePolicy policy)
{
    HostnameResolvableAttachment::addSpanProtoSpanAttributes(attributes, policy);
    if (!m_endpoint.empty()) {
        const UrlMaskingSettings settings = m_runtimeConfig != nullptr
                                                ? m_runtimeConfig->urlMaskingSettings()
                                                : masking::unconfiguredSettings();
        addSpanAttribute(
            attributes, "url.full",
            CaptureValue(masking::maskedIfEnabled(masking::maskUrl, m_endpoint, settings)), policy);
    }
    if (!m_operationName.empty()) {
        addSpanAttribute(attributes, "rpc.method", CaptureValue(m_operationName), policy);
    }
    m_endpoint.clear();
    m_operationName.clear();
}

// ---- server ---------------------------------------------------------------------------------

void WebserviceServerAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    m_keepForCapture = correlation.config().current().spanAttributes.get();
}

void WebserviceServerAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID field,
                                                 const AttachmentValue& value)
{
    std::optional<std::vector<util::HashableString>>& list =
        field == SERVICE_ENDPOINT ? m_serviceEndpoints : m_operationEndpoints;
    if (!list) {
        list.emplace();
    }
    list->push_back(value.getString());
}

std::string WebserviceServerAttachment::toString() const
{
    using logging::getCapturedStringText;
    return fmt::format("className={}, methodName={}, serviceName={}, serviceNameNamespace={}, "
                       "vendor={}, technology={}{}{}",
                       getCapturedStringText(m_className), getCapturedStringText(m_methodName),
                       getCapturedStringText(m_serviceName),
                       getCapturedStringText(m_serviceNameNamespace), m_vendor, m_technology,
                       webservice::endpointsText("serviceEndpoints", m_serviceEndpoints),
                       webservice::endpointsText("operationEndpoints", m_operationEndpoints));
}

sampling::SamplingKey WebserviceServerAttachment::getSamplingKey() const
{
    sampling::SamplingKey key;
    key.hash = samplingRecordHash({m_className.getHash(), m_methodName.getHash(),
                                   m_serviceName.getHash(), m_serviceNameNamespace.getHash()});
    return key;
}

void WebserviceServerAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    setChanged(false);
    {
        auto message = context.nodeEncoder->startWebServiceServer();
        if (m_firstRecord) {
            message.writeServiceDetectionSemanticsVersion(std::max(version(), 1));
            m_firstRecord = false;
        }
        message.writeClassName(m_className);
        message.writeMethodName(m_methodName);
        message.writeServiceName(m_serviceName);
        message.writeServiceNameNamespace(m_serviceNameNamespace);
        if (m_vendor != -1) {
            message.writeVendor(m_vendor);
        }
        if (m_technology != -1) {
            message.writeTechnology(m_technology);
        }
        const UrlMaskingSettings settings = context.correlation.config().urlMaskingSettings();
        webservice::writeEndpoints(
            m_serviceEndpoints, settings,
            [&](const util::HashableString& endpoint) { message.writeServiceEndpoint(endpoint); });
        webservice::writeEndpoints(m_operationEndpoints, settings,
                                   [&](const util::HashableString& endpoint) {
                                       message.writeOperationEndpoint(endpoint);
                                   });
    }
    // The endpoint lists go with every record; the rest once, unless captured on the node.
    if (!context.final && !m_keepForCapture) {
        m_className.clear();
        m_methodName.clear();
        m_serviceName.clear();
        m_serviceNameNamespace.clear();
        m_vendor = -1;
        m_technology = -1;
    }
}

std::optional<Attachment::PropagatedSpanAttribute>
WebserviceServerAttachment::getPropagatedSpanAttribute() const
{
    using webservice::hasValue;
    if (!hasValue(m_methodName) && !hasValue(m_serviceName) && m_technology == -1) {
        return std::nullopt;
    }
    SpanAttributes captured;
    if (hasValue(m_methodName)) {
        addSpanAttribute(captured, "rpc.method", CaptureValue(m_methodName),
                         SpanAttributes::Overwrite);
    }
    if (hasValue(m_serviceName)) {
        addSpanAttribute(captured, "rpc.service", CaptureValue(m_serviceName),
                         SpanAttributes::Overwrite);
    }
    if (hasValue(m_serviceNameNamespace)) {
        addSpanAttribute(captured, "rpc.namespace", CaptureValue(m_serviceNameNamespace),
                         SpanAttributes::Overwrite);
    }
    if (m_technology != -1) {
        addSpanAttribute(captured, "rpc.system",
                         CaptureValue(util::HashableString(std::to_string(m_technology))),
                         SpanAttributes::Overwrite);
    }
    if (captured.size() == 0) {
        return std::nullopt;
    }
    return PropagatedSpanAttribute{std::move(captured), SpanAttributes::KeepExisting};
}

} // namespace correlation
