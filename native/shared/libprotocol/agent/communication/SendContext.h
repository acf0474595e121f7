#pragma once

// How an outgoing message is to be sent: the sender, the target, the priority and the
// dispatching attributes that travel with it in the envelope.

#include <agent/communication/Target.h>
#include <basics/string/EncodedString.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace agent::communication {

struct SendContext {
    /// A key of protocols.dispatching.ATTRIBUTE_KEY.
    struct EnumKey {
        std::int32_t value = 0;
        friend bool operator==(const EnumKey&, const EnumKey&) = default;
    };
    using Bytes = std::vector<std::uint8_t>;

    /// A dispatching attribute: a text or enumerated key, and a text or bytes value.
    struct Attribute {
        std::variant<basics::string::EncodedString, EnumKey> key;
        std::variant<basics::string::EncodedString, Bytes> value;
    };

    /// Written to the message's senderId64; 0 stands for the agent's own id.
    std::uint64_t senderId = 0;
    /// protocols.dispatching.ENTITY_TYPE of the sender: AGENT.
    std::int32_t sender = 0;
    /// The receiver; only the low 32 bits of its id reach the message's targetId.
    Target target;             // ANY_SERVER
    std::int32_t priority = 2; // NORMAL
    /// Lets the message pass while the server has deactivated the agent.
    bool sendWhenDeactivated = false;
    std::vector<Attribute> attributes;

    const Target& getTarget() const noexcept { return target; }

    /// The text of the log lines: "Target(<id>) Priority(<p>) SenderId(0x<16 hex>) " followed
    /// by "No Attributes" or "AttributeCnt(<n>): 1:<key>=<value>, 2:...".
    std::string toString() const;
};

} // namespace agent::communication
