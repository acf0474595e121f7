#pragma once

#include <correlation/linking/TraceId.h>
#include <correlation/spanprotocol/SpanId.h>

#include <cstdint>
#include <string>

namespace correlation {

/// "00-<trace id>-<span id>-<flags>" in lower-case hexadecimal (55 characters), whatever
/// version a received traceparent had.
std::string formatTraceParent(const TraceId& traceId, const SpanId& spanId, std::uint8_t flags);

} // namespace correlation
