/*
 * Converts numbers of up to 64 bits to and from a versioned byte array that carries its own
 * length, leaving unused bytes zero so the defaulted comparison never sees leftovers.
 */
#include <correlation/subpath/MinimalBytes.h>

#include <algorithm>

namespace correlation {

MinimalBytes MinimalBytes::fromUint64(std::uint64_t value) noexcept
{
    MinimalBytes result;
    if (value == 0) {
        return result;
    }
    std::size_t count = 0;
    bool leading = true;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(value >> shift);
        if (leading && byte == 0) {
            continue;
        }
        leading = false;
        // For 0x1234 six zero bytes are skipped, 0x12 and 0x34 land at indexes 1 and 2, and the
        // stored length is 3.
        result.m_bytes[1 + count++] = byte;
    }
    result.m_bytes[0] = 1;
    result.m_bytes[SIZE - 1] = static_cast<std::uint8_t>(count + 1);
    return result;
}

bool MinimalBytes::fromBinary(const std::uint8_t* bytes, std::size_t length) noexcept
{
    m_bytes.fill(0);
    if (bytes == nullptr || length < 2 || length > SIZE - 1 || bytes[0] != 1) {
        return false;
    }
    std::copy(bytes, bytes + length, m_bytes.begin());
    m_bytes[SIZE - 1] = static_cast<std::uint8_t>(length);
    return true;
}

std::uint64_t MinimalBytes::toUint64() const noexcept
{
    const std::size_t used = usedLength();
    if (used < 2) {
        return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < used; ++i) {
        // At most eight value bytes are read, so no shift pushes out a significant bit.
        value = (value << 8) | m_bytes[i];
    }
    return value;
}

} // namespace correlation
