/*
 * Renders three user-monitoring attachments as log text and writes them into a node message.
 * Writing also consumes: a value goes to the encoder first and is then put back to its unset
 * state, so the next message carries what was set since. The encoder fills its buffer from the
 * back, so the web-request and health-check writers start with the highest field and end with the
 * lowest. The web-request writer also masks on the way out, while the stored values stay as
 * captured until then.
 */
#include <correlation/attachments/UemAttachments.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/DataMasking.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/UemAttachments.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <util/ccsid/Ccsid.h>

#include <fmt/format.h>

namespace correlation {

namespace uem {

std::string shown(const util::HashableString& text)
{
    return logging::getCapturedStringText(text);
}

/// A text, a hash, a character set or the not-captured mark: what the writer sends.
bool isSet(const util::HashableString& value) noexcept
{
    // An empty text is not enough to call a value unset: one with no text but hash 77 still has
    // something to send.
    return !value.empty() || value.hash() != 0 || value.ccsid() != util::ccsid::CCSID_INVALID ||
           value.unavailable();
}

/// Hands the value to the writer (which leaves out an unset string) and unsets it.
template <typename Write>
void writeAndUnset(util::HashableString& value, Write write)
{
    // The callback gets a reference to the value itself, so clearing has to come after it.
    write(value);
    value.clear();
}

template <typename Write>
void writeAndUnset(std::int32_t& value, std::int32_t unset, Write write)
{
    // The caller names the unset mark: with -1, an id of 0 is written and -1 is skipped; with 0,
    // as for the failure reason, a 0 is not sent.
    if (value != unset) {
        write(value);
        value = unset;
    }
}

} // namespace uem

std::string UemWebRequestAttachment::toString() const
{
    return fmt::format("sessionCookie={}, pageContextCookie={}, referrer={}, requestId={}, "
                       "responseId={}, visitId={}, visitor={}",
                       uem::shown(m_sessionCookie), uem::shown(m_pageContextCookie),
                       uem::shown(m_referrer), m_requestId, m_responseId, uem::shown(m_visitId),
                       uem::shown(m_visitor));
}

void UemWebRequestAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    const UrlMaskingSettings settings = context.correlation.config().urlMaskingSettings();
    // The rule for the Cookie header also decides about the visit id and the visitor, since all
    // four values pass through the same lambda.
    const bool redact = masking::isRedactedHeader(settings, util::HashableString("Cookie"));
    const util::HashableString placeholder(
        masking::getMaskPlaceholder(settings, masking::MaskType::VALUE));
    // A text leaves only as the placeholder; a value known only by its hash, or marked not
    // captured, carries no text to hide.
    const auto identifying = [&](const util::HashableString& value) -> const util::HashableString& {
        // Both branches name objects that outlive the call, so a reference can be returned and no
        // text is copied.
        return redact && !value.empty() ? placeholder : value;
    };
    // Handed to the back-to-front writer in the reverse of the wire order.
    auto message = context.nodeEncoder->startUemWebRequest();
    uem::writeAndUnset(m_visitor, [&](const auto& v) { message.writeVisitor(identifying(v)); });
    uem::writeAndUnset(m_visitId, [&](const auto& v) { message.writeVisitId(identifying(v)); });
    uem::writeAndUnset(m_responseId, -1, [&](std::int32_t v) { message.writeResponseId(v); });
    uem::writeAndUnset(m_requestId, -1, [&](std::int32_t v) { message.writeRequestId(v); });
    // An empty text skips the URL masker, so a referrer known by its hash alone goes out as it is.
    uem::writeAndUnset(m_referrer, [&](const auto& v) {
        message.writeReferrer(masking::isMaskingEnabled(settings) && !v.empty()
                                  ? masking::maskUrl(v, settings)
                                  : v);
    });
    uem::writeAndUnset(m_pageContextCookie,
                       [&](const auto& v) { message.writePageContextCookie(identifying(v)); });
    uem::writeAndUnset(m_sessionCookie,
                       [&](const auto& v) { message.writeSessionCookie(identifying(v)); });
    m_set.reset();
}

std::string UemMobileWebrequestAttachment::toString() const
{
    return fmt::format("mobileTag={}", uem::shown(m_mobileTag));
}

void UemMobileWebrequestAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    // Tested before the encoder is touched, because starting the attachment would already open the
    // field.
    if (!uem::isSet(m_mobileTag)) {
        return;
    }
    context.nodeEncoder->startUemMobileWebRequestAttachment().writeMobileTag(m_mobileTag);
    m_mobileTag.clear();
    m_set.reset();
}

std::string UemHealthCheckAttachment::toString() const
{
    return fmt::format(
        "isInjected={}, injectionFailureReason={}, cookieDomain={}, injectionDetailsLog={}, "
        "applicationId={}",
        m_isInjected, m_injectionFailureReason, uem::shown(m_cookieDomain),
        uem::shown(m_injectionDetailsLog), uem::shown(m_applicationId));
}

void UemHealthCheckAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startUemHealthCheckAttachment();
    uem::writeAndUnset(m_applicationId, [&](const auto& v) { message.writeApplicationId(v); });
    uem::writeAndUnset(m_injectionDetailsLog,
                       [&](const auto& v) { message.writeInjectionDetailsLog(v); });
    uem::writeAndUnset(m_cookieDomain, [&](const auto& v) { message.writeCookieDomain(v); });
    uem::writeAndUnset(m_injectionFailureReason, 0, [&](std::int32_t v) {
        message.writeInjectionFailureReason(
            static_cast<protostream::protocols::messages::attachment::INJECTION_FAILURE_REASON>(v));
    });
    // The stored integer is reduced to a yes or no: 5 goes out as 1, 0 as 0, and 2 is not written.
    if (m_isInjected != INJECTED_UNKNOWN) {
        message.writeIsInjected(m_isInjected != 0 ? 1 : 0);
        m_isInjected = INJECTED_UNKNOWN;
    }
    m_set.reset();
}

} // namespace correlation
