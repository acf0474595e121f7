#pragma once

#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace osapi::info {

/// A hardware address; all zero is none.
struct MacAddress {
    std::array<std::uint8_t, 6> bytes{};

    bool isValid() const noexcept
    {
        for (const std::uint8_t byte : bytes) {
            if (byte != 0) {
                return true;
            }
        }
        return false;
    }
};

} // namespace osapi::info

/// Quoted decimal bytes joined by ':', or the quoted text isValid() when there is none.
template <>
struct fmt::formatter<osapi::info::MacAddress> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::MacAddress& m, FormatContext& ctx) const -> decltype(ctx.out())
    {
        if (!m.isValid()) {
            return fmt::format_to(ctx.out(), "\"isValid()\"");
        }
        const auto& b = m.bytes;
        return fmt::format_to(ctx.out(), R"~("{}:{}:{}:{}:{}:{}")~", b[0], b[1], b[2], b[3], b[4],
                              b[5]);
    }
};
