#include <agent/AgentActivationState.h>

#include <agent/IAgentState.h>
#include <util/AprException.h>
#include <util/AprPool.h>
#include <util/Log.h>
#include <util/StringFunctions.h>
#include <util/file/File.h>

#include <apr_file_info.h>

#include <utility>

namespace agent {

namespace activationstate {

void logLine(util::Log* log, int level, const char* text)
{
    if (log != nullptr) {
        util::Log::logMessage(log, level, text);
    }
}

// The state and host id files are tiny; anything longer is not theirs.
constexpr apr_size_t MAX_FILE_BYTES = 64 * 1024;

// Checks of an unchanged host id file before it is read again anyway.
constexpr std::uint64_t HOST_ID_REREAD_CHECKS = 99;

std::string readWhole(const std::string& path)
{
    const util::AprPool pool;
    return util::file::load(path, pool.get(), 0, MAX_FILE_BYTES, util::LinkPolicy::FOLLOW);
}

} // namespace activationstate

AgentActivationState::AgentActivationState(util::Log* log, IAgentState& state,
                                           ChangedCallback onChanged, bool checksEnabled)
    : AgentActivationState(log, state, std::move(onChanged), InstallationFiles{}, checksEnabled)
{
}

AgentActivationState::AgentActivationState(util::Log* log, IAgentState& state,
                                           ChangedCallback onChanged, InstallationFiles files,
                                           bool checksEnabled)
    : m_log(log), m_state(&state), m_onChanged(std::move(onChanged)), m_files(std::move(files)),
      m_checksEnabled(checksEnabled)
{
}

void AgentActivationState::configureInstallationChecks(InstallationFiles files,
                                                       bool checksEnabled)
{
    m_files = std::move(files);
    m_checksEnabled = checksEnabled;
}

bool AgentActivationState::isActive() const
{
    return m_state->getState() == IAgentState::STATE_OK;
}

void AgentActivationState::notifyStateChanged(bool active)
{
    if (!m_onChanged) {
        return;
    }
    try {
        m_onChanged(active);
    } catch (const util::AprException& e) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "Exception in Agent state `changed` callback: %s",
                             e.getMessage().c_str());
    }
}

void AgentActivationState::setActive(bool active)
{
    if (m_state->getState() == IAgentState::STATE_DEACTIVATED) {
        activationstate::logLine(
            m_log, util::Log::LEVEL_WARNING,
            "Trying to set active state of a currently deactivated agent. Ignored.");
        return;
    }
    if (m_state->getActive() == active) {
        return;
    }
    activationstate::logLine(
        m_log, util::Log::LEVEL_INFO,
        active ? "============================== Agent activated =============================="
               : "============================== Agent inactivated "
                 "============================== (no more data will be sent by this agent, "
                 "except heartbeats and config requests.)");
    m_state->setActive(active);
    notifyStateChanged(active);
}

void AgentActivationState::setDeactivated(bool deactivated)
{
    if (m_state->getDeactivated() == deactivated) {
        return;
    }
    activationstate::logLine(
        m_log, util::Log::LEVEL_INFO,
        deactivated ? "============================== Agent DEACTIVATED "
                      "============================== (it means the agent has been rejected by "
                      "the server. no more data will be sent by this agent, except heartbeats.)"
                    : "============================== Agent deactivation was reset "
                      "============================== (it means that the server now accepts "
                      "the agent again.)");
    m_state->setDeactivated(deactivated);
    notifyStateChanged(isActive());
}

bool AgentActivationState::verifyInstallation()
{
    if (!m_checksEnabled) {
        return false;
    }
    checkHostIdFile();
    return checkStateFile();
}

bool AgentActivationState::checkStateFile()
{
    try {
        const std::string text = activationstate::readWhole(m_files.stateFilePath);
        if (m_state->getUninstalled()) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_INFO,
                                 "============================== Agent considered as "
                                 "re-installed. Successfully read state file: %s "
                                 "==============================",
                                 m_files.stateFilePath.c_str());
            m_state->setUninstalled(false);
            notifyStateChanged(isActive());
        }
        const bool disabled = text.rfind("RUNNING", 0) != 0;
        if (disabled != m_state->getDisabled()) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_INFO,
                                 "============================== Agent state DISABLED has changed "
                                 "to %s. Current agent.state: %s ==============================",
                                 disabled ? "true" : "false", text.c_str());
            m_state->setDisabled(disabled);
            notifyStateChanged(isActive());
        }
        return false;
    } catch (const util::AprException& e) {
        if (!m_state->getUninstalled()) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_INFO,
                                 "============================== Agent considered as un-installed "
                                 "because state file could not be read: %s "
                                 "==============================",
                                 e.getMessage().c_str());
            m_state->setUninstalled(true);
        }
        notifyStateChanged(isActive());
        return true;
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "Exception while checking installation status: %s "
                             "==============================",
                             e.what());
        return false;
    }
}

std::optional<std::uint64_t> AgentActivationState::parseHostId(std::string_view text)
{
    std::size_t position = 0;
    bool zeros = false;
    while (position < text.size() && text[position] == '0') {
        ++position;
        zeros = true;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; position < text.size(); ++position) {
        const char c = text[position];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        if (++digits > 16) {
            return std::nullopt;
        }
        value = (value << 4U) | static_cast<std::uint64_t>(digit);
    }
    if (digits == 0 && !zeros) {
        return std::nullopt;
    }
    return value;
}

void AgentActivationState::checkHostIdFile()
{
    if (m_state->getHostIdChanged()) {
        // A detected change stays until the process ends.
        return;
    }
    const std::string& path = m_files.hostIdFilePath;
    if (path.empty() || !util::file::exists(path)) {
        return;
    }
    try {
        const util::AprPool pool;
        const util::FileInfo info =
            util::file::stat(path, pool.get(), true, APR_FINFO_MTIME | APR_FINFO_TYPE);
        if (info.info.filetype == APR_NOFILE) {
            return;
        }
        const std::int64_t modified = info.modificationTime();
        const std::uint64_t checks = m_checksSinceRead++;
        if (checks <= activationstate::HOST_ID_REREAD_CHECKS && modified == m_lastHostIdFileTime) {
            return;
        }
        m_checksSinceRead = 0;
        const std::string content = activationstate::readWhole(path);
        const std::string text(
            util::trim(std::string_view(content).substr(0, content.find('\n')), " \t\r\n\f\v"));
        if (text.empty()) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                                 "empty HOST_ID parsed from file '%s'", path.c_str());
            // Read again at the next check.
            return;
        }
        const std::optional<std::uint64_t> hostId = parseHostId(text);
        if (!hostId) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                                 "Failed to convert HOST_ID string [%s] from file '%s'",
                                 text.c_str(), path.c_str());
        } else if (*hostId != m_files.storeHostId) {
            m_state->setHostIdChanged(true);
            notifyStateChanged(isActive());
            util::Log::logPrintf(m_log, util::Log::LEVEL_INFO,
                                 "HOST_ID change detected (inprocStore: '%lu' vs. %s: '%lu')",
                                 static_cast<unsigned long>(m_files.storeHostId), path.c_str(),
                                 static_cast<unsigned long>(*hostId));
        }
        m_lastHostIdFileTime = modified;
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_INFO,
                             "Couldn't read HOST_ID file (%s) for runtime verification: %s",
                             path.c_str(), e.what());
    }
}

} // namespace agent
