#include <correlation/linking/TraceParent.h>

#include <basics/string/Hex.h>

#include <array>

namespace correlation {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

char* writeHex(char* out, const std::uint8_t* bytes, std::size_t size) noexcept
{
    for (std::size_t i = 0; i < size; ++i) {
        *out++ = HEX_DIGITS[bytes[i] >> 4];
        *out++ = HEX_DIGITS[bytes[i] & 0xF];
    }
    return out;
}

} // namespace

void writeTraceParent(std::span<char, TRACE_PARENT_LENGTH> out, const TraceId& traceId,
                      const SpanId& spanId, std::uint8_t flags) noexcept
{
    char* p = out.data();
    *p++ = '0';
    *p++ = '0';
    *p++ = '-';
    // The ids eight bytes at a time (written for every outgoing call), the flags by table.
    p = basics::string::toHexInto(
        {reinterpret_cast<const char*>(traceId.bytes().data()), TraceId::SIZE}, p);
    *p++ = '-';
    p = basics::string::toHexInto({reinterpret_cast<const char*>(spanId.data()), spanId.size()},
                                  p);
    *p++ = '-';
    writeHex(p, &flags, 1);
}

std::string formatTraceParent(const TraceId& traceId, const SpanId& spanId, std::uint8_t flags)
{
    std::array<char, TRACE_PARENT_LENGTH> text;
    writeTraceParent(text, traceId, spanId, flags);
    return std::string(text.data(), text.size());
}

} // namespace correlation
