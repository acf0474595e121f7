#pragma once

// One span that an instrumentation library outside the agent reported, on the node that stands
// for it: names, kind, status, library, tracing system, three attribute lists, and the span
// events and span links the node hands over. Every item goes into the node messages once;
// the lists are capped at 128 entries, and what the caps refuse is counted.

#include <correlation/attachments/Attachment.h>
#include <correlation/node/Attributes.h>

#include <util/HashableString.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace util {
class Log;
}

namespace correlation {

namespace span {
class Span;
}

class SpanAttachment final : public Attachment {
public:
    /// The cap of every list: pending attributes of each kind, pending events and links, and
    /// over the attachment's life the attributes at span start, events and links sent.
    static constexpr std::size_t MAX_ENTRIES = 128;

    enum Field : ATTACHMENT_FIELD_ID {
        CHARACTER_VALUE = 2, ///< refused: characters are no attribute values here
        SPAN_ATTRIBUTE_KEY = 100,
        SPAN_TRACING_SYSTEM = 101,
        SPAN_OPERATION_NAME = 102,
        SPAN_INSTRUMENTATION_LIBRARY_NAME = 103,
        SPAN_INSTRUMENTATION_LIBRARY_VERSION = 104,
        SPAN_KIND = 105,
        SPAN_STATUS_CODE = 106,
        SPAN_STATUS_MESSAGE = 107,
        SPAN_NAME_AT_START = 108,
        SPAN_NAME_AT_END = 109,
        SPAN_ATTRIBUTE_KEY_AT_START = 110,
        SPAN_ATTRIBUTE_KEY_AT_END = 111,
    };
    /// The tracing system whose attributes are captured for propagation (the agent's own).
    static constexpr std::int32_t CAPTURING_TRACING_SYSTEM = 5;

    /// What the caps refused since construction.
    struct Dropped {
        std::uint64_t attributes = 0; ///< key calls refused at a full list
        std::uint64_t events = 0;     ///< refused by addEvent or left unsent at the sent cap
        std::uint64_t links = 0;      ///< likewise for links
    };

    SpanAttachment() noexcept;

    const char* getName() const noexcept override { return "SpanAttachment"; }
    std::int32_t getType() const noexcept override;
    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override;
    /// Names, kind, status and library by id; a key call (100, 110, 111) opens an attribute
    /// whose value the next call gives, its field id being the value's capture type.
    void setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  const AttachmentValue& value) override;
    void applyCorrelationSettings(const Correlation& correlation) override;
    std::string toString() const override;
    /// Kind 0 to 4 as span kind 1 to 5; 0 for anything else.
    std::int32_t getSpanKind() const noexcept override;
    /// A record in the node's last pass, and in every pass after a change.
    bool needsSerialization(bool final) const noexcept override;
    void toProtobufOutputStream(NodeSerializationContext& context) override;
    bool isSpanProtocolSupported() const noexcept override { return true; }
    /// Copies of the captured span attributes (own tracing system only), kept where present.
    std::optional<PropagatedSpanAttribute> getPropagatedSpanAttribute() const override;
    /// Never: the span protocol maps this kind onto the node's span instead.
    void addSpanProtoSpanAttributes(SpanAttributes& attributes,
                                    SpanAttributes::OverwritePolicy policy) override;

    /// The span protocol's form of the attachment: the node's span takes its scope, tracing
    /// system, status and attributes on every pass, its name and at-start attributes while it
    /// was never sent, and, once the node completed, its name at end, its events and links and
    /// the at-end attributes reconciled with the at-start ones (both lists are emptied then).
    void mapToSpan(span::Span& span, bool completed, util::Log& log);
    void mapToSpanCommon(span::Span& span, util::Log& log);
    void mapToSpanAtStart(span::Span& span, util::Log& log);
    void mapToSpanAtEnd(span::Span& span, util::Log& log);

    /// Appends an event or a link (the node calls them under the attachment's lock); false,
    /// and counted as dropped, when 128 are pending.
    bool addEvent(SpanEvent&& event);
    bool addLink(SpanLink&& link);

    /// Indeterminate (nullopt) for code 0, true for the agent's own tracing system (5).
    std::optional<bool> isCaptureTracingSystem() const noexcept;

    const std::vector<SpanEvent>& events() const noexcept { return m_events; }
    const std::vector<SpanLink>& links() const noexcept { return m_links; }
    const std::vector<Attribute>& attributes() const noexcept { return m_attributes; }
    const std::vector<Attribute>& attributesAtStart() const noexcept { return m_attributesAtStart; }
    const std::vector<Attribute>& attributesAtEnd() const noexcept { return m_attributesAtEnd; }
    std::int32_t tracingSystem() const noexcept { return m_tracingSystem; }
    std::int32_t kind() const noexcept { return m_kind; }
    std::int32_t statusCode() const noexcept { return m_statusCode; }
    const Dropped& dropped() const noexcept { return m_dropped; }

private:
    enum Target : std::int32_t { NONE = 0, ATTRIBUTES = 1, AT_START = 2, AT_END = 3 };

    void openAttribute(Target target, std::size_t held, const util::HashableString& key);
    void captureSpanAttribute(const Attribute& attribute, const Correlation& correlation);
    /// Events and links: last first, each counted against its life-time cap of 128; the
    /// pending list is emptied, sent or not.
    template <typename Encoder>
    void writeEvents(Encoder& message, std::size_t keyLimit, std::size_t valueLimit);
    template <typename Encoder>
    void writeLinks(Encoder& message, std::size_t keyLimit, std::size_t valueLimit);

    bool m_unsent = true;
    std::int32_t m_tracingSystem = 0;
    util::HashableString m_operationName;
    util::HashableString m_nameAtStart;
    util::HashableString m_nameAtEnd;
    util::HashableString m_pendingKey;
    Target m_pendingTarget = NONE;
    std::vector<Attribute> m_attributes;
    std::vector<Attribute> m_attributesAtStart;
    std::uint64_t m_attributesAtStartSent = 0;
    std::vector<Attribute> m_attributesAtEnd;
    util::HashableString m_libraryName;
    util::HashableString m_libraryVersion;
    std::int32_t m_kind = -1;
    std::int32_t m_statusCode = -1;
    util::HashableString m_statusMessage;
    std::vector<SpanEvent> m_events;
    std::uint64_t m_eventsSent = 0;
    std::vector<SpanLink> m_links;
    std::uint64_t m_linksSent = 0;
    std::optional<SpanAttributes> m_captured;
    Dropped m_dropped;
};

} // namespace correlation
