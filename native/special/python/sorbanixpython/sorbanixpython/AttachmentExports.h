#pragma once

// The attachment exports as the interpreter calls them. Every one takes the agent handle first
// and refuses (0, false or nothing) without a log line while the handle is null, the agent is
// halted or its tracing layer is not yet made (before kemu_initialize_agent or after it failed).
// Pointers the caller must pass (named below) are checked: a null one is logged once under the
// export's name and answered with the neutral value.
//
// Handles. An attachment handle comes from kemu_get_attachment_handle; 0 means none, -2 is the
// handle of an ignored path or of a switched-off core, which every export accepts and ignores.
// For a burst of writes, kemu_begin_attachment_fast_access pins the attachment: the setters
// then take the path -3 and the direct handle, until kemu_end_attachment_fast_access releases
// it, on the thread that pinned it and before the method node that owns it ends.
//
// Texts are NUL-terminated UTF-8; a null text is the empty text. A key/values array is `count`
// entries, each null (skipped) or a null-terminated array {key, value..., NULL}; each value is
// one write of the pair {key, value}; an entry whose key is null is skipped. A null array is
// empty whatever its count.
//
// The fill exports never create an attachment: they fill the one whose handle they are given.

#include <correlation/Handles.h>

#include <cstddef>
#include <cstdint>

namespace technology::python {
class PythonAgent;
} // namespace technology::python

extern "C" {

using KemuAttachmentAgent = technology::python::PythonAgent;
using KemuKeyValues = const char* const* const*;

// Handles and direct access.

/// The attachment of type `typeId`: location 1 the one of the path's next node (made on
/// demand), 2 the current node's, 3 the node `serialNo`'s; any other location gives 0. The
/// version is kept with an attachment this call makes. -2 for an ignored path.
correlation::HAttachment kemu_get_attachment_handle(KemuAttachmentAgent* agent,
                                                    correlation::HTrelline path,
                                                    correlation::SerialNo serialNo,
                                                    std::int32_t typeId, std::int32_t location,
                                                    std::int32_t version);
/// A direct handle for the setters (with the path -3); 0 for the attachments 0 and -3 or one
/// the core does not know, -2 for -2, an ignored path or a switched-off core.
correlation::HAttachment kemu_begin_attachment_fast_access(KemuAttachmentAgent* agent,
                                                           correlation::HTrelline path,
                                                           correlation::HAttachment attachment);
/// False for the handles 0 and -3; true for any other, also when the core discarded the
/// attachment because its node ended while it was pinned.
bool kemu_end_attachment_fast_access(KemuAttachmentAgent* agent,
                                     correlation::HAttachment directHandle);

// Field setters: the core's answer (false when refused).

bool kemu_set_attachment_field_int(KemuAttachmentAgent* agent, correlation::HTrelline path,
                                   correlation::HAttachment attachment, std::int32_t field,
                                   std::int64_t value);
/// An integer 1 or 0.
bool kemu_set_attachment_field_boolean(KemuAttachmentAgent* agent, correlation::HTrelline path,
                                       correlation::HAttachment attachment, std::int32_t field,
                                       bool value);
bool kemu_set_attachment_field_double(KemuAttachmentAgent* agent, correlation::HTrelline path,
                                      correlation::HAttachment attachment, std::int32_t field,
                                      double value);
/// The text cut by the limit code (above 0 that many bytes, -1 the standard limit, -2 the span
/// attribute value limit; any other code warns and takes the standard limit). With `cache`, a
/// long text also goes into the string cache.
bool kemu_set_attachment_field_string(KemuAttachmentAgent* agent, correlation::HTrelline path,
                                      correlation::HAttachment attachment, std::int32_t field,
                                      const char* text, std::int32_t limitCode, bool cache);
/// An empty text marked as not captured.
bool kemu_set_attachment_field_string_unavailable(KemuAttachmentAgent* agent,
                                                  correlation::HTrelline path,
                                                  correlation::HAttachment attachment,
                                                  std::int32_t field);
/// Exactly `size` bytes, zeros included; null data gives an empty byte array.
bool kemu_set_attachment_field_bytes(KemuAttachmentAgent* agent, correlation::HTrelline path,
                                     correlation::HAttachment attachment, std::int32_t field,
                                     const std::uint8_t* data, std::size_t size);
/// A statement cut to `sizeLimit` bytes (negative: the configured database limit); with
/// `reuse` a statement of the same text the core already holds is reused.
bool kemu_set_attachment_field_sql_string(KemuAttachmentAgent* agent,
                                          correlation::HTrelline path,
                                          correlation::HAttachment attachment, std::int32_t field,
                                          const char* sql, std::int32_t methodType,
                                          std::int32_t sizeLimit, bool reuse);
/// One pair write per key and value, texts cut by the web-request limit.
void kemu_set_webrequest_attachment_field_key_values_array(KemuAttachmentAgent* agent,
                                                           correlation::HTrelline path,
                                                           correlation::HAttachment attachment,
                                                           std::int32_t field,
                                                           KemuKeyValues keyValues,
                                                           std::size_t count);

// Fill exports.

/// The incoming request at its start. An empty query or requested host name is taken from the
/// URI. `forwardedFor` holds `forwardedForCount` texts (null only with count 0).
void kemu_fill_web_request_attachment_enter(
    KemuAttachmentAgent* agent, correlation::HTrelline path, correlation::HAttachment attachment,
    const char* clientIp, const char* requestMethod, const char* uri, const char* queryString,
    const char* httpTag, const char* requestedHostName, const char* applicationId,
    const char* serverName, const char* contextRoot, const char* const* forwardedFor,
    std::size_t forwardedForCount, const char* remoteAddress, KemuKeyValues requestHeaders,
    std::size_t requestHeaderCount, KemuKeyValues requestAttributes,
    std::size_t requestAttributeCount);
/// The incoming request at its end.
void kemu_fill_web_request_attachment_exit(KemuAttachmentAgent* agent,
                                           correlation::HTrelline path,
                                           correlation::HAttachment attachment,
                                           std::int64_t responseStatus,
                                           KemuKeyValues responseHeaders,
                                           std::size_t responseHeaderCount,
                                           KemuKeyValues requestParameters,
                                           std::size_t requestParameterCount);
/// An outgoing request: URL (split into URI, query, host and port), method, response code and
/// both header arrays.
void kemu_fill_client_web_request_attachment(
    KemuAttachmentAgent* agent, correlation::HTrelline path, correlation::HAttachment attachment,
    const char* url, const char* method, std::int64_t responseCode, KemuKeyValues requestHeaders,
    std::size_t requestHeaderCount, KemuKeyValues responseHeaders,
    std::size_t responseHeaderCount);
/// A remote call; a null service endpoint is written as not captured.
void kemu_fill_remote_call_client_attachment(
    KemuAttachmentAgent* agent, correlation::HTrelline path, correlation::HAttachment attachment,
    const char* serviceMethod, const char* serviceName, const char* serviceEndpoint,
    std::int64_t channelType, const char* channelEndpoint, std::int64_t protocolType,
    const char* protocolName);
/// The chain of `count` exceptions (outermost first) on the exception attachment of the node
/// `serialNo`; the three arrays hold `count` entries each and must not be null when count is
/// above 0. An object id of -1 is not written. The serialised stack trace is kept whole.
void kemu_fill_exception_attachment(KemuAttachmentAgent* agent, correlation::HTrelline path,
                                    correlation::SerialNo serialNo, std::size_t count,
                                    const char* const* throwables, const char* const* messages,
                                    const std::int64_t* objectIds, const char* stackTrace,
                                    std::size_t stackTraceLength);
void kemu_fill_aws_lambda_client_attachment_enter(KemuAttachmentAgent* agent,
                                                  correlation::HTrelline path,
                                                  correlation::HAttachment attachment,
                                                  const char* functionName, const char* region);
void kemu_fill_aws_lambda_client_attachment_exit(KemuAttachmentAgent* agent,
                                                 correlation::HTrelline path,
                                                 correlation::HAttachment attachment,
                                                 const char* requestId, const char* traceId);
void kemu_fill_faas_invocation_attachment(KemuAttachmentAgent* agent,
                                          correlation::HTrelline path,
                                          correlation::HAttachment attachment,
                                          const char* primaryStableFunctionId,
                                          const char* functionName, const char* faasPlatform,
                                          const char* cloudRegion);
/// Makes and fills the FaaS invocation attachment of the node `serialNo` for an Azure
/// Functions invocation; its handle, 0 when none was made.
correlation::HAttachment kemu_create_and_fill_azure_faas_invocation_attachment(
    KemuAttachmentAgent* agent, correlation::HTrelline path, correlation::SerialNo serialNo,
    const char* functionName);

} // extern "C"
