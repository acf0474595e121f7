#include <basics/net/Inet.h>

#include <basics/string/Hex.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace basics::net {

namespace {

constexpr int kFamilyV4 = 2;  // AF_INET
constexpr int kFamilyV6 = 10; // AF_INET6
constexpr std::size_t kV4Size = 4;
constexpr std::size_t kV6Size = 16;

bool parse4(std::string_view text, std::uint8_t* dst) noexcept
{
    std::uint8_t out[kV4Size] = {};
    int octets = 0;
    bool sawDigit = false;
    unsigned int octet = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            octet = octet * 10 + static_cast<unsigned int>(c - '0');
            if (octet > 255) {
                return false;
            }
            if (!sawDigit) {
                if (++octets > 4) {
                    return false;
                }
                sawDigit = true;
            }
            out[octets - 1] = static_cast<std::uint8_t>(octet);
        } else if (c == '.' && sawDigit) {
            if (octets == 4) {
                return false;
            }
            sawDigit = false;
            octet = 0;
        } else {
            return false;
        }
    }
    if (octets < 4) {
        return false;
    }
    std::memcpy(dst, out, kV4Size);
    return true;
}

bool parse6(std::string_view text, std::uint8_t* dst) noexcept
{
    std::uint8_t out[kV6Size] = {};
    std::uint8_t* tp = out;
    std::uint8_t* const endp = out + kV6Size;
    std::uint8_t* colonp = nullptr;

    std::size_t i = 0;
    if (!text.empty() && text[0] == ':') {
        if (text.size() < 2 || text[1] != ':') {
            return false;
        }
        i = 1;
    }
    std::size_t groupStart = i;
    bool sawDigit = false;
    unsigned int value = 0;
    while (i < text.size()) {
        const char c = text[i++];
        const int digit = basics::string::hexDigitValue(c);
        if (digit >= 0) {
            value = (value << 4) | static_cast<unsigned int>(digit);
            if (value > 0xffff) {
                return false;
            }
            sawDigit = true;
            continue;
        }
        if (c == ':') {
            groupStart = i;
            if (!sawDigit) {
                // "::": the zero run, at most once.
                if (colonp != nullptr) {
                    return false;
                }
                colonp = tp;
                continue;
            }
            if (tp + 2 > endp) {
                return false;
            }
            *tp++ = static_cast<std::uint8_t>(value >> 8);
            *tp++ = static_cast<std::uint8_t>(value);
            sawDigit = false;
            value = 0;
            continue;
        }
        if (c == '.' && tp + kV4Size <= endp && parse4(text.substr(groupStart), tp)) {
            // A dotted IPv4 tail ends the address.
            tp += kV4Size;
            sawDigit = false;
            break;
        }
        return false;
    }
    if (sawDigit) {
        if (tp + 2 > endp) {
            return false;
        }
        *tp++ = static_cast<std::uint8_t>(value >> 8);
        *tp++ = static_cast<std::uint8_t>(value);
    }
    if (colonp != nullptr) {
        // A "::" must stand for at least one zero group.
        if (tp == endp) {
            return false;
        }
        const auto tail = static_cast<std::size_t>(tp - colonp);
        std::memmove(endp - tail, colonp, tail);
        std::memset(colonp, 0, static_cast<std::size_t>(endp - tail - colonp));
        tp = endp;
    }
    if (tp != endp) {
        return false;
    }
    std::memcpy(dst, out, kV6Size);
    return true;
}

// Copies the finished text out only when it fits with its terminator.
const char* copyOut(const char* text, std::size_t length, char* dst, std::size_t size) noexcept
{
    if (length + 1 > size) {
        errno = ENOSPC;
        return nullptr;
    }
    std::memcpy(dst, text, length + 1);
    return dst;
}

std::size_t format4(const std::uint8_t* b, char* out, std::size_t size) noexcept
{
    const int n = std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

const char* ntop6(const std::uint8_t* src, char* dst, std::size_t size) noexcept
{
    unsigned int words[8];
    for (int i = 0; i < 8; ++i) {
        words[i] = static_cast<unsigned int>(src[2 * i]) << 8 | src[2 * i + 1];
    }

    // The longest run of zero words (the first of equal ones) becomes "::", when it is at
    // least two words long.
    int bestBase = -1;
    int bestLength = 0;
    int currentBase = -1;
    int currentLength = 0;
    for (int i = 0; i < 8; ++i) {
        if (words[i] == 0) {
            if (currentBase == -1) {
                currentBase = i;
                currentLength = 1;
            } else {
                ++currentLength;
            }
        } else if (currentBase != -1) {
            if (bestBase == -1 || currentLength > bestLength) {
                bestBase = currentBase;
                bestLength = currentLength;
            }
            currentBase = -1;
        }
    }
    if (currentBase != -1 && (bestBase == -1 || currentLength > bestLength)) {
        bestBase = currentBase;
        bestLength = currentLength;
    }
    if (bestBase != -1 && bestLength < 2) {
        bestBase = -1;
    }

    char text[64];
    char* tp = text;
    char* const textEnd = text + sizeof text;
    for (int i = 0; i < 8; ++i) {
        if (bestBase != -1 && i >= bestBase && i < bestBase + bestLength) {
            if (i == bestBase) {
                *tp++ = ':';
            }
            continue;
        }
        if (i != 0) {
            *tp++ = ':';
        }
        // IPv4-compatible (::a.b.c.d) and IPv4-mapped (::ffff:a.b.c.d) addresses end in the
        // dotted form.
        if (i == 6 && bestBase == 0 &&
            (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff))) {
            tp += format4(src + 12, tp, static_cast<std::size_t>(textEnd - tp));
            break;
        }
        const int n = std::snprintf(tp, static_cast<std::size_t>(textEnd - tp), "%x", words[i]);
        tp += n < 0 ? 0 : n;
    }
    if (bestBase != -1 && bestBase + bestLength == 8) {
        *tp++ = ':';
    }
    *tp = '\0';
    return copyOut(text, static_cast<std::size_t>(tp - text), dst, size);
}

} // namespace

int inetPton(int family, std::string_view src, void* dst) noexcept
{
    auto* out = static_cast<std::uint8_t*>(dst);
    switch (family) {
    case kFamilyV4:
        return parse4(src, out) ? 1 : 0;
    case kFamilyV6:
        return parse6(src, out) ? 1 : 0;
    default:
        errno = EAFNOSUPPORT;
        return -1;
    }
}

int inetPton(int family, const char* src, void* dst) noexcept
{
    return inetPton(family, src == nullptr ? std::string_view() : std::string_view(src), dst);
}

int inetPton4(std::string_view src, void* dst) noexcept
{
    return parse4(src, static_cast<std::uint8_t*>(dst)) ? 1 : 0;
}

int inetPton4(const char* src, void* dst) noexcept
{
    return src == nullptr ? 0 : inetPton4(std::string_view(src), dst);
}

const char* inetNtop4(const void* src, char* dst, std::size_t size) noexcept
{
    char text[16]; // "255.255.255.255"
    const std::size_t length = format4(static_cast<const std::uint8_t*>(src), text, sizeof text);
    return copyOut(text, length, dst, size);
}

const char* inetNtop(int family, const void* src, char* dst, std::size_t size) noexcept
{
    switch (family) {
    case kFamilyV4:
        return inetNtop4(src, dst, size);
    case kFamilyV6:
        return ntop6(static_cast<const std::uint8_t*>(src), dst, size);
    default:
        errno = EAFNOSUPPORT;
        return nullptr;
    }
}

} // namespace basics::net
