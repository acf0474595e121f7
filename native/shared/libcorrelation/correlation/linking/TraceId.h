#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace correlation {

/// The 8 bytes of a span id.
using SpanId = std::array<std::uint8_t, 8>;

/// The 16 bytes of a W3C trace id; shared between a path and the links made from it.
struct TraceId {
    std::array<std::uint8_t, 16> bytes{};

    /// Some byte is not zero.
    bool isValid() const noexcept;
    /// 32 lower-case hexadecimal digits.
    std::string toString() const;
    /// 16 bytes of the calling thread's generator (the low byte of one draw each).
    static std::shared_ptr<TraceId> random();

    friend bool operator==(const TraceId&, const TraceId&) = default;
};

/// 8 random bytes, the low byte of one draw each.
SpanId generateRandomSpanId() noexcept;
/// Some byte is not zero.
bool isValidSpanId(const SpanId& spanId) noexcept;
/// 16 lower-case hexadecimal digits.
std::string spanIdToString(const SpanId& spanId);

/// "00-<trace id>-<span id>-<flags>" in lower-case hexadecimal (55 characters).
std::string formatTraceParent(const TraceId& traceId, const SpanId& spanId, std::uint8_t flags);

} // namespace correlation
