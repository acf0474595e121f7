#pragma once

#include <correlation/attachments/Attachment.h>

#include <correlation/attachments/generated/CustomServiceAttachmentFields.h>

#include <cstdint>
#include <string>

namespace correlation {

/// A custom service entry point: its id (0), name (1) and method (2), which also form the
/// service's aggregation hash and sampling key. Each text goes out once: it is cleared after
/// it was written, so a later update of the node sends it only when it was set again.
class CustomServiceAttachment final : public generated::CustomServiceAttachmentFields {
public:
    /// "serviceid=…, servicename=…, servicemethod=…"; texts by length and hash.
    std::string toString() const override;
    /// MurmurHash64A over the string keys of id, name and method, in that order.
    std::uint64_t getAggregationHash(const Correlation& correlation) const override;
    /// The aggregation hash as the service hash.
    sampling::SamplingKey getSamplingKey() const override;
    /// The CustomServiceAttachmentMessage (node field 32).
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    const util::HashableString& field(ATTACHMENT_FIELD_ID id) const { return text(id); }

private:
    std::uint64_t serviceHash() const noexcept;
};

} // namespace correlation
