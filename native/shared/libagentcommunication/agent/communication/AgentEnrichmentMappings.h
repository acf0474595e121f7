#pragma once

#include <agent/communication/Message.h>
#include <agent/communication/Request.h>
#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <protocols/messages/configuration/AgentEnrichmentMappingsRequest.pb-c.h>
#include <protocols/messages/configuration/AgentEnrichmentMappingsResponse.pb-c.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent::communication {

/// One mapping the server asks the agent to apply: the target attribute key and either a
/// literal value or an expression over a source key.
struct AgentEnrichmentMapping {
    std::string target;
    std::string sourceKey;
    bool isExpression = false;
    std::string literalOrExpression;

    friend bool operator==(const AgentEnrichmentMapping&, const AgentEnrichmentMapping&) = default;
};

using AgentEnrichmentMappingsRequestMessage =
    Message<Protocols__Messages__Configuration__AgentEnrichmentMappingsRequest,
            protocols__messages__configuration__agent_enrichment_mappings_request__init>;
using AgentEnrichmentMappingsResponseMessage =
    Message<Protocols__Messages__Configuration__AgentEnrichmentMappingsResponse,
            protocols__messages__configuration__agent_enrichment_mappings_response__init>;
using AgentEnrichmentMappingsRequest =
    Request<AgentEnrichmentMappingsRequestMessage, AgentEnrichmentMappingsResponseMessage>;

/// Warnings always, detail lines while the switch is on.
using EnrichmentDebugLogger = basics::logging::DebugLogger<util::RuntimeBooleanProperty>;

/// The revision and the accepted mappings of one response.
using AgentEnrichmentMappingsResult = std::pair<std::int64_t, std::vector<AgentEnrichmentMapping>>;

/// A request for the mappings after lastRevision, from the allocator;
/// OutOfMessageBuffersException when the allocator refuses.
Protocols__Messages__Configuration__AgentEnrichmentMappingsRequest*
createAgentEnrichmentMappingsRequest(std::int64_t lastRevision, MessageAllocator& allocator,
                                     const EnrichmentDebugLogger& logger);

/// The revision (0 when the response has none) and the mappings whose source value is a
/// literal, an expression or unset; nothing when no response came.
std::optional<AgentEnrichmentMappingsResult> handleAgentEnrichmentMappingsResponse(
    const AgentEnrichmentMappingsRequest::ResponseContextType& context,
    const EnrichmentDebugLogger& logger);

} // namespace agent::communication
