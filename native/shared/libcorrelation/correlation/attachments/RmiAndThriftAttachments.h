#pragma once

// Calls made with Java RMI and Apache Thrift. The client kinds sit on the node of the outgoing
// call, the server kinds on the node that serves it. RMI records carry only the wire protocol
// type and a details code and reset them after every record; the Thrift records carry the
// service and method names (and on the client the host, with its IP container once), emptied
// after a record of a node that still runs.

#include <correlation/attachments/generated/RmiClientAttachmentFields.h>
#include <correlation/attachments/generated/RmiServerAttachmentFields.h>
#include <correlation/attachments/generated/ThriftClientAttachmentFields.h>
#include <correlation/attachments/generated/ThriftServerAttachmentFields.h>

#include <cstdint>
#include <string>

namespace correlation {

/// An outgoing RMI call: wire protocol type (1) and details (2). It gives no sampling key.
class RmiClientAttachment final : public generated::RmiClientAttachmentFields {
public:
    /// "wireProtocolType=<n>, details=<n>".
    std::string toString() const override;
    /// Node field 41; both values go back to -1 after every record.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// "rpc.system" = "java_rmi" and the wire protocol type once it is set; details are not
    /// mapped.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    std::int32_t wireProtocolType() const noexcept { return m_wireProtocolType; }
    std::int32_t details() const noexcept { return m_details; }
};

/// A served RMI call: wire protocol type (1) and details (2).
class RmiServerAttachment final : public generated::RmiServerAttachmentFields {
public:
    std::string toString() const override;
    /// MurmurHash64A over the wire protocol type and the details, each widened to 64 bits.
    using Attachment::getSamplingKey;
    sampling::SamplingKey getSamplingKey() const override;
    /// Node field 42, as the client's.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    std::int32_t wireProtocolType() const noexcept { return m_wireProtocolType; }
    std::int32_t details() const noexcept { return m_details; }
};

/// An outgoing Thrift call: service (0) and method (1) names, the server's host (2) and port (3).
class ThriftClientAttachment final : public generated::ThriftClientAttachmentFields {
public:
    /// Service, method and host by length and hash, the port as a number.
    std::string toString() const override;
    /// Service and method names; the host does not enter the key.
    using Attachment::getSamplingKey;
    sampling::SamplingKey getSamplingKey() const override;
    /// Node field 44: the names, the host and, once, the IP container with the port.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The server attributes, the source name, then "rpc.service" and "rpc.method", each
    /// consumed.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    const util::HashableString& serviceName() const noexcept { return m_serviceName; }
    const util::HashableString& methodName() const noexcept { return m_methodName; }
};

/// A served Thrift call: service (0) and method (1) names.
class ThriftServerAttachment final : public generated::ThriftServerAttachmentFields {
public:
    std::string toString() const override;
    using Attachment::getSamplingKey;
    sampling::SamplingKey getSamplingKey() const override;
    /// Node field 45.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The source name, then "rpc.service" and "rpc.method", each consumed.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    const util::HashableString& serviceName() const noexcept { return m_serviceName; }
    const util::HashableString& methodName() const noexcept { return m_methodName; }
};

} // namespace correlation
