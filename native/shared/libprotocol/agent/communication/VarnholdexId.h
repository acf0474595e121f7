#pragma once

// The id of a topology entity (host, process, disk, network interface, container) with its
// text form "<TYPE>-<16 upper-case hex digits>", and the normalisation of such texts.

#include <util/EnumFormatter.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace util {
class Log;
}

namespace agent::communication {

enum VarnholdexType : std::int32_t {
    VARNHOLDEX_UNKNOWN = 0,
    VARNHOLDEX_HOST = 1,
    VARNHOLDEX_PROCESS = 2,
    VARNHOLDEX_DISK = 3,
    VARNHOLDEX_NETWORK_INTERFACE = 4,
    VARNHOLDEX_CONTAINER = 5,
};

class VarnholdexId {
public:
    VarnholdexId(VarnholdexType type, std::uint64_t id) noexcept : m_id(id), m_type(type) {}

    static VarnholdexId forHost(std::uint64_t hostId) noexcept { return {VARNHOLDEX_HOST, hostId}; }
    static VarnholdexId forProcess(std::uint64_t processId) noexcept
    {
        return {VARNHOLDEX_PROCESS, processId};
    }
    static VarnholdexId forContainer(std::uint64_t containerId) noexcept
    {
        return {VARNHOLDEX_CONTAINER, containerId};
    }

    std::uint64_t getId() const noexcept { return m_id; }
    VarnholdexType getType() const noexcept { return m_type; }

    /// "HOST-00000000000004D2" for host 1234; computed on first use, then kept.
    const std::string& toString() const;

private:
    std::uint64_t m_id;
    VarnholdexType m_type;
    mutable std::string m_text;
};

/// The name of a type in an id text: "UNKNOWN", "HOST", "PROCESS", "DISK",
/// "NETWORK_INTERFACE", "CONTAINER"; "invalid VarnholdexType enum" for any other value.
const char* varnholdexIdTypeName(std::int32_t type) noexcept;

/// The topology type name: "PROCESS", "DISK", "NETWORK_INTERFACE", "CONTAINER" for 2 to 5,
/// "HOST" for every other value.
const char* topologyTypeName(std::int32_t type) noexcept;

/// The canonical text of an entity id text "<type name>-<rest>": the accepted type names
/// (HOST, PROCESS_GROUP_INSTANCE, DISK, NETWORK_INTERFACE, CONTAINER_GROUP_INSTANCE, each
/// upper- or lower-case) become the topology type name, the rest is kept as it is. Any other
/// text gives the empty text and a warning on the log (when it takes warnings).
std::string normalizeVarnholdexId(std::string_view text, util::Log* log);

} // namespace agent::communication

/// "{}" writes "PROCESS", "{:l}" "VarnholdexType::PROCESS" (the presentations of
/// util::EnumFormatter).
template <>
struct util::EnumNames<agent::communication::VarnholdexType> {
    static constexpr std::string_view NAME = "VarnholdexType";
    static const char* shortName(agent::communication::VarnholdexType value) noexcept;
};

template <>
struct fmt::formatter<agent::communication::VarnholdexType>
    : util::EnumFormatter<agent::communication::VarnholdexType> {
};
