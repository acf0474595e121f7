// Links, tags and trace context: what carries the trace across process boundaries. Outgoing
// calls get a link and its tags (the vendor tag, W3C traceparent and tracestate, or the binary
// vendor tag), responses their tagging headers; the sensors can also read the current trace and
// span ids, the server id of an xzqc header and the process's enrichment metadata. Memory handed
// back belongs to an owner of Cleanup.h that the caller releases with kemu_run_cleanup.
#include <sorbanixpython/Cleanup.h>
#include <sorbanixpython/Export.h>
#include <sorbanixpython/ExportFrame.h>
#include <sorbanixpython/TracingExports.h>

#include <technology/python/PythonAgent.h>
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <basics/string/EncodedString.h>
#include <basics/string/Hex.h>
#include <correlation/Correlation.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/XzqcParser.h>
#include <util/ccsid/Ccsid.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using correlation::HLink;
using correlation::HTrelline;
using correlation::SensorId;
using sorbanixpython::Cleanup;
using sorbanixpython::handOutCleanup;
using sorbanixpython::runTracingExport;
using sorbanixpython::runVoidTracingExport;
using sorbanixpython::StringsBuffer;
using sorbanixpython::tracingLayer;
using technology::python::PythonAgent;
using technology::python::tracing::PythonCorrelation;

namespace {

/// The largest binary vendor tag asked of the core.
constexpr std::uint32_t kBlobTagLimit = 16384;

/// The caller's W3C texts as the tracing layer's input record (null: empty).
technology::python::tracing::TraceContextInput traceContextInput(const char* traceParent,
                                                                 const char* traceState)
{
    return {basics::string::EncodedString(traceParent, util::ccsid::UTF8),
            basics::string::EncodedString(traceState, util::ccsid::UTF8)};
}

/// The owner's texts as the C caller's array (it only reads them).
const char** callerArray(const char* const* texts) noexcept
{
    return const_cast<const char**>(texts);
}

/// Hands out the three texts of a tag triple in their fixed order.
const char** handOutTriple(Cleanup** cleanup, util::Log* log, std::string vendorTag,
                           std::string traceParent, std::string traceState)
{
    return callerArray(handOutCleanup<StringsBuffer>(cleanup, log, [&](StringsBuffer& owner) {
        owner.add(std::move(vendorTag));
        owner.add(std::move(traceParent));
        owner.add(std::move(traceState));
        return owner.finish();
    }));
}

/// A line at level debug while the flag debugPythonLogCorrelation is on.
void debugCorrelation(PythonAgent& agent, util::Log* log, const char* message)
{
    if (agent.flags != nullptr && agent.flags->debugPythonLogCorrelation.get() &&
        util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logMessage(log, util::Log::LEVEL_DEBUG, message);
    }
}

/// `size - 1` hex digits of the bytes (or '0's without them) and a NUL.
void writeHexId(const std::uint8_t* bytes, std::size_t count, char* out)
{
    if (bytes != nullptr) {
        out = basics::string::toHexInto(
            std::string_view(reinterpret_cast<const char*>(bytes), count), out);
    } else {
        out = std::fill_n(out, count * 2, '0');
    }
    *out = '\0';
}

} // namespace

// Links.

ZQ_EXPORT HLink kemu_create_link(PythonAgent* agent, HTrelline path)
{
    return runTracingExport("kemu_create_link", agent, HLink{0}, HLink{0},
                            [path](PythonAgent& a, util::Log*) {
                                return a.lazyGetCorrelation().createLink(
                                    path, correlation::Link::SpanIdUniqueness::DEFAULT,
                                    correlation::Link::ExternalData{});
                            });
}

ZQ_EXPORT HLink kemu_create_local_link(PythonAgent* agent, HTrelline path, SensorId linkSensorId,
                                       bool flag)
{
    return runTracingExport("kemu_create_local_link", agent, HLink{0}, HLink{0},
                            [=](PythonAgent& a, util::Log*) {
                                return tracingLayer(a).createLocalLink(path, linkSensorId, flag);
                            });
}

ZQ_EXPORT HLink kemu_duplicate_link(PythonAgent* agent, HLink link)
{
    return runTracingExport(
        "kemu_duplicate_link", agent, HLink{0}, HLink{0},
        [link](PythonAgent& a, util::Log*) { return a.lazyGetCorrelation().duplicateLink(link); });
}

ZQ_EXPORT void kemu_delete_link(PythonAgent* agent, HLink link)
{
    runVoidTracingExport("kemu_delete_link", agent, [link](PythonAgent& a, util::Log*) {
        a.lazyGetCorrelation().deleteLink(link);
    });
}

ZQ_EXPORT bool kemu_add_link(PythonAgent* agent, HTrelline path, HLink link,
                             std::int32_t linkSensorId, bool flag)
{
    return runTracingExport("kemu_add_link", agent, false, false, [=](PythonAgent& a, util::Log*) {
        return a.lazyGetCorrelation().addLink(path, flag, linkSensorId, link, -1);
    });
}

// Tags into the caller's buffer.

ZQ_EXPORT std::size_t kemu_get_vostrelan_tag(PythonAgent* agent, char* destination,
                                             std::size_t capacity, HLink link)
{
    return runTracingExport("kemu_get_vostrelan_tag", agent, std::size_t{0}, std::size_t{0},
                            [=](PythonAgent& a, util::Log*) {
                                return sorbanixpython::copyOutText(
                                    tracingLayer(a).getVendorTag(link), destination, capacity);
                            });
}

ZQ_EXPORT std::size_t kemu_get_traceparent_tag(PythonAgent* agent, char* destination,
                                               std::size_t capacity, HLink link)
{
    return runTracingExport("kemu_get_traceparent_tag", agent, std::size_t{0}, std::size_t{0},
                            [=](PythonAgent& a, util::Log*) {
                                return sorbanixpython::copyOutText(
                                    tracingLayer(a).getTraceparentTag(link), destination,
                                    capacity);
                            });
}

ZQ_EXPORT std::size_t kemu_get_tracestate_tag(PythonAgent* agent, char* destination,
                                              std::size_t capacity, HLink link, bool flag)
{
    return runTracingExport("kemu_get_tracestate_tag", agent, std::size_t{0}, std::size_t{0},
                            [=](PythonAgent& a, util::Log*) {
                                return sorbanixpython::copyOutText(
                                    tracingLayer(a).getTracestateTag(link, flag), destination,
                                    capacity);
                            });
}

ZQ_EXPORT std::size_t kemu_get_byte_tag(PythonAgent* agent, std::uint8_t* destination,
                                        std::size_t capacity, HLink link)
{
    return runTracingExport(
        "kemu_get_byte_tag", agent, std::size_t{0}, std::size_t{0},
        [=](PythonAgent& a, util::Log*) {
            const correlation::Link::SerializedBlobData blob =
                a.lazyGetCorrelation().linkToBlobData(link, kBlobTagLimit);
            if (destination != nullptr && !blob.empty() && capacity >= blob.size()) {
                std::memcpy(destination, blob.bytes.data(), blob.size());
            }
            return blob.size();
        });
}

// Tag triples through owners.

ZQ_EXPORT const char** kemu_get_tracing_tags(PythonAgent* agent, HLink link, bool flag,
                                             Cleanup** cleanup)
{
    return runTracingExport("kemu_get_tracing_tags", agent, static_cast<const char**>(nullptr),
                            static_cast<const char**>(nullptr),
                            [=](PythonAgent& a, util::Log* log) {
                                UTIL_REQUIRE_ARGUMENT(cleanup != nullptr);
                                PythonCorrelation& layer = tracingLayer(a);
                                return handOutTriple(cleanup, log, layer.getVendorTag(link),
                                                     layer.getTraceparentTag(link),
                                                     layer.getTracestateTag(link, flag));
                            });
}

ZQ_EXPORT const char** kemu_create_merged_trace_tags(PythonAgent* agent, HLink link, bool flag,
                                                     const char* traceParent,
                                                     const char* traceState, Cleanup** cleanup)
{
    return runTracingExport(
        "kemu_create_merged_trace_tags", agent, static_cast<const char**>(nullptr),
        static_cast<const char**>(nullptr), [=](PythonAgent& a, util::Log* log) {
            UTIL_REQUIRE_ARGUMENT(cleanup != nullptr);
            const correlation::Link::ExternalTraceContextData incoming =
                correlation::Link::ExternalTraceContextData::fromTexts(traceParent, traceState);
            // The three texts in one string, which the owner keeps: written into the string of
            // the thread's spare owner, a steady caller allocates nothing for them.
            return callerArray(handOutCleanup(
                cleanup, log, sorbanixpython::JoinedStringsBuffer::obtain(),
                [&](sorbanixpython::JoinedStringsBuffer& o) {
                    correlation::Link::TagTexts texts;
                    texts.bytes = o.takeBytesAsLeft();
                    const bool written =
                        a.lazyGetCorrelation().linkToString(link, &incoming, texts, flag);
                    // No tags: an owner without texts is still handed out (the result is null).
                    return o.adopt(std::move(texts.bytes), texts.starts.data(),
                                   written ? texts.starts.size() : 0);
                }));
        });
}

ZQ_EXPORT const char** kemu_create_add_serialize_link(PythonAgent* agent, HTrelline path,
                                                      SensorId sensorId, bool flag,
                                                      std::int32_t taggingMode,
                                                      const char* traceParent,
                                                      const char* traceState, Cleanup** cleanup)
{
    static constexpr const char* kName = "kemu_create_add_serialize_link";
    return runTracingExport(
        kName, agent, static_cast<const char**>(nullptr), static_cast<const char**>(nullptr),
        [=](PythonAgent& a, util::Log* log) -> const char** {
            UTIL_REQUIRE_ARGUMENT(cleanup != nullptr);
            PythonCorrelation& layer = tracingLayer(a);
            // A mode or sensor no caller can mean gets no owner rather than three empty texts.
            if (!layer.acceptsTaggingMode(taggingMode, kName) ||
                !layer.acceptsSensorId(sensorId, kName)) {
                return nullptr;
            }
            technology::python::tracing::SerializedTags output;
            // The texts go back as the core left them, whatever it answered.
            (void)layer.createAddSerializeLink(path, sensorId, flag, taggingMode,
                                               traceContextInput(traceParent, traceState), output);
            return handOutTriple(cleanup, log, std::move(output.tag.text()),
                                 std::move(output.traceParent.text()),
                                 std::move(output.traceState.text()));
        });
}

ZQ_EXPORT bool kemu_create_add_serialize_link_to_blob(
    PythonAgent* agent, HTrelline path, SensorId sensorId, bool flag, std::int32_t taggingMode,
    const char* traceParent, const char* traceState, std::int32_t* blobSize, std::uint8_t** blob,
    std::size_t* traceParentLength, const char** traceParentOut, std::size_t* traceStateLength,
    const char** traceStateOut, Cleanup** cleanup)
{
    static constexpr const char* kName = "kemu_create_add_serialize_link_to_blob";
    return runTracingExport(kName, agent, false, false, [=](PythonAgent& a, util::Log* log) {
        UTIL_REQUIRE_ARGUMENT(cleanup != nullptr);
        UTIL_REQUIRE_ARGUMENT(blobSize != nullptr);
        UTIL_REQUIRE_ARGUMENT(blob != nullptr);
        UTIL_REQUIRE_ARGUMENT(traceParentLength != nullptr);
        UTIL_REQUIRE_ARGUMENT(traceParentOut != nullptr);
        UTIL_REQUIRE_ARGUMENT(traceStateLength != nullptr);
        UTIL_REQUIRE_ARGUMENT(traceStateOut != nullptr);
        PythonCorrelation& layer = tracingLayer(a);
        if (!layer.acceptsTaggingMode(taggingMode, kName) ||
            !layer.acceptsSensorId(sensorId, kName)) {
            return false;
        }
        technology::python::tracing::SerializedTags output;
        std::int32_t size = 0;
        std::optional<std::string> bytes =
            layer.createAddSerializeLinkToBlob(path, sensorId, flag, taggingMode,
                                               traceContextInput(traceParent, traceState), output,
                                               size);
        return handOutCleanup<sorbanixpython::PythonBinaryTagResult>(
            cleanup, log, [&](sorbanixpython::PythonBinaryTagResult& owner) {
                if (size > 0 && bytes.has_value()) {
                    owner.bytes = std::move(*bytes);
                }
                owner.first = std::move(output.traceParent.text());
                owner.second = std::move(output.traceState.text());
                // Nothing below can fail: every out-argument is written, or none.
                *blobSize = static_cast<std::int32_t>(owner.bytes.size());
                *blob = owner.bytes.empty() ? nullptr
                                            : reinterpret_cast<std::uint8_t*>(owner.bytes.data());
                *traceParentLength = owner.first.size();
                *traceParentOut = owner.first.c_str();
                *traceStateLength = owner.second.size();
                *traceStateOut = owner.second.c_str();
                return true;
            });
    });
}

// Response tags.

ZQ_EXPORT char*** kemu_create_response_headers(PythonAgent* agent, HTrelline path,
                                               std::size_t* count, Cleanup** cleanup)
{
    return runTracingExport(
        "kemu_create_response_headers", agent, static_cast<char***>(nullptr),
        static_cast<char***>(nullptr), [=](PythonAgent& a, util::Log* log) -> char*** {
            UTIL_REQUIRE_ARGUMENT(cleanup != nullptr);
            UTIL_REQUIRE_ARGUMENT(count != nullptr);
            const std::unique_ptr<correlation::ResponseTaggingHeaders> headers =
                a.lazyGetCorrelation().createCurrentNodeResponseTaggingHeaders(path);
            if (headers == nullptr) {
                return nullptr;
            }
            // The map orders by CCSID first; the caller gets the names in byte order.
            using Entry = correlation::ResponseTaggingHeaders::Map::value_type;
            std::vector<const Entry*> entries;
            entries.reserve(headers->headers().size());
            for (const Entry& entry : headers->headers()) {
                entries.push_back(&entry);
            }
            std::stable_sort(entries.begin(), entries.end(), [](const Entry* x, const Entry* y) {
                return x->first.bytes() < y->first.bytes();
            });
            return handOutCleanup<sorbanixpython::StringMultiMapBuffer>(
                cleanup, log, [&](sorbanixpython::StringMultiMapBuffer& owner) {
                    std::vector<std::string_view> values;
                    for (const Entry* entry : entries) {
                        values.clear();
                        for (const basics::string::EncodedString& value : entry->second) {
                            values.push_back(value.bytes());
                        }
                        owner.add(entry->first.bytes(), values);
                    }
                    *count = owner.count();
                    return owner.entries();
                });
        });
}

ZQ_EXPORT void kemu_set_response_tags(PythonAgent* agent, HTrelline path,
                                      const char* traceResponse, const char* zqTraceState)
{
    runVoidTracingExport("kemu_set_response_tags", agent, [=](PythonAgent& a, util::Log*) {
        tracingLayer(a).setResponseTags(path, sorbanixpython::nullSafeLength(traceResponse),
                                        traceResponse,
                                        sorbanixpython::nullSafeLength(zqTraceState),
                                        zqTraceState);
    });
}

// Trace context and process data.

ZQ_EXPORT bool kemu_get_trace_data(PythonAgent* agent, HTrelline path, char* traceIdBuffer,
                                   std::size_t traceIdBufferSize, char* spanIdBuffer,
                                   std::size_t spanIdBufferSize, bool* ignored)
{
    return runTracingExport(
        "kemu_get_trace_data", agent, false, false, [=](PythonAgent& a, util::Log* log) {
            UTIL_REQUIRE_ARGUMENT(ignored != nullptr);
            constexpr std::size_t kTraceIdText = correlation::TraceId::SIZE * 2 + 1;
            constexpr std::size_t kSpanIdText = sizeof(correlation::SpanId) * 2 + 1;
            if (traceIdBufferSize != 0 &&
                (traceIdBuffer == nullptr || traceIdBufferSize < kTraceIdText)) {
                util::Log::logMessage(log, util::Log::LEVEL_WARNING,
                                      "kemu_get_trace_data: invalid traceIdBuffer / "
                                      "traceIdBufferSize, or the buffer size is too small");
                return false;
            }
            if (spanIdBufferSize != 0 &&
                (spanIdBuffer == nullptr || spanIdBufferSize < kSpanIdText)) {
                util::Log::logMessage(log, util::Log::LEVEL_WARNING,
                                      "kemu_get_trace_data: invalid spanIdBuffer / "
                                      "spanIdBufferSize, or the buffer size is too small");
                return false;
            }
            correlation::Correlation& core = a.lazyGetCorrelation();
            const std::optional<correlation::CurrentNodeContext> context =
                core.getCurrentNodeContext(path);
            if (!context.has_value()) {
                debugCorrelation(a, log, "kemu_get_trace_data: no trace context available");
                return false;
            }
            if (context->traceId == nullptr && !context->spanIdSet) {
                debugCorrelation(a, log,
                                 "kemu_get_trace_data: current trace context is missing trace "
                                 "or span ID");
                return false;
            }
            if (traceIdBufferSize != 0) {
                writeHexId(context->traceId != nullptr ? context->traceId->bytes().data()
                                                       : nullptr,
                           correlation::TraceId::SIZE, traceIdBuffer);
            }
            if (spanIdBufferSize != 0) {
                writeHexId(context->spanIdSet ? context->spanId.data() : nullptr,
                           context->spanId.size(), spanIdBuffer);
            }
            *ignored = core.isIgnoredPath(path);
            return true;
        });
}

ZQ_EXPORT std::int32_t kemu_deserialize_server_id_from_xzqc(PythonAgent* agent,
                                                            const char* header)
{
    // Needs no tracing layer: it answers before the agent's initialisation too.
    return sorbanixpython::runExport("kemu_deserialize_server_id_from_xzqc", agent,
                                     std::int32_t{0}, std::int32_t{0},
                                     [header](PythonAgent&, util::Log*) {
                                         UTIL_REQUIRE_ARGUMENT(header != nullptr);
                                         return util::XzqcParser::parseServerIdFromXzqc(header)
                                             .value_or(0);
                                     });
}

ZQ_EXPORT const char** kemu_get_enrichment_metadata(PythonAgent* agent, std::size_t* count,
                                                    Cleanup** cleanup)
{
    // Needs no tracing layer: the process group's identity is known from the agent's creation.
    return sorbanixpython::runExport(
        "kemu_get_enrichment_metadata", agent, static_cast<const char**>(nullptr),
        static_cast<const char**>(nullptr), [=](PythonAgent& a, util::Log* log) {
            UTIL_REQUIRE_ARGUMENT(cleanup != nullptr);
            UTIL_REQUIRE_ARGUMENT(count != nullptr);
            // One value per key (the last one read), keys in byte order.
            const std::map<std::string, std::string> metadata = a.readEnrichmentMetadata();
            return callerArray(handOutCleanup<StringsBuffer>(cleanup, log, [&](StringsBuffer& o) {
                for (const auto& [key, value] : metadata) {
                    o.add(key);
                    o.add(value);
                }
                *count = o.size();
                return o.finish();
            }));
        });
}
