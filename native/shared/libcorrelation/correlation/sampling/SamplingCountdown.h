#pragma once

#include <cstdint>
#include <optional>

namespace basics::random {
class Generator;
} // namespace basics::random

namespace correlation::sampling {

class SharedGenerator;

/// Lets exactly one of every 2^exponent questions through, at a random position within each
/// block of 2^exponent: the countdown is drawn anew at the start of every block and the question
/// that finds it at 0 passes. A plain value: the owner locks around it.
class SamplingCountdown {
public:
    static constexpr std::uint32_t MAX_EXPONENT = 15;

    /// A new exponent (above 15, or negative read as unsigned, means 15) starts a new block.
    void setExponent(std::uint32_t exponent, basics::random::Generator& generator) noexcept;
    void setExponent(std::uint32_t exponent, SharedGenerator& generator) noexcept;
    /// The same with the calling thread's generator.
    void setExponent(std::uint32_t exponent) noexcept;

    /// One question: true for exactly one of every 2^exponent calls (always with exponent 0).
    bool next(basics::random::Generator& generator) noexcept;
    bool next(SharedGenerator& generator) noexcept;
    bool next() noexcept;

    std::uint32_t exponent() const noexcept { return m_exponent; }
    std::uint32_t countdown() const noexcept { return m_countdown; }
    std::uint32_t pathCount() const noexcept { return m_pathCount; }

    /// The decision a trace carries with it: when bits 16-23 of a path's sampling word hold r in
    /// 1..254, every service of the trace decides alike (captured exactly when r - 1 >= exponent).
    static std::optional<bool> decideByPathInfo(std::int32_t word, std::uint32_t exponent) noexcept
    {
        const auto r = static_cast<std::uint32_t>(word >> 16) & 0xFFu;
        if (r >= 1 && r <= 254) {
            return r - 1 >= exponent;
        }
        return std::nullopt;
    }

private:
    template <typename G> void set(std::uint32_t exponent, G& generator) noexcept;
    template <typename G> bool step(G& generator) noexcept;

    std::uint32_t m_exponent = 0;
    std::uint32_t m_pathCount = 0;
    std::uint32_t m_countdown = 0;
};

} // namespace correlation::sampling
