#include <util/Masking.h>

#include <algorithm>
#include <utility>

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

char lowerAsciiMasking(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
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
    const auto found = std::search(
        text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), key.begin(), key.end(),
        [](char a, char b) { return lowerAsciiMasking(a) == lowerAsciiMasking(b); });
    return found == text.end() ? std::string_view::npos
                               : static_cast<std::size_t>(found - text.begin());
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool isQuote(char c)
{
    return c == '"' || c == '\'';
}

std::size_t skipSpaces(std::string_view text, std::size_t position)
{
    while (position < text.size() && isSpace(text[position])) {
        ++position;
    }
    return position;
}

std::size_t backslashesFrom(std::string_view text, std::size_t position)
{
    std::size_t end = position;
    while (end < text.size() && text[end] == '\\') {
        ++end;
    }
    return end - position;
}

// A quote as it stands in the text: the quote character with the backslashes that escape it
// when the text is itself kept in a quoted string (JSON inside JSON): none for plain text, 1
// once escaped, 3 twice escaped.
struct Quote {
    char mark;
    std::size_t escapes;
};

constexpr std::size_t kMaxEscapes = 3;

bool isEscapeCount(std::size_t count)
{
    return count <= kMaxEscapes && ((count + 1) & count) == 0;
}

// Where the value of a key that ends at afterKey begins, or npos when it has none. The key's
// own closing quote, then '=' or ':' with white space around it, or white space alone, separate
// it from its value; an unquoted key followed directly by any other character takes that
// character as its separator.
std::size_t valueStart(std::string_view text, std::size_t afterKey)
{
    std::size_t position = afterKey;
    const std::size_t escapes = backslashesFrom(text, position);
    const bool quotedKey = position + escapes < text.size() && isQuote(text[position + escapes]);
    if (quotedKey) {
        position += escapes + 1;
    }
    const std::size_t next = skipSpaces(text, position);
    if (next < text.size() && (text[next] == '=' || text[next] == ':')) {
        return skipSpaces(text, next + 1);
    }
    if (next > position) {
        return next;
    }
    return quotedKey ? std::string_view::npos : afterKey + 1;
}

// The quote that opens a value at position, if any.
bool openingQuote(std::string_view text, std::size_t position, Quote& quote)
{
    const std::size_t escapes = backslashesFrom(text, position);
    if (position + escapes >= text.size() || !isQuote(text[position + escapes]) ||
        !isEscapeCount(escapes)) {
        return false;
    }
    quote = {text[position + escapes], escapes};
    return true;
}

// The end of a quoted value's content that starts at from, and the position after its closing
// quote; both are the text's end when the quote is never closed. A quote character closes the
// value when the backslashes before it are its own escapes plus escaped backslashes of the
// content: at escape level n (2^n - 1 escapes) their count modulo 2^(n+1) is 2^n - 1.
std::pair<std::size_t, std::size_t> quotedValueEnd(std::string_view text, std::size_t from,
                                                   const Quote& quote)
{
    const std::size_t period = 2 * (quote.escapes + 1);
    std::size_t run = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            ++run;
            continue;
        }
        if (c == quote.mark && run % period == quote.escapes) {
            return {i - quote.escapes, i + 1};
        }
        run = 0;
    }
    return {text.size(), text.size()};
}

// An unquoted value runs to the next white space or ','.
std::size_t plainValueEnd(std::string_view text, std::size_t from)
{
    while (from < text.size() && !isSpace(text[from]) && text[from] != ',') {
        ++from;
    }
    return from;
}

// Replaces text[from, to) by the mark when it is not empty; returns the position behind what
// now stands there.
std::size_t hide(std::string& text, std::size_t from, std::size_t to)
{
    if (from >= to) {
        return to;
    }
    text.replace(from, to - from, kHidden);
    return from + kHidden.size();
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
        if (start == std::string_view::npos) {
            from = found + keyLength;
            continue;
        }
        if (start >= text.size()) {
            return;
        }
        Quote quote{};
        if (openingQuote(text, start, quote)) {
            const std::size_t content = start + quote.escapes + 1;
            const auto [end, afterQuote] = quotedValueEnd(text, content, quote);
            from = hide(text, content, end) + (afterQuote - end);
        } else {
            from = hide(text, start, plainValueEnd(text, start));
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
    constexpr std::string_view key = "tenanttoken";
    std::string out(text);
    maskAfterKey(out, key.data(), key.size());
    return out;
}

constexpr std::string_view kSecretWords[] = {"token", "password", "secret", "key"};

bool isSecretSettingName(std::string_view name)
{
    for (const std::string_view word : kSecretWords) {
        if (findIgnoringCase(name, word, 0) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::string maskSecretSettings(std::string_view text)
{
    std::string out(text);
    for (const std::string_view word : kSecretWords) {
        maskAfterKey(out, word.data(), word.size());
    }
    return out;
}

std::string maskQueryValues(std::string_view url)
{
    std::string out(url);
    const std::size_t query = out.find('?');
    if (query == std::string::npos || query > out.find('#')) {
        return out;
    }
    std::size_t item = query + 1;
    while (item < out.size() && out[item] != '#') {
        const std::size_t itemEnd = std::min(out.find_first_of("&;#", item), out.size());
        const std::size_t equals = out.find('=', item);
        if (equals < itemEnd) {
            item = hide(out, equals + 1, itemEnd);
        } else {
            item = itemEnd;
        }
        if (item < out.size() && out[item] != '#') {
            ++item;
        }
    }
    return out;
}

} // namespace util
