#include <correlation/linking/TraceParent.h>

#include <correlation/linking/TagFieldReader.h>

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
    static_assert(TraceId::SIZE == 16 && std::tuple_size_v<SpanId> == 8);
    p = TagFieldReader::writeSixteenHexDigits(p, traceId.bytes().data());
    p = TagFieldReader::writeSixteenHexDigits(p, traceId.bytes().data() + 8);
    *p++ = '-';
    p = TagFieldReader::writeSixteenHexDigits(p, spanId.data());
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
