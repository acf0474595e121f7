#include <util/http/HeaderRedaction.h>

#include <algorithm>
#include <cctype>

namespace util::http {

namespace {

char lowerAscii(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

bool containsIgnoreCase(std::string_view text, std::string_view needle) noexcept
{
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [](char x, char y) { return lowerAscii(x) == lowerAscii(y); }) != text.end();
}

bool isSecretHeaderName(std::string_view name) noexcept
{
    return equalsIgnoreCase(name, "authorization") ||
           equalsIgnoreCase(name, "proxy-authorization") || containsIgnoreCase(name, "token");
}

/// Appends the line, hiding its value when it is a credential header.
void appendLine(std::string& out, std::string_view line)
{
    const std::size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
    const bool isHeader = colon != std::string_view::npos && colon > 0 &&
                          name.find_first_of(" \t") == std::string_view::npos;
    if (!isHeader || !isSecretHeaderName(name)) {
        out += line;
        return;
    }
    out += name;
    out += ": <hidden>";
    if (line.ends_with('\r')) {
        out += '\r';
    }
}

} // namespace

std::string redactSecretHeaders(std::string_view headerBlock)
{
    std::string out;
    out.reserve(headerBlock.size());
    while (!headerBlock.empty()) {
        const std::size_t newline = headerBlock.find('\n');
        if (newline == std::string_view::npos) {
            appendLine(out, headerBlock);
            break;
        }
        appendLine(out, headerBlock.substr(0, newline));
        out += '\n';
        headerBlock.remove_prefix(newline + 1);
    }
    return out;
}

} // namespace util::http
