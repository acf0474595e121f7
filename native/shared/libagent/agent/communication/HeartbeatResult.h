#pragma once

#include <agent/communication/AgentId64.h>
#include <agent/communication/dispatcher/DispatcherEasy.h>

#include <cstdint>
#include <map>
#include <string>

namespace agent::communication {

/// What one heartbeat came to: handed to the sub-agent registry after every heartbeat.
struct HeartbeatResult {
    /// The exchange took place (the answer may still have failed the heartbeat).
    static constexpr std::int32_t STATUS_SENT = 0;
    /// No message buffers for the heartbeat.
    static constexpr std::int32_t STATUS_OUT_OF_MEMORY = 1;
    /// The server refused the request as the client's fault (4xx other than 404).
    static constexpr std::int32_t STATUS_REFUSED = 2;
    /// Any other transport failure.
    static constexpr std::int32_t STATUS_TRANSPORT_FAILED = 3;
    /// Any other failure.
    static constexpr std::int32_t STATUS_FAILED = 4;

    std::int32_t status = STATUS_SENT;
    bool succeeded = false;
    /// Whether the server rejected the agent.
    bool rejected = false;
    /// Why the heartbeat failed; empty when it succeeded.
    std::string text;
    /// The answers to the sub-agents' heartbeats, by sub-agent id; a sub-agent whose heartbeat
    /// was not answered has no entry.
    std::map<AgentId64, dispatcher::DispatcherEasy::SyncAnswer> subAgentResults;
};

} // namespace agent::communication
