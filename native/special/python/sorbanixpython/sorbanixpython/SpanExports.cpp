// Span links, span events and span attributes: links and events are built in owners that the
// caller fills and finally attaches to a path's current node (which consumes the owner);
// attributes of nodes go straight to the tracing layer. Contracts in SpanExports.h.
#include <sorbanixpython/Cleanup.h>
#include <sorbanixpython/Export.h>
#include <sorbanixpython/ExportFrame.h>
#include <sorbanixpython/SpanExports.h>

#include <technology/python/PythonAgent.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <basics/string/EncodedString.h>
#include <basics/string/Hex.h>
#include <correlation/CaptureValue.h>
#include <correlation/Correlation.h>
#include <correlation/node/Attributes.h>
#include <util/HashableString.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

using correlation::HTrelline;
using sorbanixpython::Cleanup;
using sorbanixpython::runTracingExport;
using sorbanixpython::runVoidTracingExport;
using sorbanixpython::tracingLayer;
using sorbanixpython::ValueCleanup;
using technology::python::PythonAgent;
using technology::python::tracing::NodeTarget;
using technology::python::tracing::PythonCorrelation;

namespace {

using SpanLinkOwner = ValueCleanup<correlation::SpanLink>;
using SpanEventOwner = ValueCleanup<correlation::SpanEvent>;

/// The largest binary vendor tag a span link is read from.
constexpr std::int32_t kSpanLinkBlobLimit = PythonCorrelation::MAX_BLOB_TAG_SIZE;

/// Keys of links and events: the caller's text as it is, ASCII, no hash yet.
util::HashableString asciiText(const char* text)
{
    return util::HashableString(basics::string::EncodedString(text, util::ccsid::ASCII7));
}

/// A text value of an attribute, cut at the span-attribute value limit (null: empty).
correlation::CaptureValue spanTextValue(PythonAgent& agent, const char* value)
{
    return correlation::CaptureValue(
        tracingLayer(agent).convertStringPyLim(value, sorbanixpython::nullSafeLength(value),
                                               PythonCorrelation::LIMIT_SPAN_ATTRIBUTE_VALUE));
}

/// Appends {key, value} to the link's or event's attributes; an empty key is the attribute's
/// std::runtime_error, a full set refuses with the set's reason.
void appendAttribute(correlation::SpanAttributes& attributes, const char* key,
                     correlation::CaptureValue value)
{
    const util::Result added =
        attributes.add(correlation::Attribute(asciiText(key), std::move(value)),
                       correlation::SpanAttributes::Overwrite);
    if (added.isError()) {
        throw std::runtime_error(added.message());
    }
}

/// The owner of the kind the export expects. A null owner is refused with the contract's
/// message; a pointer that is no live owner (released before, or never one) and an owner of
/// another kind (the caller's opaque pointers look alike) likewise, and it stays with the
/// caller.
template <class Owner>
Owner& expectOwner(Cleanup* cleanup, const char* nullMessage, const char* kindMessage)
{
    if (cleanup == nullptr) {
        UTIL_THROW(util::IllegalArgumentException(nullMessage));
    }
    if (!sorbanixpython::isLiveCleanup(cleanup)) {
        UTIL_THROW(util::IllegalArgumentException("not a live owner"));
    }
    auto* owner = dynamic_cast<Owner*>(cleanup);
    if (owner == nullptr) {
        UTIL_THROW(util::IllegalArgumentException(kindMessage));
    }
    return *owner;
}

SpanLinkOwner& linkOwner(Cleanup* link)
{
    return expectOwner<SpanLinkOwner>(link, "link != nullptr", "link is not a span link");
}

SpanEventOwner& eventOwner(Cleanup* event, const char* nullMessage)
{
    return expectOwner<SpanEventOwner>(event, nullMessage, "event is not a span event");
}

/// Decodes exactly `N` bytes from the first 2N characters of `text`; all zero when the text is
/// null, ends earlier or holds a character that is not a hex digit.
template <std::size_t N>
std::array<std::uint8_t, N> decodeId(const char* text) noexcept
{
    std::array<std::uint8_t, N> id{};
    if (text == nullptr || ::strnlen(text, 2 * N) != 2 * N ||
        !basics::string::fromHexInto(std::string_view(text, 2 * N), id.data())) {
        id.fill(0);
    }
    return id;
}

template <class Owner, class... Args>
Cleanup* newOwner(util::Log* log, Args&&... args)
{
    auto owner = std::make_unique<Owner>(std::forward<Args>(args)...);
    owner->log = log;
    return owner.release();
}

/// Takes the owner over for an attaching export: it is freed when the export returns, also
/// when the core refused the value or threw. Of two threads attaching one owner, the second
/// is refused.
template <class Owner>
std::unique_ptr<Owner> consume(Owner& owner)
{
    if (!sorbanixpython::takeCleanup(&owner)) {
        UTIL_THROW(util::IllegalArgumentException("not a live owner"));
    }
    return std::unique_ptr<Owner>(&owner);
}

/// One attribute of the current or the next node.
void addNodeAttribute(PythonAgent& agent, HTrelline path, const char* key,
                      correlation::CaptureValue value, std::int32_t nodeTarget)
{
    PythonCorrelation& layer = tracingLayer(agent);
    correlation::SpanAttributes attributes;
    const util::Result added =
        attributes.add(layer.convertString(key, sorbanixpython::nullSafeLength(key)),
                       std::move(value), correlation::SpanAttributes::Overwrite);
    if (added.isError()) {
        return;
    }
    PythonCorrelation::addSpanAttributesToNode(agent.lazyGetCorrelation(), path, attributes,
                                               static_cast<NodeTarget>(nodeTarget));
}

/// The value of an attribute export as the core's capture value; a text is cut at the
/// span-attribute value limit.
correlation::CaptureValue captureOf(PythonAgent&, bool value)
{
    return correlation::CaptureValue(value);
}
correlation::CaptureValue captureOf(PythonAgent&, std::int64_t value)
{
    return correlation::CaptureValue(value);
}
correlation::CaptureValue captureOf(PythonAgent&, double value)
{
    return correlation::CaptureValue(value);
}
correlation::CaptureValue captureOf(PythonAgent& agent, const char* value)
{
    return spanTextValue(agent, value);
}

/// The body of the four span-link attribute exports.
template <class Value>
void addLinkAttributeExport(const char* name, PythonAgent* agent, Cleanup* link, const char* key,
                            Value value) noexcept
{
    runVoidTracingExport(name, agent, [=](PythonAgent& a, util::Log*) {
        correlation::CaptureValue captured = captureOf(a, value);
        appendAttribute(linkOwner(link).value.attributes, key, std::move(captured));
    });
}

/// The body of the four span-event attribute exports.
template <class Value>
void addEventAttributeExport(const char* name, PythonAgent* agent, Cleanup* event, const char* key,
                             Value value) noexcept
{
    runVoidTracingExport(name, agent, [=](PythonAgent& a, util::Log*) {
        correlation::CaptureValue captured = captureOf(a, value);
        appendAttribute(eventOwner(event, "element != nullptr").value.attributes, key,
                        std::move(captured));
    });
}

/// The body of the four single-attribute node exports.
template <class Value>
void addNodeAttributeExport(const char* name, PythonAgent* agent, HTrelline path, const char* key,
                            Value value, std::int32_t nodeTarget) noexcept
{
    runVoidTracingExport(name, agent, [=](PythonAgent& a, util::Log*) {
        addNodeAttribute(a, path, key, captureOf(a, value), nodeTarget);
    });
}

} // namespace

// Span links.

ZQ_EXPORT Cleanup* kemu_create_span_link(PythonAgent* agent, const char* zqTag,
                                         const char* traceParent, const char* traceState)
{
    return runTracingExport(
        "kemu_create_span_link", agent, static_cast<Cleanup*>(nullptr),
        static_cast<Cleanup*>(nullptr), [=](PythonAgent& a, util::Log* log) {
            UTIL_REQUIRE_ARGUMENT(zqTag != nullptr);
            UTIL_REQUIRE_ARGUMENT(traceParent != nullptr);
            UTIL_REQUIRE_ARGUMENT(traceState != nullptr);
            return newOwner<SpanLinkOwner>(
                log, a.lazyGetCorrelation().createSpanLink(zqTag, traceParent, traceState));
        });
}

ZQ_EXPORT Cleanup* kemu_create_span_link_from_blob_tag(PythonAgent* agent, const std::uint8_t* tag,
                                                       std::int32_t tagSize,
                                                       const char* traceParent,
                                                       const char* traceState)
{
    return runTracingExport(
        "kemu_create_span_link_from_blob_tag", agent, static_cast<Cleanup*>(nullptr),
        static_cast<Cleanup*>(nullptr), [=](PythonAgent& a, util::Log* log) {
            UTIL_REQUIRE_ARGUMENT(traceParent != nullptr);
            UTIL_REQUIRE_ARGUMENT(traceState != nullptr);
            // The core reads `tagSize` bytes: a size no tag has must not reach it.
            UTIL_REQUIRE_ARGUMENT(tagSize >= 0 && tagSize <= kSpanLinkBlobLimit);
            UTIL_REQUIRE_ARGUMENT(tag != nullptr || tagSize == 0);
            return newOwner<SpanLinkOwner>(
                log, a.lazyGetCorrelation().createSpanLink(tag, static_cast<std::uint32_t>(tagSize),
                                                           0, traceParent, traceState));
        });
}

ZQ_EXPORT Cleanup* kemu_create_span_link_from_w3c_parts(PythonAgent* agent, const char* traceId,
                                                        const char* spanId, const char* traceState)
{
    return runTracingExport("kemu_create_span_link_from_w3c_parts", agent,
                            static_cast<Cleanup*>(nullptr), static_cast<Cleanup*>(nullptr),
                            [=](PythonAgent&, util::Log* log) {
                                // Nothing is checked beyond the digits: the core ignores a link
                                // with a zero id.
                                correlation::SpanLink link;
                                link.traceId = decodeId<16>(traceId);
                                link.spanId = decodeId<8>(spanId);
                                link.traceState = sorbanixpython::nullSafeView(traceState);
                                return newOwner<SpanLinkOwner>(log, std::move(link));
                            });
}

ZQ_EXPORT void kemu_span_link_add_bool_attribute(PythonAgent* agent, Cleanup* link, const char* key,
                                                 bool value)
{
    addLinkAttributeExport("kemu_span_link_add_bool_attribute", agent, link, key, value);
}

ZQ_EXPORT void kemu_span_link_add_int_attribute(PythonAgent* agent, Cleanup* link, const char* key,
                                                std::int64_t value)
{
    addLinkAttributeExport("kemu_span_link_add_int_attribute", agent, link, key, value);
}

ZQ_EXPORT void kemu_span_link_add_double_attribute(PythonAgent* agent, Cleanup* link,
                                                   const char* key, double value)
{
    addLinkAttributeExport("kemu_span_link_add_double_attribute", agent, link, key, value);
}

ZQ_EXPORT void kemu_span_link_add_str_attribute(PythonAgent* agent, Cleanup* link, const char* key,
                                                const char* value)
{
    addLinkAttributeExport("kemu_span_link_add_str_attribute", agent, link, key, value);
}

ZQ_EXPORT void kemu_add_node_span_link(PythonAgent* agent, HTrelline path, Cleanup* link)
{
    runVoidTracingExport("kemu_add_node_span_link", agent, [=](PythonAgent& a, util::Log*) {
        const std::unique_ptr<SpanLinkOwner> owner = consume(linkOwner(link));
        (void)a.lazyGetCorrelation().addSpanLinkToCurrentNode(path, owner->value);
    });
}

ZQ_EXPORT void kemu_add_attachment_span_link(PythonAgent* agent, HTrelline path, Cleanup* link)
{
    runVoidTracingExport("kemu_add_attachment_span_link", agent, [=](PythonAgent& a, util::Log*) {
        const std::unique_ptr<SpanLinkOwner> owner = consume(linkOwner(link));
        (void)a.lazyGetCorrelation().appendCurrentNodeSpanLink(path, owner->value);
    });
}

// Span events.

ZQ_EXPORT Cleanup* kemu_create_span_event(PythonAgent* agent, const char* name)
{
    return runTracingExport("kemu_create_span_event", agent, static_cast<Cleanup*>(nullptr),
                            static_cast<Cleanup*>(nullptr), [=](PythonAgent&, util::Log* log) {
                                correlation::SpanEvent event;
                                event.time = -1;
                                // Without a name the event keeps the empty name the core
                                // refuses when it is attached.
                                if (name != nullptr && *name != '\0') {
                                    event.name = asciiText(name);
                                }
                                return newOwner<SpanEventOwner>(log, std::move(event));
                            });
}

ZQ_EXPORT void kemu_span_event_add_bool_attribute(PythonAgent* agent, Cleanup* event,
                                                  const char* key, bool value)
{
    addEventAttributeExport("kemu_span_event_add_bool_attribute", agent, event, key, value);
}

ZQ_EXPORT void kemu_span_event_add_int_attribute(PythonAgent* agent, Cleanup* event,
                                                 const char* key, std::int64_t value)
{
    addEventAttributeExport("kemu_span_event_add_int_attribute", agent, event, key, value);
}

ZQ_EXPORT void kemu_span_event_add_double_attribute(PythonAgent* agent, Cleanup* event,
                                                    const char* key, double value)
{
    addEventAttributeExport("kemu_span_event_add_double_attribute", agent, event, key, value);
}

ZQ_EXPORT void kemu_span_event_add_str_attribute(PythonAgent* agent, Cleanup* event,
                                                 const char* key, const char* value)
{
    addEventAttributeExport("kemu_span_event_add_str_attribute", agent, event, key, value);
}

ZQ_EXPORT void kemu_attach_span_event(PythonAgent* agent, HTrelline path, Cleanup* event)
{
    runVoidTracingExport("kemu_attach_span_event", agent, [=](PythonAgent& a, util::Log*) {
        const std::unique_ptr<SpanEventOwner> owner =
            consume(eventOwner(event, "event != nullptr"));
        (void)a.lazyGetCorrelation().appendCurrentNodeSpanEvent(path, &owner->value);
    });
}

// Attributes of nodes.

ZQ_EXPORT void kemu_add_node_span_bool_attribute(PythonAgent* agent, HTrelline path,
                                                 const char* key, bool value,
                                                 std::int32_t nodeTarget)
{
    addNodeAttributeExport("kemu_add_node_span_bool_attribute", agent, path, key, value,
                           nodeTarget);
}

ZQ_EXPORT void kemu_add_node_span_int_attribute(PythonAgent* agent, HTrelline path, const char* key,
                                                std::int64_t value, std::int32_t nodeTarget)
{
    addNodeAttributeExport("kemu_add_node_span_int_attribute", agent, path, key, value, nodeTarget);
}

ZQ_EXPORT void kemu_add_node_span_double_attribute(PythonAgent* agent, HTrelline path,
                                                   const char* key, double value,
                                                   std::int32_t nodeTarget)
{
    addNodeAttributeExport("kemu_add_node_span_double_attribute", agent, path, key, value,
                           nodeTarget);
}

ZQ_EXPORT void kemu_add_node_span_str_attribute(PythonAgent* agent, HTrelline path, const char* key,
                                                const char* value, std::int32_t nodeTarget)
{
    addNodeAttributeExport("kemu_add_node_span_str_attribute", agent, path, key, value, nodeTarget);
}

ZQ_EXPORT void kemu_add_node_span_str_array_attribute(PythonAgent* agent, HTrelline path,
                                                      const char* key, const char** values,
                                                      std::size_t count, std::int32_t nodeTarget)
{
    runVoidTracingExport("kemu_add_node_span_str_array_attribute", agent,
                         [=](PythonAgent& a, util::Log*) {
                             tracingLayer(a).addNodeSpanStringArrayAttribute(
                                 path, key, values, count, static_cast<NodeTarget>(nodeTarget));
                         });
}

ZQ_EXPORT void kemu_add_node_span_record_attribute(PythonAgent* agent, HTrelline path,
                                                   const char* key, const char* json,
                                                   std::int32_t nodeTarget)
{
    runVoidTracingExport("kemu_add_node_span_record_attribute", agent,
                         [=](PythonAgent& a, util::Log*) {
                             tracingLayer(a).addNodeSpanRecordAttribute(
                                 path, key, json, static_cast<NodeTarget>(nodeTarget));
                         });
}

ZQ_EXPORT void kemu_add_node_span_record_array_attribute(PythonAgent* agent, HTrelline path,
                                                         const char* key, const char* json,
                                                         std::int32_t nodeTarget)
{
    runVoidTracingExport("kemu_add_node_span_record_array_attribute", agent,
                         [=](PythonAgent& a, util::Log*) {
                             tracingLayer(a).addNodeSpanRecordArrayAttribute(
                                 path, key, json, static_cast<NodeTarget>(nodeTarget));
                         });
}

ZQ_EXPORT void kemu_add_node_span_attributes(PythonAgent* agent, HTrelline path,
                                             const char** keyValues, std::size_t count,
                                             std::int32_t nodeTarget)
{
    runVoidTracingExport("kemu_add_node_span_attributes", agent, [=](PythonAgent& a, util::Log*) {
        tracingLayer(a).addNodeSpanAttributes(path, keyValues, count,
                                              static_cast<NodeTarget>(nodeTarget));
    });
}

ZQ_EXPORT void kemu_add_resource_attributes(PythonAgent* agent, HTrelline path,
                                            const char** keyValues, std::size_t count,
                                            std::int32_t nodeTarget)
{
    runVoidTracingExport("kemu_add_resource_attributes", agent, [=](PythonAgent& a, util::Log*) {
        tracingLayer(a).addNextNodeResourceAttributes(path, keyValues, count,
                                                      static_cast<NodeTarget>(nodeTarget));
    });
}

ZQ_EXPORT void kemu_add_next_node_hostname_span_attribute(PythonAgent* agent, HTrelline path,
                                                          const char* key, const char* hostName)
{
    runVoidTracingExport(
        "kemu_add_next_node_hostname_span_attribute", agent, [=](PythonAgent& a, util::Log*) {
            UTIL_REQUIRE_ARGUMENT(key != nullptr);
            PythonCorrelation& layer = tracingLayer(a);
            (void)a.lazyGetCorrelation().addNextNodeResolvableSpanAttribute(
                path, layer.convertString(key, std::strlen(key)),
                layer.convertString(hostName, sorbanixpython::nullSafeLength(hostName)));
        });
}
