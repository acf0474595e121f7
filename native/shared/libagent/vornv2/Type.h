#pragma once

#include <util/EnumFormatter.h>

#include <cstdint>
#include <string_view>

namespace vornv2 {

/// countDelta: increments as given; countAbsolute: readings of a counter, written as deltas;
/// gauge: readings or ready payloads; gaugeCalculateRate: readings of a counter, written as the
/// rate per second.
enum class Type : std::uint8_t {
    countDelta = 0,
    countAbsolute = 1,
    gauge = 2,
    gaugeCalculateRate = 3
};

namespace type {
/// Tag of the builders of non-billable metrics (keys beginning "zq.").
struct NonBillable {};
} // namespace type

} // namespace vornv2

template <>
struct util::EnumNames<vornv2::Type> {
    static constexpr std::string_view NAME = "Type";
    static const char* shortName(vornv2::Type value) noexcept;
};

template <>
struct fmt::formatter<vornv2::Type> : util::EnumFormatter<vornv2::Type> {
};
