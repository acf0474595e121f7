#pragma once

#include <correlation/attachments/Attachment.h>

#include <cstdint>
#include <string>
#include <vector>

namespace correlation {

/// The callers that reached a node: sensors hand over the raw tags of incoming calls (text,
/// field 4, or bytes, field 5); the sending thread turns them into links and keeps, for each
/// link of the agent's own tag kinds, the caller's agent id, tag id and link id.
class UplinkAttachment final : public Attachment {
public:
    UplinkAttachment();
    static constexpr ATTACHMENT_FIELD_ID TAG_STRING_FIELD = 4;
    static constexpr ATTACHMENT_FIELD_ID TAG_BYTES_FIELD = 5;
    /// Tags waiting for processing; further ones are dropped.
    static constexpr std::size_t MAX_PENDING_TAGS = 100;

    struct Entry {
        std::int32_t agentId = 0;
        std::int32_t tagId = 0;
        std::int32_t linkId = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    const char* getName() const noexcept override { return "UplinkAttachment"; }
    std::int32_t getType() const noexcept override;
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    /// "[" and one "[agentId=…, linkId=…, tagId=…]" per entry, then "]".
    std::string toString() const override;
    /// Node field 72 with the entries (also without any), on the wire in the reverse of the
    /// stored order; the entries are sent once and dropped, tags still pending are not written.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    /// Reads the pending tags, last first, into entries; tags that do not read or give a link
    /// of another kind leave none. The pending tags are gone afterwards.
    void processTags(Correlation& correlation);

    const std::vector<Entry>& entries() const noexcept { return m_entries; }
    std::size_t pendingTagCount() const noexcept { return m_pendingTags.size(); }
    /// Hands the entries over for writing; they are sent once.
    std::vector<Entry> takeEntries() noexcept;

private:
    struct PendingTag {
        std::string bytes;
        bool byteTag = false;
    };
    std::vector<Entry> m_entries;
    std::vector<PendingTag> m_pendingTags;
};

} // namespace correlation
