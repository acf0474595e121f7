#include <agent/configuration/AgentMonitoringConfiguration.h>

#include <protocols/messages/configuration/AgentMonitoringConfiguration.pb-c.h>

#include <util/AprPool.h>
#include <util/AssertionErrorException.h>
#include <util/ThrowWithLocation.h>
#include <util/detail/SpinLockWord.h>
#include <util/file/File.h>

#include <apr_file_info.h>

#include <memory>
#include <vector>

namespace agent::configuration {

void AgentMonitoringConfiguration::MessageDeleter::operator()(Message* message) const noexcept
{
    if (message != nullptr) {
        protobuf_c_message_free_unpacked(&message->base, nullptr);
    }
}

AgentMonitoringConfiguration::Values AgentMonitoringConfiguration::read() const noexcept
{
    util::detail::spinLockAcquire(m_lock);
    const Values values{m_revision, m_mode};
    util::detail::spinLockRelease(m_lock);
    return values;
}

void AgentMonitoringConfiguration::store(const Values& values) noexcept
{
    util::detail::spinLockAcquire(m_lock);
    m_revision = values.revision;
    m_mode = values.mode;
    util::detail::spinLockRelease(m_lock);
}

AgentMonitoringConfiguration::AgentMonitoringConfiguration(
    const AgentMonitoringConfiguration& other) noexcept
{
    store(other.read());
}

AgentMonitoringConfiguration&
AgentMonitoringConfiguration::operator=(const AgentMonitoringConfiguration& other) noexcept
{
    if (this != &other) {
        store(other.read());
    }
    return *this;
}

std::int64_t AgentMonitoringConfiguration::getRevision() const noexcept
{
    return read().revision;
}

std::optional<AgentMonitoringMode>
AgentMonitoringConfiguration::getAgentMonitoringMode() const noexcept
{
    return read().mode;
}

void AgentMonitoringConfiguration::update(const Message& message) noexcept
{
    Values values{message.revision, std::nullopt};
    if (message.has_agentmonitoringmode) {
        values.mode = static_cast<AgentMonitoringMode>(message.agentmonitoringmode);
    }
    store(values);
}

void AgentMonitoringConfiguration::writeToFile(const std::string& path, const Message& message)
{
    const std::size_t length = protobuf_c_message_get_packed_size(&message.base);
    std::vector<unsigned char> bytes(length);
    if (length > 0) {
        protobuf_c_message_pack(&message.base, bytes.data());
    }
    util::AprPool pool;
    util::file::save(path, bytes.data(), length, pool,
                     APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD);
}

void AgentMonitoringConfiguration::readFromFile(const std::string& path)
{
    const std::string bytes = util::file::readFile(path.c_str(), util::LinkPolicy::FOLLOW);
    std::unique_ptr<Message, MessageDeleter> message(
        protocols__messages__configuration__agent_monitoring_configuration__unpack(
            nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())));
    if (!message) {
        UTIL_THROW(util::AssertionErrorException("Failed to parse AgentMonitoringConfiguration."));
    }
    update(*message);
}

} // namespace agent::configuration
