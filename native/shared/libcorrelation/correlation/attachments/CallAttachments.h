#pragma once

// The kinds that describe a call leaving the process (outgoing web request, messaging client,
// remote-call client) or a serverless invocation entering it. The web request and the
// invocation stand on fields generated from their kind files; the messaging and remote-call
// clients share their fields and records with the server sides (MessagingAttachment.h,
// RemoteCallAttachment.h).

#include <correlation/attachments/MessagingAttachment.h>
#include <correlation/attachments/RemoteCallAttachment.h>
#include <correlation/attachments/generated/ClientWebRequestAttachmentFields.h>
#include <correlation/attachments/generated/FaasInvocationAttachmentFields.h>

namespace correlation {

/// An outgoing HTTP call: URI, query, method, response code, host and port, revocation flags
/// and the headers given one by one.
class ClientWebRequestAttachment final : public generated::ClientWebRequestAttachmentFields {
public:
    /// Drops the user information from the URI and clears the URI-pending flag.
    void processUri(Correlation& correlation) override { processUriField(correlation, m_uri); }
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

/// One invocation of a serverless function on the path's entry node.
class FaasInvocationAttachment final : public generated::FaasInvocationAttachmentFields {};

} // namespace correlation
