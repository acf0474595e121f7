/*
 * Pairs two byte counts that start at zero and prints them as an object, each count in quotes as
 * the text form of Bytes.
 */
#pragma once

#include <osapi/Bytes.h>

namespace osapi::info {

/// Bytes through a network interface.
struct NetworkIo {
    Bytes bytesRead{0};
    Bytes bytesWritten{0};
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::NetworkIo> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::NetworkIo& io, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), R"~({{"bytesRead": "{}", "bytesWritten": "{}"}})~",
                              io.bytesRead, io.bytesWritten);
    }
};
