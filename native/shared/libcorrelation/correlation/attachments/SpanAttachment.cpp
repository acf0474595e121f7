/*
 * Gathers what is reported about one span and hands it on by two routes: as node messages through
 * toProtobufOutputStream, or onto a span object through mapToSpan. Attributes arrive in two
 * setField calls, a key that opens an entry and a value that completes it, with the pending target
 * remembering the list in between. Values may also be copied into a captured set that
 * getPropagatedSpanAttribute offers to others. Writing a node message consumes the state it sends,
 * so later messages carry just what was added since, while some fields are held back until the
 * final pass.
 */
#include <correlation/attachments/SpanAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/CaptureValue.h>
#include <correlation/Correlation.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentFields.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/node/AttributeWriter.h>
#include <correlation/node/NodeSerializationContext.h>
#include <correlation/spanprotocol/AttributeEncoding.h>
#include <correlation/spanprotocol/Span.h>

#include <protostream/attachment/SpanAttachment.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>
#include <utility>

namespace correlation {

namespace {

using instrumentation::core::CaptureType;

/// Resource attribute keys and values longer than this go as their first bytes, marked cut.
constexpr std::size_t RESOURCE_TEXT_LIMIT = 65536;
// Used in an integer division, so a remainder is dropped: 1999 nanoseconds become 1 microsecond.
constexpr std::int64_t EVENT_NANOS_PER_MICRO = 1000;

/// An attribute whose value has a type (a single value of any type, or any list form).
bool hasValueType(const Attribute& attribute) noexcept
{
    // Both attribute writers skip entries that fail this test. The three list forms are checked
    // separately because an attribute holding a list may have an undefined single value.
    return attribute.getValue().getType() != instrumentation::core::CAPTURE_TYPE_UNDEFINED ||
           attribute.getArray().has_value() || attribute.getList() != nullptr ||
           attribute.getListArray() != nullptr;
}

struct Limits {
    std::size_t key;
    std::size_t value;
};

// Keys follow the general string limit while values have a limit of their own.
// toProtobufOutputStream calls this once per message, so the attributes of one message are cut
// alike even if the settings change meanwhile.
Limits attributeLimits(const Correlation& correlation)
{
    const auto& settings = correlation.config().current();
    return {settings.stringTruncationLimit.get(), settings.spanAttributeValueTruncationLimit.get()};
}

/// Writes the attributes of a list with a value type, last first, so that the back-to-front
/// writer leaves them in list order. `start` opens one attribute message.
template <typename Start>
void writeAttributeList(const std::vector<Attribute>& list, Limits limits, Start&& start)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        // Tested before start() is called, so a skipped entry does not leave an empty message
        // behind.
        if (!hasValueType(*it)) {
            continue;
        }
        auto message = start();
        AttributeWriter::writeSpanAttribute(message, *it, limits.key, limits.value);
        message.close();
    }
}

/// The attributes of an event or a link (at most 64 by their set's own limit).
template <typename Start>
void writeAttributeSet(const SpanAttributes& set, Limits limits, Start&& start)
{
    for (const auto& entry : set) {
        if (!hasValueType(entry.second)) {
            continue;
        }
        auto message = start();
        AttributeWriter::writeSpanAttribute(message, entry.second, limits.key, limits.value);
        message.close();
    }
}

/// The text form under which an integer, double or boolean attribute is captured.
std::optional<util::HashableString> capturedText(const CaptureValue& value)
{
    // An integer 42 becomes "42", a double 1.5 becomes "1.500000" because the f format has six
    // decimals, and true becomes "1". For other types the empty result tells captureSpanAttribute
    // to store the value unchanged.
    switch (value.getType()) {
    case instrumentation::core::CAPTURE_TYPE_INTEGER:
        return util::HashableString(std::to_string(value.getInt64()));
    case instrumentation::core::CAPTURE_TYPE_DOUBLE:
        return util::HashableString(fmt::format("{:f}", value.getDouble()));
    case instrumentation::core::CAPTURE_TYPE_BOOLEAN:
        return util::HashableString(value.getBool() ? "1" : "0");
    default:
        return std::nullopt;
    }
}

bool isPropagated(const util::HashableString& key, const Correlation& correlation)
{
    // Holding the shared pointer keeps this set alive for the whole lookup, even if the
    // configuration replaces it in the meantime.
    const std::shared_ptr<const std::unordered_set<std::string>> set =
        correlation.config().getSpanAttributePropagationSet();
    if (!set) {
        return false;
    }
    // The set holds plain strings, so a direct lookup works just for keys whose encoding can be
    // compared byte by byte. Keys in other encodings take the separate list check.
    if (isByteComparableCcsid(key.ccsid())) {
        return set->contains(key.text());
    }
    return isInPropagationList(key, *set);
}

} // namespace

SpanAttachment::SpanAttachment() noexcept : Attachment(attachmenttype::SPAN) {}

std::int32_t SpanAttachment::getType() const noexcept
{
    return attachmenttype::SPAN;
}

std::string SpanAttachment::getFieldName(ATTACHMENT_FIELD_ID field) const
{
    switch (field) {
    case SPAN_ATTRIBUTE_KEY:
        return "SPAN_ATTRIBUTE_KEY";
    case SPAN_TRACING_SYSTEM:
        return "SPAN_TRACING_SYSTEM";
    case SPAN_OPERATION_NAME:
        return "SPAN_OPERATION_NAME";
    case SPAN_INSTRUMENTATION_LIBRARY_NAME:
        return "SPAN_INSTRUMENTATION_LIBRARY_NAME";
    case SPAN_INSTRUMENTATION_LIBRARY_VERSION:
        return "SPAN_INSTRUMENTATION_LIBRARY_VERSION";
    case SPAN_KIND:
        return "SPAN_KIND";
    case SPAN_STATUS_CODE:
        return "SPAN_STATUS_CODE";
    case SPAN_STATUS_MESSAGE:
        return "SPAN_STATUS_MESSAGE";
    case SPAN_NAME_AT_START:
        return "SPAN_NAME_AT_START";
    case SPAN_NAME_AT_END:
        return "SPAN_NAME_AT_END";
    case SPAN_ATTRIBUTE_KEY_AT_START:
        return "SPAN_ATTRIBUTE_KEY_AT_START";
    case SPAN_ATTRIBUTE_KEY_AT_END:
        return "SPAN_ATTRIBUTE_KEY_AT_END";
    default:
        return Attachment::getFieldName(field);
    }
}

void SpanAttachment::openAttribute(Target target, std::size_t held, const util::HashableString& key)
{
    // Setting the target to NONE makes setField ignore the value call that follows; otherwise that
    // value would be filed under the previously opened key. The drop is counted here, at the key,
    // so a refused attribute counts once.
    if (held >= MAX_ENTRIES) {
        m_pendingTarget = NONE;
        ++m_dropped.attributes;
        return;
    }
    // One attribute can be open at a time: a second key call before the value replaces the first
    // key. That is also why checking the cap here is enough, since with 127 held one value can
    // follow and the list ends at 128.
    m_pendingKey = key;
    m_pendingTarget = target;
}

void SpanAttachment::setField(Correlation& correlation, ATTACHMENT_FIELD_ID field,
                              const AttachmentValue& value)
{
    switch (field) {
    // Listed explicitly so that it throws whether or not a key is open. In the default branch it
    // would be taken as the capture type of a value.
    case CHARACTER_VALUE:
        throw std::invalid_argument(
            "character-valued attributes are not supported on SpanAttachment.");
    case SPAN_TRACING_SYSTEM:
        m_tracingSystem = static_cast<std::int32_t>(value.getInteger());
        break;
    case SPAN_KIND:
        m_kind = static_cast<std::int32_t>(value.getInteger());
        break;
    case SPAN_STATUS_CODE:
        m_statusCode = static_cast<std::int32_t>(value.getInteger());
        break;
    case SPAN_OPERATION_NAME:
        setTextField(*this, correlation, field, m_operationName, value.getString());
        break;
    case SPAN_INSTRUMENTATION_LIBRARY_NAME:
        setTextField(*this, correlation, field, m_libraryName, value.getString());
        break;
    case SPAN_INSTRUMENTATION_LIBRARY_VERSION:
        setTextField(*this, correlation, field, m_libraryVersion, value.getString());
        break;
    case SPAN_STATUS_MESSAGE:
        setTextField(*this, correlation, field, m_statusMessage, value.getString());
        break;
    case SPAN_NAME_AT_START:
        setTextField(*this, correlation, field, m_nameAtStart, value.getString());
        break;
    case SPAN_NAME_AT_END:
        setTextField(*this, correlation, field, m_nameAtEnd, value.getString());
        break;
    case SPAN_ATTRIBUTE_KEY:
        openAttribute(ATTRIBUTES, m_attributes.size(), value.getString());
        break;
    case SPAN_ATTRIBUTE_KEY_AT_START:
        // The cap holds over the attachment's life: sent ones count too.
        openAttribute(AT_START, m_attributesAtStart.size() + m_attributesAtStartSent,
                      value.getString());
        break;
    case SPAN_ATTRIBUTE_KEY_AT_END:
        openAttribute(AT_END, m_attributesAtEnd.size(), value.getString());
        break;
    default: {
        // No key is open, or its list was full. Returning here instead of breaking leaves the
        // changed flag alone, so an ignored value does not cause another message.
        if (m_pendingTarget == NONE) {
            return;
        }
        // The field id is the capture type of the value; a failure keeps the key pending.
        CaptureValue captured(0, static_cast<CaptureType>(field), value);
        // An empty key is accepted by the key call and rejected here, when its value arrives. The
        // target stays set, so further values keep throwing until another key call replaces the
        // empty key.
        if (m_pendingKey.empty()) {
            throw std::runtime_error("Attribute key must not be empty");
        }
        Attribute attribute(m_pendingKey, std::move(captured));
        // Has to run before the attribute is moved into its list below.
        if (isSpanAttributePropagation()) {
            captureSpanAttribute(attribute, correlation);
        }
        std::vector<Attribute>& list = m_pendingTarget == AT_START ? m_attributesAtStart
                                       : m_pendingTarget == AT_END ? m_attributesAtEnd
                                                                   : m_attributes;
        list.push_back(std::move(attribute));
        // Reached after the attribute is stored. Closing the entry makes each key good for one
        // value; a second value in a row is ignored.
        m_pendingKey.clear();
        m_pendingTarget = NONE;
        break;
    }
    }
    // Exceptions bypass this line, so a failed call does not mark the attachment as changed.
    setChanged(true);
}

void SpanAttachment::captureSpanAttribute(const Attribute& attribute,
                                          const Correlation& correlation)
{
    const CaptureValue& value = attribute.getValue();
    if (!value.isValid() || !correlation.config().current().spanAttributes.get()) {
        return;
    }
    // Comparing the optional with true rejects both "not set" and "another system". The tracing
    // system therefore has to be set before the attribute values, since values that came earlier
    // are not captured afterwards.
    if (!isPropagated(attribute.getKey(), correlation) || isCaptureTracingSystem() != true) {
        return;
    }
    std::optional<util::HashableString> text = capturedText(value);
    // The text form replaces the typed value in the captured set alone; the attribute kept in the
    // span's own list keeps its type.
    CaptureValue stored = text ? CaptureValue(std::move(*text)) : value;
    if (m_captured) {
        // The first value of a key wins; the set stops growing at its own limit.
        static_cast<void>(
            m_captured->add(attribute.getKey(), std::move(stored), SpanAttributes::KeepExisting));
        return;
    }
    // The set is created with the first captured attribute, so an empty m_captured means that
    // nothing was captured.
    SpanAttributes captured;
    static_cast<void>(
        captured.add(attribute.getKey(), std::move(stored), SpanAttributes::KeepExisting));
    m_captured = std::move(captured);
}

std::optional<bool> SpanAttachment::isCaptureTracingSystem() const noexcept
{
    // Zero stands for "not set", which callers can tell apart from a known system that does not
    // capture.
    if (m_tracingSystem == 0) {
        return std::nullopt;
    }
    return m_tracingSystem == CAPTURING_TRACING_SYSTEM;
}

void SpanAttachment::applyCorrelationSettings(const Correlation& correlation)
{
    // This sets the switch that setField reads before capturing. captureSpanAttribute checks the
    // current setting again, so turning it off later stops capturing without another call here.
    setSpanAttributePropagation(correlation.config().current().spanAttributes.get());
}

std::string SpanAttachment::toString() const
{
    using logging::getCapturedStringText;
    // The sizes cover what is still pending. Items already written to a node message have left the
    // lists and no longer show.
    return fmt::format(
        "operationName={}, attributeVectorSize={}, tracingSystem={}, semanticVersion={}, "
        "instrumentationLibraryName={}, instrumentationLibraryVersion={}, kind={}, "
        "statusCode={}, statusMessage={}, nameAtSpanStart={}, nameAtSpanEnd={}, "
        "eventsVectorSize={}, linksVectorSize={}, attributeAtStartSize={}, attributeAtEndSize={}",
        getCapturedStringText(m_operationName), m_attributes.size(), m_tracingSystem, version(),
        getCapturedStringText(m_libraryName), getCapturedStringText(m_libraryVersion), m_kind,
        m_statusCode, getCapturedStringText(m_statusMessage), getCapturedStringText(m_nameAtStart),
        getCapturedStringText(m_nameAtEnd), m_events.size(), m_links.size(),
        m_attributesAtStart.size(), m_attributesAtEnd.size());
}

std::int32_t SpanAttachment::getSpanKind() const noexcept
{
    // The range test comes before the addition, so the unset kind -1 and an unknown kind such as 7
    // both give 0, while 0 gives 1.
    return m_kind >= 0 && m_kind <= 4 ? m_kind + 1 : 0;
}

bool SpanAttachment::needsSerialization(bool final) const noexcept
{
    // The final pass must run regardless of the flag: an earlier message clears the flag while the
    // operation name, end name, status and two attribute lists are still waiting for that pass.
    return final || isChanged();
}

std::optional<Attachment::PropagatedSpanAttribute>
SpanAttachment::getPropagatedSpanAttribute() const
{
    if (isCaptureTracingSystem() != true || !m_captured) {
        return std::nullopt;
    }
    return PropagatedSpanAttribute{*m_captured, SpanAttributes::KeepExisting};
}

void SpanAttachment::addSpanProtoSpanAttributes(SpanAttributes&, SpanAttributes::OverwritePolicy)
{
    throw std::runtime_error("SpanAttachment::addSpanProtoSpanAttributes should not be called");
}

bool SpanAttachment::addEvent(SpanEvent&& event)
{
    // On refusal the event is not moved from, so the caller still holds its contents, and the
    // changed flag stays as it was.
    if (m_events.size() >= MAX_ENTRIES) {
        ++m_dropped.events;
        return false;
    }
    setChanged(true);
    m_events.push_back(std::move(event));
    return true;
}

bool SpanAttachment::addLink(SpanLink&& link)
{
    if (m_links.size() >= MAX_ENTRIES) {
        ++m_dropped.links;
        return false;
    }
    setChanged(true);
    m_links.push_back(std::move(link));
    return true;
}

template <typename Encoder>
void SpanAttachment::writeEvents(Encoder& message, std::size_t keyLimit, std::size_t valueLimit)
{
    if (m_events.empty()) {
        return;
    }
    const Limits limits{keyLimit, valueLimit};
    // Counts the events the loop has not visited. Suppose 126 were sent earlier and 5 named ones
    // are pending: the last two go out, the cap stops the loop, and left is 3, which is added to
    // the dropped count. Nameless events lower it too, because continue still runs the loop's
    // step.
    std::size_t left = m_events.size();
    for (auto it = m_events.rbegin(); it != m_events.rend() && m_eventsSent < MAX_ENTRIES;
         ++it, --left) {
        if (!hasTextOrHash(it->name)) {
            continue; // nameless: neither written nor counted
        }
        auto event = message.startEvent();
        event.writeName(it->name);
        event.writeTimestamp(it->time / EVENT_NANOS_PER_MICRO);
        writeAttributeSet(it->attributes, limits, [&] { return event.startAttribute(); });
        event.close();
        ++m_eventsSent;
    }
    // The ones nearest the front stay unsent once the life-time cap is reached.
    m_dropped.events += left;
    m_events.clear();
}

template <typename Encoder>
void SpanAttachment::writeLinks(Encoder& message, std::size_t keyLimit, std::size_t valueLimit)
{
    if (m_links.empty()) {
        return;
    }
    const Limits limits{keyLimit, valueLimit};
    std::size_t left = m_links.size();
    for (auto it = m_links.rbegin(); it != m_links.rend() && m_linksSent < MAX_ENTRIES;
         ++it, --left) {
        auto link = message.startLink();
        // The ids are passed as raw bytes with an explicit length, so zero bytes inside them do
        // not end the text early.
        link.writeSpanId(
            std::string_view(reinterpret_cast<const char*>(it->spanId.data()), it->spanId.size()));
        link.writeTraceId(std::string_view(reinterpret_cast<const char*>(it->traceId.data()),
                                           it->traceId.size()));
        // The trace state is optional and is left out when empty, whereas both ids are written for
        // each link.
        if (!it->traceState.empty()) {
            link.writeTraceState(util::HashableString(it->traceState));
        }
        writeAttributeSet(it->attributes, limits, [&] { return link.startAttribute(); });
        link.close();
        ++m_linksSent;
    }
    // Works as in writeEvents: what remains in front when the cap is reached is counted as
    // dropped, then the list is emptied so those links are not tried again.
    m_dropped.links += left;
    m_links.clear();
}

void SpanAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    namespace attachment = protostream::protocols::messages::attachment;
    const Correlation& correlation = context.correlation;
    const Limits limits = attributeLimits(correlation);
    // Cleared before the state is read out. A setField, addEvent or addLink after this message
    // raises it again and so asks for another one.
    setChanged(false);
    auto message = context.nodeEncoder->startSpanAttachment();
    // The semantics version and the resource attributes belong to the first message alone;
    // m_unsent is cleared below whether or not there was anything to write.
    if (m_unsent) {
        // A version of 0 is omitted, 1 and 2 are written as they are, and anything else, such as
        // 3, goes out as -1.
        if (const std::int32_t semantics = version(); semantics != 0) {
            message.writeServiceDetectionSemanticsVersion(
                semantics == 1 || semantics == 2 ? semantics : -1);
        }
        if (const std::shared_ptr<const agent::OpenTelemetryPairs> pairs =
                correlation.openTelemetryResourceAttributes()) {
            for (auto it = pairs->rbegin(); it != pairs->rend(); ++it) {
                // Declared per entry and before the encoder, so a shortened text placed in them
                // lasts until the entry is closed.
                util::HashableString keyStorage;
                util::HashableString valueStorage;
                auto resource = message.startOtelResourceAttribute();
                resource.writeAttributeKey(
                    AttributeWriter::limited(it->first, RESOURCE_TEXT_LIMIT, keyStorage));
                resource.writeStringContent(
                    AttributeWriter::limited(it->second, RESOURCE_TEXT_LIMIT, valueStorage));
                resource.close();
            }
        }
    }
    m_unsent = false;
    if (m_tracingSystem != 0) {
        message.writeTracingSystem(static_cast<attachment::FOREIGN_TRACER_SYSTEM>(m_tracingSystem));
        // Back to "not set", so the value is sent once. From here isCaptureTracingSystem gives no
        // answer until the field is set again.
        m_tracingSystem = 0;
    }
    // The sub-message opens when either part is present, and each part is cleared once written. A
    // version that arrives after the name was sent therefore goes out later in a library message
    // of its own.
    if (hasTextOrHash(m_libraryName) || hasTextOrHash(m_libraryVersion)) {
        auto library = message.startInstrumentationLibrary();
        if (hasTextOrHash(m_libraryName)) {
            library.writeName(m_libraryName);
            m_libraryName.clear();
        }
        if (hasTextOrHash(m_libraryVersion)) {
            library.writeVersion(m_libraryVersion);
            m_libraryVersion.clear();
        }
        library.close();
    }
    // The unset mark is -1 because 0 is a valid kind that must be written.
    if (m_kind != -1) {
        message.writeKind(m_kind);
        m_kind = -1;
    }
    if (hasTextOrHash(m_nameAtStart)) {
        message.writeNameAtSpanStart(m_nameAtStart);
        m_nameAtStart.clear();
    }
    if (!m_attributesAtStart.empty()) {
        writeAttributeList(m_attributesAtStart, limits,
                           [&] { return message.startAttributeAtSpanStart(); });
        // Adds the whole list, including entries skipped for lack of a value type, so those use up
        // the life-time cap as well. It has to precede clear(), which would make the size 0.
        m_attributesAtStartSent += m_attributesAtStart.size();
        m_attributesAtStart.clear();
    }
    writeEvents(message, limits.key, limits.value);
    writeLinks(message, limits.key, limits.value);
    // These fields describe the finished span. In earlier passes they stay untouched in the
    // attachment, so a later setField can still replace the name or status before it is sent.
    if (context.final) {
        if (hasTextOrHash(m_operationName)) {
            message.writeOperationName(m_operationName);
            m_operationName.clear();
        }
        if (hasTextOrHash(m_nameAtEnd)) {
            message.writeNameAtSpanEnd(m_nameAtEnd);
            m_nameAtEnd.clear();
        }
        // A status message without a code still opens the status, and so does a code without a
        // message; code 0 counts as set.
        if (m_statusCode != -1 || hasTextOrHash(m_statusMessage)) {
            auto status = message.startStatus();
            if (m_statusCode != -1) {
                status.writeCode(m_statusCode);
                m_statusCode = -1;
            }
            if (hasTextOrHash(m_statusMessage)) {
                status.writeMessage(m_statusMessage);
                m_statusMessage.clear();
            }
            status.close();
        }
        writeAttributeList(m_attributes, limits, [&] { return message.startAttribute(); });
        m_attributes.clear();
        writeAttributeList(m_attributesAtEnd, limits,
                           [&] { return message.startAttributeAtSpanEnd(); });
        m_attributesAtEnd.clear();
    }
    message.close();
}

namespace {

/// The span protocol adds the attachment's attributes over what the span holds.
void putAttribute(span::Span& span, Attribute attribute)
{
    // Overwriting lets mapToSpan run repeatedly on the same span: a key put again replaces its
    // earlier value. The parameter is taken by value, so callers decide whether to copy or move
    // the attribute.
    static_cast<void>(span.attributes.add(std::move(attribute), SpanAttributes::Overwrite));
}

void putAttribute(span::Span& span, const char* key, CaptureValue value)
{
    putAttribute(span, Attribute(util::HashableString(key), std::move(value)));
}

/// The name in UTF-8 for the span; a text that does not convert leaves the span's name as it is.
void setSpanName(span::Span& span, const util::HashableString& name)
{
    std::string storage;
    // The storage string is declared outside the condition because the returned view may point
    // into it; the copy into the span's name is made while it is still alive.
    if (const std::optional<std::string_view> text = span::utf8View(name, storage)) {
        span.name = std::string(*text);
    }
}

bool isUtf8Compatible(std::uint32_t ccsid) noexcept
{
    return ccsid == 367 || ccsid == 1208 || ccsid == 1209 || ccsid == 5304;
}

} // namespace

void SpanAttachment::mapToSpan(span::Span& span, bool completed, util::Log& log)
{
    mapToSpanCommon(span, log);
    // For a span never sent before that has already completed, both the start and the end step
    // run, in this order, so the end name and end values replace those from the start.
    if (span.updateSequenceNo == 0) {
        mapToSpanAtStart(span, log);
        if (!completed) {
            return;
        }
    }
    if (completed) {
        mapToSpanAtEnd(span, log);
    }
}

void SpanAttachment::mapToSpanCommon(span::Span& span, util::Log&)
{
    // This step copies and clears nothing, since it is repeated on each pass and later passes need
    // the same values.
    if (!m_libraryName.empty()) {
        putAttribute(span, "otel.scope.name", CaptureValue(m_libraryName));
    }
    if (!m_libraryVersion.empty()) {
        putAttribute(span, "otel.scope.version", CaptureValue(m_libraryVersion));
    }
    if (version() != -1) {
        putAttribute(span, "__qv.attr2att.span.sds.version",
                     CaptureValue(static_cast<std::int64_t>(version())));
    }
    if (m_tracingSystem != 0) {
        putAttribute(span, "__qv.attr2att.span.tracing.system",
                     CaptureValue(static_cast<std::int64_t>(m_tracingSystem)));
    }
    if (m_statusCode != -1) {
        // Code 0 stays 0 and any other set code, for example 1, becomes 2. With -1 the span keeps
        // the status it has.
        span.statusCode = m_statusCode != 0 ? 2 : 0;
    }
    if (!m_statusMessage.empty()) {
        span.statusMessage = m_statusMessage;
    }
    for (const Attribute& attribute : m_attributes) {
        putAttribute(span, attribute);
    }
}

void SpanAttachment::mapToSpanAtStart(span::Span& span, util::Log&)
{
    if (!m_nameAtStart.empty()) {
        setSpanName(span, m_nameAtStart);
    }
    // Copied, not moved: mapToSpanAtEnd still needs this list to compare it with the attributes at
    // the end.
    for (const Attribute& attribute : m_attributesAtStart) {
        putAttribute(span, attribute);
    }
}

void SpanAttachment::mapToSpanAtEnd(span::Span& span, util::Log& log)
{
    if (!m_nameAtEnd.empty()) {
        // The start name is recorded separately when the span was renamed. With equal names, or
        // without an end name, no extra attribute is added.
        if (!m_nameAtStart.empty() && !(m_nameAtStart == m_nameAtEnd)) {
            putAttribute(span, "__qv.attr2att.supportability.span_start.span.name",
                         CaptureValue(std::move(m_nameAtStart)));
            // A moved-from string has no guaranteed content, so it is emptied explicitly.
            m_nameAtStart.clear();
        }
        setSpanName(span, m_nameAtEnd);
        m_nameAtEnd.clear();
    }
    for (SpanLink& link : m_links) {
        span.links.push_back(std::move(link));
    }
    m_links.clear();
    for (SpanEvent& event : m_events) {
        span.events.push_back(std::move(event));
    }
    m_events.clear();

    std::vector<CaptureValue> names;
    for (Attribute& atStart : m_attributesAtStart) {
        // The key is recorded first, before the attribute can be moved away and before any
        // continue. The list of names thus covers each attribute at start, whatever happens to its
        // value below.
        names.emplace_back(atStart.getKey());
        // A linear search per start attribute; both lists are capped at 128, which bounds the
        // work. The end attributes must stay intact during this loop and are moved out after it.
        const auto atEnd = std::find_if(
            m_attributesAtEnd.begin(), m_attributesAtEnd.end(),
            [&atStart](const Attribute& a) { return a.getKey().keyEquals(atStart.getKey()); });
        if (atEnd == m_attributesAtEnd.end()) {
            putAttribute(span, std::move(atStart));
            continue;
        }
        // An unchanged value needs no separate record, as the end attribute with the same key is
        // put on the span below.
        if (atEnd->getValue() == atStart.getValue()) {
            continue;
        }
        // The key's text is joined below to a literal prefix without conversion, so its encoding
        // has to agree with that prefix. Otherwise the start value is logged and left out, while
        // the end value is still added.
        if (!isUtf8Compatible(atStart.getKey().ccsid())) {
            util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                    "SpanAttachment::mapToSpanAtEnd: Can't process attribute "
                                    "[{}]: Expected UTF8 encoding",
                                    atStart.toLogString());
            continue;
        }
        // For a key "a" with 1 at start and 2 at end, the span gets "supportability.span_start.a"
        // with 1 here, and "a" with 2 from the last loop.
        putAttribute(span,
                     Attribute(util::HashableString("supportability.span_start." +
                                                    atStart.getKey().text()),
                               atStart.getValue()));
    }
    m_attributesAtStart.clear();
    if (!names.empty()) {
        putAttribute(span, Attribute(util::HashableString(
                                         "__qv.attr2att.supportability.span_start.attribute_names"),
                                     std::move(names)));
    }
    // Runs after the comparison so that the end value is the last one written under its key and
    // replaces a start value put there earlier.
    for (Attribute& atEnd : m_attributesAtEnd) {
        putAttribute(span, std::move(atEnd));
    }
    m_attributesAtEnd.clear();
}

} // namespace correlation
