/*
 * Decides the path info of a new sub-path and renders it for display. computePathInfo either
 * passes on the incoming link's value or packs a fresh one from an exponent and a random byte. The
 * exponent is a count of trailing zero bits, taken from the hashed TraceId when there is one, so
 * it is repeatable, and otherwise from the calling thread's random generator.
 */
#include <correlation/subpath/PathInfo.h>

#include <basics/random/Random.h>

#include <fmt/format.h>

#include <bit>

namespace correlation::pathinfo {

namespace {

std::uint64_t foldedProduct(std::uint64_t a, std::uint64_t b) noexcept
{
    // The XOR lets the upper product half affect the low bits, which the trailing-zero count
    // reads; a zero factor gives 0.
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
}

std::uint32_t littleEndianWord(const std::array<std::uint8_t, 16>& bytes, int index) noexcept
{
    const int base = index * 4;
    // Built byte by byte, so the result is the same on any host byte order: 01 02 00 00 gives 513.
    return static_cast<std::uint32_t>(bytes[base]) |
           (static_cast<std::uint32_t>(bytes[base + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[base + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[base + 3]) << 24);
}

unsigned trailingZeros(std::uint64_t value) noexcept
{
    return static_cast<unsigned>(std::countr_zero(value)); // 64 for 0
}

bool givesOwnPathInfo(const IncomingLink* link) noexcept
{
    if (link == nullptr || link->kind == 5 || link->kind == 10 || link->kind == 11) {
        return false;
    }
    return !(link->kind == LINK_KIND_TRACE_CONTEXT && link->pathInfo == NONE);
}

} // namespace

unsigned maxExponentFromTraceId(const std::array<std::uint8_t, 16>& traceId) noexcept
{
    const std::uint64_t w0 = littleEndianWord(traceId, 0);
    const std::uint64_t w1 = littleEndianWord(traceId, 1);
    const std::uint64_t w2 = littleEndianWord(traceId, 2);
    const std::uint64_t w3 = littleEndianWord(traceId, 3);
    // The word pairing and the constants determine the exponent; changing either breaks agreement
    // with others deriving it from the same TraceId.
    const std::uint64_t a = ((w0 << 32) | w2) ^ 0xE7037ED1A0B428DBULL;
    const std::uint64_t b = ((w3 << 32) | w1) ^ 0xA0761D6478BD642FULL;
    const std::uint64_t x = foldedProduct(a, b);
    return trailingZeros(foldedProduct(x, 0xE7037ED1A0B428CBULL));
}

std::int32_t computePathInfo(std::uint8_t taggingVersion, const IncomingLink* link,
                             const std::array<std::uint8_t, 16>* traceId) noexcept
{
    if (taggingVersion <= 2 || givesOwnPathInfo(link)) {
        return link != nullptr ? link->pathInfo : NONE;
    }
    auto& generator = basics::random::threadGenerator();
    const unsigned maxExp =
        traceId != nullptr ? maxExponentFromTraceId(*traceId) : trailingZeros(generator.next());
    const auto rnd = static_cast<std::uint8_t>(generator.next());
    // The exponent is 0 to 64, so adding 1 still fits bits 8-15: exponent 3 with random byte 42
    // gives 1066.
    return static_cast<std::int32_t>(((maxExp + 1) << 8) | rnd);
}

std::string toString(std::int32_t pathInfo)
{
    const auto raw = static_cast<std::uint32_t>(pathInfo);
    return fmt::format("PathInfo(raw={},maxExp={},rnd={})", pathInfo,
                       static_cast<int>((raw >> 8) & 0xFF) - 1, raw & 0xFF);
}

} // namespace correlation::pathinfo
