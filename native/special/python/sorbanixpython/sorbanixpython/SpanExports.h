#pragma once

// The span link, span event and span attribute exports as the interpreter calls them
// (SpanExports.cpp). Every one takes the agent handle first and refuses (null, nothing) without
// a log line while the handle is null, the agent halted, or its tracing layer not yet made
// (before kemu_initialize_agent or after it failed). What a body throws is logged once under the
// export's name and answered with the same neutral value.
//
// Span links and span events are built step by step: a creating export hands out an owner
// (null on refusal or failure), the attribute exports add to it, and an attaching export puts
// it on the path's current node.
//
// OWNERSHIP: kemu_add_node_span_link, kemu_add_attachment_span_link and kemu_attach_span_event
// CONSUME the owner once they passed the guard: it is freed when they return, whether or not
// the core took the value, also when they fail. The caller must not use it afterwards and must
// NOT release it with kemu_run_cleanup (that frees it a second time). Only when the guard
// refused (null handle, halted agent, no tracing layer) does the owner stay with the caller.
// An owner that is never attached is released with kemu_run_cleanup.
//
// Owners are not shared between threads. An owner of the wrong kind (an event owner given to a
// link export, an owner of tags) is refused like a null one.
//
// Texts are NUL-terminated UTF-8; a null text is empty unless said otherwise. An empty key is
// refused (logged). Node targets: 0 the current node, 1 the next node; 2 the top node for
// resource attributes only; any other value is logged and nothing is added. Counts are numbers
// of texts; a null array with a count, or a count above 65536, is refused with a warning.

#include <correlation/Handles.h>

#include <cstddef>
#include <cstdint>

namespace technology::python {
class PythonAgent;
} // namespace technology::python

namespace sorbanixpython {
class Cleanup;
} // namespace sorbanixpython

extern "C" {

using KemuAgent = technology::python::PythonAgent;
using KemuCleanup = sorbanixpython::Cleanup;

// Span links.

/// A link from the vendor tag and the W3C texts; none of the three may be null. When the tags
/// give no link the owner holds an empty link, which attaching ignores.
KemuCleanup* kemu_create_span_link(KemuAgent* agent, const char* zqTag, const char* traceParent,
                                   const char* traceState);
/// A link from a binary vendor tag of `tagSize` bytes and the W3C texts (neither may be null);
/// a null tag with a positive size, a negative size or one beyond 16384 bytes is refused.
KemuCleanup* kemu_create_span_link_from_blob_tag(KemuAgent* agent, const std::uint8_t* tag,
                                                 std::int32_t tagSize, const char* traceParent,
                                                 const char* traceState);
/// A link from a trace id (32 hex digits, either case) and a span id (16 hex digits); an id
/// that does not decode is all zero, and attaching such a link adds nothing.
KemuCleanup* kemu_create_span_link_from_w3c_parts(KemuAgent* agent, const char* traceId,
                                                  const char* spanId, const char* traceState);
void kemu_span_link_add_bool_attribute(KemuAgent* agent, KemuCleanup* link, const char* key,
                                       bool value);
void kemu_span_link_add_int_attribute(KemuAgent* agent, KemuCleanup* link, const char* key,
                                      std::int64_t value);
void kemu_span_link_add_double_attribute(KemuAgent* agent, KemuCleanup* link, const char* key,
                                         double value);
/// The value is cut at the span-attribute value limit.
void kemu_span_link_add_str_attribute(KemuAgent* agent, KemuCleanup* link, const char* key,
                                      const char* value);
/// Consumes the owner (see OWNERSHIP above).
void kemu_add_node_span_link(KemuAgent* agent, correlation::HTrelline path, KemuCleanup* link);
/// Consumes the owner (see OWNERSHIP above).
void kemu_add_attachment_span_link(KemuAgent* agent, correlation::HTrelline path,
                                   KemuCleanup* link);

// Span events.

/// An event with that name (an event without a name is refused when attached).
KemuCleanup* kemu_create_span_event(KemuAgent* agent, const char* name);
void kemu_span_event_add_bool_attribute(KemuAgent* agent, KemuCleanup* event, const char* key,
                                        bool value);
void kemu_span_event_add_int_attribute(KemuAgent* agent, KemuCleanup* event, const char* key,
                                       std::int64_t value);
void kemu_span_event_add_double_attribute(KemuAgent* agent, KemuCleanup* event, const char* key,
                                          double value);
void kemu_span_event_add_str_attribute(KemuAgent* agent, KemuCleanup* event, const char* key,
                                       const char* value);
/// Consumes the owner (see OWNERSHIP above); the core stamps the event's time.
void kemu_attach_span_event(KemuAgent* agent, correlation::HTrelline path, KemuCleanup* event);

// Attributes of nodes.

void kemu_add_node_span_bool_attribute(KemuAgent* agent, correlation::HTrelline path,
                                       const char* key, bool value, std::int32_t nodeTarget);
void kemu_add_node_span_int_attribute(KemuAgent* agent, correlation::HTrelline path,
                                      const char* key, std::int64_t value, std::int32_t nodeTarget);
void kemu_add_node_span_double_attribute(KemuAgent* agent, correlation::HTrelline path,
                                         const char* key, double value, std::int32_t nodeTarget);
void kemu_add_node_span_str_attribute(KemuAgent* agent, correlation::HTrelline path,
                                      const char* key, const char* value, std::int32_t nodeTarget);
/// One attribute holding `count` texts (a null text is empty); nothing for count 0.
void kemu_add_node_span_str_array_attribute(KemuAgent* agent, correlation::HTrelline path,
                                            const char* key, const char** values, std::size_t count,
                                            std::int32_t nodeTarget);
/// `json` is a JSON object; what the attribute model cannot carry is refused whole (logged).
void kemu_add_node_span_record_attribute(KemuAgent* agent, correlation::HTrelline path,
                                         const char* key, const char* json,
                                         std::int32_t nodeTarget);
/// `json` is a non-empty JSON array of objects.
void kemu_add_node_span_record_array_attribute(KemuAgent* agent, correlation::HTrelline path,
                                               const char* key, const char* json,
                                               std::int32_t nodeTarget);
/// `count` texts, alternating key and value.
void kemu_add_node_span_attributes(KemuAgent* agent, correlation::HTrelline path,
                                   const char** keyValues, std::size_t count,
                                   std::int32_t nodeTarget);
/// `count` texts, alternating key and value, as resource attributes (target 2: the top node).
void kemu_add_resource_attributes(KemuAgent* agent, correlation::HTrelline path,
                                  const char** keyValues, std::size_t count,
                                  std::int32_t nodeTarget);
/// The next node gets the attribute `key` with the addresses of `hostName` once resolved; the
/// key must not be null.
void kemu_add_next_node_hostname_span_attribute(KemuAgent* agent, correlation::HTrelline path,
                                                const char* key, const char* hostName);

} // extern "C"
