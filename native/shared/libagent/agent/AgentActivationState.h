#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace agent {

class IAgentState;

/// Decides when the agent may send data and writes the decisions into the agent state word:
/// the server's configuration (active or not), the server's heartbeat verdict (deactivated or
/// not), the agent state file of the host's installation (missing: uninstalled; not "RUNNING":
/// disabled) and the host id file (another host id than the in-process store's: host id
/// changed). Every change is logged as a banner and reported to the callback.
class AgentActivationState {
public:
    using ChangedCallback = std::function<void(bool active)>;

    /// The files' paths for verifyInstallation.
    struct InstallationFiles {
        /// The agent state file ("agent.state" of the agent configuration directory).
        std::string stateFilePath;
        /// The host id file ("zembohost.id" there).
        std::string hostIdFilePath;
        /// The host id of the in-process store, which the host id file must repeat.
        std::uint64_t storeHostId = 0;
    };

    /// The state word must outlive the holder. checksEnabled: whether verifyInstallation looks
    /// at the installation at all.
    AgentActivationState(util::Log* log, IAgentState& state, ChangedCallback onChanged,
                         bool checksEnabled);
    AgentActivationState(util::Log* log, IAgentState& state, ChangedCallback onChanged,
                         InstallationFiles files, bool checksEnabled);

    /// Sets the files and the switch of the installation checks (the agent learns them at its
    /// set-up, after the holder was made).
    void configureInstallationChecks(InstallationFiles files, bool checksEnabled);

    /// Whether the derived state is 0.
    bool isActive() const;
    /// The server configuration's active flag; ignored with a warning while the server keeps
    /// the agent deactivated.
    void setActive(bool active);
    /// The server's verdict after a heartbeat.
    void setDeactivated(bool deactivated);
    /// False without checks; else checks the host id file, then answers whether the state file
    /// could not be read (the agent is considered un-installed).
    bool verifyInstallation();
    /// True when the state file cannot be read; sets the disabled flag by its content.
    bool checkStateFile();
    /// Reads the host id file when it changed (and at least every 101st check) and marks the
    /// host id changed when it names another host than the store. Never throws.
    void checkHostIdFile();
    void notifyStateChanged(bool active);

    /// The host id text as a hexadecimal number: leading zeros skipped, then the hex digits up
    /// to the first other character. Nothing without a digit or beyond 64 bits.
    static std::optional<std::uint64_t> parseHostId(std::string_view text);

private:
    util::Log* m_log;
    IAgentState* m_state;
    ChangedCallback m_onChanged;
    InstallationFiles m_files;
    std::int64_t m_lastHostIdFileTime = 0;
    std::uint64_t m_checksSinceRead = 0;
    bool m_checksEnabled;
};

} // namespace agent
