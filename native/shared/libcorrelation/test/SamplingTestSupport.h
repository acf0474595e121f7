#pragma once

// What the sampling tests share: a manual clock for the controllers and plain keys.

#include <correlation/sampling/SamplingKey.h>

#include <atomic>
#include <cstdint>

namespace samplingtest {

constexpr std::int64_t SECOND = 1'000'000'000LL;

/// The time of manualClock; a test sets and advances it.
inline std::atomic<std::int64_t> clockNanos{SECOND};

inline std::int64_t manualClock() noexcept
{
    return clockNanos.load(std::memory_order_relaxed);
}

/// A key of a hash, without a rule unless a rule kind is given.
inline correlation::sampling::SamplingKey keyOf(
    std::uint64_t hash,
    std::uint8_t ruleKind = correlation::sampling::SamplingKey::NONE)
{
    correlation::sampling::SamplingKey key;
    key.hash = hash;
    key.ruleKind = ruleKind;
    return key;
}

} // namespace samplingtest
