// The support alerts the agent sends itself and the factory of the builders that write alert
// directories.

#include <agent/Agent.h>

#include <agent/Configuration.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/ProtocolRecords.h>
#include <agent/supportalert/SupportAlertBuilderFactory.h>
#include <util/AgentLog.h>
#include <util/IClockProvider.h>
#include <util/Log.h>

#include <protocols/messages/support/Enumerations.pb-c.h>

#include <unistd.h>

#include <string_view>

namespace agent {

namespace {

/// The protocol's name of the alert type ("SOFTWARE_COMPONENT_EXTRACTION_PROBLEM"); the number
/// itself for a type the protocol does not name.
std::string supportAlertTypeName(std::int32_t type)
{
    const ProtobufCEnumValue* value = protobuf_c_enum_descriptor_get_value(
        &protocols__messages__support__support__alert__type__descriptor, type);
    return value != nullptr ? std::string(value->name) : std::to_string(type);
}

} // namespace

bool Agent::sendSupportAlert(std::int32_t type, const std::string& description,
                             const std::string& problemCode) noexcept
{
    try {
        if (!usesSorbanixProtocol()) {
            if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(
                    m_log.get(), util::Log::LEVEL_INFO,
                    "Skip sending support alert: not usign Sorbanix protocol.\n\t"
                    "Type: {}\n\tDescription: {}\n\tProblemCode: {}",
                    supportAlertTypeName(type), description, problemCode);
            }
            return false;
        }
        communication::Dispatcher& dispatcher = getDispatcher2();
        // Before cluster time is known this throws: the alert cannot carry its time.
        const std::int64_t nowMillis = getClockProvider()->nowMillis();
        communication::SupportAlertData data;
        data.alertType = static_cast<Protocols__Messages__Support__SUPPORTALERTTYPE>(type);
        data.entityType = PROTOCOLS__MESSAGES__SUPPORT__SUPPORT__ENTITY__TYPE__SPECIAL_AGENT;
        data.timestamp = static_cast<std::uint64_t>(nowMillis);
        data.description = description.c_str();
        data.problemCode = problemCode.c_str();
        data.pid = static_cast<std::uint64_t>(::getpid());
        data.osiid = getOsiId();
        // Present as empty texts: the server reads them as given, not as missing.
        data.version = "";
        data.hostname = "";
        data.processName = "";
        data.commandLine = "";
        communication::MessageAllocator& allocator = dispatcher.getMessageAllocator();
        communication::DispatchableUniqueMessage message(
            communication::createSupportAlertRequest(allocator, data).release(), allocator);
        dispatcher.sendAsync(std::move(message), communication::SendContext{}, 0);
        return true;
    } catch (const std::exception& e) {
        // Alerts are best effort: whoever reports a problem must not get a second one.
        try {
            if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log.get(), util::Log::LEVEL_WARNING,
                                        "Unable to send support alert {}: {}",
                                        supportAlertTypeName(type), e.what());
            }
        } catch (...) {
        }
    } catch (...) {
        util::Log::logUnexpectedException(m_log.get(), "while sending a support alert");
    }
    return false;
}

std::shared_ptr<supportalert::SupportAlertBuilderFactory> Agent::createSupportAlertBuilderFactory()
{
    std::string directory;
    if (m_configuration != nullptr && !m_configuration->detectedPaths.dataStoragePath.empty()) {
        directory = m_configuration->getSupportAlertsPath().c_str();
    }
    return std::make_shared<supportalert::SupportAlertBuilderFactory>(
        std::move(directory), m_agentTypeName != nullptr ? m_agentTypeName : "",
        supportalert::installerVersionText(getInstallerVersion()), *m_runtimeConfig, m_log.get(),
        isStandalone());
}

} // namespace agent
