#pragma once

// The path, method, link, tag and trace-context exports as the interpreter calls them. Every one
// takes the agent handle first and refuses (0, false, null, nothing) without a log line while the
// handle is null or the agent halted, and all but three also while its tracing layer is not yet
// made (before kemu_initialize_agent or after it failed): kemu_register_method,
// kemu_deserialize_server_id_from_xzqc and kemu_get_enrichment_metadata need none. Bad arguments
// (null pointers named below, negative or oversized tag sizes, unknown tagging modes and sensor
// ids) are logged once under the export's name and answered with the same neutral value.
//
// Owners. An export with a `Cleanup**` out-argument hands out an owner of the memory it returns;
// the caller releases it with kemu_run_cleanup. Whenever the out-argument was set to non-null the
// owner must be released, even when the export returned null: kemu_create_merged_trace_tags and
// kemu_get_enrichment_metadata hand out an owner with no texts in it and return null. So a caller
// sets `*cleanup = NULL` before the call and releases afterwards when it is not null. On a
// refusal or a failure the out-argument is left as it was.
//
// Texts into a caller's buffer (kemu_get_*_tag): the result is the text's length + 1 in every
// case; a null destination asks for the size only, a too small one receives an empty text, 0
// means the export failed.

#include <correlation/Handles.h>
#include <correlation/node/Node.h>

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

// Paths and methods.

/// A root path for link 0, else a path that continues the link.
correlation::HTrelline kemu_start_path(KemuAgent* agent, correlation::HLink link,
                                       correlation::SensorId sensorId);
/// From incoming text tags (each may be null).
correlation::HTrelline kemu_start_path_with_tags(KemuAgent* agent, const char* zqTag,
                                                 const char* traceParent, const char* traceState,
                                                 correlation::SensorId sensorId);
/// From an incoming binary tag of `zqTagSize` bytes and the W3C texts; none of the three pointers
/// may be null. Size 0 opens a root path; a negative size or one beyond the binary tag's limit is
/// refused.
correlation::HTrelline kemu_start_path_with_blob_tags(KemuAgent* agent, const std::uint8_t* zqTag,
                                                      std::int32_t zqTagSize,
                                                      const char* traceParent,
                                                      const char* traceState,
                                                      correlation::SensorId sensorId);
/// From an incoming binary tag alone; the size rules of kemu_start_path_with_blob_tags.
correlation::HTrelline kemu_start_path_with_byte_tag(KemuAgent* agent, const std::uint8_t* tag,
                                                     std::int32_t tagSize,
                                                     correlation::SensorId sensorId);
correlation::HTrelline kemu_start_path_with_server_id(KemuAgent* agent, correlation::HLink link,
                                                      correlation::SensorId sensorId,
                                                      std::int32_t serverId);
/// Continues a local link (kemu_create_local_link) on this thread.
correlation::HTrelline kemu_start_local_path(KemuAgent* agent, correlation::HLink localLink,
                                             correlation::SensorId sensorId);
void kemu_end_path(KemuAgent* agent, correlation::HTrelline path);
bool kemu_is_ignored_path(KemuAgent* agent, correlation::HTrelline path);
void kemu_signal_error(KemuAgent* agent, correlation::HTrelline path, std::uint8_t errorCode);
bool kemu_report_error(KemuAgent* agent, correlation::HTrelline path,
                       correlation::SerialNo serialNo, correlation::MethodId methodId);
/// The serial number of the new method node; 0 when none was opened (then no exit follows).
correlation::SerialNo kemu_method_enter(KemuAgent* agent, correlation::HTrelline path,
                                        correlation::MethodId methodId, std::uint32_t flags);
bool kemu_method_exit(KemuAgent* agent, correlation::HTrelline path,
                      correlation::SerialNo serialNo);
/// Ends the method node by an exception.
void kemu_method_exception(KemuAgent* agent, correlation::HTrelline path,
                           correlation::SerialNo serialNo);
/// The id of the method (the same for the same texts and flags); null texts count as empty.
correlation::MethodId kemu_register_method(KemuAgent* agent, const char* className,
                                           const char* methodName, const char* fileName,
                                           std::int32_t flags);
/// `frameCount` ids (at least 1, at most the first 2048 are used) for the path's current node.
bool kemu_add_autosensor_sample(KemuAgent* agent, correlation::HTrelline path,
                                std::size_t frameCount, const correlation::MethodId* methodIds,
                                std::uint64_t threadId);
void kemu_set_next_node_span_kind(KemuAgent* agent, correlation::HTrelline path,
                                  std::int32_t spanKind);
void kemu_set_next_node_customservice(KemuAgent* agent, correlation::HTrelline path,
                                      const char* customService);

// Links.

correlation::HLink kemu_create_link(KemuAgent* agent, correlation::HTrelline path);
correlation::HLink kemu_create_local_link(KemuAgent* agent, correlation::HTrelline path,
                                          correlation::SensorId linkSensorId, bool flag);
correlation::HLink kemu_duplicate_link(KemuAgent* agent, correlation::HLink link);
void kemu_delete_link(KemuAgent* agent, correlation::HLink link);
bool kemu_add_link(KemuAgent* agent, correlation::HTrelline path, correlation::HLink link,
                   std::int32_t linkSensorId, bool flag);

// Tags of a link as texts into the caller's buffer, and its binary tag.

std::size_t kemu_get_vostrelan_tag(KemuAgent* agent, char* destination, std::size_t capacity,
                                   correlation::HLink link);
std::size_t kemu_get_traceparent_tag(KemuAgent* agent, char* destination, std::size_t capacity,
                                     correlation::HLink link);
std::size_t kemu_get_tracestate_tag(KemuAgent* agent, char* destination, std::size_t capacity,
                                    correlation::HLink link, bool flag);
/// The binary tag's size; its bytes are copied (without terminator) only when they fit.
std::size_t kemu_get_byte_tag(KemuAgent* agent, std::uint8_t* destination, std::size_t capacity,
                              correlation::HLink link);

// Tag triples through owners: three texts in the order vendor tag, traceparent, tracestate; an
// absent tag is an empty text.

const char** kemu_get_tracing_tags(KemuAgent* agent, correlation::HLink link, bool flag,
                                   KemuCleanup** cleanup);
/// Null (with an owner handed out) when the link gives no tags.
const char** kemu_create_merged_trace_tags(KemuAgent* agent, correlation::HLink link, bool flag,
                                           const char* traceParent, const char* traceState,
                                           KemuCleanup** cleanup);
/// Tagging mode 0 vendor tag only, 1 both, 2 W3C trace context only; another mode is refused.
const char** kemu_create_add_serialize_link(KemuAgent* agent, correlation::HTrelline path,
                                            correlation::SensorId sensorId, bool flag,
                                            std::int32_t taggingMode, const char* traceParent,
                                            const char* traceState, KemuCleanup** cleanup);
/// True when every out-argument was written (none may be null); the blob is null with size 0 in
/// tagging mode 2.
bool kemu_create_add_serialize_link_to_blob(
    KemuAgent* agent, correlation::HTrelline path, correlation::SensorId sensorId, bool flag,
    std::int32_t taggingMode, const char* traceParent, const char* traceState,
    std::int32_t* blobSize, std::uint8_t** blob, std::size_t* traceParentLength,
    const char** traceParentOut, std::size_t* traceStateLength, const char** traceStateOut,
    KemuCleanup** cleanup);

// Response tags.

/// `*count` arrays, one per header name in ascending byte order, each {name, value..., NULL}.
/// Null, with neither out-argument written, when the node has no response headers.
char*** kemu_create_response_headers(KemuAgent* agent, correlation::HTrelline path,
                                     std::size_t* count, KemuCleanup** cleanup);
void kemu_set_response_tags(KemuAgent* agent, correlation::HTrelline path,
                            const char* traceResponse, const char* zqTraceState);

// Trace context and process data.

/// The current node's trace id (32 hex digits, capacity at least 33) and span id (16 hex digits,
/// capacity at least 17); a capacity of 0 skips that buffer. `ignored` must not be null.
bool kemu_get_trace_data(KemuAgent* agent, correlation::HTrelline path, char* traceIdBuffer,
                         std::size_t traceIdBufferSize, char* spanIdBuffer,
                         std::size_t spanIdBufferSize, bool* ignored);
/// The server id of an xzqc header value ("sn" with a quoted "srv_<id>"); 0 for none. The text
/// must not be null.
std::int32_t kemu_deserialize_server_id_from_xzqc(KemuAgent* agent, const char* header);
/// Key, value, key, value... in ascending key order; `*count` is the number of texts. Null (with
/// an owner handed out) when there are none.
const char** kemu_get_enrichment_metadata(KemuAgent* agent, std::size_t* count,
                                          KemuCleanup** cleanup);

} // extern "C"
