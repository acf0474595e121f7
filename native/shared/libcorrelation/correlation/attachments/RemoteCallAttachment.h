#pragma once

// Remote procedure calls (gRPC, .NET remoting, AWS API calls and other RPCs): the fields both
// sides share, their record in the node message, their span attributes and the key the call
// is sampled under. The client names the remote host (resolved by host-name processing); the
// server keeps the call's identity for the span attributes captured after the node finished.

#include <correlation/attachments/HostnameResolvableAttachment.h>

#include <util/HashableString.h>

#include <cstdint>
#include <optional>
#include <string>

namespace correlation {

class RemoteCallAttachment : public HostnameResolvableAttachment {
public:
    enum Field : ATTACHMENT_FIELD_ID {
        PROTOCOL_TYPE = 0,
        PROTOCOL_NAME = 1,
        SERVICE_METHOD = 3,
        SERVICE_NAME = 4,
        SERVICE_ENDPOINT = 5,
        HOSTNAME = 6, ///< client only
        PORTNO = 7,   ///< client only
        CHANNEL_TYPE = 8,
        CHANNEL_ENDPOINT = 9,
    };

    using HostnameResolvableAttachment::getSamplingKey;

    bool isEntryOnly() const noexcept override { return true; }
    bool isSpanProtocolSupported() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    /// Host and port only on the client; any other id throws std::invalid_argument.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    /// "protocolType=…, protocolName=…, …"; texts by length and hash only.
    std::string toString() const override;
    /// The first matching RPC sampling rule's key, else the hash of method, service, endpoint
    /// and protocol type.
    sampling::SamplingKey getSamplingKey(const Correlation& correlation) const override;
    /// "rpc.method", "rpc.service", the endpoint, the source name, "rpc.system" with the wire
    /// protocol and, on the client, the host and the channel; what is copied is consumed.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    /// "OPNAME='…', SERVICE='…', ENDPOINT='…', PROTO='<n>=<name>'" for the analyzer's lines;
    /// the texts by length and hash.
    std::string toSamplingKeyString() const;
    /// After a record: the written fields go back to unset (the server keeps its identity for
    /// the captured span attributes when span attributes are kept on nodes).
    void clearSentFields();

    /// "rpc.system" of a protocol type: the protocol name for ADK (when it has text),
    /// "dotnet_remoting", "grpc", "aws_api", otherwise "other_rpc".
    static util::HashableString getRpcSystemName(std::int32_t protocolType,
                                                 const util::HashableString& protocolName);
    /// "tcp", "unix", "pipe", "inproc" for channel types 1 to 4, otherwise "other".
    static const char* getNetworkTransportName(std::int32_t channelType) noexcept;

    bool isClient() const noexcept { return m_client; }
    std::int32_t protocolType() const noexcept { return m_protocolType; }
    std::int32_t channelType() const noexcept { return m_channelType; }
    const util::HashableString& protocolName() const noexcept { return m_protocolName; }
    const util::HashableString& serviceMethod() const noexcept { return m_serviceMethod; }
    const util::HashableString& serviceName() const noexcept { return m_serviceName; }
    const util::HashableString& serviceEndpoint() const noexcept { return m_serviceEndpoint; }
    const util::HashableString& channelEndpoint() const noexcept { return m_channelEndpoint; }

protected:
    RemoteCallAttachment(std::int32_t type, bool client) noexcept;

    /// The fields both records share (1 to 6), in the writer's order.
    template <typename Encoder>
    void writeCallFields(Encoder& message);

    const bool m_client;
    /// The server keeps method, service and protocol name after a record for the capture.
    bool m_keepForCapture = false;
    std::int32_t m_protocolType = -1;
    util::HashableString m_protocolName;
    util::HashableString m_serviceMethod;
    util::HashableString m_serviceName;
    util::HashableString m_serviceEndpoint;
    std::int32_t m_channelType = -1;
    util::HashableString m_channelEndpoint;
};

/// The node that serves an incoming remote call.
class RemoteCallServerAttachment final : public RemoteCallAttachment {
public:
    RemoteCallServerAttachment() noexcept;

    const char* getName() const noexcept override { return "RemoteCallServerAttachment"; }
    std::int32_t getType() const noexcept override;
    std::int32_t getSpanKind() const noexcept override { return 2; }
    /// Keeps the call's identity for the capture when span attributes are kept on nodes.
    void applyCorrelationSettings(const Correlation& correlation) override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// "rpc.system" (the protocol name as given), "rpc.service" and "rpc.method", for the
    /// node's propagated span attributes; none when none of the three is set.
    std::optional<PropagatedSpanAttribute> getPropagatedSpanAttribute() const override;
};

} // namespace correlation
