/*
 * Passes the attachment calls of PythonCorrelation on to AttachmentOperations for the tracing
 * core, and builds three special attachment values. Each forwarding method makes a short-lived
 * operations object from the layer's borrowed pointers, calls one operation on it and lets it go,
 * so nothing is kept in that object between calls. What does carry over is the layer's
 * limitWarnings, which is handed on by address. The value builders are static and need no layer at
 * all.
 */
#include <technology/python/tracing/AttachmentOperations.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <util/AgentLog.h>
#include <util/HashableString.h>

namespace technology::python::tracing {

// An explicit instantiation compiles the template's members for correlation::Correlation here,
// even those that no method below calls. A member that does not fit the core's interface therefore
// fails to build in this file.
template class AttachmentOperations<correlation::Correlation>;

namespace {

// Takes the layer as non-const, so the const method verifyAttachment cannot use it and builds its
// operations object by itself. A change to the constructor arguments has to be made in both
// places.
AttachmentOperations<correlation::Correlation> attachmentOperations(PythonCorrelation& layer)
{
    // The core is dereferenced here, so the layer must have been given a non-null core.
    // limitWarnings goes by address because the operations object dies after one call: a copy
    // would forget which limit codes were already warned about.
    return {*layer.correlation, layer.log, layer.flags, &layer.limitWarnings, layer.debugSwitch};
}

} // namespace

bool PythonCorrelation::verifyAttachment(HAttachment attachment) const
{
    // Works in a const method because limitWarnings is declared mutable, so its address is still a
    // pointer to a non-const object.
    return AttachmentOperations<correlation::Correlation>(*correlation, log, flags,
                                                          &limitWarnings, debugSwitch)
        .verifyAttachment(attachment);
}

void PythonCorrelation::setWebRequestKeyValuesArray(HTrelline path, HAttachment attachment,
                                                    std::int32_t field, KeyValuesArray keyValues,
                                                    std::size_t count)
{
    attachmentOperations(*this).setWebRequestKeyValuesArray(path, attachment, field, keyValues,
                                                            count);
}

void PythonCorrelation::fillWebRequestAttachmentEnter(
    HTrelline path, HAttachment attachment, std::string_view clientIp,
    std::string_view requestMethod, std::string_view uri, std::string_view query,
    std::string_view httpTag, std::string_view requestedHostName, std::string_view applicationId,
    std::string_view serverName, std::string_view contextRoot, const char* const* forwardedFor,
    std::size_t forwardedForCount, std::string_view remoteAddress, KeyValuesArray requestHeaders,
    std::size_t requestHeaderCount, KeyValuesArray requestAttributes,
    std::size_t requestAttributeCount)
{
    // Nine string_view arguments stand side by side, from clientIp to contextRoot. The compiler
    // cannot notice two of them swapped, so their order has to be kept by hand in the declaration,
    // here and in the operation.
    attachmentOperations(*this).fillWebRequestAttachmentEnter(
        path, attachment, clientIp, requestMethod, uri, query, httpTag, requestedHostName,
        applicationId, serverName, contextRoot, forwardedFor, forwardedForCount, remoteAddress,
        requestHeaders, requestHeaderCount, requestAttributes, requestAttributeCount);
}

void PythonCorrelation::fillWebRequestAttachmentExit(HTrelline path, HAttachment attachment,
                                                     std::int64_t responseStatus,
                                                     KeyValuesArray responseHeaders,
                                                     std::size_t responseHeaderCount,
                                                     KeyValuesArray requestParameters,
                                                     std::size_t requestParameterCount)
{
    // Response headers come before request parameters. Both pairs have the same types, so a swap
    // would compile and file the entries under the wrong fields.
    attachmentOperations(*this).fillWebRequestAttachmentExit(
        path, attachment, responseStatus, responseHeaders, responseHeaderCount,
        requestParameters, requestParameterCount);
}

void PythonCorrelation::fillClientWebRequestAttachment(
    HTrelline path, HAttachment attachment, const char* url, std::size_t urlLength,
    const util::HashableString& method, std::int64_t responseCode, KeyValuesArray requestHeaders,
    std::size_t requestHeaderCount, KeyValuesArray responseHeaders,
    std::size_t responseHeaderCount)
{
    // Here the request headers lead and the response headers follow, while
    // fillWebRequestAttachmentExit starts with the response headers.
    attachmentOperations(*this).fillClientWebRequestAttachment(
        path, attachment, url, urlLength, method, responseCode, requestHeaders,
        requestHeaderCount, responseHeaders, responseHeaderCount);
}

void PythonCorrelation::fillRemoteClientAttachment(
    HTrelline path, HAttachment attachment, const util::HashableString& serviceMethod,
    const util::HashableString& serviceName, const util::HashableString& serviceEndpoint,
    std::int64_t channelType, util::HashableString& channelEndpoint, std::int64_t protocolType,
    const util::HashableString& protocolName)
{
    // channelEndpoint is the only text passed by non-const reference, and the operation may
    // rewrite the caller's own object. A caller that still needs the endpoint as it was must copy
    // it before the call.
    attachmentOperations(*this).fillRemoteClientAttachment(path, attachment, serviceMethod,
                                                           serviceName, serviceEndpoint,
                                                           channelType, channelEndpoint,
                                                           protocolType, protocolName);
}

void PythonCorrelation::fillExceptionAttachment(HTrelline path, SerialNo serialNo,
                                                std::size_t count, const char* const* throwables,
                                                const char* const* messages,
                                                const std::int64_t* objectIds,
                                                const util::HashableString& stackTrace)
{
    // Takes the serial number of a node where the other fill methods take an attachment handle, so
    // finding the attachment is left to the operation.
    attachmentOperations(*this).fillExceptionAttachment(path, serialNo, count, throwables,
                                                        messages, objectIds, stackTrace);
}

// Only the first field id is passed along with the list of texts, so the position in the list
// decides the field: functionName belongs to FUNCTION_NAME and region to the field after it.
// Reordering the list would store the texts under each other's fields.
void PythonCorrelation::fillAwsLambdaClientAttachmentEnter(
    HTrelline path, HAttachment attachment, const util::HashableString& functionName,
    const util::HashableString& region)
{
    // AWS_LAMBDA_CLIENT_FUNCTION_NAME, AWS_LAMBDA_CLIENT_REGION.
    attachmentOperations(*this).fillTexts(
        path, attachment, correlation::AwsLambdaClientAttachment::FUNCTION_NAME,
        {&functionName, &region});
}

// Starts at REQUEST_ID, so the function name and region given on enter are not part of this write.
void PythonCorrelation::fillAwsLambdaClientAttachmentExit(HTrelline path, HAttachment attachment,
                                                          const util::HashableString& requestId,
                                                          const util::HashableString& traceId)
{
    // AWS_LAMBDA_CLIENT_REQUEST_ID, AWS_LAMBDA_CLIENT_TRACE_ID.
    attachmentOperations(*this).fillTexts(
        path, attachment, correlation::AwsLambdaClientAttachment::REQUEST_ID,
        {&requestId, &traceId});
}

void PythonCorrelation::fillFaasInvocationAttachment(
    HTrelline path, HAttachment attachment, const util::HashableString& primaryStableFunctionId,
    const util::HashableString& functionName, const util::HashableString& faasPlatform,
    const util::HashableString& cloudRegion)
{
    // Four texts follow from one starting field, again matched by position: the function id first,
    // then function name, platform and region. A new text can only be added where its field id
    // continues the run.
    attachmentOperations(*this).fillTexts(
        path, attachment, correlation::FaasInvocationAttachment::PRIMARY_STABLE_FUNCTION_ID,
        {&primaryStableFunctionId, &functionName, &faasPlatform, &cloudRegion});
}

bool PythonCorrelation::setStringField(HTrelline path, HAttachment attachment,
                                       std::int32_t field, const char* text,
                                       std::int32_t limitCode, bool cache,
                                       std::size_t cacheMinimumLength)
{
    return attachmentOperations(*this).setStringField(path, attachment, field, text, limitCode,
                                                      cache, cacheMinimumLength);
}

bool PythonCorrelation::setSqlField(HTrelline path, HAttachment attachment, std::int32_t field,
                                    const char* sql, std::int32_t methodType,
                                    std::int32_t sizeLimit, bool reuse)
{
    return attachmentOperations(*this).setSqlField(path, attachment, field, sql, methodType,
                                                   sizeLimit, reuse);
}

correlation::AttachmentValue PythonCorrelation::booleanValue(bool value)
{
    return correlation::AttachmentValue::integer(value ? 1 : 0);
}

correlation::AttachmentValue PythonCorrelation::bytesValue(const std::uint8_t* data,
                                                           std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    // The size counts only when there is data: a null pointer with size 12 gives an empty array
    // instead of a read through null. The length is passed explicitly because a search for a
    // terminator would cut the bytes 41 00 42 after the first one.
    return correlation::AttachmentValue::byteArray(util::HashableString(
        basics::string::EncodedString(bytes, bytes != nullptr ? size : 0,
                                      attachmentops::RAW_BYTES)));
}

correlation::AttachmentValue PythonCorrelation::unavailableStringValue()
{
    // An empty text alone would look like a value that was captured and happened to be empty, so
    // the mark travels in the extra HashableString arguments.
    return correlation::AttachmentValue::string(
        util::HashableString(basics::string::EncodedString("", util::ccsid::UTF8), 0, false, true));
}

} // namespace technology::python::tracing
