#pragma once

#include <correlation/CaptureValue.h>
#include <correlation/attachments/Attachment.h>

#include <util/HashableString.h>

#include <cstdint>
#include <vector>

namespace correlation {

/// Typed attributes of a service call: each an id, a creator and a captured value, set field
/// by field (id 100, creator 101, then the value under the id of its capture type). Bounded per
/// attachment and cut to a budget per path; written only with the node's final write.
class ServiceCallAttributesAttachment final : public Attachment {
public:
    ServiceCallAttributesAttachment();
    static constexpr ATTACHMENT_FIELD_ID ATTRIBUTE_ID_FIELD = 100;
    static constexpr ATTACHMENT_FIELD_ID ATTRIBUTE_CREATOR_FIELD = 101;
    /// The attributes one attachment keeps; the next value makes it full.
    static constexpr std::size_t MAX_ATTRIBUTES = 128;

    struct ServiceCallAttribute {
        util::HashableString id;
        std::int32_t creator = -1;
        CaptureValue value;
    };

    const char* getName() const noexcept override { return "ServiceCallAttributesAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isFinalOnly() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    /// Nothing once full. A value whose type does not match the capture type of its id throws
    /// and appends nothing.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    std::string toString() const override;
    /// The ServiceCallAttributesAttachmentMessage (node field 34): one entry per attribute in
    /// list order, each value through writeCapturedValue. The attributes stay.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    /// Cuts the attributes to the path's remaining budget and lowers it; a used-up budget drops
    /// them all. Cutting makes the attachment full.
    void applyPathBudget(std::int32_t& budget);

    const std::vector<ServiceCallAttribute>& attributes() const noexcept { return m_attributes; }
    bool isFull() const noexcept { return m_full; }

private:
    util::HashableString m_pendingId;
    std::int32_t m_pendingCreator = -1;
    std::vector<ServiceCallAttribute> m_attributes;
    bool m_full = false;
};

} // namespace correlation
