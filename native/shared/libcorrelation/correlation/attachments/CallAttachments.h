#pragma once

// The kinds that describe a call leaving the process (outgoing web request, messaging client,
// remote-call client) or a serverless invocation entering it. The tracing core needs their
// type ids, span kinds and fields, which are generated from their kind files; their
// node-message records join with their sensors.

#include <correlation/attachments/generated/ClientWebRequestAttachmentFields.h>
#include <correlation/attachments/generated/FaasInvocationAttachmentFields.h>
#include <correlation/attachments/generated/MessagingClientAttachmentFields.h>
#include <correlation/attachments/generated/RemoteCallClientAttachmentFields.h>

namespace correlation {

/// An outgoing HTTP call: URI, query, method, response code, host and port, revocation flags
/// and the headers given one by one.
class ClientWebRequestAttachment final : public generated::ClientWebRequestAttachmentFields {
public:
    /// Drops the user information from the URI and clears the URI-pending flag.
    void processUri(Correlation& correlation) override
    {
        processUriField(correlation, m_uri);
    }
};

/// A message sent to a queue or topic.
class MessagingClientAttachment final : public generated::MessagingClientAttachmentFields {};

/// An outgoing remote procedure call (gRPC, an AWS API call or another RPC).
class RemoteCallClientAttachment final : public generated::RemoteCallClientAttachmentFields {};

/// One invocation of a serverless function on the path's entry node.
class FaasInvocationAttachment final : public generated::FaasInvocationAttachmentFields {};

} // namespace correlation
