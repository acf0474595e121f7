/*
 * Turns plain integer and text arguments from Python tracing into calls on the correlation core,
 * which does the work on paths, nodes and links. Sensor ids and tagging modes are checked before
 * the core sees them, and a refusal is logged and told by 0, INVALID_LINK, false or an empty
 * optional. The starts from incoming tags first turn the tag into a link and then pass it to
 * startPath, which takes the link over. Both outgoing calls share serializeLink and differ in
 * whether the vendor tag is wanted as text or as bytes.
 */
#include <technology/python/tracing/PythonCorrelation.h>

#include <technology/python/PythonAgentFlags.h>

#include <correlation/Correlation.h>
#include <correlation/PathDebugText.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/LinkStorage.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/LocalLinkInfo.h>
#include <correlation/subpath/OptionalPathData.h>
#include <util/AgentLog.h>
#include <util/ccsid/Ccsid.h>
#include <util/http/HeaderRedaction.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace technology::python::tracing {

namespace {

using basics::string::EncodedString;

/// Lets the core take its configured limit of local paths per local link.
constexpr std::int32_t CONFIGURED_LOCAL_PATH_LIMIT = 100000;

/// The path-start records of every Python path: nothing known from outside, node aggregation
/// bits as the core sets them itself, and W3C trace context in use besides the vendor tag, so
/// that a sensor may ask for either kind of outgoing tag (the tagging mode of the serialising
/// calls picks which ones it gets).
const correlation::ExternalPathData& defaultExternalData()
{
    // Built once on first use, which the language makes thread-safe, and then shared by reference
    // between path starts.
    static const correlation::ExternalPathData data;
    return data;
}

const correlation::OptionalPathData& defaultOptionalData()
{
    // The lambda lets the object be filled in and still be const; it runs on the first call only,
    // and path starts and local path starts read the same object afterwards.
    static const correlation::OptionalPathData data = [] {
        correlation::OptionalPathData d;
        d.parameterBits = 15;
        d.taggingMode = correlation::TaggingMode::ZQ_AND_TC;
        return d;
    }();
    return data;
}

/// Incoming tags reach the debug log with the user information and the query values of every
/// URL in them hidden: sensors have passed whole URLs where a tag belongs, and a tracestate may
/// carry anything.
std::string maskedForLog(const EncodedString& text)
{
    // The masked text is a separate string for the log, so the tag that goes to the core keeps its
    // full content.
    return util::http::redactTraceText(text.bytes());
}

// False both for TAGGING_ZQ_ONLY and for an unknown code, so a false result doesn't prove that the
// mode is valid; acceptsTaggingMode has to settle that first.
bool isTraceContextMode(std::int32_t taggingMode) noexcept
{
    return taggingMode == PythonCorrelation::TAGGING_ZQ_AND_TC ||
           taggingMode == PythonCorrelation::TAGGING_TC_ONLY;
}

// Takes the signed size as the caller gave it and has to run before the cast to unsigned, where -1
// would become 4294967295 and no longer look negative. Zero is in range and means an empty tag.
bool isTagSizeInRange(std::int32_t size) noexcept
{
    return size >= 0 && size <= PythonCorrelation::MAX_BLOB_TAG_SIZE;
}

/// A new outgoing link on the path's current node, its tags written where `data` points; the
/// W3C texts (merged with the input) only in the modes that carry trace context.
bool serializeLink(correlation::Correlation& core, HTrelline path, std::int32_t sensorId,
                   bool flag, std::int32_t taggingMode, const TraceContextInput& input,
                   SerializedTags& output, correlation::Link::SerializationData& data)
{
    data.blobSizeLimit = PythonCorrelation::MAX_BLOB_TAG_SIZE;
    // Declared outside the branch because the call below gets a pointer to its content, which must
    // still exist then. Outside the trace context modes it stays empty and the core gets a null
    // pointer instead.
    std::optional<correlation::Link::ExternalTraceContextData> incoming;
    if (isTraceContextMode(taggingMode)) {
        data.traceParent = &output.traceParent;
        data.traceState = &output.traceState;
        // The texts' lengths are known: not measured again.
        incoming = correlation::Link::ExternalTraceContextData::fromTexts(
            std::string_view(input.traceParent.text()), std::string_view(input.traceState.text()));
    }
    return core.createAddSerializeLinkInternal(path, correlation::Link::SpanIdUniqueness::DEFAULT,
                                               flag, sensorId, -1, nullptr,
                                               incoming ? &*incoming : nullptr, &data, false);
}

} // namespace

// Each debug line reads the flag again and formats only once both the flag and the level let
// it through.
#define ZQ_PYTHON_CORRELATION_DEBUG(...)                                                           \
    do {                                                                                           \
        if (debugSwitch != nullptr && debugSwitch->get() &&                                        \
            util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {                                  \
            util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, __VA_ARGS__);                     \
        }                                                                                          \
    } while (false)

// Needs a member named log in scope, so it works only inside the class's methods. Unlike the debug
// macro it asks for the level alone, and its arguments are evaluated only when the level lets the
// line through.
#define ZQ_PYTHON_CORRELATION_WARNING(...)                                                         \
    do {                                                                                           \
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {                                \
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING, __VA_ARGS__);                   \
        }                                                                                          \
    } while (false)

// The switch pointer is taken once here, yet later changes of the flag are seen because the debug
// macro calls get() on it for every line. Null flags leave the pointer null, which turns the debug
// lines off.
PythonCorrelation::PythonCorrelation(correlation::Correlation* correlation, util::AgentLog* log,
                                     PythonAgentFlags* flags) noexcept
    : correlation(correlation), log(log), flags(flags),
      debugSwitch(flags != nullptr ? flags->debugPythonLogCorrelation.cell().get() : nullptr)
{
}

bool PythonCorrelation::acceptsSensorId(std::int32_t sensorId, std::string_view operation) const
{
    if (correlation::logging::isNamedSensorId(sensorId)) {
        return true;
    }
    ZQ_PYTHON_CORRELATION_WARNING("{}: unknown sensor id {}, refused", operation, sensorId);
    return false;
}

// TAGGING_ZQ_ONLY is compared on its own because isTraceContextMode answers false for it just as
// for an unknown code.
bool PythonCorrelation::acceptsTaggingMode(std::int32_t taggingMode,
                                           std::string_view operation) const
{
    if (taggingMode == TAGGING_ZQ_ONLY || isTraceContextMode(taggingMode)) {
        return true;
    }
    ZQ_PYTHON_CORRELATION_WARNING("{}: unknown tagging mode {}, refused", operation, taggingMode);
    return false;
}

// The last step of the starts from incoming tags, and it takes over the link whatever the outcome:
// the caller must not use or delete it afterwards. Those starts have checked the sensor id
// already, so the check here matters for direct callers.
HTrelline PythonCorrelation::startPath(HLink link, std::int32_t sensorId)
{
    if (!acceptsSensorId(sensorId, "PythonCorrelation::startPath")) {
        // A refused start releases the link as the core's own refusals do.
        correlation->deleteLink(link);
        return 0;
    }
    return correlation->startPath(sensorId, -1, link, defaultExternalData(),
                                  defaultOptionalData());
}

HTrelline PythonCorrelation::startPathWithByteTag(const std::uint8_t* tag, std::int32_t tagSize,
                                                  std::int32_t sensorId)
{
    // A null tag of size 0 passes and is read as an empty blob. A null tag of size 5 stops here,
    // and one of size -1 is left to the range check below.
    if (tag == nullptr && tagSize > 0) {
        ZQ_PYTHON_CORRELATION_WARNING(
            "PythonCorrelation::startPathWithByteTag byteTag size > 0 but no byteTag given.");
        return 0;
    }
    if (!isTagSizeInRange(tagSize)) {
        ZQ_PYTHON_CORRELATION_WARNING(
            "PythonCorrelation::startPathWithByteTag byteTag size {} outside 0..{}, refused.",
            tagSize, MAX_BLOB_TAG_SIZE);
        return 0;
    }
    // Checked before the tag is read, so that a refused sensor id leaves no link behind to
    // release.
    if (!acceptsSensorId(sensorId, "PythonCorrelation::startPathWithByteTag")) {
        return 0;
    }
    correlation::IncomingBlob blob;
    blob.data = tag;
    // The range check above keeps the value's meaning in this cast, as a negative size has been
    // refused by now.
    blob.size = static_cast<std::uint32_t>(tagSize);
    const HLink link =
        correlation->deserializeLinkFromBlob(blob, correlation::LinkStorage::TLS, false);
    return startPath(link, sensorId);
}

HTrelline PythonCorrelation::startPathWithTags(const TraceContextTags& tags, std::int32_t sensorId)
{
    // The masking and formatting stand inside the macro's condition and cost nothing while the
    // debug log is off. {0} is the separator, giving for example: traceParent: 'a', traceState:
    // 'b', zqTag: 'c'. The line comes before the sensor check, so the tags of a refused start are
    // logged too.
    ZQ_PYTHON_CORRELATION_DEBUG(
        "PythonCorrelation::startPath trace-context: {}",
        fmt::format("traceParent: '{1}'{0}traceState: '{2}'{0}zqTag: '{3}'", ", ",
                    maskedForLog(tags.traceParent), maskedForLog(tags.traceState),
                    maskedForLog(tags.zqTag)));
    if (!acceptsSensorId(sensorId, "PythonCorrelation::startPathWithTags")) {
        return 0;
    }
    correlation::IncomingTags incoming;
    // These pointers borrow from the caller's tags, which must stay unchanged until the link has
    // been read. A missing tag arrives as an empty text, not as null.
    incoming.vendorTag = tags.zqTag.text().c_str();
    incoming.traceParent = tags.traceParent.text().c_str();
    incoming.traceState = tags.traceState.text().c_str();
    // The texts were made from the export's C texts: their sizes are their lengths, which the
    // W3C read need not measure again.
    incoming.traceParentLength = tags.traceParent.text().size();
    incoming.traceStateLength = tags.traceState.text().size();
    incoming.entryPoint = 0;
    incoming.customLinkType = 255;
    const HLink link =
        correlation->deserializeLinkFromString(incoming, correlation::LinkStorage::TLS, false);
    return startPath(link, sensorId);
}

HTrelline PythonCorrelation::startPathWithBlobTags(const BlobTraceTags& tags,
                                                   std::int32_t sensorId)
{
    // Logged before the checks, so that the sizes and texts of a refused call can still be seen.
    // The blob itself shows only as an address.
    ZQ_PYTHON_CORRELATION_DEBUG(
        "PythonCorrelation::startPath: blob: {}, blobSize: {}, (w3c: {})", fmt::ptr(tags.blob),
        tags.blobSize,
        fmt::format("traceParent: '{1}'{0}traceState: '{2}'", ", ",
                    maskedForLog(tags.traceParent), maskedForLog(tags.traceState)));
    if (!isTagSizeInRange(tags.blobSize)) {
        ZQ_PYTHON_CORRELATION_WARNING(
            "PythonCorrelation::startPathWithBlobTags blobSize {} outside 0..{}, refused.",
            tags.blobSize, MAX_BLOB_TAG_SIZE);
        return 0;
    }
    if (!acceptsSensorId(sensorId, "PythonCorrelation::startPathWithBlobTags")) {
        return 0;
    }
    // Having no blob is no refusal here: with size 0, or with a null blob of size 20, the path
    // still starts, on INVALID_LINK. startPathWithByteTag, in contrast, refuses a null tag with a
    // positive size. The W3C texts are handed over only along with a blob.
    HLink link = correlation::INVALID_LINK;
    if (tags.blobSize > 0 && tags.blob != nullptr) {
        correlation::IncomingBlob blob;
        blob.data = tags.blob;
        blob.size = static_cast<std::uint32_t>(tags.blobSize);
        blob.traceParent = tags.traceParent.text().c_str();
        blob.traceState = tags.traceState.text().c_str();
        link = correlation->deserializeLinkFromBlob(blob, correlation::LinkStorage::ACCESSOR, false);
    }
    return startPath(link, sensorId);
}

// A refusal leaves the local link as it is, whereas startPath deletes the link it was given.
HTrelline PythonCorrelation::startLocalPath(HLink localLink, std::int32_t sensorId)
{
    if (!acceptsSensorId(sensorId, "PythonCorrelation::startLocalPath")) {
        return 0;
    }
    return correlation->startLocalPath(sensorId, -1, localLink, defaultOptionalData());
}

// The serial number is drawn first because the core needs it to enter the node. It is returned as
// the handle for methodException only if the enter succeeded; 0 tells the caller that there is no
// node to end.
SerialNo PythonCorrelation::methodEnter(HTrelline path, std::uint64_t methodId,
                                        std::uint32_t flagWord)
{
    correlation::MethodNodeParameter parameter;
    parameter.serialNo = correlation->nextNodeSerialNo();
    parameter.methodValue = flagWord;
    parameter.methodId = methodId;
    return correlation->methodEnter(path, parameter, true) ? parameter.serialNo : SerialNo{0};
}

// The node is named by its serial number alone, the one methodEnter returned for the same path;
// method id and flag word keep their defaults.
void PythonCorrelation::methodException(HTrelline path, SerialNo serialNo)
{
    correlation::MethodNodeParameter parameter;
    parameter.serialNo = serialNo;
    correlation->methodExitInternal(path, parameter, true);
}

// The sensor id travels inside the behaviour, together with the path limit and the sync flag. A
// refusal returns INVALID_LINK before the core is asked, so nothing has to be released.
HLink PythonCorrelation::createLocalLink(HTrelline path, std::int32_t linkSensorId, bool flag)
{
    if (!acceptsSensorId(linkSensorId, "PythonCorrelation::createLocalLink")) {
        return correlation::INVALID_LINK;
    }
    correlation::LocalLinkBehaviour behaviour;
    behaviour.linkSensorId = linkSensorId;
    behaviour.maxLocalPath = CONFIGURED_LOCAL_PATH_LIMIT;
    behaviour.sync = flag;
    return correlation->createLocalLink(path, -1, behaviour);
}

std::string PythonCorrelation::getVendorTag(HLink link)
{
    EncodedString text;
    correlation->linkToString(link, &text, nullptr, correlation::TagKind::VOSTRELAN, true);
    // The text is a local that ends with this call, so its string can be moved out instead of
    // copied.
    return std::move(text.text());
}

// Passes the caller's flag where the other two getters pass a fixed true. The string is returned
// at its full size, not cut at a NUL as in getTraceparentTag.
std::string PythonCorrelation::getTracestateTag(HLink link, bool flag)
{
    EncodedString text;
    correlation->linkToString(link, &text, nullptr, correlation::TagKind::TRACE_STATE, flag);
    return std::move(text.text());
}

// Builds a new string from the C text instead of moving the buffer, since a move would keep what
// follows the first NUL: a buffer of "ab" and two NULs has size 4 but comes back as "ab" with size
// 2.
std::string PythonCorrelation::getTraceparentTag(HLink link)
{
    EncodedString text;
    correlation->linkToString(link, &text, nullptr, correlation::TagKind::TRACE_PARENT, true);
    // Up to the first NUL, as the C caller reads it.
    return std::string(text.text().c_str());
}

// A null text counts as empty whatever length comes with it: null with length 55 becomes length 0,
// so nothing is read through the null pointer. The two headers are treated apart, and one may be
// given without the other.
void PythonCorrelation::setResponseTags(HTrelline path, std::size_t traceResponseLength,
                                        const char* traceResponse, std::size_t traceStateLength,
                                        const char* traceState)
{
    auto headers = std::make_unique<correlation::ResponseTaggingHeaders>(
        EncodedString(traceResponse, traceResponse != nullptr ? traceResponseLength : 0,
                      util::ccsid::UTF8),
        EncodedString(traceState, traceState != nullptr ? traceStateLength : 0,
                      util::ccsid::UTF8));
    // The pointer is passed without a move, so the core works on this very variable; headers that
    // it leaves there are freed when the method returns.
    correlation->setCurrentNodeResponseTaggingHeaders(path, headers);
}

// The text form of the outgoing tag. An unknown mode or sensor id returns false before the output
// is touched, so the caller's texts keep what they held.
bool PythonCorrelation::createAddSerializeLink(HTrelline path, std::int32_t sensorId, bool flag,
                                               std::int32_t taggingMode,
                                               const TraceContextInput& input,
                                               SerializedTags& output)
{
    if (!acceptsTaggingMode(taggingMode, "PythonCorrelation::createAddSerializeLink") ||
        !acceptsSensorId(sensorId, "PythonCorrelation::createAddSerializeLink")) {
        return false;
    }
    correlation::Link::SerializationData data;
    data.vendorTag = &output.tag;
    const bool created =
        serializeLink(*correlation, path, sensorId, flag, taggingMode, input, output, data);
    // The core was given the tag as a target in every mode, so whatever it wrote there is dropped
    // when only W3C texts were asked for.
    if (taggingMode == TAGGING_TC_ONLY) {
        output.tag = EncodedString();
    }
    return created;
}

// The binary form of the outgoing tag; output.tag is not touched, since only the blob is set as a
// target. An empty result alone doesn't mean failure: TAGGING_TC_ONLY ends that way even when the
// link was made, with its W3C texts in the output.
std::optional<std::string> PythonCorrelation::createAddSerializeLinkToBlob(
    HTrelline path, std::int32_t sensorId, bool flag, std::int32_t taggingMode,
    const TraceContextInput& input, SerializedTags& output, std::int32_t& blobSize)
{
    // Set before the checks, so that the returns without a tag report size 0 and not a value left
    // over from the caller.
    blobSize = 0;
    if (!acceptsTaggingMode(taggingMode, "PythonCorrelation::createAddSerializeLinkToBlob") ||
        !acceptsSensorId(sensorId, "PythonCorrelation::createAddSerializeLinkToBlob")) {
        return std::nullopt;
    }
    correlation::Link::SerializedBlobData blob;
    correlation::Link::SerializationData data;
    data.blob = &blob;
    const bool created =
        serializeLink(*correlation, path, sensorId, flag, taggingMode, input, output, data);
    // In W3C-only mode the binary tag is not wanted; a core that made one anyway is ignored.
    if (!created || taggingMode == TAGGING_TC_ONLY || blob.empty()) {
        return std::nullopt;
    }
    // The size has to be taken before the bytes are moved out, as the blob can't be relied on to
    // know it afterwards.
    blobSize = static_cast<std::int32_t>(blob.size());
    return std::move(blob.bytes);
}

#undef ZQ_PYTHON_CORRELATION_WARNING
#undef ZQ_PYTHON_CORRELATION_DEBUG

} // namespace technology::python::tracing
