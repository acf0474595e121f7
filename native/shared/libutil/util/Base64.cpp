#include <util/Base64.h>

#include <util/Preconditions.h>

#include <cstddef>

namespace util {

std::string Base64::encode(std::string::const_iterator from, std::string::const_iterator to)
{
    UTIL_ASSERT(to >= from);

    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto byte = [](char c) {
        return static_cast<unsigned int>(static_cast<unsigned char>(c));
    };

    const auto length = static_cast<std::size_t>(to - from);
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    auto in = from;
    for (std::size_t left = length; left >= 3; left -= 3) {
        const unsigned int group = byte(in[0]) << 16 | byte(in[1]) << 8 | byte(in[2]);
        in += 3;
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 0x3f];
        out += kAlphabet[(group >> 6) & 0x3f];
        out += kAlphabet[group & 0x3f];
    }
    switch (length % 3) {
    case 1: {
        const unsigned int group = byte(in[0]) << 16;
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 0x3f];
        out += "==";
        break;
    }
    case 2: {
        const unsigned int group = byte(in[0]) << 16 | byte(in[1]) << 8;
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 0x3f];
        out += kAlphabet[(group >> 6) & 0x3f];
        out += '=';
        break;
    }
    default:
        break;
    }
    return out;
}

} // namespace util
