/*
 * Fills, prints and encodes three list-holding attachments. Module timings arrive as one shared
 * list and cloud-event ids one at a time, both through setField, while header sets come in through
 * addHeaders. toProtobufOutputStream then walks the member list and opens nested records on
 * context.nodeEncoder. The reference and response tagging writers assert a finished node before
 * they look at their list. Their loops run from the last element to the first, because that puts
 * the elements on the wire in insertion order. Of the three writers, the response tagging one
 * alone empties its list afterwards.
 */
#include <correlation/attachments/NodeListAttachments.h>

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/NodeListAttachments.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <util/Preconditions.h>

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace correlation {

namespace nodelist {

// Captured text reaches the toString output through this helper, which gives length and hash
// instead of the characters.
std::string shown(const util::HashableString& text)
{
    return logging::getCapturedStringText(text);
}

// The header sets hold EncodedString, while the encoder calls below are given HashableString; this
// converts names and values alike.
util::HashableString hashable(const basics::string::EncodedString& text)
{
    return util::HashableString(text);
}

} // namespace nodelist

// ---- module insights -------------------------------------------------------------------------

ModuleInsightsAttachment::ModuleInsightsAttachment() : Attachment(attachmenttype::MODULE_INSIGHTS)
{
}

std::int32_t ModuleInsightsAttachment::getType() const noexcept
{
    return attachmenttype::MODULE_INSIGHTS;
}

std::string ModuleInsightsAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    return field == MODULE_INSIGHTS_TIMING_LIST_SHARED_PTR
               ? "MODULE_INSIGHTS_TIMING_LIST_SHARED_PTR"
               : Attachment::getFieldName(field);
}

void ModuleInsightsAttachment::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                        const AttachmentValue& value)
{
    // No return follows the call, so the code below relies on throwInvalidFieldId leaving by
    // exception.
    if (field != MODULE_INSIGHTS_TIMING_LIST_SHARED_PTR) {
        throwInvalidFieldId(field);
    }
    // The kind of value is checked before the pointer is taken out of it, and the second assertion
    // keeps a list already stored from being replaced.
    UTIL_ASSERT_TEXT(value.isSharedPtr(), "value.isSharedPtr()");
    UTIL_ASSERT_TEXT(!m_timings, "!moduleInsightsTimingsPtr");
    // static_pointer_cast checks nothing at run time: the caller must have stored a pointer to a
    // ModuleInsightsTimings. The list is shared rather than copied, so its owner must not change
    // it while this attachment can still read it.
    m_timings = std::static_pointer_cast<const ModuleInsightsTimings>(value.getSharedPtr());
}

std::string ModuleInsightsAttachment::toString() const
{
    std::string text = "ModuleInsightsAttachment ";
    if (!m_timings) {
        text += "moduleTimings=null";
        return text;
    }
    // The count is printed for an empty list too, so "moduleTimingsCount=0" (a list without
    // entries) can be told from "moduleTimings=null" (no list).
    fmt::format_to(std::back_inserter(text), "moduleTimingsCount={}", m_timings->size());
    if (!m_timings->empty()) {
        text += ", moduleInsightsTimings=";
        for (const ModuleInsightsTiming& timing : *m_timings) {
            fmt::format_to(std::back_inserter(text), "[moduleName={}, totalTimeMicros={}]",
                           nodelist::shown(timing.moduleName), timing.totalTimeMicros);
        }
    }
    return text;
}

void ModuleInsightsAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    auto message = context.nodeEncoder->startModuleInsightsAttachment();
    if (!m_timings) {
        return;
    }
    for (const ModuleInsightsTiming& timing : *m_timings) {
        // entry lives for one pass of the loop, so one timing's record ends before the next is
        // started.
        auto entry = message.startModuleInsightsTimings();
        entry.writeModuleName(timing.moduleName);
        entry.writeTotalTimeMicros(timing.totalTimeMicros);
        // The flags record is opened for any non-zero value, but bits 0 and 1 alone are written. A
        // value of 3 writes both flags, 2 writes the second one, and 4 opens the record and writes
        // neither.
        if (timing.errorFlags != 0) {
            auto flags = entry.startErrorFlags();
            if ((timing.errorFlags & 1U) != 0) {
                flags.writeFirstFlag(true);
            }
            if ((timing.errorFlags & 2U) != 0) {
                flags.writeSecondFlag(true);
            }
        }
    }
}

// ---- cloud-event references ------------------------------------------------------------------

ReferenceAttachment::ReferenceAttachment() : Attachment(attachmenttype::REFERENCE) {}

std::int32_t ReferenceAttachment::getType() const noexcept
{
    return attachmenttype::REFERENCE;
}

std::string ReferenceAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    return field == CLOUD_EVENT_REF_ID ? "CLOUD_EVENT_REF_ID" : Attachment::getFieldName(field);
}

void ReferenceAttachment::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                   const AttachmentValue& value)
{
    if (field != CLOUD_EVENT_REF_ID) {
        throwInvalidFieldId(field);
    }
    const util::HashableString& id = value.getString();
    // empty() looks at the text alone, so an id known just by its hash is refused here as well.
    // The check stands before push_back, which keeps a refused id out of m_ids.
    if (id.empty()) {
        // Written as text only: a hash alone could not be resolved by the server.
        util::detail::fastAssertFailed("value.getString().hasString()", __FILE__, __LINE__,
                                       __func__, nullptr);
        util::detail::throwAssertionFailed(
            "value.getString().hasString()",
            "CLOUD_EVENT_REF_ID must be set as string, no hash allowed", __PRETTY_FUNCTION__,
            __FILE__, __LINE__);
    }
    // Ids are appended without a search for duplicates: setting "a", "b", "a" gives three
    // references.
    m_ids.push_back(id);
}

std::string ReferenceAttachment::toString() const
{
    std::string text = "CloudEventRefs(";
    for (const util::HashableString& id : m_ids) {
        fmt::format_to(std::back_inserter(text), "[id={}]", nodelist::shown(id));
    }
    text += ')';
    return text;
}

void ReferenceAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    // The assertion comes before the empty check, so an early call fails even when there is
    // nothing to write.
    UTIL_ASSERT_TEXT(context.final, "nseCtx.isNodeFinished");
    if (m_ids.empty()) {
        return;
    }
    auto message = context.nodeEncoder->startReferenceAttachment();
    // Last first: on the wire they stand in the order they were set.
    for (auto id = m_ids.rbegin(); id != m_ids.rend(); ++id) {
        auto reference = message.startCloudEventReference();
        auto text = reference.startId();
        // The bytes go out together with their character set id, since the bytes alone do not tell
        // how to read them.
        text.writeValue(id->bytes());
        text.writeCcsid(id->ccsid());
    }
}

// ---- response tagging ------------------------------------------------------------------------

ResponseTaggingAttachment::ResponseTaggingAttachment()
    : Attachment(attachmenttype::RESPONSE_TAGGING)
{
}

std::int32_t ResponseTaggingAttachment::getType() const noexcept
{
    return attachmenttype::RESPONSE_TAGGING;
}

void ResponseTaggingAttachment::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                         const AttachmentValue&)
{
    // Unconditional, as this kind has no fields; its data comes in through addHeaders.
    throwInvalidFieldId(field);
}

std::string ResponseTaggingAttachment::toString() const
{
    std::string text = "Responses(";
    for (const auto& headers : m_headerSets) {
        if (headers) {
            text += headers->toString();
        }
    }
    text += ')';
    return text;
}

void ResponseTaggingAttachment::addHeaders(std::shared_ptr<const ResponseTaggingHeaders> headers)
{
    m_headerSets.push_back(std::move(headers));
}

void ResponseTaggingAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    UTIL_ASSERT_TEXT(context.final, "nseCtx.isNodeFinished");
    // This tests the number of entries, not their content: a list holding nothing but null
    // pointers still opens the record, and the loop then adds no responses to it.
    if (m_headerSets.empty()) {
        return;
    }
    {
        // The inner block ends the lifetime of message, and so of the nested writers, before the
        // sets are released below.
        auto message = context.nodeEncoder->startResponseTaggingAttachment();
        // Last first: on the wire the sets stand in the order they came.
        for (auto set = m_headerSets.rbegin(); set != m_headerSets.rend(); ++set) {
            if (!*set) {
                continue;
            }
            auto responses = message.startResponses();
            for (const auto& [name, values] : (*set)->headers()) {
                auto header = responses.startResponseTaggingHeaders();
                header.writeKey(nodelist::hashable(name));
                // Values are reversed for the same reason as the sets: for "a", "b" the loop
                // writes "b" first, and the wire shows "a", "b".
                for (auto value = values.rbegin(); value != values.rend(); ++value) {
                    header.writeValues(nodelist::hashable(*value));
                }
            }
        }
    }
    // Drops this attachment's share of the sets; other holders keep theirs. A second call would
    // then return at the empty check.
    m_headerSets.clear();
}

} // namespace correlation
