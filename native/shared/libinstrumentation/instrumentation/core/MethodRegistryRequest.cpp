// The method registry's answer to the server's method-metadata request.

#include <instrumentation/core/MethodRegistry.h>

#include <util/Log.h>

#include <protocols/messages/MethodMetaDataContent.pb-c.h>

#include <vector>

namespace instrumentation::core {

namespace {

using agent::communication::MessageAllocator;
using agent::communication::MessageBase;
using agent::communication::UnpackedMessagePointer;
using basics::string::EncodedString;
using MetaDataContent = Protocols__Messages__MethodMetaDataContent;

// One record of the reply; signature is the request's scratch vector.
MetaDataContent* createMetaDataContent(MessageAllocator& allocator, std::uint64_t requestedId,
                                       const MethodDescriptor& descriptor,
                                       std::vector<EncodedString>& signature)
{
    UnpackedMessagePointer<MetaDataContent> content(
        MessageAllocator::allocateMessage<MetaDataContent,
                                          protocols__messages__method_meta_data_content__init>(
            allocator));
    content->methodid = requestedId;
    content->methodname = MessageBase::createString(allocator, descriptor.getMethodName());
    content->has_classid = 1;
    content->classid = computeClassId(descriptor);
    content->classname = MessageBase::createString(allocator, descriptor.getClassName());
    content->has_isnoparammethod = 1;
    content->isnoparammethod = descriptor.isNoParamMethod();
    content->has_isnoreturnvaluemethod = 1;
    content->isnoreturnvaluemethod = descriptor.isNoReturnValueMethod();
    content->has_isagentmethod = 1;
    content->isagentmethod = descriptor.isAgentMethod();
    if (const EncodedString& fileName = descriptor.getFileName();
        fileName.ccsid() != util::ccsid::CCSID_INVALID) {
        content->filename = MessageBase::createString(allocator, fileName);
    }
    if (const EncodedString& basePath = descriptor.getBasePath();
        basePath.ccsid() != util::ccsid::CCSID_INVALID) {
        content->basepath = MessageBase::createString(allocator, basePath);
    }
    if (!descriptor.isNoReturnValueMethod()) {
        content->returntype = MessageBase::createString(allocator, descriptor.getReturnType());
    }
    if (!descriptor.isNoParamMethod()) {
        descriptor.getSignature(signature);
        for (const EncodedString& type : signature) {
            if (type.ccsid() == util::ccsid::CCSID_INVALID) {
                continue;
            }
            // A parameter type reads as a C string: up to its first zero byte.
            UnpackedMessagePointer<Protocols__Dispatching__String> entry(
                MessageBase::createCString(allocator, type));
            MessageBase::appendRepeated(allocator, content->signature, content->n_signature, entry);
        }
    }
    return content.release();
}

} // namespace

Protocols__Messages__MethodMetaDataResponse* MethodRegistry::handleRequest(
    const agent::communication::MessageContext<MethodMetaDataRequestMessage>& request,
    MessageAllocator& allocator)
{
    UnpackedMessagePointer<Protocols__Messages__MethodMetaDataResponse> response(
        MessageAllocator::allocateMessage<Protocols__Messages__MethodMetaDataResponse,
                                          protocols__messages__method_meta_data_response__init>(
            allocator));
    const bool debug = m_log != nullptr && m_runtimeConfig != nullptr && m_logHandleRequest.get();
    const std::size_t count = request->n_id;
    if (debug) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG,
                             "MethodRegistry::handleRequest Requesting %zu entries", count);
    }
    std::vector<EncodedString> signature;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t methodId = request->id[i];
        MethodDescriptorPtr descriptor =
            methodId == EMPTY_METHOD_ID ? m_emptyDescriptor : getMethod(methodId);
        if (!descriptor) {
            descriptor = m_fallbackDescriptor;
        }
        if (debug && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG,
                                 "MethodRegistry::handleRequest   RequestId(%016lx) -> %s",
                                 static_cast<unsigned long>(methodId),
                                 formatMethodDescriptor(descriptor).c_str());
        }
        UnpackedMessagePointer<MetaDataContent> content(
            createMetaDataContent(allocator, methodId, *descriptor, signature));
        MessageBase::appendRepeated(allocator, response->methodmetadata, response->n_methodmetadata,
                                    content);
    }
    return response.release();
}

} // namespace instrumentation::core
