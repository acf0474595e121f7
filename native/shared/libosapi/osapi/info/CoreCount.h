#pragma once

#include <osapi/info/Invalid.h>
#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <cstdint>

namespace osapi::info {

/// Processor counts of the machine.
struct CoreCount {
    std::uint32_t real = 0;
    std::uint32_t logical = 0;
    std::uint32_t physical = 0;

    bool isValid() const noexcept { return real != 0; }
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::CoreCount> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::CoreCount& c, FormatContext& ctx) const -> decltype(ctx.out())
    {
        if (!c.isValid()) {
            return fmt::format_to(ctx.out(), "{}", osapi::info::detail::INVALID_RECORD_TEXT);
        }
        return fmt::format_to(ctx.out(), R"~({{"real": {}, "logical": {}, "physical": {}}})~",
                              c.real, c.logical, c.physical);
    }
};
