#pragma once

#include <basics/typed/strong/Type.h>
#include <util/ParseNothing.h>

#include <fmt/format.h>

namespace osapi {

struct BytesTag {};

/// A signed count of bytes: every size the OS interface reports.
using Bytes = basics::typed::strong::Type<BytesTag, long, basics::typed::strong::Unit>;

} // namespace osapi

/// "<count> B".
template <>
struct fmt::formatter<osapi::Bytes> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::Bytes& bytes, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), "{} B", bytes.get());
    }
};
