#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace basics::encoding::conversion {

/// Where a conversion loop writes its output, in chunks of units (`char` or `char16_t`).
/// The loops are templates over the concrete, final sink, so these calls are direct rather
/// than virtual.
template <typename Unit>
class IConversionSink {
public:
    using unit_type = Unit;

    /// Room that a sink without a limit reports.
    static constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

    virtual ~IConversionSink() = default;

    /// Empties the target; returns the room it offers.
    virtual std::uint64_t reset() = 0;

    /// Appends `count` units, stores how many were taken in `accepted`; returns the room left.
    virtual std::uint64_t append(const Unit* units, std::size_t count, std::size_t& accepted) = 0;

    /// Called once after the last append.
    virtual void finish() = 0;
};

} // namespace basics::encoding::conversion
