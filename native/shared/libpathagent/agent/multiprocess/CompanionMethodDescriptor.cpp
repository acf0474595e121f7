#include <agent/multiprocess/CompanionMethodDescriptor.h>

#include <agent/multiprocess/PrimitiveSerializer.h>

namespace agent::multiprocess {

CompanionMethodDescriptor::CompanionMethodDescriptor(ByteView& payload)
{
    m_methodId = PrimitiveSerializer::toInt<std::uint64_t>(payload);
    m_noParam = PrimitiveSerializer::toInt<bool>(payload);
    m_noReturnValue = PrimitiveSerializer::toInt<bool>(payload);
    m_agentMethod = PrimitiveSerializer::toInt<bool>(payload);
    m_className = PrimitiveSerializer::toEncodedString(payload);
    m_methodName = PrimitiveSerializer::toEncodedString(payload);
    m_fileName = PrimitiveSerializer::toEncodedString(payload);
    m_basePath = PrimitiveSerializer::toEncodedString(payload);
    m_returnType = PrimitiveSerializer::toEncodedString(payload);
    const auto count = PrimitiveSerializer::toCount(payload, wire::MIN_ENCODED_TEXT_BYTES);
    for (std::uint32_t i = 0; i < count; ++i) {
        m_signature.push_back(PrimitiveSerializer::toEncodedString(payload));
    }
}

} // namespace agent::multiprocess
