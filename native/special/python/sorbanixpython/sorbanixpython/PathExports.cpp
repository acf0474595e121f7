// Paths and method nodes: the sensors open and end paths, enter and leave methods, report errors,
// register their methods and hand over autosensor frames. The bodies only convert the C values
// and forward them to the Python tracing layer, the tracing core or the method registry.
#include <sorbanixpython/Export.h>
#include <sorbanixpython/ExportFrame.h>
#include <sorbanixpython/TracingExports.h>

#include <technology/python/MethodFlags.h>
#include <technology/python/PythonAgent.h>
#include <technology/python/tracing/PythonCorrelation.h>
#include <technology/python/tracing/PythonMethodDescriptor.h>

#include <correlation/AttachmentValue.h>
#include <correlation/AutoSensorContext.h>
#include <correlation/Correlation.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/attachments/AutosensorAttachment.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>
#include <util/HashableString.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

using correlation::HLink;
using correlation::HTrelline;
using correlation::MethodId;
using correlation::SensorId;
using correlation::SerialNo;
using sorbanixpython::runTracingExport;
using sorbanixpython::runVoidTracingExport;
using sorbanixpython::tracingLayer;
using technology::python::PythonAgent;
using technology::python::tracing::PythonCorrelation;

namespace {

/// A caller's text as the tracing layer's UTF-8 record member (null: empty).
basics::string::EncodedString utf8(const char* text)
{
    return basics::string::EncodedString(text, util::ccsid::UTF8);
}

/// The most frames one autosensor sample of the interpreter carries.
constexpr std::size_t kMaxAutosensorFrames = 2048;

} // namespace

ZQ_EXPORT HTrelline kemu_start_path(PythonAgent* agent, HLink link, SensorId sensorId)
{
    // 0 answers a refusal and an exception alike; the caller then has no path handle to pass to
    // the other exports.
    return runTracingExport("kemu_start_path", agent, HTrelline{0}, HTrelline{0},
                            [link, sensorId](PythonAgent& a, util::Log*) {
                                // tracingLayer dereferences the agent's correlation pointer
                                // without a test, relying on the guard in runTracingExport. Under
                                // runExport an agent whose initialisation stopped early would
                                // reach this line with a null pointer.
                                return tracingLayer(a).startPath(link, sensorId);
                            });
}

ZQ_EXPORT HTrelline kemu_start_path_with_tags(PythonAgent* agent, const char* zqTag,
                                              const char* traceParent, const char* traceState,
                                              SensorId sensorId)
{
    return runTracingExport(
        "kemu_start_path_with_tags", agent, HTrelline{0}, HTrelline{0},
        [=](PythonAgent& a, util::Log*) {
            // The record is filled with the trace context first and zqTag last, while the export
            // takes zqTag first. The three are texts of one type, so a swapped order would
            // compile. A null tag becomes an empty text here.
            const technology::python::tracing::TraceContextTags tags{
                utf8(traceParent), utf8(traceState), utf8(zqTag)};
            return tracingLayer(a).startPathWithTags(tags, sensorId);
        });
}

ZQ_EXPORT HTrelline kemu_start_path_with_blob_tags(PythonAgent* agent, const std::uint8_t* zqTag,
                                                   std::int32_t zqTagSize,
                                                   const char* traceParent,
                                                   const char* traceState, SensorId sensorId)
{
    return runTracingExport(
        "kemu_start_path_with_blob_tags", agent, HTrelline{0}, HTrelline{0},
        [=](PythonAgent& a, util::Log*) {
            // Each of these checks throws on null, which the frame logs before it answers 0.
            // Unlike in kemu_start_path_with_tags, a caller without trace context has to pass
            // empty texts, not null.
            UTIL_REQUIRE_ARGUMENT(zqTag != nullptr);
            UTIL_REQUIRE_ARGUMENT(traceParent != nullptr);
            UTIL_REQUIRE_ARGUMENT(traceState != nullptr);
            // The tag stays raw bytes with a length, since binary data may hold zero bytes that
            // would end a C text early; only the two trace context texts are converted.
            const technology::python::tracing::BlobTraceTags tags{
                utf8(traceParent), utf8(traceState), zqTag, zqTagSize};
            return tracingLayer(a).startPathWithBlobTags(tags, sensorId);
        });
}

ZQ_EXPORT HTrelline kemu_start_path_with_byte_tag(PythonAgent* agent, const std::uint8_t* tag,
                                                  std::int32_t tagSize, SensorId sensorId)
{
    return runTracingExport("kemu_start_path_with_byte_tag", agent, HTrelline{0}, HTrelline{0},
                            [=](PythonAgent& a, util::Log*) {
                                return tracingLayer(a).startPathWithByteTag(tag, tagSize,
                                                                            sensorId);
                            });
}

ZQ_EXPORT HTrelline kemu_start_path_with_server_id(PythonAgent* agent, HLink link,
                                                   SensorId sensorId, std::int32_t serverId)
{
    return runTracingExport(
        "kemu_start_path_with_server_id", agent, HTrelline{0}, HTrelline{0},
        [link, sensorId, serverId](PythonAgent& a, util::Log*) {
            // The path is started in the core itself, past the tracing layer's start methods, so
            // the sensor id check has to be asked for here. A rejected id returns 0 as a normal
            // result: the frame sees no exception and writes no line for it.
            if (!tracingLayer(a).acceptsSensorId(sensorId, "kemu_start_path_with_server_id")) {
                return HTrelline{0};
            }
            correlation::ExternalPathData external;
            external.serverId = serverId;
            // Made once, by the first call that gets here, and shared by the later ones. The
            // language lets only one thread initialise it, and being const it is the same for each
            // path.
            static const correlation::OptionalPathData optional;
            return a.lazyGetCorrelation().startPath(sensorId, -1, link, external, optional);
        });
}

ZQ_EXPORT HTrelline kemu_start_local_path(PythonAgent* agent, HLink localLink, SensorId sensorId)
{
    return runTracingExport("kemu_start_local_path", agent, HTrelline{0}, HTrelline{0},
                            [localLink, sensorId](PythonAgent& a, util::Log*) {
                                // kemu_start_path has the same parameter types, so the compiler
                                // cannot notice a local link given to the wrong one of the two.
                                return tracingLayer(a).startLocalPath(localLink, sensorId);
                            });
}

ZQ_EXPORT void kemu_end_path(PythonAgent* agent, HTrelline path)
{
    runVoidTracingExport("kemu_end_path", agent, [path](PythonAgent& a, util::Log*) {
        // Paths from the start exports above end here, in the core. The caller gets no result, so
        // a refused call looks like a path that was ended.
        a.lazyGetCorrelation().endPath(path, -1);
    });
}

ZQ_EXPORT bool kemu_is_ignored_path(PythonAgent* agent, HTrelline path)
{
    return runTracingExport("kemu_is_ignored_path", agent, false, false,
                            [path](PythonAgent& a, util::Log*) {
                                // false is also the refusal value: a caller that asks a halted
                                // agent is told the path is not ignored, and the frame then
                                // refuses its further calls in turn.
                                return a.lazyGetCorrelation().isIgnoredPath(path);
                            });
}

ZQ_EXPORT void kemu_signal_error(PythonAgent* agent, HTrelline path, std::uint8_t errorCode)
{
    runVoidTracingExport("kemu_signal_error", agent, [path, errorCode](PythonAgent& a, util::Log*) {
        a.lazyGetCorrelation().signalError(path, errorCode);
    });
}

ZQ_EXPORT bool kemu_report_error(PythonAgent* agent, HTrelline path, SerialNo serialNo,
                                 MethodId methodId)
{
    return runTracingExport("kemu_report_error", agent, false, false,
                            [=](PythonAgent& a, util::Log*) {
                                // Unlike kemu_method_exception, which goes through the tracing
                                // layer and returns nothing, this calls the core and hands back
                                // its answer; false may also be a refusal or an exception.
                                return a.lazyGetCorrelation().exceptionEvent(path, serialNo,
                                                                             methodId, -1, nullptr);
                            });
}

ZQ_EXPORT SerialNo kemu_method_enter(PythonAgent* agent, HTrelline path, MethodId methodId,
                                     std::uint32_t flags)
{
    // The serial number returned is what kemu_method_exit, kemu_method_exception and
    // kemu_report_error take, so the caller has to keep it until the exit. 0 answers a refusal or
    // an exception.
    return runTracingExport("kemu_method_enter", agent, SerialNo{0}, SerialNo{0},
                            [path, methodId, flags](PythonAgent& a, util::Log*) {
                                // The caller's flags are translated by methodNodeFlagWord before
                                // the tracing layer gets them, whereas kemu_register_method passes
                                // its flags on unchanged.
                                return tracingLayer(a).methodEnter(
                                    path, methodId, technology::python::methodNodeFlagWord(flags));
                            });
}

ZQ_EXPORT bool kemu_method_exit(PythonAgent* agent, HTrelline path, SerialNo serialNo)
{
    return runTracingExport(
        "kemu_method_exit", agent, false, false, [path, serialNo](PythonAgent& a, util::Log*) {
            // Only the serial number is set; the rest of the parameter keeps its defaults.
            correlation::MethodNodeParameter parameter;
            parameter.serialNo = serialNo;
            return a.lazyGetCorrelation().methodExitInternal(path, parameter, false);
        });
}

ZQ_EXPORT void kemu_method_exception(PythonAgent* agent, HTrelline path, SerialNo serialNo)
{
    runVoidTracingExport("kemu_method_exception", agent,
                         [path, serialNo](PythonAgent& a, util::Log*) {
                             tracingLayer(a).methodException(path, serialNo);
                         });
}

ZQ_EXPORT MethodId kemu_register_method(PythonAgent* agent, const char* className,
                                        const char* methodName, const char* fileName,
                                        std::int32_t flags)
{
    // The method registry exists from the agent's creation: no tracing layer needed.
    return sorbanixpython::runExport(
        "kemu_register_method", agent, MethodId{0}, MethodId{0}, [=](PythonAgent& a, util::Log*) {
            // Null has to become an empty text before the std::strlen calls below, whose behaviour
            // on a null pointer is undefined.
            const auto text = [](const char* t) { return t != nullptr ? t : ""; };
            const char* const cls = text(className);
            const char* const method = text(methodName);
            const char* const file = text(fileName);
            // The lengths count bytes without the NUL, so a method name "run" goes with 3. The
            // flags stand between the method and the file, not last as in the export.
            return technology::python::tracing::registerMethod(
                a.getMethodRegistry(), cls, std::strlen(cls), method, std::strlen(method), flags,
                file, std::strlen(file));
        });
}

ZQ_EXPORT bool kemu_add_autosensor_sample(PythonAgent* agent, HTrelline path,
                                          std::size_t frameCount, const MethodId* methodIds,
                                          std::uint64_t threadId)
{
    return runTracingExport(
        "kemu_add_autosensor_sample", agent, false, false, [=](PythonAgent& a, util::Log*) {
            // A sample without frames or without ids throws: it is logged and answered with false
            // before the core is asked for anything.
            UTIL_REQUIRE_ARGUMENT(frameCount > 0);
            UTIL_REQUIRE_ARGUMENT(methodIds != nullptr);
            // The caller's first kMaxAutosensorFrames ids, last one first: only those are read.
            const std::size_t used = std::min(frameCount, kMaxAutosensorFrames);
            correlation::Correlation& core = a.lazyGetCorrelation();
            correlation::AutosensorSample sample;
            sample.frames.reserve(used);
            // The test reads i before lowering it, so the unsigned index ends at 0 and no wrapped
            // value is used. With 3 ids the loop reads 2, 1, 0; with 3000, `used` is 2048, the
            // loop reads 2047 down to 0, and the ids from index 2048 on are dropped.
            for (std::size_t i = used; i-- > 0;) {
                sample.frames.push_back({methodIds[i], 0});
            }
            // Taken now, on the clock of the path's start: the record sends its offset from it.
            sample.timestamp = core.getTimestampOrNow(-1);
            // The sample lives on this stack for the call; the core keeps its own copy.
            return core.addAutoSensorSample(path, correlation::AttachmentValue::complex(&sample),
                                            correlation::SampleType::UNDEFINED, threadId, 0);
        });
}

ZQ_EXPORT void kemu_set_next_node_span_kind(PythonAgent* agent, HTrelline path,
                                            std::int32_t spanKind)
{
    runVoidTracingExport(
        "kemu_set_next_node_span_kind", agent, [path, spanKind](PythonAgent& a, util::Log*) {
            // The caller counts from 0, the core from 1; the largest value wraps instead of
            // overflowing.
            const auto kind = static_cast<std::int32_t>(static_cast<std::uint32_t>(spanKind) + 1U);
            // 0 arrives as 1. 2147483647 becomes 2147483648 in unsigned arithmetic and -2147483648
            // after the cast back; the same sum on signed numbers would be undefined behaviour.
            a.lazyGetCorrelation().setNextNodeSpanKind(path, kind);
        });
}

ZQ_EXPORT void kemu_set_next_node_customservice(PythonAgent* agent, HTrelline path,
                                                const char* customService)
{
    runVoidTracingExport("kemu_set_next_node_customservice", agent,
                         [path, customService](PythonAgent& a, util::Log*) {
                             // The length comes from nullSafeLength because std::strlen must not
                             // be given null; a null customService goes on as a null pointer with
                             // length 0.
                             const util::HashableString text = tracingLayer(a).convertString(
                                 customService, sorbanixpython::nullSafeLength(customService));
                             // The conversion is finished before the core is called, so if it
                             // throws, the core's setting for the next node is left untouched.
                             a.lazyGetCorrelation().setNextNodeCustomService(path, text);
                         });
}
