#pragma once

#include <technology/python/tracing/LimitWarnings.h>

#include <basics/string/EncodedString.h>
#include <correlation/Handles.h>
#include <util/HashableString.h>
#include <util/RuntimeProperty.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace correlation {
class AttachmentValue;
class Correlation;
struct ResourceAttributeTag;
struct SpanAttributeTag;
template <typename Tag>
class AttributesImpl;
using ResourceAttributes = AttributesImpl<ResourceAttributeTag>;
using SpanAttributes = AttributesImpl<SpanAttributeTag>;
} // namespace correlation

namespace util {
class AgentLog;
} // namespace util

namespace technology::python {
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::tracing {

using correlation::HAttachment;
using correlation::HLink;
using correlation::HTrelline;
using correlation::SerialNo;

/// The incoming W3C texts and the vendor tag of a request, in UTF-8 (absent texts are empty).
struct TraceContextTags {
    basics::string::EncodedString traceParent;
    basics::string::EncodedString traceState;
    basics::string::EncodedString zqTag;
};

/// An incoming binary vendor tag with the request's W3C texts. The bytes belong to the caller
/// and are read during the call only.
struct BlobTraceTags {
    basics::string::EncodedString traceParent;
    basics::string::EncodedString traceState;
    const std::uint8_t* blob = nullptr;
    std::int32_t blobSize = 0;
};

/// The W3C trace context of the request being handled, merged into an outgoing link's tags.
struct TraceContextInput {
    basics::string::EncodedString traceParent;
    basics::string::EncodedString traceState;
};

/// The tags of an outgoing link, written by the serialising operations.
struct SerializedTags {
    basics::string::EncodedString traceParent;
    basics::string::EncodedString traceState;
    basics::string::EncodedString tag;
};

/// The node of a path that receives span or resource attributes. The top node takes resource
/// attributes only.
enum class NodeTarget : std::int32_t {
    CURRENT_NODE = 0,
    NEXT_NODE = 1,
    TOP_NODE = 2,
};

/// The layer between the tracing exports and the tracing core: it turns the exports' plain C
/// values into the core's records, fills in what a Python path always uses and calls the core.
/// It borrows all three pointers (the agent that owns it keeps them alive longer), keeps no
/// state of its own, takes no lock and catches nothing: the calling export logs what escapes.
///
/// Arguments no caller can mean (negative or oversized tag sizes, unknown tagging modes, sensor
/// ids the core has no name for) are refused with the neutral result and one warning, so that a
/// faulty sensor never makes the core read past the caller's buffer.
///
/// The debug lines (flag debugPythonLogCorrelation, read at every line) show incoming tags
/// with user information and query values of URLs hidden.
class PythonCorrelation {
public:
    /// The largest binary tag the tag format carries, in both directions.
    static constexpr std::int32_t MAX_BLOB_TAG_SIZE = 16384;

    /// The tagging modes of the serialising operations (the core's TaggingMode values).
    static constexpr std::int32_t TAGGING_ZQ_ONLY = 0;
    static constexpr std::int32_t TAGGING_ZQ_AND_TC = 1;
    static constexpr std::int32_t TAGGING_TC_ONLY = 2;

    PythonCorrelation(correlation::Correlation* correlation, util::AgentLog* log,
                      PythonAgentFlags* flags) noexcept;
    virtual ~PythonCorrelation() = default;
    PythonCorrelation(const PythonCorrelation&) = delete;
    PythonCorrelation& operator=(const PythonCorrelation&) = delete;

    // Paths. Each returns the core's path handle, 0 when no path was opened or when refused.

    /// A path continuing the link, or a root path for link 0.
    HTrelline startPath(HLink link, std::int32_t sensorId);
    /// A path from a binary vendor tag. A null tag of positive size, a negative size or a size
    /// above MAX_BLOB_TAG_SIZE is refused; a null tag of size 0 opens a root path.
    HTrelline startPathWithByteTag(const std::uint8_t* tag, std::int32_t tagSize,
                                   std::int32_t sensorId);
    /// A path from the vendor tag and the W3C texts; a root path when they give no link.
    HTrelline startPathWithTags(const TraceContextTags& tags, std::int32_t sensorId);
    /// A path from a binary vendor tag with the W3C texts. A null blob or size 0 opens a root
    /// path without asking the core; a negative size or one above MAX_BLOB_TAG_SIZE is refused.
    HTrelline startPathWithBlobTags(const BlobTraceTags& tags, std::int32_t sensorId);
    /// A local path continuing a local link made on another thread.
    HTrelline startLocalPath(HLink localLink, std::int32_t sensorId);

    // Methods.

    /// Opens a method node: its serial number (never 0), or 0 when the core refused it. The
    /// flags word is already in the node's layout.
    SerialNo methodEnter(HTrelline path, std::uint64_t methodId, std::uint32_t flagWord);
    /// Ends the method node with the serial number as ended by an exception.
    void methodException(HTrelline path, SerialNo serialNo);
    /// A local link for work handed to another thread, with the core's configured limit of
    /// local paths; 0 on failure.
    HLink createLocalLink(HTrelline path, std::int32_t linkSensorId, bool flag);

    // Outgoing tags.

    /// The link's vendor tag; empty for a link the core does not know.
    std::string getVendorTag(HLink link);
    /// The link's W3C tracestate.
    std::string getTracestateTag(HLink link, bool flag);
    /// The link's W3C traceparent (up to its first NUL).
    std::string getTraceparentTag(HLink link);

    /// Hands the core the response headers "traceresponse" and "x-zq-tracestate" with the two
    /// values (a null pointer counts as the empty text); the core decides whether it takes them.
    void setResponseTags(HTrelline path, std::size_t traceResponseLength,
                         const char* traceResponse, std::size_t traceStateLength,
                         const char* traceState);

    /// A new outgoing link on the path's current node and its tags: the vendor tag (modes 0
    /// and 1), the W3C texts merged with the input (modes 1 and 2). In mode 2 the tag is left
    /// empty; in mode 0 the W3C outputs are not touched. False when the core did not create
    /// the link or when refused (unknown mode or sensor id).
    bool createAddSerializeLink(HTrelline path, std::int32_t sensorId, bool flag,
                                std::int32_t taggingMode, const TraceContextInput& input,
                                SerializedTags& output);
    /// As createAddSerializeLink with the vendor tag in binary form: the bytes (the caller's
    /// from now on) and their size, or none with size 0 (always in mode 2, where only the
    /// output's W3C texts are written). Only output.traceParent and output.traceState are used.
    std::optional<std::string> createAddSerializeLinkToBlob(HTrelline path, std::int32_t sensorId,
                                                            bool flag, std::int32_t taggingMode,
                                                            const TraceContextInput& input,
                                                            SerializedTags& output,
                                                            std::int32_t& blobSize);

    // Span and resource attributes of a node (PythonCorrelationAttributes.cpp). A key/value
    // list holds `count` texts: keys at even positions, each followed by its value; a pair with
    // a null text is skipped (debug line), and so is a last key without a value. A null list
    // with a count, or a count above MAX_ATTRIBUTE_TEXTS, is refused with a warning. An
    // invalid target throws std::runtime_error, but only once there is something to add.

    /// The most texts a key/value list or a string array may hold: a caller's negative count
    /// arrives here as a huge one, and the walk must not run off its array.
    static constexpr std::size_t MAX_ATTRIBUTE_TEXTS = 65536;

    /// The pairs as string attributes of the current or the next node.
    void addNodeSpanAttributes(HTrelline path, const char* const* keyValues, std::size_t count,
                               NodeTarget target);
    /// The pairs as resource attributes of the current, the next or the top node; a refusal
    /// by the core is a debug line.
    void addNextNodeResourceAttributes(HTrelline path, const char* const* keyValues,
                                       std::size_t count, NodeTarget target);
    /// One attribute holding the texts as an array of strings (a null text is empty), each
    /// cut at the span-attribute value limit. Nothing for a null key (debug line) or count 0.
    void addNodeSpanStringArrayAttribute(HTrelline path, const char* key,
                                         const char* const* values, std::size_t count,
                                         NodeTarget target);
    /// One attribute holding the record (a JSON object) or the record array (a JSON array of
    /// objects) as nested attribute lists; a record the model cannot carry throws
    /// std::runtime_error with the reason, and nothing is added.
    void addNodeSpanRecordAttribute(HTrelline path, const char* key, const char* json,
                                    NodeTarget target);
    void addNodeSpanRecordArrayAttribute(HTrelline path, const char* key, const char* json,
                                         NodeTarget target);

    /// Adds the pairs of the list to the container as string attributes (standard limit).
    template <typename Attributes>
    void addAttributes(Attributes& attributes, const char* const* keyValues,
                       std::size_t count) const;
    /// Hands a non-empty container to the current or the next node; TOP_NODE and unknown
    /// targets throw "Invalid node target for span attribute".
    static void addSpanAttributesToNode(correlation::Correlation& core, HTrelline path,
                                        correlation::SpanAttributes& attributes,
                                        NodeTarget target);

    // Argument checks shared with the exports that go to the core directly.

    /// True for a sensor id the core knows; else one warning naming the operation.
    bool acceptsSensorId(std::int32_t sensorId, std::string_view operation) const;
    /// True for the tagging modes 0, 1 and 2; else one warning naming the operation.
    bool acceptsTaggingMode(std::int32_t taggingMode, std::string_view operation) const;

    // Texts for the core (PythonCorrelationStrings.cpp).

    /// The limit codes of convertStringPyLim besides a positive limit.
    static constexpr std::int32_t LIMIT_STANDARD = -1;
    static constexpr std::int32_t LIMIT_SPAN_ATTRIBUTE_VALUE = -2;

    /// A UTF-8 text of the caller as the core keeps it, cut to `limit` bytes (no limit: the
    /// core's standard truncation limit); a null text is empty.
    util::HashableString convertString(const char* text, std::size_t length,
                                       std::optional<std::int32_t> limit = std::nullopt) const;
    /// convertString cut to the flag sensor.stringTruncationLimit.webrequest, read at each call.
    util::HashableString convertWebRequestString(const char* text, std::size_t length) const;
    /// convertString with a limit code: above 0 that limit, LIMIT_STANDARD the core's standard
    /// limit, LIMIT_SPAN_ATTRIBUTE_VALUE the core's span-attribute value limit; any other code
    /// warns and takes the standard limit.
    util::HashableString convertStringPyLim(const char* text, std::size_t length,
                                            std::int32_t limit) const;
    /// Puts a text of at least `minimumLength` bytes into the core's string cache (once per
    /// hash) unless the cache sends strings inline.
    void cacheString(const util::HashableString& text, std::size_t minimumLength) const;

    // Attachments (PythonCorrelationAttachments.cpp). A key/values array is `count` entries,
    // each null (skipped) or a null-terminated array {key, value...}; an entry with a null key
    // is skipped too. A null array counts as empty. The fill operations write through the
    // attachment's direct handle, released on every exit; an attachment the core cannot give
    // (0, or -2 for an ignored path or a switched-off core) ends them without a write.

    using KeyValuesArray = const char* const* const*;

    /// False for the attachment values 0 and -2 (with a debug line).
    bool verifyAttachment(HAttachment attachment) const;
    /// One MAP write {key, value} per value of each entry, texts cut by the web-request limit.
    void setWebRequestKeyValuesArray(HTrelline path, HAttachment attachment, std::int32_t field,
                                     KeyValuesArray keyValues, std::size_t count);
    /// The request as it enters, the texts the caller's UTF-8 bytes, cut by the web-request
    /// limit. An empty query or requested host name is taken from the URI (its query, its host
    /// and port without user information).
    void fillWebRequestAttachmentEnter(
        HTrelline path, HAttachment attachment, std::string_view clientIp,
        std::string_view requestMethod, std::string_view uri, std::string_view query,
        std::string_view httpTag, std::string_view requestedHostName,
        std::string_view applicationId, std::string_view serverName, std::string_view contextRoot,
        const char* const* forwardedFor, std::size_t forwardedForCount,
        std::string_view remoteAddress, KeyValuesArray requestHeaders,
        std::size_t requestHeaderCount, KeyValuesArray requestAttributes,
        std::size_t requestAttributeCount);
    void fillWebRequestAttachmentExit(HTrelline path, HAttachment attachment,
                                      std::int64_t responseStatus, KeyValuesArray responseHeaders,
                                      std::size_t responseHeaderCount,
                                      KeyValuesArray requestParameters,
                                      std::size_t requestParameterCount);
    /// An outgoing request: the URL without user information, query and fragment; its query,
    /// host and port (80/443 for http/https without one, else -1).
    void fillClientWebRequestAttachment(HTrelline path, HAttachment attachment, const char* url,
                                        std::size_t urlLength,
                                        const util::HashableString& method,
                                        std::int64_t responseCode, KeyValuesArray requestHeaders,
                                        std::size_t requestHeaderCount,
                                        KeyValuesArray responseHeaders,
                                        std::size_t responseHeaderCount);
    /// A remote call. Channel type 1 (TCP) also writes host and port of the channel endpoint
    /// and replaces the endpoint by "host[:port]"; for other types the endpoint is kept without
    /// user information.
    void fillRemoteClientAttachment(HTrelline path, HAttachment attachment,
                                    const util::HashableString& serviceMethod,
                                    const util::HashableString& serviceName,
                                    const util::HashableString& serviceEndpoint,
                                    std::int64_t channelType,
                                    util::HashableString& channelEndpoint,
                                    std::int64_t protocolType,
                                    const util::HashableString& protocolName);
    /// The chain of `count` causes, outermost first, on the exception attachment of the node
    /// `serialNo`; an object id of -1 is not written. The arrays hold `count` entries each and
    /// may be null only for count 0.
    void fillExceptionAttachment(HTrelline path, SerialNo serialNo, std::size_t count,
                                 const char* const* throwables, const char* const* messages,
                                 const std::int64_t* objectIds,
                                 const util::HashableString& stackTrace);
    void fillAwsLambdaClientAttachmentEnter(HTrelline path, HAttachment attachment,
                                            const util::HashableString& functionName,
                                            const util::HashableString& region);
    void fillAwsLambdaClientAttachmentExit(HTrelline path, HAttachment attachment,
                                           const util::HashableString& requestId,
                                           const util::HashableString& traceId);
    void fillFaasInvocationAttachment(HTrelline path, HAttachment attachment,
                                      const util::HashableString& primaryStableFunctionId,
                                      const util::HashableString& functionName,
                                      const util::HashableString& faasPlatform,
                                      const util::HashableString& cloudRegion);

    // The field setters of the attachment exports (PythonCorrelationAttachments.cpp); each is
    // the core's answer.

    bool setStringField(HTrelline path, HAttachment attachment, std::int32_t field,
                        const char* text, std::int32_t limitCode, bool cache,
                        std::size_t cacheMinimumLength);
    /// A statement cut to `sizeLimit` (negative: the core's database limit); with `reuse`, a
    /// statement the core holds under the same hash is reused.
    bool setSqlField(HTrelline path, HAttachment attachment, std::int32_t field, const char* sql,
                     std::int32_t methodType, std::int32_t sizeLimit, bool reuse);

    /// The values the plain setters hand the core: a boolean as INTEGER 1 or 0; exactly `size`
    /// bytes (embedded zeros kept, no cut, raw-byte CCSID; null data gives none); an empty text
    /// marked as not captured.
    static correlation::AttachmentValue booleanValue(bool value);
    static correlation::AttachmentValue bytesValue(const std::uint8_t* data, std::size_t size);
    static correlation::AttachmentValue unavailableStringValue();

    correlation::Correlation* correlation;
    util::AgentLog* log;
    PythonAgentFlags* flags;
    /// The value of debugPythonLogCorrelation, asked before every debug line: kept beside the
    /// core's pointer, a request meets one cold line for it instead of the flags' and the
    /// value's. Null without flags (no debug lines).
    const util::RuntimeBooleanProperty::Cell* debugSwitch;
    /// The invalid limit codes warned about, shared by the threads that convert texts.
    mutable LimitWarnings limitWarnings;
};

} // namespace technology::python::tracing
