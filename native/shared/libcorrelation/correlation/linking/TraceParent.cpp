#include <correlation/linking/TraceParent.h>

#include <fmt/format.h>

namespace correlation {

std::string formatTraceParent(const TraceId& traceId, const SpanId& spanId, std::uint8_t flags)
{
    return fmt::format("00-{}-{}-{:02x}", traceId.toString(), toHexString(spanId), flags);
}

} // namespace correlation
