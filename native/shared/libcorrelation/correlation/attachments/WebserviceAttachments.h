#pragma once

// Web-service (SOAP-style) calls. The client sits on the node of the outgoing call: endpoint,
// operation, and the service's host and port (resolved by host-name processing). The server
// sits on the entry node of a served operation: implementing class and method, service name
// and namespace, vendor and technology codes, and the lists of service and operation
// endpoints. Endpoints are URLs and leave the process masked as the URL masking settings say.

#include <correlation/attachments/generated/WebserviceClientAttachmentFields.h>
#include <correlation/attachments/generated/WebserviceServerAttachmentFields.h>

#include <util/HashableString.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace correlation {

class CorrelationRuntimeConfig;

/// An outgoing web-service call: endpoint (0), operation name (1), host (2) and port (3).
class WebserviceClientAttachment final : public generated::WebserviceClientAttachmentFields {
public:
    /// Keeps the correlation's settings for the masking of the span mapping.
    void applyCorrelationSettings(const Correlation& correlation) override;
    /// "endpoint=…, opname=…, hostname=…, portno=<n>"; texts by length and hash only.
    std::string toString() const override;
    /// Endpoint and operation name; no sampling rule is consulted.
    using Attachment::getSamplingKey;
    sampling::SamplingKey getSamplingKey() const override;
    /// Node field 20: masked endpoint, operation name and, once, the IP container with the
    /// port. The host is not written. A running node's record empties what it wrote.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The server attributes, "url.full" (the endpoint masked as in the record) and
    /// "rpc.method"; endpoint and operation name are consumed.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    const util::HashableString& endpoint() const noexcept { return m_endpoint; }
    const util::HashableString& operationName() const noexcept { return m_operationName; }

private:
    const CorrelationRuntimeConfig* m_runtimeConfig = nullptr;
};

/// A served web-service operation: class (0), method (1), service name (2) and namespace (3),
/// vendor (4) and technology (5) codes, service (6) and operation (7) endpoints (each value
/// appended to its list).
class WebserviceServerAttachment final : public generated::WebserviceServerAttachmentFields {
public:
    /// Keeps names and codes after a record while span attributes are captured on nodes.
    void applyCorrelationSettings(const Correlation& correlation) override;
    /// Names by length and hash, the codes, then the non-empty endpoint lists.
    std::string toString() const override;
    /// Class, method, service name and namespace.
    using Attachment::getSamplingKey;
    sampling::SamplingKey getSamplingKey() const override;
    /// Node field 31: the semantics version in the first record, names and codes, and both
    /// endpoint lists (masked) in every record.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// "rpc.method", "rpc.service", "rpc.namespace" and "rpc.system" (the technology code as
    /// text) for the node, keep-existing; none without method, service name or technology.
    std::optional<PropagatedSpanAttribute> getPropagatedSpanAttribute() const override;

    const util::HashableString& className() const noexcept { return m_className; }
    const util::HashableString& methodName() const noexcept { return m_methodName; }
    const util::HashableString& serviceName() const noexcept { return m_serviceName; }
    std::int32_t vendor() const noexcept { return m_vendor; }
    std::int32_t technology() const noexcept { return m_technology; }
    const std::optional<std::vector<util::HashableString>>& serviceEndpoints() const noexcept
    {
        return m_serviceEndpoints;
    }
    const std::optional<std::vector<util::HashableString>>& operationEndpoints() const noexcept
    {
        return m_operationEndpoints;
    }

private:
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;

    std::optional<std::vector<util::HashableString>> m_serviceEndpoints;
    std::optional<std::vector<util::HashableString>> m_operationEndpoints;
    bool m_keepForCapture = false;
    bool m_firstRecord = true;
};

} // namespace correlation
