#include <correlation/attachments/CallAttachments.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/DataMasking.h>
#include <correlation/attachments/detail/HttpRecordParts.h>
#include <correlation/node/NodeSerializationContext.h>
#include <correlation/sampling/WebRequestKeyBuilder.h>

#include <protostream/attachment/CallAndExceptionAttachments.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace correlation {

namespace clientwebrequest {

/// The fields the content reset takes back to unset.
constexpr std::size_t RESET_FIELDS[] = {ClientWebRequestAttachment::URI,
                                        ClientWebRequestAttachment::QUERY,
                                        ClientWebRequestAttachment::METHOD,
                                        ClientWebRequestAttachment::RESPONSECODE,
                                        ClientWebRequestAttachment::HOSTNAME,
                                        ClientWebRequestAttachment::REQUEST_HEADER,
                                        ClientWebRequestAttachment::RESPONSE_HEADER,
                                        ClientWebRequestAttachment::REQUEST_HEADER_MAP_SHARED_PTR,
                                        ClientWebRequestAttachment::RESPONSE_HEADER_MAP_SHARED_PTR};

} // namespace clientwebrequest

void ClientWebRequestAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    m_runtimeConfig = &correlation.config();
}

void ClientWebRequestAttachment::setSpecialField(Correlation&, ATTACHMENT_FIELD_ID field,
                                                 const AttachmentValue& value)
{
    switch (field) {
    case HOSTNAME:
        m_hostname = value.getString();
        break;
    case ISREVOKED:
        m_isRevoked = value.getInteger() != 0;
        m_isRevokedSet = true;
        break;
    case REQUEST_HEADER:
        m_requestHeaders.add(value, "! requestHeadersPtr");
        break;
    case RESPONSE_HEADER:
        m_responseHeaders.add(value, "! responseHeadersPtr");
        break;
    case REQUEST_HEADER_MAP_SHARED_PTR:
        m_requestHeaders.share(value, "! requestHeadersPtr && ! requestHeaders");
        break;
    case RESPONSE_HEADER_MAP_SHARED_PTR:
        m_responseHeaders.share(value, "! responseHeadersPtr && ! responseHeaders");
        break;
    default:
        throwInvalidFieldId(field);
    }
}

void ClientWebRequestAttachment::resetContent()
{
    m_responseCode = -1;
    m_uri.clear();
    m_query.clear();
    m_method.clear();
    m_requestHeaders.reset();
    m_responseHeaders.reset();
    m_hostname.clear();
    for (const std::size_t field : clientwebrequest::RESET_FIELDS) {
        m_set.reset(field);
    }
}

std::string ClientWebRequestAttachment::toString() const
{
    using logging::getCapturedStringText;
    return fmt::format("uri={}, method={}, query={}, responseCode={}, hostname={}, portno={}, "
                       "willWaitForRevokeDecision={}{}",
                       getCapturedStringText(m_uri), getCapturedStringText(m_method),
                       getCapturedStringText(m_query), m_responseCode,
                       getCapturedStringText(m_hostname), m_portNo, m_willWaitForRevokeDecision,
                       m_isRevokedSet ? fmt::format(", isRevoked = {}", m_isRevoked ? 1 : 0)
                                      : std::string());
}

std::string ClientWebRequestAttachment::toUriMethodString() const
{
    return fmt::format("URI='{}', METHOD='{}'", logging::getCapturedStringText(m_uri),
                       logging::getHashableStringPreview(m_method));
}

sampling::SamplingKey
ClientWebRequestAttachment::getSamplingKey(const Correlation& correlation) const
{
    return detail::webRequestSamplingKey(correlation, sampling::AnalyzerType::ClientWebRequest,
                                         &m_uri, &m_query, &m_method);
}

void ClientWebRequestAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    // Written back to front: the steps below run in the reverse of the wire order.
    {
        auto message = context.nodeEncoder->startClientSideWebRequest();
        const UrlMaskingSettings settings = context.correlation.config().urlMaskingSettings();
        message.writeUri(masking::maskedIfEnabled(masking::maskUrl, m_uri, settings));
        message.writeQuery(masking::maskedIfEnabled(masking::maskQueryString, m_query, settings));
        message.writeMethod(m_method);
        if (m_willWaitForRevokeDecision) {
            message.writeWillWaitForRevokeDecision(true);
        }
        if (m_isRevokedSet) {
            message.writeIsRevoked(m_isRevoked);
        }
        writeIpContainer(context, [&] { return message.startHostIpContainer(); });
        if (m_responseCode != -1) {
            message.writeResponseCode(m_responseCode);
            m_responseCode = -1;
        }
        // Credentials leave only as the placeholder, whatever the sensor hands over.
        const detail::ValueRedaction credentials{
            false, true, &settings,
            masking::getMaskPlaceholder(settings, masking::MaskType::VALUE)};
        detail::writeHeaders(
            m_requestHeaders, [&] { return message.startRequestHeader(); }, credentials);
        detail::writeHeaders(
            m_responseHeaders, [&] { return message.startResponseHeader(); }, credentials);
    }
    if (!context.final) {
        // What a record of the running node sent is not sent again.
        resetContent();
    }
}

void ClientWebRequestAttachment::addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                                            SpanAttributes::OverwritePolicy policy)
{
    HostnameResolvableAttachment::addSpanProtoSpanAttributes(attributes, policy);
    if (m_responseCode != -1) {
        addSpanAttribute(attributes, "http.response.status_code",
                         CaptureValue(std::int64_t{m_responseCode}), policy);
    }
    const UrlMaskingSettings settings = m_runtimeConfig != nullptr
                                            ? m_runtimeConfig->urlMaskingSettings()
                                            : masking::unconfiguredSettings();
    if (!m_uri.empty()) {
        // Masked exactly as the record masks URI and query.
        std::string full;
        if (const auto uri =
                detail::utf8Text(masking::maskedIfEnabled(masking::maskUrl, m_uri, settings))) {
            full = *uri;
        }
        if (!m_query.empty()) {
            if (const auto query = detail::utf8Text(
                    masking::maskedIfEnabled(masking::maskQueryString, m_query, settings))) {
                if (query->empty() || query->front() != '?') {
                    full += '?';
                }
                full += *query;
            }
        }
        if (!full.empty()) {
            addSpanAttribute(attributes, "url.full", CaptureValue(util::HashableString(full)),
                             policy);
        }
    }
    if (!m_method.empty()) {
        addSpanAttribute(attributes, "http.request.method", CaptureValue(m_method), policy);
    }
    detail::addHeaderAttributes(m_requestHeaders, attributes, "http.request.header.", policy,
                                settings);
    detail::addHeaderAttributes(m_responseHeaders, attributes, "http.response.header.", policy,
                                settings);
    resetContent();
}

} // namespace correlation
