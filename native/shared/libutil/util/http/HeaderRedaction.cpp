#include <util/http/HeaderRedaction.h>

#include <util/Masking.h>

#include <algorithm>
#include <array>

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

// Credentials come in headers of any name (cookies, API keys, vendor tokens), so only these
// are shown.
bool isHarmlessHeaderName(std::string_view name) noexcept
{
    static constexpr std::array<std::string_view, 10> harmless = {
        "content-type", "content-length", "accept", "accept-encoding", "content-encoding",
        "user-agent",   "host",           "date",   "connection",      "transfer-encoding"};
    return std::any_of(harmless.begin(), harmless.end(),
                       [name](std::string_view known) { return equalsIgnoreCase(name, known); });
}

bool isBlank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

// "METHOD target VERSION": the target's query values are hidden.
void appendRequestLine(std::string& out, std::string_view line)
{
    const std::size_t targetStart = line.find(' ');
    const std::size_t targetEnd =
        targetStart == std::string_view::npos ? targetStart : line.find(' ', targetStart + 1);
    if (targetEnd == std::string_view::npos || line.starts_with("HTTP/")) {
        out += line;
        return;
    }
    out += line.substr(0, targetStart + 1);
    out += maskQueryValues(line.substr(targetStart + 1, targetEnd - targetStart - 1));
    out += line.substr(targetEnd);
}

class Redactor {
public:
    explicit Redactor(std::size_t size) { m_out.reserve(size); }

    void appendLine(std::string_view line)
    {
        const bool carriageReturn = line.ends_with('\r');
        if (carriageReturn) {
            line.remove_suffix(1);
        }
        if (!line.empty() && isBlank(line.front())) {
            // A folded continuation of the header above.
            if (m_hiding) {
                m_out += line.substr(0, line.find_first_not_of(" \t"));
                m_out += "<hidden>";
            } else {
                m_out += line;
            }
        } else {
            const std::size_t colon = line.find(':');
            const std::string_view name =
                colon == std::string_view::npos ? line : line.substr(0, colon);
            const bool isHeader = colon != std::string_view::npos && colon > 0 &&
                                  name.find_first_of(" \t") == std::string_view::npos;
            m_hiding = isHeader && !isHarmlessHeaderName(name);
            if (m_hiding) {
                m_out += name;
                m_out += ": <hidden>";
            } else if (isHeader) {
                m_out += line;
            } else {
                appendRequestLine(m_out, line);
            }
        }
        if (carriageReturn) {
            m_out += '\r';
        }
    }

    void appendNewline() { m_out += '\n'; }

    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
    bool m_hiding = false;
};

bool isUrlBoundary(char c) noexcept
{
    constexpr std::string_view boundaries = " \t\r\n'\"<>()[]";
    return boundaries.find(c) != std::string_view::npos;
}

} // namespace

std::string redactSecretHeaders(std::string_view headerBlock)
{
    Redactor redactor(headerBlock.size());
    while (!headerBlock.empty()) {
        const std::size_t newline = headerBlock.find('\n');
        if (newline == std::string_view::npos) {
            redactor.appendLine(headerBlock);
            break;
        }
        redactor.appendLine(headerBlock.substr(0, newline));
        redactor.appendNewline();
        headerBlock.remove_prefix(newline + 1);
    }
    return redactor.take();
}

std::string redactTraceText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t marker = text.find("://", from);
        if (marker == std::string_view::npos) {
            out += text.substr(from);
            return out;
        }
        std::size_t start = marker;
        while (start > from && !isUrlBoundary(text[start - 1])) {
            --start;
        }
        std::size_t end = marker + 3;
        while (end < text.size() && !isUrlBoundary(text[end])) {
            ++end;
        }
        out += text.substr(from, start - from);
        out += maskUrlCredentials(text.substr(start, end - start), true);
        from = end;
    }
}

} // namespace util::http
