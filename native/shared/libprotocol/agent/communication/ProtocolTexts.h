#pragma once

// Texts of protocol enumerations used in log lines and entity ids: process types, monitored
// entity types by value and by the agent's entity-type index.

#include <protocols/global/Enumerations.pb-c.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::communication {

/// The name of a process type without its "PROCESS_TYPE_" prefix ("ENVOY" for 48), or
/// "invalid process type" for a value outside the enumeration.
std::string_view processTypeName(std::int32_t processType) noexcept;

/// The name of an me.METypeProto value, or "<unknown>".
const char* meTypeName(std::int32_t meType) noexcept;

/// The entity-type name of an index 0 to 14 (0 "UNKNOWN", 1 HOST, 2 HOST_GROUP,
/// 3 PROCESS_GROUP_INSTANCE, ...); any other index gives the name of 0.
const char* meTypeNameByIndex(std::int32_t index) noexcept;

/// meTypeNameByIndex lowered with the global locale.
std::string meTypeNameLowerCase(std::int32_t index);

/// An entity id as text: the entity-type name of the index, "-" and the id as 16 upper-case
/// hexadecimal digits ("HOST-00000000000000AB").
std::string entityIdText(std::int32_t typeIndex, std::uint64_t id);

} // namespace agent::communication

/// A process type formats as its name (processTypeName), with the width and precision of a
/// string, dynamic ones included: fmt::format("{:>{}}", type, 8).
template <>
struct fmt::formatter<Protocols__Global__ProcessType> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(Protocols__Global__ProcessType type, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(agent::communication::processTypeName(type),
                                                        context);
    }
};
