#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <fmt/format.h>

namespace agent::metrics2::detail {

/// The statistics of one custom-metric series in one time bucket: std::int64_t for integer
/// metrics, double for floating-point ones. The empty record has count 0, the widest possible
/// min and max (so that merging needs no special case) and is valid. A record turns invalid
/// once an invalid record is merged into it or, for double, when its sum leaves the finite
/// range; invalid statistics are never reported.
template <class T>
struct SummaryStatistics {
    static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>);

    std::uint64_t count = 0;
    T sum{};
    T min = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity()
                                                 : std::numeric_limits<T>::max();
    T max = std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                                 : std::numeric_limits<T>::lowest();
    bool valid = true;

    void merge(const SummaryStatistics& other) noexcept
    {
        count += other.count;
        if (!other.valid) {
            valid = false;
            return;
        }
        if (other.min < min) {
            min = other.min;
        }
        if (other.max > max) {
            max = other.max;
        }
        if constexpr (std::is_same_v<T, double>) {
            sum += other.sum;
            if (!std::isfinite(sum)) {
                valid = false;
            }
        } else {
            // Wrapping is well defined on the unsigned form; an overflowed integer sum is still
            // the sum the recorder would have reported modulo 2^64.
            sum = static_cast<T>(static_cast<std::uint64_t>(sum) +
                                 static_cast<std::uint64_t>(other.sum));
        }
    }

    /// The debug dump's form: "!" for an invalid record, then "<min><<max>#<count>=<sum>",
    /// or "empty" when nothing was counted.
    std::string toString() const
    {
        std::string out = valid ? "" : "!";
        if (count == 0) {
            return out + "empty";
        }
        if constexpr (std::is_same_v<T, double>) {
            return out + fmt::format("{:f}<{:f}#{}={:f}", min, max, count, sum);
        } else {
            return out + fmt::format("{}<{}#{}={}", min, max, count, sum);
        }
    }
};

} // namespace agent::metrics2::detail
