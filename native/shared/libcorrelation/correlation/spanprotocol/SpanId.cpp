/*
 * Makes span ids out of random 64-bit numbers, drawing again on zero, and turns id bytes into hex
 * text.
 */
#include <correlation/spanprotocol/SpanId.h>

#include <basics/random/Random.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace correlation {

SpanId generateRandomSpanId() noexcept
{
    std::uint64_t value = basics::random::nextUint64();
    while (value == 0) {
        value = basics::random::nextUint64();
    }
    SpanId id;
    // Highest byte first: 0x0102030405060708 gives id[0] = 0x01 and id[7] = 0x08.
    for (std::size_t i = 0; i < id.size(); ++i) {
        id[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
    }
    return id;
}

std::string toHexString(const std::uint8_t* bytes, std::size_t size)
{
    return fmt::format("{:02x}", fmt::join(bytes, bytes + size, ""));
}

} // namespace correlation
