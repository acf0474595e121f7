#pragma once

#include <osmetrics/Measurement.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

namespace osmetrics {

/// The last N measurements of one kind, as a ring: readers walk it from oldestIndex to
/// newestIndex (index + 1 modulo N). Only measurements later than the newest one are stored,
/// so the ring's time points always rise.
template <typename TimePoint, typename Metrics, std::uint8_t N>
struct MeasurementContainer {
    static_assert(N > 0);
    using measurement_type = Measurement<TimePoint, Metrics>;
    static constexpr std::uint8_t capacity = N;

    std::array<measurement_type, N> entries{};
    std::uint8_t nextIndex = 0;
    std::uint8_t newestIndex = 0;
    std::uint8_t oldestIndex = 0;
    std::uint8_t count = 0;

    /// Stores a copy unless the ring holds a measurement that is not older; returns the
    /// stored copy, or the newest entry when nothing was stored.
    std::optional<measurement_type> store(const measurement_type& measurement)
    {
        if (count != 0 && !(entries[newestIndex].timePoint < measurement.timePoint)) {
            return entries[newestIndex];
        }
        entries[nextIndex] = measurement;
        newestIndex = nextIndex;
        nextIndex = static_cast<std::uint8_t>((nextIndex + 1) % N);
        if (count == N) {
            oldestIndex = static_cast<std::uint8_t>((oldestIndex + 1) % N);
        } else {
            ++count;
        }
        return entries[newestIndex];
    }

    /// Null when empty.
    const measurement_type* newest() const noexcept
    {
        return count != 0 ? &entries[newestIndex] : nullptr;
    }

    /// The i-th stored measurement, oldest first (i < count).
    const measurement_type& at(std::uint8_t i) const noexcept
    {
        return entries[(oldestIndex + i) % N];
    }

    /// The index of the oldest measurement later than t, or none.
    std::optional<std::uint8_t> firstAfter(TimePoint t) const noexcept
    {
        if (count == 0) {
            return std::nullopt;
        }
        for (std::uint8_t i = oldestIndex;; i = static_cast<std::uint8_t>((i + 1) % N)) {
            if (entries[i].timePoint > t) {
                return i;
            }
            if (i == newestIndex) {
                return std::nullopt;
            }
        }
    }

    /// The measurement closest in time to t; of two equally close ones the earlier. The
    /// newest when t is not before it (or the ring holds one), the oldest when t is not after it.
    std::optional<measurement_type> nearest(TimePoint t) const
    {
        const auto index = nearestIndex(t);
        return index ? std::optional(entries[*index]) : std::nullopt;
    }

    /// The index of nearest(t), without a copy.
    std::optional<std::uint8_t> nearestIndex(TimePoint t) const noexcept
    {
        if (count == 0) {
            return std::nullopt;
        }
        std::uint8_t result = newestIndex;
        if (count != 1 && entries[newestIndex].timePoint > t) {
            if (!(entries[oldestIndex].timePoint < t)) {
                result = oldestIndex;
            } else if (const auto later = firstAfter(t)) {
                const auto before = static_cast<std::uint8_t>(*later == 0 ? N - 1 : *later - 1);
                result = (entries[*later].timePoint - t) < (t - entries[before].timePoint) ? *later
                                                                                           : before;
            }
        }
        return result;
    }
};

/// Prints a ring's time points, oldest first.
template <typename Container>
struct PrintTimestamps {
    const Container& ring;
};

template <typename Container>
PrintTimestamps<Container> printTimestamps(const Container& ring)
{
    return {ring};
}

} // namespace osmetrics

template <typename Container>
struct fmt::formatter<osmetrics::PrintTimestamps<Container>> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        return ctx.begin();
    }
    template <typename FormatContext>
    auto format(const osmetrics::PrintTimestamps<Container>& p, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        auto out = fmt::format_to(ctx.out(), "{{\"timestamps\": [");
        for (std::uint8_t i = 0; i < p.ring.count; ++i) {
            const auto point = p.ring.at(i).timePoint.time_since_epoch();
            out = i + 1 < p.ring.count ? fmt::format_to(out, "{}, ", point)
                                       : fmt::format_to(out, "{}", point);
        }
        return fmt::format_to(out, "]}}");
    }
};
