#pragma once

// The kinds that describe a call leaving the process (outgoing web request, messaging client,
// remote-call client, other external calls such as a cache server) or a serverless invocation
// entering it. The web request, the external call and the invocation stand on fields generated
// from their kind files; the messaging and remote-call clients share their fields and records
// with the server sides (MessagingAttachment.h, RemoteCallAttachment.h).

#include <correlation/attachments/MessagingAttachment.h>
#include <correlation/attachments/RemoteCallAttachment.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/attachments/generated/ClientWebRequestAttachmentFields.h>
#include <correlation/attachments/generated/ExternalCallAttachmentFields.h>
#include <correlation/attachments/generated/FaasInvocationAttachmentFields.h>

namespace correlation {

class CorrelationRuntimeConfig;

/// An outgoing HTTP call: URI, query, method, response code, host and port, revocation flags
/// and the request and response headers (one by one, or one shared map per direction). A
/// record of the running node sends what was set since the last one and resets it; the
/// node's last record keeps its content; the span copy always resets it. URI and query leave
/// masked as configured, credential headers only as the placeholder.
class ClientWebRequestAttachment final : public generated::ClientWebRequestAttachmentFields {
public:
    /// Drops the user information from the URI and clears the URI-pending flag.
    void processUri(Correlation& correlation) override { processUriField(correlation, m_uri); }
    void applyCorrelationSettings(const Correlation& correlation) override;
    /// "uri=…, method=…, query=…, responseCode=…, hostname=…, portno=…,
    /// willWaitForRevokeDecision=…" and ", isRevoked = 0|1" once the sensor set it; captured
    /// texts by length and hash.
    std::string toString() const override;
    /// The URL sampling key of a client web request (rules first) from URI, query and method.
    sampling::SamplingKey getSamplingKey(const Correlation& correlation) const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The server attributes, "http.response.status_code", "url.full" (masked like the
    /// record), "http.request.method" and one attribute per header; then the content is reset.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;
    /// "URI='<uri>', METHOD='<method>'" for the analyzer's log; the URI by length and hash only.
    std::string toUriMethodString() const;

    bool willWaitForRevokeDecision() const noexcept { return m_willWaitForRevokeDecision; }
    bool isRevoked() const noexcept { return m_isRevoked; }
    bool isRevokedSet() const noexcept { return m_isRevokedSet; }
    /// The headers of a direction, whichever form holds them; null without any.
    const KeyValuesMap* requestHeaders() const noexcept { return m_requestHeaders.get(); }
    const KeyValuesMap* responseHeaders() const noexcept { return m_responseHeaders.get(); }

private:
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;
    /// Everything but the revocation flags, the port and the resolution goes back to unset.
    void resetContent();

    bool m_isRevoked = false;
    bool m_isRevokedSet = false;
    HeaderDirection m_requestHeaders;
    HeaderDirection m_responseHeaders;
    /// Where the masking settings come from; the attachment lives no longer than its pool.
    const CorrelationRuntimeConfig* m_runtimeConfig = nullptr;
};

/// A message sent to a queue or topic (the producer's side).
class MessagingClientAttachment final : public MessagingAttachment {
public:
    MessagingClientAttachment() noexcept;

    const char* getName() const noexcept override { return "MessagingClientAttachment"; }
    std::int32_t getType() const noexcept override;
    std::int32_t getSpanKind() const noexcept override { return 4; }
    bool isCallAttachment(Correlation&, const std::shared_ptr<Attachment>&,
                          std::int32_t) const override
    {
        return true;
    }
    /// Clears what it wrote after every record, the node's last one included.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
};

/// An outgoing remote procedure call (gRPC, an AWS API call or another RPC).
class RemoteCallClientAttachment final : public RemoteCallAttachment {
public:
    RemoteCallClientAttachment() noexcept;

    const char* getName() const noexcept override { return "RemoteCallClientAttachment"; }
    std::int32_t getType() const noexcept override;
    std::int32_t getSpanKind() const noexcept override { return 3; }
    bool isCallAttachment(Correlation&, const std::shared_ptr<Attachment>&,
                          std::int32_t) const override
    {
        return true;
    }
    /// The host's IP container goes once; the fields stay after the node's last record.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
};

/// One invocation of a serverless function on the path's entry node: stable function id,
/// function name, platform and region. A field counts as engaged while its set mark stands;
/// a record of the running node sends the engaged fields and disengages them, the node's last
/// record keeps them.
class FaasInvocationAttachment final : public generated::FaasInvocationAttachmentFields {
public:
    /// The changed flag alone decides.
    bool needsSerialization(bool) const noexcept override { return isChanged(); }
    /// "primaryStableFunctionId=…, functionName=…, faasPlatform=…, cloudRegion=…"; captured
    /// texts by length and hash.
    std::string toString() const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// "faas.name" when the function name has text; nothing is consumed.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;
};

/// An outgoing call to an external service that is neither a web request nor a database
/// statement (call type 1 Redis, 2 Memcached): operation, host and port. A record of the
/// running node sends call type, operation and host once; the span copy consumes them.
class ExternalCallAttachment final : public generated::ExternalCallAttachmentFields {
public:
    /// "call=…, operationName=…, hostname=…, port=…"; captured texts by length and hash.
    std::string toString() const override;
    /// The wrapping sum of the operation's hash, the call type, the port and the host's hash.
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The server attributes, "db.system" ("redis", "memcached" or "unknown") and
    /// "db.operation.name"; what is copied is consumed.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    /// The "db.system" value of a call type.
    static const char* databaseSystemOf(std::int32_t callType) noexcept;

private:
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;
};

} // namespace correlation
