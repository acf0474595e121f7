#pragma once

// Producing the tags of an outgoing call from one link, the response tagging headers, and the
// debug texts of incoming and outgoing tags.

#include <correlation/linking/Link.h>
#include <correlation/linking/ResponseTaggingHeaders.h>

#include <basics/string/EncodedString.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace correlation {

struct IncomingTags;
struct IncomingBlob;

/// The kind of tag text asked for.
enum class TagKind : std::uint8_t {
    VOSTRELAN = 0,       // the own tag, text form
    TRACE_STATE = 1,     // the whole W3C tracestate
    TRACE_PARENT = 2,    // the W3C traceparent
    TRACE_STATE_KVP = 3, // the own tracestate entry as key and value
    TRACE_STATE_KEY = 4, // the own tracestate key
};

namespace tagoutput {

/// "Vostrelan", "TraceState", "TraceParent", "TraceStateKvp", "TraceStateKey"; else empty.
const char* tagKindName(TagKind kind) noexcept;

/// The text of one kind (and for TRACE_STATE_KVP the value as second text); empty where the
/// link's trace-context mode does not give that kind.
std::pair<basics::string::EncodedString, basics::string::EncodedString>
getTagTextByKind(const Link& link, TagKind kind, bool noTraceParent, bool flag);

/// Writes every wanted output the mode gives (0 own tag and blob, 1 also W3C, 2 W3C only);
/// true when something was written.
bool fillOutgoingTags(const Link& link, const Link::ExternalTraceContextData* ext,
                      Link::SerializationData& data, int traceContextMode, bool noTraceParent,
                      bool flag);
/// With the link's own trace-context mode.
bool fillOutgoingTags(const Link& link, const Link::ExternalTraceContextData* ext,
                      Link::SerializationData& data, bool noTraceParent, bool flag);

/// The vendor tag, the traceparent and the tracestate, as fillOutgoingTags writes them into
/// three outputs, into `texts` instead (replacing what it held); true when something was
/// written.
bool writeOutgoingTags(const Link& link, const Link::ExternalTraceContextData* ext,
                       Link::TagTexts& texts, int traceContextMode, bool noTraceParent, bool flag);

/// Mode 1: always; mode 2: when the link (else the other link) is a vendor tag.
bool isResponseTaggingWanted(int mode, const Link* link, const Link* other) noexcept;

/// "<tenant>-<cluster>@zq", both ids in lower-case hex without leading zeros: the key of the
/// own tracestate entry (UTF-8).
basics::string::EncodedString traceStateKey(std::int32_t tenantId, std::int32_t clusterId);

/// Null unless the trace id and the span id each have a non-zero byte; else "traceresponse" =
/// the traceparent form of the ids and flags, "x-zq-tracestate" = the own tracestate key.
std::unique_ptr<ResponseTaggingHeaders>
createResponseTaggingHeaders(std::int32_t tenantId, std::int32_t clusterId, const TraceId& traceId,
                             const std::array<std::uint8_t, 8>& spanId, std::uint8_t flags);

/// A mismatch of the path's trace id (null: none) and the link's, as a text; none when they
/// agree or the link kind carries no trace id of its own.
std::optional<std::string> checkTraceIdConsistency(const Link& link, const TraceId* pathTraceId);

/// "Incoming tags: entryPoint(<n>) " and the parts that are present.
std::string formatIncomingTags(const IncomingTags& tags);
/// "Incoming blob: entryPoint(<n>) " and the blob's bytes and texts, or its pointer.
std::string formatIncomingBlob(const IncomingBlob& blob);
/// "Outgoing tags: " and the outputs given.
std::string formatOutgoingTags(const Link::SerializationData& data);
/// The same for the three texts (as the three outputs of the same names give them).
std::string formatOutgoingTags(const Link::TagTexts& texts);
/// "Outgoing blob: " and, when not empty, "size(<n>),omitted(<b>),'<hex>'".
std::string formatOutgoingBlob(const Link::SerializedBlobData& blob);

} // namespace tagoutput

} // namespace correlation
