#pragma once

#include <correlation/linking/TraceId.h>
#include <correlation/spanprotocol/SpanId.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace correlation {

/// Characters of a version-00 traceparent.
inline constexpr std::size_t TRACE_PARENT_LENGTH = 55;

/// "00-<trace id>-<span id>-<flags>" in lower-case hexadecimal (55 characters), whatever
/// version a received traceparent had.
std::string formatTraceParent(const TraceId& traceId, const SpanId& spanId, std::uint8_t flags);

/// The same text written into a buffer of the caller's, with no allocation.
void writeTraceParent(std::span<char, TRACE_PARENT_LENGTH> out, const TraceId& traceId,
                      const SpanId& spanId, std::uint8_t flags) noexcept;

} // namespace correlation
