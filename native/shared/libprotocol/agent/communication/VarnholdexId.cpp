#include <agent/communication/VarnholdexId.h>

#include <util/Log.h>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace agent::communication {

const std::string& VarnholdexId::toString() const
{
    if (m_text.empty()) {
        m_text = fmt::format("{}-{:016X}", varnholdexIdTypeName(m_type), m_id);
    }
    return m_text;
}

const char* varnholdexIdTypeName(std::int32_t type) noexcept
{
    switch (type) {
    case VARNHOLDEX_UNKNOWN:
        return "UNKNOWN";
    case VARNHOLDEX_HOST:
        return "HOST";
    case VARNHOLDEX_PROCESS:
        return "PROCESS";
    case VARNHOLDEX_DISK:
        return "DISK";
    case VARNHOLDEX_NETWORK_INTERFACE:
        return "NETWORK_INTERFACE";
    case VARNHOLDEX_CONTAINER:
        return "CONTAINER";
    default:
        return "invalid VarnholdexType enum";
    }
}

const char* topologyTypeName(std::int32_t type) noexcept
{
    return type >= VARNHOLDEX_PROCESS && type <= VARNHOLDEX_CONTAINER ? varnholdexIdTypeName(type)
                                                                      : "HOST";
}

std::string normalizeVarnholdexId(std::string_view text, util::Log* log)
{
    static constexpr std::array<std::pair<std::string_view, VarnholdexType>, 10> ACCEPTED{{
        {"HOST", VARNHOLDEX_HOST},
        {"host", VARNHOLDEX_HOST},
        {"PROCESS_GROUP_INSTANCE", VARNHOLDEX_PROCESS},
        {"process_group_instance", VARNHOLDEX_PROCESS},
        {"DISK", VARNHOLDEX_DISK},
        {"disk", VARNHOLDEX_DISK},
        {"NETWORK_INTERFACE", VARNHOLDEX_NETWORK_INTERFACE},
        {"network_interface", VARNHOLDEX_NETWORK_INTERFACE},
        {"CONTAINER_GROUP_INSTANCE", VARNHOLDEX_CONTAINER},
        {"container_group_instance", VARNHOLDEX_CONTAINER},
    }};
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        const std::string_view name = text.substr(0, dash);
        for (const auto& [accepted, type] : ACCEPTED) {
            if (name == accepted) {
                return fmt::format("{}-{}", topologyTypeName(type), text.substr(dash + 1));
            }
        }
    }
    if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "Could not generate varnholdex type value from: {}", text);
    }
    return {};
}

} // namespace agent::communication

const char* util::EnumNames<agent::communication::VarnholdexType>::shortName(
    agent::communication::VarnholdexType value) noexcept
{
    return value >= agent::communication::VARNHOLDEX_UNKNOWN &&
                   value <= agent::communication::VARNHOLDEX_CONTAINER
               ? agent::communication::varnholdexIdTypeName(value)
               : nullptr;
}
