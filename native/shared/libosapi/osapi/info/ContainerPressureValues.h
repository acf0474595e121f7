#pragma once

#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <cstdint>

namespace osapi::info {

/// The "some" and "full" lines of a pressure file.
struct ContainerPressureValues {
    /// Share of time stalled, in percent, averaged over 10, 60 and 300 s; the total stall time
    /// in microseconds.
    struct ContainerPressureValue {
        double average10 = 0;
        double average60 = 0;
        double average300 = 0;
        std::uint64_t total = 0;

        ContainerPressureValue() = default;
        ContainerPressureValue(double avg10, double avg60, double avg300,
                               std::uint64_t totalMicros) noexcept
            : average10(avg10), average60(avg60), average300(avg300), total(totalMicros)
        {
        }
    };

    ContainerPressureValue some;
    ContainerPressureValue full;

    ContainerPressureValues() = default;
    ContainerPressureValues(const ContainerPressureValue& someLine,
                            const ContainerPressureValue& fullLine) noexcept
        : some(someLine), full(fullLine)
    {
    }
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::ContainerPressureValues::ContainerPressureValue>
    : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::ContainerPressureValues::ContainerPressureValue& v,
                FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(), R"~({{"average10": {}, "average60": {}, "average300": {}, "total": {}}})~",
            v.average10, v.average60, v.average300, v.total);
    }
};

template <>
struct fmt::formatter<osapi::info::ContainerPressureValues> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::ContainerPressureValues& v, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), R"~({{"some": {}, "full": {}}})~", v.some, v.full);
    }
};
