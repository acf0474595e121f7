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

} // namespace util::normalizer
