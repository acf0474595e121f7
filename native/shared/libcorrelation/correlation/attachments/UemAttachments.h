#pragma once

// The real-user-monitoring kinds: what ties a server request to a browser session (cookies,
// referrer, request and response ids, visit and visitor), the tag a mobile app sent, and the
// health of the page-tag injection. Each value goes out with the next node message and is then
// forgotten; a value set again later is sent again.

#include <correlation/attachments/generated/UemHealthCheckAttachmentFields.h>
#include <correlation/attachments/generated/UemMobileWebrequestAttachmentFields.h>
#include <correlation/attachments/generated/UemWebRequestAttachmentFields.h>

#include <string>

namespace correlation {

/// Session cookie (0), page-context cookie (1), referrer (2), request id (3), response id (4),
/// visit id (5) and visitor (7). The cookie values and the visit and visitor ids identify a
/// user: they leave the process only as the masking placeholder, unless the credential-header
/// allow-list names "cookie". The referrer is a URL and is masked like one.
class UemWebRequestAttachment final : public generated::UemWebRequestAttachmentFields {
public:
    /// "sessionCookie=…, pageContextCookie=…, referrer=…, requestId=…, responseId=…, visitId=…,
    /// visitor=…"; captured texts by length and hash.
    std::string toString() const override;
    /// Node field 17, opened also when nothing is set; what was written is unset.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
};

/// The mobile tag (1) a mobile app sent with the request.
class UemMobileWebrequestAttachment final
    : public generated::UemMobileWebrequestAttachmentFields {
public:
    /// "mobileTag=…".
    std::string toString() const override;
    /// Node field 52 with the tag, which is then unset; nothing at all without a tag.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
};

/// Whether the page tag was injected (0; any non-zero integer is true, 2 until set), why not
/// (1), the cookie domain (2), the injection's details log (3) and the application id (4).
class UemHealthCheckAttachment final : public generated::UemHealthCheckAttachmentFields {
public:
    static constexpr std::int64_t INJECTED_UNKNOWN = 2;

    /// "isInjected=1|0|2, injectionFailureReason=…, cookieDomain=…, injectionDetailsLog=…,
    /// applicationId=…".
    std::string toString() const override;
    /// Node field 47, opened also when nothing is set; what was written is unset.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
};

} // namespace correlation
