#pragma once

#include <agent/communication/IdentificationMessageFactory.h>

#include <string>

namespace agent {

class IAgentModule;

/// The identification of a plain agent: its name, host, process, type, start time, the
/// process-grouping ids and its deployment flags. The agent must outlive the factory.
class StandardIdentificationMessageFactory : public communication::IdentificationMessageFactory {
public:
    explicit StandardIdentificationMessageFactory(IAgentModule& agent) noexcept : m_agent(&agent) {}

    Protocols__Messages__Identification*
    createIdentification(communication::MessageAllocator& allocator) override;

    /// The agent name as the server takes it: "unnamed" when empty, and every byte that is no
    /// ASCII letter or digit and none of "_-." replaced by "_".
    static std::string agentNameText(const std::string& configured);

private:
    IAgentModule* m_agent;
};

} // namespace agent
