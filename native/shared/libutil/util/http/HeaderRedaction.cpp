#include <basics/string/AsciiCase.h>
#include <util/http/HeaderRedaction.h>

#include <util/Masking.h>

#include <algorithm>
#include <array>

namespace util::http {

namespace {

// Credentials come in headers of any name (cookies, API keys, vendor tokens), so only these
// are shown.
bool isHarmlessHeaderName(std::string_view name) noexcept
{
    static constexpr std::array<std::string_view, 10> harmless = {
        "content-type", "content-length", "accept", "accept-encoding", "content-encoding",
        "user-agent",   "host",           "date",   "connection",      "transfer-encoding"};
    return std::any_of(harmless.begin(), harmless.end(), [name](std::string_view known) {
        return basics::equalsAsciiIgnoringCase(name, known);
    });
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
            // Blanks before the colon make no other header ("Authorization : x").
            const std::string_view written =
                colon == std::string_view::npos ? line : line.substr(0, colon);
            const std::string_view name = written.substr(0, written.find_last_not_of(" \t") + 1);
            const bool isHeader = colon != std::string_view::npos && !name.empty() &&
                                  name.find_first_of(" \t") == std::string_view::npos;
            m_hiding = isHeader && !isHarmlessHeaderName(name);
            if (m_hiding) {
                m_out += written;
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

char closerOf(char opener) noexcept
{
    switch (opener) {
    case '(':
        return ')';
    case '[':
        return ']';
    case '<':
        return '>';
    case '\'':
    case '"':
        return opener;
    default:
        return '\0';
    }
}

// The end of the URL that starts at start and has its "://" at marker. Its query runs on to
// white space, since its values may hold quotes and brackets, less the closer of a bracket or
// quote that stands right before the URL.
std::size_t urlEnd(std::string_view text, std::size_t start, std::size_t marker) noexcept
{
    std::size_t end = marker + 3;
    while (end < text.size() && !isUrlBoundary(text[end]) && text[end] != '?') {
        ++end;
    }
    if (end == text.size() || text[end] != '?') {
        return end;
    }
    while (end < text.size() && !isBlank(text[end]) && text[end] != '\r' && text[end] != '\n') {
        ++end;
    }
    if (start > 0 && closerOf(text[start - 1]) != '\0' &&
        text[end - 1] == closerOf(text[start - 1])) {
        --end;
    }
    return end;
}

// Every URL in the text with its user information and its query values hidden.
void appendWithUrlsMasked(std::string& out, std::string_view text)
{
    std::size_t from = 0;
    for (;;) {
        const std::size_t marker = text.find("://", from);
        if (marker == std::string_view::npos) {
            out += text.substr(from);
            return;
        }
        std::size_t start = marker;
        while (start > from && !isUrlBoundary(text[start - 1])) {
            --start;
        }
        const std::size_t end = urlEnd(text, start, marker);
        const std::string_view url = text.substr(start, end - start);
        const std::size_t query = std::min(url.find_first_of("?#"), url.size());
        out += text.substr(from, start - from);
        out += maskUrlCredentials(url.substr(0, query), true);
        out += maskQueryValues(url.substr(query));
        from = end;
    }
}

bool isTokenChar(char c) noexcept
{
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           marks.find(c) != std::string_view::npos;
}

// A header as libcurl reports the request headers of HTTP/2 and HTTP/3 in its text lines, as a
// bracketed "name: value" at the line's end ("h2h3 [authorization: …]", "[HTTP/2] [1] [cookie:
// …]"); pseudo-headers start with ':' (":path: /p?q=v").
struct BracketedHeader {
    std::size_t open = std::string_view::npos; // the '['
    std::string_view name;
    std::size_t value = 0; // the value's first character
    std::size_t end = 0;   // the closing ']', or the line's end
};

BracketedHeader findBracketedHeader(std::string_view line) noexcept
{
    for (std::size_t open = line.find('['); open != std::string_view::npos;
         open = line.find('[', open + 1)) {
        const std::size_t nameStart = open + 1;
        std::size_t nameEnd =
            nameStart < line.size() && line[nameStart] == ':' ? nameStart + 1 : nameStart;
        const std::size_t tokenStart = nameEnd;
        while (nameEnd < line.size() && isTokenChar(line[nameEnd])) {
            ++nameEnd;
        }
        std::size_t colon = nameEnd;
        while (colon < line.size() && isBlank(line[colon])) {
            ++colon;
        }
        if (nameEnd == tokenStart || colon == line.size() || line[colon] != ':') {
            continue;
        }
        BracketedHeader header;
        header.open = open;
        header.name = line.substr(nameStart, nameEnd - nameStart);
        header.value = std::min(line.find_first_not_of(" \t", colon + 1), line.size());
        // The value may hold brackets itself: it runs to the line's last one.
        header.end = line.ends_with(']') ? line.size() - 1 : line.size();
        header.end = std::max(header.end, header.value);
        return header;
    }
    return {};
}

bool isHarmlessPseudoHeader(std::string_view name) noexcept
{
    static constexpr std::array<std::string_view, 5> harmless = {":method", ":scheme", ":authority",
                                                                 ":status", ":protocol"};
    return std::find(harmless.begin(), harmless.end(), name) != harmless.end();
}

void appendTraceLine(std::string& out, std::string_view line)
{
    const BracketedHeader header = findBracketedHeader(line);
    if (header.open == std::string_view::npos) {
        appendWithUrlsMasked(out, line);
        return;
    }
    appendWithUrlsMasked(out, line.substr(0, header.open));
    out += line.substr(header.open, header.value - header.open);
    const std::string_view value = line.substr(header.value, header.end - header.value);
    if (header.name == ":path") {
        out += maskQueryValues(value);
    } else if (isHarmlessPseudoHeader(header.name) || isHarmlessHeaderName(header.name)) {
        out += value;
    } else {
        out += "<hidden>";
    }
    out += line.substr(header.end);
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
    for (;;) {
        const std::size_t newline = text.find('\n');
        appendTraceLine(out, text.substr(0, newline));
        if (newline == std::string_view::npos) {
            return out;
        }
        out += '\n';
        text.remove_prefix(newline + 1);
    }
}

} // namespace util::http
