#pragma once

// Kinds that collect lists belonging to a node as a whole and are written once, with the
// finished node: module timings, the cloud events the node refers to, and the response tagging
// headers the node added to its responses. None of them is copied into span attributes.

#include <correlation/attachments/Attachment.h>

#include <util/HashableString.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace correlation {

class ResponseTaggingHeaders;

/// The time spent in one module, in microseconds, with its error flags (bits 0 and 1 used).
struct ModuleInsightsTiming {
    util::HashableString moduleName;
    std::uint64_t totalTimeMicros = 0;
    std::uint64_t errorFlags = 0;
};

/// The list a sensor hands over whole; shared, only read here.
using ModuleInsightsTimings = std::vector<ModuleInsightsTiming>;

/// Module timings of a node: field 1 takes a shared pointer to a ModuleInsightsTimings, once.
class ModuleInsightsAttachment final : public Attachment {
public:
    static constexpr ATTACHMENT_FIELD_ID MODULE_INSIGHTS_TIMING_LIST_SHARED_PTR = 1;

    ModuleInsightsAttachment();

    const char* getName() const noexcept override { return "ModuleInsightsAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isFinalOnly() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    /// A value that is no shared pointer, or a second list, fails an assertion.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    /// "ModuleInsightsAttachment moduleTimingsCount=…, moduleInsightsTimings=[moduleName=…,
    /// totalTimeMicros=…]…", or "ModuleInsightsAttachment moduleTimings=null" without a list.
    std::string toString() const override;
    /// Node field 83, opened also without a list; the list stays.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    const std::shared_ptr<const ModuleInsightsTimings>& timings() const noexcept
    {
        return m_timings;
    }

private:
    std::shared_ptr<const ModuleInsightsTimings> m_timings;
};

/// The cloud events a node refers to: each set of field 1 appends one id, given as text.
class ReferenceAttachment final : public Attachment {
public:
    static constexpr ATTACHMENT_FIELD_ID CLOUD_EVENT_REF_ID = 1;

    ReferenceAttachment();

    const char* getName() const noexcept override { return "ReferenceAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isFinalOnly() const noexcept override { return true; }
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    /// An id without text (only a hash) fails an assertion and leaves the list as it was.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    /// "CloudEventRefs([id=…]…)"; the ids by length and hash.
    std::string toString() const override;
    /// Node field 85 with the ids in the order they were set; nothing for an empty list. Only
    /// for the finished node (assertion "nseCtx.isNodeFinished").
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    const std::vector<util::HashableString>& ids() const noexcept { return m_ids; }

private:
    std::vector<util::HashableString> m_ids;
};

/// The response tagging header sets of a node. Sensors set no field; the node hands the sets
/// over (Node::setResponseTaggingHeaders).
class ResponseTaggingAttachment final : public Attachment {
public:
    ResponseTaggingAttachment();

    const char* getName() const noexcept override { return "ResponseTaggingAttachment"; }
    std::int32_t getType() const noexcept override;
    bool isFinalOnly() const noexcept override { return true; }
    /// Every id is refused.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    /// "Responses(RTH=[…]…)".
    std::string toString() const override;
    /// Node field 86 with the sets in the order they came, names in ascending order; nothing
    /// without a set. Only for the finished node (assertion "nseCtx.isNodeFinished"). The sets
    /// are released afterwards.
    void toProtobufOutputStream(NodeSerializationContext& context) override;

    /// Shares the set; a null pointer is kept and skipped when written.
    void addHeaders(std::shared_ptr<const ResponseTaggingHeaders> headers);
    const std::vector<std::shared_ptr<const ResponseTaggingHeaders>>& headerSets() const noexcept
    {
        return m_headerSets;
    }

private:
    std::vector<std::shared_ptr<const ResponseTaggingHeaders>> m_headerSets;
};

} // namespace correlation
