#pragma once

#include <agent/communication/IdentificationMessageFactory.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

class IAgentModule;

/// The identification of a plain agent: its versions, name, host, process, platform, the
/// process-grouping ids, its properties, its deployment flags and its resource attributes. The
/// agent must outlive the factory.
class StandardIdentificationMessageFactory : public communication::IdentificationMessageFactory {
public:
    explicit StandardIdentificationMessageFactory(IAgentModule& agent) noexcept : m_agent(&agent) {}

    /// Never null. OutOfMessageBuffersException (or any other failure) while the record or a
    /// field outside the resource attributes is built: what was built goes back to the
    /// allocator first. A failure among the resource attributes is logged and the message is
    /// returned with the attributes added so far.
    Protocols__Messages__Identification*
    createIdentification(communication::MessageAllocator& allocator) override;

    /// Appends one key-value entry per agent property. util::AssertionErrorException when the
    /// agent has no property table.
    void addAgentProperties(Protocols__Messages__Identification& message,
                            communication::MessageAllocator& allocator);

    /// The agent name as the server takes it: "unnamed" when empty, and every byte that is no
    /// ASCII letter or digit and none of "_-." replaced by "_"; with an environment name,
    /// "[<environment>]" appended, where also " %+*[]" survive.
    static std::string agentNameText(const std::string& configured,
                                     const std::string& environment = {});

    /// Appends one agent property entry, key and value as Strings in the CCSID.
    static void appendAgentProperty(Protocols__Messages__Identification& message,
                                    communication::MessageAllocator& allocator,
                                    std::string_view key, std::string_view value,
                                    std::uint16_t ccsid);

    /// Appends one string resource attribute: key and value as hashable strings in their
    /// CCSIDs, each marked truncated when the caller cut it.
    static void appendResourceAttribute(Protocols__Messages__Identification& message,
                                        communication::MessageAllocator& allocator,
                                        std::string_view key, bool keyTruncated,
                                        std::int32_t keyCcsid, std::string_view value,
                                        bool valueTruncated, std::int32_t valueCcsid);

protected:
    IAgentModule& agent() noexcept { return *m_agent; }

private:
    void addResourceAttributes(Protocols__Messages__Identification& message,
                               communication::MessageAllocator& allocator);

    IAgentModule* m_agent;
};

} // namespace agent
