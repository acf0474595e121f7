/*
 * Extends the standard identification message with the monitoring mode, once that mode is settled.
 */
#include <agent/detail/PathAgentIdentificationMessageFactory.h>

#include <agent/detail/AgentMonitoringModeManager.h>

namespace agent::detail {

Protocols__Messages__Identification* PathAgentIdentificationMessageFactory::createIdentification(
    communication::MessageAllocator& allocator)
{
    Protocols__Messages__Identification* message =
        StandardIdentificationMessageFactory::createIdentification(allocator);
    // The manager numbers its modes as the protocol does.
    if (m_modeManager->isModeDetermined()) {
        // An optional protobuf-c field is packed only when its has_ flag is set. Before the first
        // update the mode is thus left out, not reported as the default FULL.
        message->has_agentmonitoringmode = 1;
        message->agentmonitoringmode =
            static_cast<Protocols__Messages__Shared__AgentMonitoringMode>(
                m_modeManager->getCurrentMode());
    }
    return message;
}

} // namespace agent::detail
