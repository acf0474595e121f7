#include <agent/multiprocess/CmdAddProcessGroupTech.h>

#include <agent/PathAgent.h>
#include <agent/multiprocess/CommandLog.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/PrimitiveSerializer.h>

namespace agent::multiprocess {

bool CmdAddProcessGroupTech::Event::send(IWorkerEventSender* sender, util::Log* log)
{
    const basics::string::EncodedString& first = m_technology.edition;
    const basics::string::EncodedString& second = m_technology.version;
    wire::Buffer& buffer = sender->beginEvent(COMMAND_ID);
    buffer.reserve(buffer.size() + 16 + first.length() + second.length());
    wire::appendInt(buffer, m_technology.technology);
    wire::appendEncodedString(buffer, second);
    wire::appendEncodedString(buffer, first);
    const bool sent = sender->send();
    commandlog::debug(
        log,
        "CmdAddProcessGroupTech::Event::send ProcessGroupTech{{ {}, \"{}\", \"{}\" }} "
        "= {}",
        m_technology.technology, first.text(), second.text(), sent);
    return sent;
}

void CmdAddProcessGroupTech::EventReceiver::process(ByteView payload, util::Log* log)
{
    const auto technology = PrimitiveSerializer::toInt<std::int32_t>(payload);
    const basics::string::EncodedString second = PrimitiveSerializer::toEncodedString(payload);
    const basics::string::EncodedString first = PrimitiveSerializer::toEncodedString(payload);
    if (m_agent != nullptr) {
        m_agent->addProcessGroupTechnology(technology, first, second);
    } else {
        commandlog::debug(log, "CmdAddProcessGroupTech::EventReceiver::process: agent is NULL.");
    }
    commandlog::debug(log,
                      "CmdAddProcessGroupTech::EventReceiver::process ProcessGroupTech{{ {}, "
                      "\"{}\", \"{}\" }}",
                      technology, second.text(), first.text());
}

} // namespace agent::multiprocess
