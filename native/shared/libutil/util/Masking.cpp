#include <util/Masking.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <iterator>

namespace util {

namespace {

constexpr std::string_view kHidden = "<hidden>";

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A URL scheme: a letter, then letters, digits, '+', '-' or '.'.
bool isScheme(std::string_view text)
{
    if (text.empty() || !isAsciiLetter(text.front())) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

std::size_t findIgnoringCase(std::string_view text, std::string_view key, std::size_t from)
{
    if (from > text.size()) {
        return std::string_view::npos;
    }
    const auto found =
        std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), key.begin(),
                    key.end(), [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
    return found == text.end() ? std::string_view::npos
                               : static_cast<std::size_t>(found - text.begin());
}

std::size_t skipBlanks(std::string_view text, std::size_t position)
{
    while (position < text.size() && isBlank(text[position])) {
        ++position;
    }
    return position;
}

// Where the value of a key that ends at afterKey begins; may lie past the end of the text.
// "key=v", "key : v" and "key v" all give the position of v; a key followed directly by any
// other character takes that character as its separator.
std::size_t valueStart(std::string_view text, std::size_t afterKey)
{
    const std::size_t next = skipBlanks(text, afterKey);
    if (next < text.size() && (text[next] == '=' || text[next] == ':')) {
        return skipBlanks(text, next + 1);
    }
    if (next > afterKey) {
        return next;
    }
    return afterKey + 1;
}

bool isSecretName(std::string_view name, const std::string_view* keys, std::size_t keyCount)
{
    constexpr std::string_view primary = "ZQ_";
    constexpr std::string_view alternative = "ZEMBO_";
    for (std::size_t i = 0; i < keyCount; ++i) {
        const std::string_view key = keys[i];
        if (name == key) {
            return true;
        }
        if (key.starts_with(primary) && name.starts_with(alternative) &&
            name.substr(alternative.size()) == key.substr(primary.size())) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string maskUrlCredentials(std::string_view text, bool keepScheme)
{
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at == 0) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() - at + kHidden.size() + at);
    if (keepScheme) {
        const std::size_t colon = text.find(':');
        if (colon < at) {
            const std::string_view scheme = text.substr(0, colon);
            if (isScheme(scheme)) {
                out.append(scheme);
                out.push_back(':');
            }
            if (text.substr(colon + 1, 2) == "//") {
                out.append("//");
            }
        }
    }
    out.append(kHidden);
    out.append(text.substr(at));
    return out;
}

void maskAfterKey(std::string& text, const char* key, std::size_t keyLength)
{
    if (key == nullptr || keyLength == 0) {
        return;
    }
    const std::string_view wanted(key, keyLength);
    std::size_t from = 0;
    for (;;) {
        const std::size_t found = findIgnoringCase(text, wanted, from);
        if (found == std::string_view::npos) {
            return;
        }
        const std::size_t start = valueStart(text, found + keyLength);
        if (start >= text.size()) {
            return;
        }
        const std::size_t end = std::min(text.find_first_of(" ,", start), text.size());
        if (start < end) {
            text.replace(start, end - start, kHidden);
            from = start + kHidden.size();
        } else {
            from = start;
        }
    }
}

std::string maskPasswords(std::string text)
{
    constexpr std::string_view key = "password";
    maskAfterKey(text, key.data(), key.size());
    return text;
}

void maskSecretArguments(std::vector<std::string>& items, const std::string_view* keys,
                         std::size_t keyCount)
{
    for (std::string& item : items) {
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        if (isSecretName(std::string_view(item).substr(0, equals), keys, keyCount)) {
            item.resize(equals);
            item.append("=").append(kHidden);
        }
    }
}

std::string maskTenantToken(std::string_view text)
{
    // Boost's engine keeps its backtracking state on the heap; the standard library's recurses
    // once per character of the value and overflows a thread's stack on a long one.
    static const boost::regex expression(R"((tenanttoken)=["]?[^",\s]+)",
                                         boost::regex::perl | boost::regex::icase);
    std::string out;
    out.reserve(text.size());
    boost::regex_replace(std::back_inserter(out), text.begin(), text.end(), expression,
                         "$1=<hidden>");
    return out;
}

} // namespace util
