#include <agent/multiprocess/CmdAddMethod.h>

#include <agent/multiprocess/CommandLog.h>
#include <agent/multiprocess/CompanionMethodDescriptor.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/PrimitiveSerializer.h>
#include <instrumentation/core/IMethodRegistry.h>
#include <util/Preconditions.h>

#include <vector>

namespace agent::multiprocess {

bool CmdAddMethod::Event::send(IWorkerEventSender* sender, util::Log* log)
{
    UTIL_ASSERT_TEXT(m_descriptor != nullptr, "descriptor != 0");
    const instrumentation::core::MethodDescriptor& descriptor = *m_descriptor;
    const basics::string::EncodedString returnType = descriptor.getReturnType();
    std::vector<basics::string::EncodedString> signature;
    descriptor.getSignature(signature);

    std::size_t size = 45 + descriptor.getClassName().length() +
                       descriptor.getMethodName().length() + descriptor.getFileName().length() +
                       descriptor.getBasePath().length() + returnType.length();
    for (const basics::string::EncodedString& type : signature) {
        size += 6 + type.length();
    }
    wire::Buffer& buffer = sender->beginEvent(COMMAND_ID);
    buffer.reserve(buffer.size() + size);
    wire::appendInt(buffer, descriptor.getMethodId());
    wire::appendInt(buffer, descriptor.isNoParamMethod());
    wire::appendInt(buffer, descriptor.isNoReturnValueMethod());
    wire::appendInt(buffer, descriptor.isAgentMethod());
    wire::appendEncodedString(buffer, descriptor.getClassName());
    wire::appendEncodedString(buffer, descriptor.getMethodName());
    wire::appendEncodedString(buffer, descriptor.getFileName());
    wire::appendEncodedString(buffer, descriptor.getBasePath());
    wire::appendEncodedString(buffer, returnType);
    wire::appendInt(buffer, static_cast<std::uint32_t>(signature.size()));
    for (const basics::string::EncodedString& type : signature) {
        wire::appendEncodedString(buffer, type);
    }
    const bool sent = sender->send();
    if (sent) {
        commandlog::debug(log,
                          "CmdAddMethod::Event::send Method(Mid={:#010x},C='{}',M='{}',F='{}')",
                          descriptor.getMethodId(), descriptor.getClassName().text(),
                          descriptor.getMethodName().text(), descriptor.getFileName().text());
    }
    return sent;
}

void CmdAddMethod::EventReceiver::process(ByteView payload, util::Log* log)
{
    UTIL_ASSERT_TEXT(m_methodRegistry != nullptr, "methodRegistry != 0");
    auto descriptor = std::make_shared<CompanionMethodDescriptor>(payload);
    m_methodRegistry->addMethod(descriptor);
    commandlog::debug(
        log, "CmdAddMethod::EventReceiver::process Method(Mid={:#010x},C='{}',M='{}',F='{}')",
        descriptor->getMethodId(), descriptor->getClassName().text(),
        descriptor->getMethodName().text(), descriptor->getFileName().text());
}

} // namespace agent::multiprocess
