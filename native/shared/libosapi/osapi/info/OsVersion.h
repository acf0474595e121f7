/*
 * Holds three texts about the system and prints them as one object of quoted strings.
 */
#pragma once

#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <string>

namespace osapi::info {

/// The running system: distribution text, kernel release and machine architecture.
struct OsVersion {
    // Each field has its own default, so one that was not filled prints as "Unknown" while the
    // others show their values.
    std::string description = "Unknown";
    std::string kernelRelease = "Unknown";
    std::string architecture = "Unknown";
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::OsVersion> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::OsVersion& v, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(), R"~({{"description": "{}", "kernelRelease": "{}", "architecture": "{}"}})~",
            v.description, v.kernelRelease, v.architecture);
    }
};
