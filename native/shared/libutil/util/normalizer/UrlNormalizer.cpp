#include <util/normalizer/UrlNormalizer.h>

#include <zq/charclass.h>

#include <cstddef>

namespace util::normalizer {

namespace {

constexpr std::string_view kSessionId = ";jsessionid=";
constexpr std::size_t kUuidLength = 36;

bool isHex(char c) noexcept
{
    return zq_char_is(c, ZQ_CC_XDIGIT);
}

bool isDecimal(char c) noexcept
{
    return c >= '0' && c <= '9';
}

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view lower) noexcept
{
    if (text.size() - at < lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (zq_char_toLowerAscii(text[at + i]) != static_cast<unsigned char>(lower[i])) {
            return false;
        }
    }
    return true;
}

// The end of a dotted IPv4 address at `at` (the whole run of digits and dots: exactly three
// dots, groups of one to three digits), or 0 when there is none.
std::size_t ipv4End(std::string_view url, std::size_t at) noexcept
{
    int dots = 0;
    int digits = 0;
    std::size_t p = at;
    for (; p < url.size(); ++p) {
        const char c = url[p];
        if (c == '.') {
            if (digits == 0 || ++dots > 3) {
                return 0;
            }
            digits = 0;
        } else if (isDecimal(c)) {
            if (++digits > 3) {
                return 0;
            }
        } else {
            break;
        }
    }
    return dots == 3 && digits > 0 ? p : 0;
}

// The position after the "]" of a bracketed IPv6 address whose "[" is at `at`, or 0.
std::size_t ipv6End(std::string_view url, std::size_t at) noexcept
{
    int colons = 0;
    int groupDigits = 0;
    int colonsInRow = 0;
    bool doubleColon = false;
    for (std::size_t p = at + 1; p < url.size(); ++p) {
        const char c = url[p];
        if ((colons == 6 || doubleColon) && groupDigits == 0 && isDecimal(c)) {
            // An embedded IPv4 address ends the address.
            const std::size_t end = ipv4End(url, p);
            if (end != 0 && end < url.size() && url[end] == ']') {
                return end + 1;
            }
        }
        if (c == ':') {
            ++colons;
            ++colonsInRow;
            if (colons == 8 || colonsInRow == 3) {
                return 0;
            }
            if (colonsInRow == 2) {
                if (doubleColon) {
                    return 0;
                }
                doubleColon = true;
            }
            groupDigits = 0;
        } else if (isHex(c)) {
            if (++groupDigits > 4) {
                return 0;
            }
            colonsInRow = 0;
        } else if (c == ']') {
            const bool afterGroup = groupDigits > 0 || colonsInRow == 2;
            return afterGroup && (colons == 7 || doubleColon) ? p + 1 : 0;
        } else {
            return 0;
        }
    }
    return 0;
}

bool isUuid(std::string_view url, std::size_t at) noexcept
{
    for (std::size_t i = 0; i < kUuidLength; ++i) {
        const char c = url[at + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !isHex(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

void replaceIds(std::string_view url, std::string& out, bool stopAtQuery)
{
    std::size_t p = 0;
    while (p < url.size()) {
        if (stopAtQuery && url[p] == '?') {
            return;
        }
        if (startsWithIgnoringCase(url, p, kSessionId)) {
            const std::size_t query = url.find('?', p + kSessionId.size());
            p = query == std::string_view::npos ? url.size() : query;
            continue;
        }
        if (url[p] == '[') {
            if (const std::size_t end = ipv6End(url, p); end != 0) {
                out += "[IPv6]";
                p = end;
                continue;
            }
        }
        if (const std::size_t end = ipv4End(url, p); end != 0) {
            out += "[IPv4]";
            p = end;
            continue;
        }
        if (url.size() - p >= kUuidLength && isUuid(url, p)) {
            out += "[UUID]";
            p += kUuidLength;
            continue;
        }
        out += url[p++];
    }
}

bool removeUserInfo(std::string_view url, std::string& out)
{
    const std::size_t at = url.find('@');
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    // The scheme's "//" must come at least two bytes before the "@".
    const std::size_t slash = url.substr(0, at - 1).find('/');
    if (slash == std::string_view::npos || url[slash + 1] != '/') {
        return false;
    }
    const std::size_t authority = slash + 2;
    if (url.substr(authority, at - authority).find_first_of("/\\") != std::string_view::npos) {
        return false;
    }
    out.assign(url.substr(0, authority));
    out.append(url.substr(at + 1));
    return true;
}

namespace {

/// The user information of an authority, up to the last '@' before the path, the query or the
/// first ';' (a password may hold an '@').
bool dropAuthorityUserInfo(std::string& text)
{
    const std::size_t scheme = text.find("//");
    if (scheme == std::string::npos) {
        return false;
    }
    const std::size_t authority = scheme + 2;
    std::size_t end = text.find_first_of("/?#;", authority);
    if (end == std::string::npos) {
        end = text.size();
    }
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < authority) {
        return false;
    }
    text.erase(authority, at + 1 - authority);
    return true;
}

/// "user/password@" without an authority: the piece before an '@' back to the last ':' (or
/// the start, then with its '@') that holds a '/' and does not start with one.
bool dropSlashCredentials(std::string& text)
{
    bool dropped = false;
    std::size_t at = text.find('@');
    while (at != std::string::npos) {
        const std::size_t colon = text.rfind(':', at);
        const std::size_t start = colon == std::string::npos ? 0 : colon + 1;
        const std::string_view piece(text.data() + start, at - start);
        if (!piece.empty() && piece.front() != '/' && piece.find('/') != std::string_view::npos &&
            piece.find_first_of(";&? \t") == std::string_view::npos) {
            // After a ':' the '@' stays: "thin:@//host" is the form without credentials.
            const bool keepAt = colon != std::string::npos;
            text.erase(start, at + (keepAt ? 0 : 1) - start);
            dropped = true;
            at = text.find('@', keepAt ? start + 1 : start);
        } else {
            at = text.find('@', at + 1);
        }
    }
    return dropped;
}

bool isPairSeparator(char c) noexcept
{
    return c == ';' || c == '&' || c == '?';
}

/// Every "password=" and "pwd=" pair, with one separator next to it.
bool dropPasswordPairs(std::string& text)
{
    bool dropped = false;
    std::size_t begin = 0;
    while (begin < text.size()) {
        if (isPairSeparator(text[begin])) {
            ++begin;
            continue;
        }
        // The pair's end: the next separator outside a quoted or braced value.
        const std::size_t equals = text.find('=', begin);
        std::size_t end = begin;
        while (end < text.size() && !isPairSeparator(text[end]) && end != equals) {
            ++end;
        }
        const bool isPair = end == equals && equals != std::string::npos;
        if (isPair) {
            end = equals + 1;
            while (end < text.size() && text[end] == ' ') {
                ++end;
            }
            if (end < text.size() && (text[end] == '"' || text[end] == '\'' || text[end] == '{')) {
                const char close = text[end] == '{' ? '}' : text[end];
                const std::size_t closing = text.find(close, end + 1);
                end = closing == std::string::npos ? text.size() : closing + 1;
            }
            while (end < text.size() && !isPairSeparator(text[end])) {
                ++end;
            }
        }
        std::string_view key(text.data() + begin, isPair ? equals - begin : 0);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.remove_suffix(1);
        }
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) {
            key.remove_prefix(1);
        }
        const bool secret = isPair && ((key.size() == 8 && startsWithIgnoringCase(key, 0, "password")) ||
                                       (key.size() == 3 && startsWithIgnoringCase(key, 0, "pwd")));
        if (!secret) {
            begin = end;
            continue;
        }
        // With its following separator, or the preceding one when it stands last.
        std::size_t from = begin;
        std::size_t to = end;
        if (to < text.size()) {
            ++to;
        } else if (from > 0 && isPairSeparator(text[from - 1]) && text[from - 1] != '?') {
            --from;
        }
        text.erase(from, to - from);
        begin = from;
        dropped = true;
    }
    return dropped;
}

} // namespace

bool removeConnectionCredentials(std::string_view text, std::string& out)
{
    std::string result(text);
    const bool authority = dropAuthorityUserInfo(result);
    const bool slash = dropSlashCredentials(result);
    const bool pairs = dropPasswordPairs(result);
    if (!authority && !slash && !pairs) {
        return false;
    }
    out = std::move(result);
    return true;
}

} // namespace util::normalizer
