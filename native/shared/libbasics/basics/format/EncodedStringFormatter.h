#pragma once

// basics::string::EncodedString in log texts: "{}" writes "\"<text>\"_enc(<ccsid>)", "{:s}"
// only the text. The text is escaped byte by byte, so that a text read from anywhere (an
// interpreter's memory, a request) cannot break the line: printable ASCII stands for itself
// except '"' and '\\', which get a backslash; \b \t \n \f \r by name; any other byte as a
// backslash and three octal digits.

#include <basics/string/EncodedString.h>

#include <fmt/format.h>

#include <iterator>

namespace basics::format {

template <typename Out>
Out writeEscapedBytes(Out out, std::string_view bytes)
{
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"':
        case '\\':
            *out++ = '\\';
            *out++ = c;
            break;
        case '\b':
            *out++ = '\\';
            *out++ = 'b';
            break;
        case '\t':
            *out++ = '\\';
            *out++ = 't';
            break;
        case '\n':
            *out++ = '\\';
            *out++ = 'n';
            break;
        case '\f':
            *out++ = '\\';
            *out++ = 'f';
            break;
        case '\r':
            *out++ = '\\';
            *out++ = 'r';
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                *out++ = c;
            } else {
                *out++ = '\\';
                *out++ = static_cast<char>('0' + (byte >> 6U));
                *out++ = static_cast<char>('0' + ((byte >> 3U) & 7U));
                *out++ = static_cast<char>('0' + (byte & 7U));
            }
        }
    }
    return out;
}

} // namespace basics::format

template <>
struct fmt::formatter<basics::string::EncodedString> {
    bool textOnly = false;

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == 's') {
            textOnly = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') {
            throw fmt::format_error("invalid format");
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const basics::string::EncodedString& text, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        auto out = ctx.out();
        if (!textOnly) {
            *out++ = '"';
        }
        out = basics::format::writeEscapedBytes(out, text.bytes());
        if (textOnly) {
            return out;
        }
        *out++ = '"';
        return fmt::format_to(out, "_enc({})", text.ccsid());
    }
};
