#pragma once

#include <util/EnumFormatter.h>

#include <cstdint>
#include <string_view>

namespace osmetrics {

/// Which OS measurements a process takes: none, its own process only, or also the host and
/// (inside a container) the container.
enum class CollectingMode : std::uint8_t { Disabled = 0, Minimal = 1, All = 2 };

} // namespace osmetrics

template <>
struct util::EnumNames<osmetrics::CollectingMode> {
    static constexpr std::string_view NAME = "CollectingMode";
    static const char* shortName(osmetrics::CollectingMode value) noexcept
    {
        switch (value) {
        case osmetrics::CollectingMode::Disabled:
            return "Disabled";
        case osmetrics::CollectingMode::Minimal:
            return "Minimal";
        case osmetrics::CollectingMode::All:
            return "All";
        }
        return nullptr;
    }
};

template <>
struct fmt::formatter<osmetrics::CollectingMode> : util::EnumFormatter<osmetrics::CollectingMode> {
};
