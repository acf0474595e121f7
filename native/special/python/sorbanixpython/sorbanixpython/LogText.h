#pragma once

#include <string>
#include <string_view>

namespace sorbanixpython {

/// The text with every control character (below 0x20, and DEL) written out: "\n", "\r" and
/// "\t" by name, the rest as "\xHH". Texts the Python package logs may carry request data; a
/// line break in them must not start a forged line of the agent log.
inline std::string escapeControlCharacters(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

} // namespace sorbanixpython
