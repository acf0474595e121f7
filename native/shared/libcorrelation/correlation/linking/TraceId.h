#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace correlation {

/// The 16-byte id of a distributed trace. Links hold theirs by value (OptionalTraceId); paths
/// share theirs by std::shared_ptr.
class TraceId {
public:
    static constexpr std::size_t SIZE = 16;
    using Bytes = std::array<std::uint8_t, SIZE>;

    /// All zero: not a valid id.
    constexpr TraceId() noexcept = default;
    explicit constexpr TraceId(const Bytes& bytes) noexcept : m_bytes(bytes) {}

    /// 16 random bytes from the calling thread's generator, never all zero.
    static TraceId random() noexcept;

    /// Valid when some byte is not zero.
    bool isValid() const noexcept;
    const Bytes& bytes() const noexcept { return m_bytes; }
    std::span<const std::uint8_t, SIZE> span() const noexcept { return m_bytes; }
    /// 32 lower-case hex digits.
    std::string toString() const;

    friend bool operator==(const TraceId&, const TraceId&) = default;

private:
    Bytes m_bytes{};
};

/// A link's trace id, or none: held in the link itself, so that reading a link costs no
/// allocation for it.
using OptionalTraceId = std::optional<TraceId>;

/// A path's shared trace id as a link holds it.
inline OptionalTraceId traceIdValue(const std::shared_ptr<TraceId>& traceId) noexcept
{
    return traceId ? OptionalTraceId(*traceId) : std::nullopt;
}

} // namespace correlation
