/*
 * Defines a three-way answer with the names of its enumerators, and makes it formattable through
 * util::EnumFormatter.
 */
#pragma once

#include <util/EnumFormatter.h>

#include <cstdint>
#include <string_view>

namespace osapi::info {

/// Whether the kernel's idle counter is known to run backwards.
enum class KernelHasIdleTimeBug : std::uint8_t { no = 0, yes = 1, unknown = 2 };

} // namespace osapi::info

template <>
struct util::EnumNames<osapi::info::KernelHasIdleTimeBug> {
    static constexpr std::string_view NAME = "KernelHasIdleTimeBug";
    static const char* shortName(osapi::info::KernelHasIdleTimeBug value) noexcept
    {
        switch (value) {
        case osapi::info::KernelHasIdleTimeBug::no:
            return "no";
        case osapi::info::KernelHasIdleTimeBug::yes:
            return "yes";
        case osapi::info::KernelHasIdleTimeBug::unknown:
            return "unknown";
        }
        // Reached only by a value outside the three enumerators, such as a cast of 3. The switch
        // has no default, so a compiler can warn when a new enumerator lacks its case.
        return nullptr;
    }
};

template <>
struct fmt::formatter<osapi::info::KernelHasIdleTimeBug>
    : util::EnumFormatter<osapi::info::KernelHasIdleTimeBug> {
};
