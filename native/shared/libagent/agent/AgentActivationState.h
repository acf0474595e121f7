#pragma once

#include <functional>

namespace util {
class Log;
} // namespace util

namespace agent {

class IAgentState;

/// Decides when the agent may send data and writes the decisions into the agent state word:
/// the server's configuration (active or not) and the server's heartbeat verdict (deactivated
/// or not). Every change is logged as a banner and reported to the callback.
class AgentActivationState {
public:
    using ChangedCallback = std::function<void(bool active)>;

    /// The state word must outlive the holder. checksEnabled: whether verifyInstallation looks
    /// at the installation at all.
    AgentActivationState(util::Log* log, IAgentState& state, ChangedCallback onChanged,
                         bool checksEnabled);

    /// Whether the derived state is 0.
    bool isActive() const;
    /// The server configuration's active flag; ignored with a warning while the server keeps
    /// the agent deactivated.
    void setActive(bool active);
    /// The server's verdict after a heartbeat.
    void setDeactivated(bool deactivated);
    /// True when the installation's state changed. The state and host-id files are not read
    /// yet, so no change is ever found.
    bool verifyInstallation();
    void notifyStateChanged(bool active);

private:
    util::Log* m_log;
    IAgentState* m_state;
    ChangedCallback m_onChanged;
    bool m_checksEnabled;
};

} // namespace agent
