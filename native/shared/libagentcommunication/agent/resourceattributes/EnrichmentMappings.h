#pragma once

#include <agent/communication/AgentEnrichmentMappings.h>
#include <agent/communication/MessageContext.h>

#include <functional>
#include <memory>
#include <vector>

namespace agent {
class IAgentModule;
} // namespace agent

namespace agent::resourceattributes {

using AgentEnrichmentMappingList = std::vector<communication::AgentEnrichmentMapping>;
using RequestCreator =
    std::function<Protocols__Messages__Configuration__AgentEnrichmentMappingsRequest*(
        communication::MessageAllocator&)>;
using ResponseHandler = std::function<void(
    const communication::MessageContext<communication::AgentEnrichmentMappingsResponseMessage>&)>;

/// The switch of the detail lines of the creator and the handler.
inline constexpr const char* DEBUG_SWITCH = "debugLogResourceAttributesCollectorNative";
/// Set true, the agent does not register the periodic request.
inline constexpr const char* DISABLE_OPTION =
    "optionDisablePeriodicAgentEnrichmentMappingsRequestNative";
inline constexpr const char* PERIODIC_REQUEST_NAME = "PeriodicAgentEnrichmentMappingsRequest";

/// Builds the request with the revision stored last (0 before the first stored response).
RequestCreator createAgentEnrichmentMappingsRequestCreator(IAgentModule& module);
/// Converts a response and stores it process-wide, unless its revision is 0.
ResponseHandler createAgentEnrichmentMappingsResponseHandler(IAgentModule& module);
/// The mappings stored last; null before the first stored response. The list never changes.
std::shared_ptr<const AgentEnrichmentMappingList> getAgentEnrichmentMappings();

/// Registers creator and handler as the periodic request of the module's periodic message
/// centre, unless the disable option is on or there is no centre; true when registered.
bool registerPeriodicAgentEnrichmentMappingsRequest(IAgentModule& module);

namespace detail {
/// The revision stored last (0 before the first).
std::int64_t storedAgentEnrichmentMappingsRevision();
/// Forgets the stored pair (tests).
void resetAgentEnrichmentMappingsForTesting();
/// Stores the pair as a received response would (tests of the mappings' readers).
void setAgentEnrichmentMappingsForTesting(std::int64_t revision, AgentEnrichmentMappingList mappings);
} // namespace detail

} // namespace agent::resourceattributes
