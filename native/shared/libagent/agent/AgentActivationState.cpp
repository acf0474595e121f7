#include <agent/AgentActivationState.h>

#include <agent/IAgentState.h>
#include <util/Log.h>

#include <utility>

namespace agent {

namespace activationstate {

void logLine(util::Log* log, int level, const char* text)
{
    if (log != nullptr) {
        util::Log::logMessage(log, level, text);
    }
}

} // namespace activationstate

AgentActivationState::AgentActivationState(util::Log* log, IAgentState& state,
                                           ChangedCallback onChanged, bool checksEnabled)
    : m_log(log), m_state(&state), m_onChanged(std::move(onChanged)), m_checksEnabled(checksEnabled)
{
}

bool AgentActivationState::isActive() const
{
    return m_state->getState() == IAgentState::STATE_OK;
}

void AgentActivationState::notifyStateChanged(bool active)
{
    if (m_onChanged) {
        m_onChanged(active);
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
    return false;
}

} // namespace agent
