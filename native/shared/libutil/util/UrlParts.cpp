#include <util/UrlParts.h>

namespace util {

namespace {

bool isAsciiLetterUrlParts(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeChar(char c) noexcept
{
    return isAsciiLetterUrlParts(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

/// The length of the scheme at the start of the text, 0 when there is none.
std::size_t schemeLength(std::string_view text) noexcept
{
    if (text.size() < 2 || !isAsciiLetterUrlParts(text[0])) {
        return 0;
    }
    const std::size_t colon = text.find(':', 1);
    if (colon == std::string_view::npos) {
        return 0;
    }
    for (std::size_t i = 1; i < colon; ++i) {
        if (!isSchemeChar(text[i])) {
            return 0;
        }
    }
    return colon;
}

/// The position of the first of the characters, or the end of the text. One pass with the
/// few characters compared inline: string_view::find_first_of looks each byte of the text up
/// in them through a library call, some twenty calls for a request's short URI.
std::size_t findFirstOrEnd(std::string_view text, std::string_view characters) noexcept
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (const char c : characters) {
            if (text[i] == c) {
                return i;
            }
        }
    }
    return text.size();
}

UrlHostAndPort splitHostAndPort(std::string_view text) noexcept
{
    UrlHostAndPort result;
    result.text = text;
    std::size_t searchFrom = 0;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // An unclosed bracket leaves nothing that could be told apart as a port.
        searchFrom = close == std::string_view::npos ? text.size() : close + 1;
    }
    const std::size_t colon = text.find(':', searchFrom);
    if (colon == std::string_view::npos) {
        result.host = text;
        result.port = text.substr(text.size());
    } else {
        result.host = text.substr(0, colon);
        result.port = text.substr(colon + 1);
        result.hasPort = true;
    }
    return result;
}

} // namespace

UrlAuthority splitUrlAuthority(std::string_view authority) noexcept
{
    UrlAuthority result;
    result.text = authority;
    const std::size_t at = authority.rfind('@');
    std::string_view hostAndPort = authority;
    if (at == std::string_view::npos) {
        result.userInfo.text = authority.substr(0, 0);
    } else {
        result.hasUserInfo = true;
        result.userInfo.text = authority.substr(0, at);
        hostAndPort = authority.substr(at + 1);
    }

    const std::string_view userInfo = result.userInfo.text;
    const std::size_t colon = userInfo.find(':');
    if (colon == std::string_view::npos) {
        result.userInfo.user = userInfo;
        result.userInfo.password = userInfo.substr(userInfo.size());
    } else {
        result.userInfo.user = userInfo.substr(0, colon);
        result.userInfo.password = userInfo.substr(colon + 1);
        result.userInfo.hasPassword = true;
    }

    result.hostAndPort = splitHostAndPort(hostAndPort);
    return result;
}

UrlParts splitUrl(std::string_view url) noexcept
{
    UrlParts parts;
    parts.url = url;

    std::string_view rest = url;
    const std::size_t scheme = schemeLength(url);
    parts.scheme = url.substr(0, scheme);
    if (scheme != 0) {
        rest = url.substr(scheme + 1);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = findFirstOrEnd(rest, "/?#");
        parts.authority = splitUrlAuthority(rest.substr(0, end));
        parts.hasAuthority = true;
        rest.remove_prefix(end);
    } else {
        // Without an authority each of its parts is the empty view where it would start, as
        // splitting an empty one gives, without the searches.
        const std::string_view none = rest.substr(0, 0);
        parts.authority.text = none;
        parts.authority.userInfo = UrlUserInfo{none, none, none};
        parts.authority.hostAndPort = UrlHostAndPort{none, none, none};
    }

    const std::size_t pathEnd = findFirstOrEnd(rest, "?#");
    parts.path = rest.substr(0, pathEnd);
    rest.remove_prefix(pathEnd);

    if (rest.starts_with('?')) {
        rest.remove_prefix(1);
        const std::size_t end = findFirstOrEnd(rest, "#");
        parts.query = rest.substr(0, end);
        parts.hasQuery = true;
        rest.remove_prefix(end);
    } else {
        parts.query = rest.substr(0, 0);
    }

    if (rest.starts_with('#')) {
        parts.fragment = rest.substr(1);
        parts.hasFragment = true;
    } else {
        parts.fragment = rest.substr(0, 0);
    }
    return parts;
}

} // namespace util
