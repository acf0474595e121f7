// Attachments: the sensors obtain an attachment's handle, set single fields, fill whole
// attachments from an intercepted call and pin an attachment for a burst of writes. The bodies
// convert the C values and forward them to the Python tracing layer or the tracing core.
#include <sorbanixpython/AttachmentExports.h>
#include <sorbanixpython/Export.h>
#include <sorbanixpython/ExportFrame.h>

#include <technology/python/PythonAgent.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <agent/Configuration.h>
#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <util/HashableString.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

using correlation::HAttachment;
using correlation::HTrelline;
using correlation::SerialNo;
using sorbanixpython::nullSafeLength;
using sorbanixpython::nullSafeView;
using sorbanixpython::runTracingExport;
using sorbanixpython::runVoidTracingExport;
using sorbanixpython::tracingLayer;
using technology::python::PythonAgent;
using technology::python::tracing::PythonCorrelation;

namespace {

/// A caller's text cut by the web-request limit (null: empty).
util::HashableString webRequestText(const PythonCorrelation& layer, const char* text)
{
    return layer.convertWebRequestString(text, nullSafeLength(text));
}

/// A caller's text cut by the standard limit (null: empty).
util::HashableString standardText(const PythonCorrelation& layer, const char* text)
{
    return layer.convertString(text, nullSafeLength(text));
}

/// Writes one value built by the export into a field; the core's answer.
template <class MakeValue>
bool setFieldExport(const char* name, PythonAgent* agent, HTrelline path, HAttachment attachment,
                    std::int32_t field, MakeValue&& makeValue) noexcept
{
    return runTracingExport(name, agent, false, false, [&](PythonAgent& a, util::Log*) {
        return a.lazyGetCorrelation().setAttachmentField(path, attachment, field, makeValue());
    });
}

} // namespace

ZQ_EXPORT HAttachment kemu_get_attachment_handle(PythonAgent* agent, HTrelline path,
                                                 SerialNo serialNo, std::int32_t typeId,
                                                 std::int32_t location, std::int32_t version)
{
    return runTracingExport(
        "kemu_get_attachment_handle", agent, HAttachment{0}, HAttachment{0},
        [=](PythonAgent& a, util::Log*) {
            return a.lazyGetCorrelation().getAttachment(path, serialNo,
                                                        static_cast<std::uint32_t>(typeId),
                                                        location,
                                                        static_cast<std::uint32_t>(version));
        });
}

ZQ_EXPORT HAttachment kemu_begin_attachment_fast_access(PythonAgent* agent, HTrelline path,
                                                        HAttachment attachment)
{
    return runTracingExport("kemu_begin_attachment_fast_access", agent, HAttachment{0},
                            HAttachment{0}, [=](PythonAgent& a, util::Log*) {
                                return a.lazyGetCorrelation().getAttachmentPtr(path, attachment);
                            });
}

ZQ_EXPORT bool kemu_end_attachment_fast_access(PythonAgent* agent, HAttachment directHandle)
{
    return runTracingExport("kemu_end_attachment_fast_access", agent, false, false,
                            [=](PythonAgent& a, util::Log*) {
                                return a.lazyGetCorrelation().releaseAttachmentPtr(directHandle);
                            });
}

ZQ_EXPORT bool kemu_set_attachment_field_int(PythonAgent* agent, HTrelline path,
                                             HAttachment attachment, std::int32_t field,
                                             std::int64_t value)
{
    return setFieldExport("kemu_set_attachment_field_int", agent, path, attachment, field,
                          [value] { return correlation::AttachmentValue::integer(value); });
}

ZQ_EXPORT bool kemu_set_attachment_field_boolean(PythonAgent* agent, HTrelline path,
                                                 HAttachment attachment, std::int32_t field,
                                                 bool value)
{
    return setFieldExport("kemu_set_attachment_field_boolean", agent, path, attachment, field,
                          [value] { return PythonCorrelation::booleanValue(value); });
}

ZQ_EXPORT bool kemu_set_attachment_field_double(PythonAgent* agent, HTrelline path,
                                                HAttachment attachment, std::int32_t field,
                                                double value)
{
    return setFieldExport("kemu_set_attachment_field_double", agent, path, attachment, field,
                          [value] { return correlation::AttachmentValue::doubleValue(value); });
}

ZQ_EXPORT bool kemu_set_attachment_field_string(PythonAgent* agent, HTrelline path,
                                                HAttachment attachment, std::int32_t field,
                                                const char* text, std::int32_t limitCode,
                                                bool cache)
{
    return runTracingExport(
        "kemu_set_attachment_field_string", agent, false, false,
        [=](PythonAgent& a, util::Log*) {
            const std::size_t minimumLength =
                cache ? a.getConfiguration()->cachedStringMinimumLength : 0;
            return tracingLayer(a).setStringField(path, attachment, field, text, limitCode, cache,
                                                  minimumLength);
        });
}

ZQ_EXPORT bool kemu_set_attachment_field_string_unavailable(PythonAgent* agent, HTrelline path,
                                                            HAttachment attachment,
                                                            std::int32_t field)
{
    return setFieldExport("kemu_set_attachment_field_string_unavailable", agent, path,
                          attachment, field, [] { return PythonCorrelation::unavailableStringValue(); });
}

ZQ_EXPORT bool kemu_set_attachment_field_bytes(PythonAgent* agent, HTrelline path,
                                               HAttachment attachment, std::int32_t field,
                                               const std::uint8_t* data, std::size_t size)
{
    return setFieldExport("kemu_set_attachment_field_bytes", agent, path, attachment, field,
                          [data, size] { return PythonCorrelation::bytesValue(data, size); });
}

ZQ_EXPORT bool kemu_set_attachment_field_sql_string(PythonAgent* agent, HTrelline path,
                                                    HAttachment attachment, std::int32_t field,
                                                    const char* sql, std::int32_t methodType,
                                                    std::int32_t sizeLimit, bool reuse)
{
    return runTracingExport("kemu_set_attachment_field_sql_string", agent, false, false,
                            [=](PythonAgent& a, util::Log*) {
                                return tracingLayer(a).setSqlField(path, attachment, field, sql,
                                                                   methodType, sizeLimit, reuse);
                            });
}

ZQ_EXPORT void kemu_set_webrequest_attachment_field_key_values_array(
    PythonAgent* agent, HTrelline path, HAttachment attachment, std::int32_t field,
    KemuKeyValues keyValues, std::size_t count)
{
    runVoidTracingExport("kemu_set_webrequest_attachment_field_key_values_array", agent,
                         [=](PythonAgent& a, util::Log*) {
                             tracingLayer(a).setWebRequestKeyValuesArray(path, attachment, field,
                                                                         keyValues, count);
                         });
}

ZQ_EXPORT void kemu_fill_web_request_attachment_enter(
    PythonAgent* agent, HTrelline path, HAttachment attachment, const char* clientIp,
    const char* requestMethod, const char* uri, const char* queryString, const char* httpTag,
    const char* requestedHostName, const char* applicationId, const char* serverName,
    const char* contextRoot, const char* const* forwardedFor, std::size_t forwardedForCount,
    const char* remoteAddress, KemuKeyValues requestHeaders, std::size_t requestHeaderCount,
    KemuKeyValues requestAttributes, std::size_t requestAttributeCount)
{
    runVoidTracingExport(
        "kemu_fill_web_request_attachment_enter", agent, [&](PythonAgent& a, util::Log*) {
            // The texts go down as the caller's bytes; the attachment cuts and copies each once.
            tracingLayer(a).fillWebRequestAttachmentEnter(
                path, attachment, nullSafeView(clientIp), nullSafeView(requestMethod),
                nullSafeView(uri), nullSafeView(queryString), nullSafeView(httpTag),
                nullSafeView(requestedHostName), nullSafeView(applicationId),
                nullSafeView(serverName), nullSafeView(contextRoot), forwardedFor,
                forwardedForCount, nullSafeView(remoteAddress), requestHeaders, requestHeaderCount,
                requestAttributes, requestAttributeCount);
        });
}

ZQ_EXPORT void kemu_fill_web_request_attachment_exit(
    PythonAgent* agent, HTrelline path, HAttachment attachment, std::int64_t responseStatus,
    KemuKeyValues responseHeaders, std::size_t responseHeaderCount,
    KemuKeyValues requestParameters, std::size_t requestParameterCount)
{
    runVoidTracingExport("kemu_fill_web_request_attachment_exit", agent,
                         [=](PythonAgent& a, util::Log*) {
                             tracingLayer(a).fillWebRequestAttachmentExit(
                                 path, attachment, responseStatus, responseHeaders,
                                 responseHeaderCount, requestParameters, requestParameterCount);
                         });
}

ZQ_EXPORT void kemu_fill_client_web_request_attachment(
    PythonAgent* agent, HTrelline path, HAttachment attachment, const char* url,
    const char* method, std::int64_t responseCode, KemuKeyValues requestHeaders,
    std::size_t requestHeaderCount, KemuKeyValues responseHeaders,
    std::size_t responseHeaderCount)
{
    runVoidTracingExport(
        "kemu_fill_client_web_request_attachment", agent, [=](PythonAgent& a, util::Log*) {
            PythonCorrelation& layer = tracingLayer(a);
            layer.fillClientWebRequestAttachment(path, attachment, url, nullSafeLength(url),
                                                 webRequestText(layer, method), responseCode,
                                                 requestHeaders, requestHeaderCount,
                                                 responseHeaders, responseHeaderCount);
        });
}

ZQ_EXPORT void kemu_fill_remote_call_client_attachment(
    PythonAgent* agent, HTrelline path, HAttachment attachment, const char* serviceMethod,
    const char* serviceName, const char* serviceEndpoint, std::int64_t channelType,
    const char* channelEndpoint, std::int64_t protocolType, const char* protocolName)
{
    runVoidTracingExport(
        "kemu_fill_remote_call_client_attachment", agent, [=](PythonAgent& a, util::Log*) {
            PythonCorrelation& layer = tracingLayer(a);
            // A missing endpoint was not captured; the other missing texts are empty.
            const util::HashableString endpoint =
                serviceEndpoint != nullptr
                    ? standardText(layer, serviceEndpoint)
                    : PythonCorrelation::unavailableStringValue().getString();
            util::HashableString channel = standardText(layer, channelEndpoint);
            layer.fillRemoteClientAttachment(path, attachment, standardText(layer, serviceMethod),
                                             standardText(layer, serviceName), endpoint,
                                             channelType, channel, protocolType,
                                             standardText(layer, protocolName));
        });
}

ZQ_EXPORT void kemu_fill_exception_attachment(PythonAgent* agent, HTrelline path,
                                              SerialNo serialNo, std::size_t count,
                                              const char* const* throwables,
                                              const char* const* messages,
                                              const std::int64_t* objectIds,
                                              const char* stackTrace,
                                              std::size_t stackTraceLength)
{
    runVoidTracingExport(
        "kemu_fill_exception_attachment", agent, [=](PythonAgent& a, util::Log*) {
            UTIL_REQUIRE_ARGUMENT(count == 0 || throwables != nullptr);
            UTIL_REQUIRE_ARGUMENT(count == 0 || messages != nullptr);
            UTIL_REQUIRE_ARGUMENT(count == 0 || objectIds != nullptr);
            UTIL_REQUIRE_ARGUMENT(stackTraceLength == 0 || stackTrace != nullptr);
            // The serialised trace is kept whole: its length is the caller's, not a limit's.
            const util::HashableString trace(
                basics::string::EncodedString(stackTrace, stackTraceLength, util::ccsid::UTF8));
            tracingLayer(a).fillExceptionAttachment(path, serialNo, count, throwables, messages,
                                                    objectIds, trace);
        });
}

ZQ_EXPORT void kemu_fill_aws_lambda_client_attachment_enter(PythonAgent* agent, HTrelline path,
                                                            HAttachment attachment,
                                                            const char* functionName,
                                                            const char* region)
{
    runVoidTracingExport("kemu_fill_aws_lambda_client_attachment_enter", agent,
                         [=](PythonAgent& a, util::Log*) {
                             PythonCorrelation& layer = tracingLayer(a);
                             layer.fillAwsLambdaClientAttachmentEnter(
                                 path, attachment, standardText(layer, functionName),
                                 standardText(layer, region));
                         });
}

ZQ_EXPORT void kemu_fill_aws_lambda_client_attachment_exit(PythonAgent* agent, HTrelline path,
                                                           HAttachment attachment,
                                                           const char* requestId,
                                                           const char* traceId)
{
    runVoidTracingExport("kemu_fill_aws_lambda_client_attachment_exit", agent,
                         [=](PythonAgent& a, util::Log*) {
                             PythonCorrelation& layer = tracingLayer(a);
                             layer.fillAwsLambdaClientAttachmentExit(
                                 path, attachment, standardText(layer, requestId),
                                 standardText(layer, traceId));
                         });
}

ZQ_EXPORT void kemu_fill_faas_invocation_attachment(PythonAgent* agent, HTrelline path,
                                                    HAttachment attachment,
                                                    const char* primaryStableFunctionId,
                                                    const char* functionName,
                                                    const char* faasPlatform,
                                                    const char* cloudRegion)
{
    runVoidTracingExport("kemu_fill_faas_invocation_attachment", agent,
                         [=](PythonAgent& a, util::Log*) {
                             PythonCorrelation& layer = tracingLayer(a);
                             layer.fillFaasInvocationAttachment(
                                 path, attachment, standardText(layer, primaryStableFunctionId),
                                 standardText(layer, functionName),
                                 standardText(layer, faasPlatform),
                                 standardText(layer, cloudRegion));
                         });
}

ZQ_EXPORT HAttachment kemu_create_and_fill_azure_faas_invocation_attachment(
    PythonAgent* agent, HTrelline path, SerialNo serialNo, const char* functionName)
{
    return runTracingExport(
        "kemu_create_and_fill_azure_faas_invocation_attachment", agent, HAttachment{0},
        HAttachment{0}, [=](PythonAgent& a, util::Log*) {
            return a.createAndFillAzureFaasInvocationAttachment(
                path, serialNo,
                std::string_view(functionName != nullptr ? functionName : "",
                                 nullSafeLength(functionName)));
        });
}
