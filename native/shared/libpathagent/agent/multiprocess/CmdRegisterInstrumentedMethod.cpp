#include <agent/multiprocess/CmdRegisterInstrumentedMethod.h>

#include <agent/multiprocess/CommandLog.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/PrimitiveSerializer.h>
#include <instrumentation/core/IDeployedSensors.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

namespace agent::multiprocess {

namespace {

std::string concatenated(const std::set<std::string>& texts)
{
    std::string all;
    for (const std::string& text : texts) {
        all += text;
    }
    return all;
}

} // namespace

bool CmdRegisterInstrumentedMethod::Event::send(IWorkerEventSender* sender, util::Log* log)
{
    if (m_texts.empty()) {
        m_texts.insert(std::string());
    }
    std::size_t size = 12;
    for (const std::string& text : m_texts) {
        size += 4 + text.size();
    }
    wire::Buffer& buffer = sender->beginEvent(COMMAND_ID);
    buffer.reserve(buffer.size() + size);
    wire::appendInt(buffer, m_methodId);
    wire::appendInt(buffer, static_cast<std::uint32_t>(m_texts.size()));
    for (const std::string& text : m_texts) {
        wire::appendBytes(buffer, text);
    }
    const bool sent = sender->send();
    if (sent && util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        commandlog::debug(log,
                          "CmdRegisterInstrumentedMethod::Event::send Method(Mid={:#010x},s='{}'",
                          m_methodId, concatenated(m_texts));
    }
    return sent;
}

void CmdRegisterInstrumentedMethod::EventReceiver::process(ByteView payload, util::Log* log)
{
    UTIL_ASSERT(m_deployedSensors != nullptr);
    const auto methodId = PrimitiveSerializer::toInt<std::uint64_t>(payload);
    const auto count = PrimitiveSerializer::toCount(payload, wire::MIN_TEXT_BYTES);
    std::set<std::string> texts;
    for (std::uint32_t i = 0; i < count; ++i) {
        texts.insert(PrimitiveSerializer::toString(payload));
    }
    m_deployedSensors->registerInstrumentedMethod(methodId, texts);
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        commandlog::debug(log,
                          "CmdRegisterInstrumentedMethod::EventReceiver::process "
                          "Method(Mid={:#010x},s='{}'",
                          methodId, concatenated(texts));
    }
}

} // namespace agent::multiprocess
