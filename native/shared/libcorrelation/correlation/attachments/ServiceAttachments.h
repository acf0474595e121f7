#pragma once

// The service and call kinds of serverless functions, actor systems, service-bus workflows and
// custom external services. Each sends a value once: what a pass of a still running node wrote
// is emptied, so that the next pass carries only what was set since.

#include <correlation/attachments/generated/AkkaIncomingAttachmentFields.h>
#include <correlation/attachments/generated/AkkaOutgoingAttachmentFields.h>
#include <correlation/attachments/generated/AwsLambdaClientAttachmentFields.h>
#include <correlation/attachments/generated/AwsLambdaServiceAttachmentFields.h>
#include <correlation/attachments/generated/CustomExternalCallAttachmentFields.h>
#include <correlation/attachments/generated/EsbWorkflowAttachmentFields.h>

#include <util/HashableString.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace correlation {

/// The service key of a kind: MurmurHash64A (seed 0xe17a1465) over the string keys of its
/// identifying texts, in the given order, as the first hash; everything else 0.
sampling::SamplingKey serviceSamplingKey(std::initializer_list<const util::HashableString*> texts);

/// The node that serves a Lambda invocation: function name (0), invoked ARN (1), region (2),
/// account id (3) and whether it was a cold start (4).
class AwsLambdaServiceAttachment final : public generated::AwsLambdaServiceAttachmentFields {
public:
    /// Function name, region and account id taken from the ARN when one of them is missing.
    std::string toString() const override;
    /// Function name, region and ARN.
    sampling::SamplingKey getSamplingKey() const override;
    /// Completes the names from the ARN, then writes node field 65; the cold-start flag always.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return text(id); }
    bool coldStart() const noexcept { return m_coldStart; }
};

/// Fills function name, region and account id from an ARN
/// "arn:partition:lambda:region:account:function:name[:qualifier]" unless the ARN is empty or
/// all three are set; an ARN of another number of parts changes nothing. Taken parts replace
/// what was set and carry the ARN's character set.
void completeFromArn(const util::HashableString& arn, util::HashableString& functionName,
                     util::HashableString& region, util::HashableString& accountId);

/// An outgoing Lambda invocation: function name (0), region (1), request id (2) and X-Ray trace
/// id (3); the provider is always "aws".
class AwsLambdaClientAttachment final : public generated::AwsLambdaClientAttachmentFields {
public:
    AwsLambdaClientAttachment();

    std::string toString() const override;
    /// Function name and region.
    sampling::SamplingKey getSamplingKey() const override;
    /// Node field 69; the provider is not sent.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The faas.invoked_* and aws.* client attributes; each text is copied once.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return text(id); }
    const util::HashableString& provider() const noexcept { return m_provider; }

private:
    util::HashableString m_provider;
};

/// A message an actor sends: actor system (0), actor path (1), message type (2), the remote
/// host (3) and port (4), and the message size (5).
class AkkaOutgoingAttachment final : public generated::AkkaOutgoingAttachmentFields {
public:
    std::string toString() const override;
    /// Node field 67 with the IP container of the resolved host, once.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The server attributes, then the message size and the actor texts, each copied once.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return text(id); }
    std::int64_t messageSize() const noexcept { return m_messageSize; }

private:
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;
};

/// A message an actor receives, the entry of a service: actor system (0), actor path (1),
/// message type (2), host (3), message size (5), communication kind (6), actor kind (7:
/// 1 unavailable, 2 user, 3 system) and the actor's class (8).
class AkkaIncomingAttachment final : public generated::AkkaIncomingAttachmentFields {
public:
    std::string toString() const override;
    /// Actor system, actor path and host.
    sampling::SamplingKey getSamplingKey() const override;
    /// Node field 68; the semantics version only in the first pass.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The messaging attributes, each copied once; the version attribute once per attachment.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return text(id); }
    std::int64_t messageSize() const noexcept { return m_messageSize; }
    std::int32_t communicationKind() const noexcept { return m_communicationKind; }
    std::int32_t actorKind() const noexcept { return m_actorKind; }

private:
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;
    void clearAll();

    std::int32_t m_communicationKind = 0;
    std::int32_t m_actorKind = 0;
    bool m_sdsAttributeWritten = false;
    bool m_unsent = true;
};

/// A workflow run on a service bus: workflow (0), application (1) and library (2) names, the
/// bus technology (3: 1 unavailable, 2 ibm, 3 tibco) and the sub-process flag (4).
class EsbWorkflowAttachment final : public generated::EsbWorkflowAttachmentFields {
public:
    /// A field id outside 0 to 4 throws util::BaseException "unknown field".
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    /// Node field 84: the semantics version in the first pass, the names once per value, the
    /// technology in every pass.
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    /// The esb.* attributes, each once; the semantics version once per attachment.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return text(id); }
    std::uint32_t technology() const noexcept { return m_technology; }
    bool isSubprocess() const noexcept { return m_isSubprocess; }

private:
    void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                         const AttachmentValue& value) override;

    std::uint32_t m_technology = 0;
    bool m_isSubprocess = false;
    bool m_isSubprocessSet = false;
    bool m_sdsVersionAdded = false;
    bool m_unsent = true;
};

/// A call to an external service a custom rule defines: service (0) and instance (1) names,
/// written unchanged in every pass.
class CustomExternalCallAttachment final : public generated::CustomExternalCallAttachmentFields {
public:
    std::string toString() const override;
    /// Node field 63.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return text(id); }
};

} // namespace correlation
