/*
 * Writes dimension values as line text into an fmt output buffer. Strings, whether single or list
 * elements, pass through appendQuoted, so escaping happens in one place; quote wraps the same
 * function for callers that want a std::string.
 */
#include <vornv2/Kvp.h>

namespace vornv2::detail {

void appendQuoted(fmt::appender out, std::string_view text)
{
    *out++ = '"';
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"' || text[i] == '\\') {
            // Copies the pending run up to, but not including, the special character. The next run
            // then starts at that character itself, so it follows its backslash: for a"b the
            // pieces are a, the backslash and "b.
            out = std::copy(text.begin() + runStart, text.begin() + i, out);
            *out++ = '\\';
            runStart = i;
        }
    }
    out = std::copy(text.begin() + runStart, text.end(), out);
    *out++ = '"';
}

std::string quote(std::string_view text)
{
    fmt::memory_buffer buffer;
    appendQuoted(fmt::appender(buffer), text);
    return fmt::to_string(buffer);
}

void appendValue(fmt::appender out, const Kvp& value)
{
    const Kvp::Variant& v = value.variant();
    if (const bool* b = std::get_if<bool>(&v)) {
        const std::string_view word = *b ? "true" : "false";
        std::copy(word.begin(), word.end(), out);
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
        const fmt::format_int digits(*i);
        std::copy(digits.data(), digits.data() + digits.size(), out);
    } else if (const Kvp::Strings* list = std::get_if<Kvp::Strings>(&v)) {
        *out++ = '[';
        // Commas go before every element but the first, so an empty list becomes [].
        bool first = true;
        for (const std::string& element : *list) {
            if (!first) {
                *out++ = ',';
            }
            first = false;
            appendQuoted(out, element);
        }
        *out++ = ']';
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
        appendQuoted(out, *s);
    } else {
        fmt::format_to(out, "vornv2::Kvp: INCORRECT TYPE");
    }
}

} // namespace vornv2::detail
