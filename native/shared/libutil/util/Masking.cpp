#include <basics/string/AsciiCase.h>
#include <util/Masking.h>

#include <zq/argmask.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
        [](char a, char b) { return basics::lowerAscii(a) == basics::lowerAscii(b); });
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

// Where the value of a key begins, and whether the key stood in quotes of its own, which makes
// the value a JSON value.
struct ValueStart {
    std::size_t position;
    bool quotedKey;
};

// The value of a key that ends at afterKey, or npos when it has none. The key's own closing
// quote, then '=' or ':' with white space around it, or white space alone, separate it from its
// value; an unquoted key followed directly by any other character takes that character as its
// separator.
ValueStart valueStart(std::string_view text, std::size_t afterKey)
{
    std::size_t position = afterKey;
    const std::size_t escapes = backslashesFrom(text, position);
    const bool quotedKey = position + escapes < text.size() && isQuote(text[position + escapes]);
    if (quotedKey) {
        position += escapes + 1;
    }
    const std::size_t next = skipSpaces(text, position);
    if (next < text.size() && (text[next] == '=' || text[next] == ':')) {
        return {skipSpaces(text, next + 1), quotedKey};
    }
    if (next > position) {
        return {next, quotedKey};
    }
    return {quotedKey ? std::string_view::npos : afterKey + 1, quotedKey};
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

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// The end of an array or object that opens at from: the position after its closing bracket,
// or the text's end when it is never closed. Brackets inside quoted strings do not count.
std::size_t structureEnd(std::string_view text, std::size_t from)
{
    std::size_t depth = 0;
    std::size_t i = from;
    while (i < text.size()) {
        Quote quote{};
        if (openingQuote(text, i, quote)) {
            i = quotedValueEnd(text, i + quote.escapes + 1, quote).second;
            continue;
        }
        const char c = text[i++];
        if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0 && --depth == 0) {
            return i;
        }
    }
    return text.size();
}

// How far an unquoted value runs: a JSON value (after a quoted key) to the next ',', '}' or
// ']'; a plain one to the next '&' or ';', since blanks and commas may be part of it; a cookie
// list ("a=1; b=2") to the end of its line, every one of its values being a secret.
enum class ValueRun { Json, Plain, Line };

// The end of an unquoted value, without the blanks at its end; it stops at the end of its line
// in any case.
std::size_t unquotedValueEnd(std::string_view text, std::size_t from, ValueRun run)
{
    const std::string_view stops = run == ValueRun::Json    ? std::string_view(",}]")
                                   : run == ValueRun::Plain ? std::string_view("&;")
                                                            : std::string_view();
    std::size_t end = from;
    while (end < text.size() && !isLineEnd(text[end]) &&
           stops.find(text[end]) == std::string_view::npos) {
        ++end;
    }
    while (end > from && isSpace(text[end - 1])) {
        --end;
    }
    return end;
}

// The end of the unquoted value that starts at from: an array or object is one value, brackets,
// quotes and separators inside it included.
std::size_t valueEnd(std::string_view text, std::size_t from, ValueRun run)
{
    if (text[from] == '[' || text[from] == '{') {
        const std::size_t end = structureEnd(text, from);
        return run == ValueRun::Json ? end : unquotedValueEnd(text, end, run);
    }
    return unquotedValueEnd(text, from, run);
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

namespace {

bool isNameCharacter(char c)
{
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '-' || c == '.';
}

// Stars out text[from, to) keeping its length: up to 5 characters all of them, 6 or 7 all but
// the first and the last, more all but the first two and the last two.
std::size_t star(std::string& text, std::size_t from, std::size_t to)
{
    if (from >= to) {
        return to;
    }
    const std::size_t length = to - from;
    const std::size_t kept = length <= 5 ? 0 : (length <= 7 ? 1 : 2);
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(from + kept),
              text.begin() + static_cast<std::ptrdiff_t>(to - kept), '*');
    return to;
}

// The walk of maskAfterKey: finds every value after the key and lets hide replace it
// (returning the position behind the replacement). With wholeNames, a key that runs on into
// a longer name (letters, digits, '_', '-', '.') takes the end of that name as its own. With
// wholeLines, a value that is neither quoted nor JSON runs to the end of its line.
template <class Hide>
void hideAfterKey(std::string& text, std::string_view wanted, bool wholeNames, Hide hide,
                  bool wholeLines = false)
{
    if (wanted.empty()) {
        return;
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t found = findIgnoringCase(text, wanted, from);
        if (found == std::string_view::npos) {
            return;
        }
        std::size_t afterKey = found + wanted.size();
        if (wholeNames) {
            while (afterKey < text.size() && isNameCharacter(text[afterKey])) {
                ++afterKey;
            }
        }
        const auto [start, quotedKey] = valueStart(text, afterKey);
        if (start == std::string_view::npos) {
            from = afterKey;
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
        } else if (isSpace(text[start])) {
            // A blank right after the key's one separator character: no value.
            from = start;
        } else {
            const ValueRun run =
                quotedKey ? ValueRun::Json : (wholeLines ? ValueRun::Line : ValueRun::Plain);
            from = hide(text, start, valueEnd(text, start, run));
        }
    }
}

constexpr std::string_view kStarredWords[] = {"password", "secret", "token", "proxy"};

} // namespace

void maskAfterKey(std::string& text, const char* key, std::size_t keyLength)
{
    if (key == nullptr) {
        return;
    }
    hideAfterKey(text, std::string_view(key, keyLength), false, hide);
}

void starAfterKey(std::string& text, std::string_view key)
{
    hideAfterKey(text, key, true, star);
}

void starSecretValues(std::string& text)
{
    for (const std::string_view word : kStarredWords) {
        starAfterKey(text, word);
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
    // The token under its names in settings, environments and JSON, and in the HTTP header
    // that carries it ("Authorization: Api-Token …", any other scheme too).
    constexpr std::string_view keys[] = {"tenanttoken", "tenant_token", "tenant-token", "api-token",
                                         "authorization"};
    std::string out(text);
    for (const std::string_view key : keys) {
        maskAfterKey(out, key.data(), key.size());
    }
    return out;
}

constexpr std::string_view kSecretWords[] = {"token", "password", "secret", "key"};
constexpr std::string_view kSecretEnvironmentWords[] = {"token",      "secret", "passw",
                                                        "credential", "auth",   "key"};
// "authorization" also covers "Proxy-Authorization"; "token" the tenant and API tokens.
constexpr std::string_view kPasswordValueKeys[] = {"password", "passwd", "pwd",          "token",
                                                   "secret",   "key",    "authorization"};
// "Cookie: a=1; b=2", "Set-Cookie: …", "--cookie session=…": each value of the list is one.
constexpr std::string_view kCookieKey = "cookie";

template <std::size_t N>
bool containsAnyIgnoringCase(std::string_view text, const std::string_view (&words)[N])
{
    for (const std::string_view word : words) {
        if (findIgnoringCase(text, word, 0) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

/// Hides the user information of every URL in the text: between "://" and the last '@' before
/// the end of the authority (the next '/', '?', '#' or white space).
void maskUrlUserInfo(std::string& text)
{
    static constexpr std::string_view kHidden = "<hidden>";
    std::size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string::npos) {
        const std::size_t start = pos + 3;
        const std::size_t end = std::min(text.find_first_of("/?# \t\r\n", start), text.size());
        const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            text.replace(start, at - start, kHidden);
            pos = start + kHidden.size() + 1;
        } else {
            pos = end;
        }
    }
}

bool isSecretSettingName(std::string_view name)
{
    return containsAnyIgnoringCase(name, kSecretWords);
}

bool isSecretEnvironmentName(std::string_view name)
{
    return containsAnyIgnoringCase(name, kSecretEnvironmentWords);
}

std::string maskPasswordValues(std::string_view text)
{
    std::string out(text);
    maskUrlUserInfo(out);
    for (const std::string_view key : kPasswordValueKeys) {
        maskAfterKey(out, key.data(), key.size());
    }
    hideAfterKey(out, kCookieKey, false, hide, true);
    return out;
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
        // An item without '=' ("?secret") may be a secret all by itself.
        item = hide(out, equals < itemEnd ? equals + 1 : item, itemEnd);
        if (item < out.size() && out[item] != '#') {
            ++item;
        }
    }
    return out;
}

namespace {

// Secret words an option's name may be or end in, '_' and '.' read as '-'.
constexpr std::string_view kSecretArgumentWords[] = {
    "password", "passwd",        "pwd",     "passphrase", "secret", "token",      "bearer",
    "auth",     "authorization", "api-key", "apikey",     "cookie", "credential", "private-key"};
// Words that are secret alone or after a separator only ("--db-pass", not "--bypass";
// "--ssh-key", not "--monkey").
constexpr std::string_view kSecretArgumentTails[] = {"key", "pass"};

constexpr std::string_view kHiddenArgument = "<hidden>";

// The option's name as compared: without leading dashes, lower case, '_' and '.' as '-'.
std::string normalisedName(std::string_view name)
{
    while (name.starts_with('-')) {
        name.remove_prefix(1);
    }
    std::string out(name);
    for (char& c : out) {
        c = c == '_' || c == '.' ? '-' : basics::lowerAscii(c);
    }
    return out;
}

bool endsInWord(std::string_view name, std::string_view word, bool needsSeparator)
{
    if (!name.ends_with(word)) {
        return false;
    }
    return !needsSeparator || name.size() == word.size() ||
           name[name.size() - word.size() - 1] == '-';
}

bool isSecretNormalisedName(std::string_view name)
{
    if (name.empty()) {
        return false;
    }
    // Plurals ("--tokens", "--credentials") name the same secrets.
    const std::string_view singular =
        name.size() > 1 && name.back() == 's' ? name.substr(0, name.size() - 1) : name;
    for (const std::string_view candidate : {name, singular}) {
        for (const std::string_view word : kSecretArgumentWords) {
            if (endsInWord(candidate, word, false)) {
                return true;
            }
        }
        for (const std::string_view word : kSecretArgumentTails) {
            if (endsInWord(candidate, word, true)) {
                return true;
            }
        }
    }
    return false;
}

bool isOptionName(char c)
{
    return isNameCharacter(c);
}

bool isPortNumber(std::string_view text)
{
    return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

// The short option under which the program takes its password attached ("-pX"), or 0. The
// program is the last part of argument 0.
char attachedPasswordFlag(std::string_view program)
{
    const std::size_t slash = program.rfind('/');
    if (slash != std::string_view::npos) {
        program.remove_prefix(slash + 1);
    }
    std::string name(program);
    for (char& c : name) {
        c = basics::lowerAscii(c);
    }
    if (name.starts_with("mysql") || name.starts_with("mariadb") || name == "sshpass") {
        return 'p';
    }
    if (name == "redis-cli" || name == "valkey-cli" || name == "keydb-cli") {
        return 'a';
    }
    return 0;
}

bool mayHoldKeyedSecret(std::string_view text)
{
    return text.find_first_of("=:\"'{") != std::string_view::npos;
}

// One argument on its own: "NAME=VALUE" and "NAME: VALUE" with a secret NAME lose VALUE; any
// other VALUE, and any other text that may hold a key and its value, is masked again.
std::string maskArgumentText(std::string_view text)
{
    std::size_t nameEnd = 0;
    while (nameEnd < text.size() && isOptionName(text[nameEnd])) {
        ++nameEnd;
    }
    if (nameEnd > 0 && nameEnd < text.size() && (text[nameEnd] == '=' || text[nameEnd] == ':')) {
        std::size_t value = nameEnd + 1;
        // The blanks of a header ("Authorization: Bearer …") stay with the name.
        while (value < text.size() && isSpace(text[value])) {
            ++value;
        }
        std::string out(text.substr(0, value));
        if (value == text.size()) {
            return out;
        }
        if (isSecretNormalisedName(normalisedName(text.substr(0, nameEnd)))) {
            return out.append(kHiddenArgument);
        }
        return out.append(maskArgumentText(text.substr(value)));
    }
    if (!mayHoldKeyedSecret(text)) {
        return std::string(text);
    }
    return maskPasswordValues(text);
}

// An option that is a name alone ("--password", not "--password=x", "--token:x" nor a plain
// word).
bool isBareOption(std::string_view argument)
{
    return argument.size() >= 2 && argument[0] == '-' &&
           std::all_of(argument.begin(), argument.end(), isOptionName);
}

} // namespace

std::string maskCommandLineArgument(std::string_view argument)
{
    // A bare option holds no value; the text rule would cut words like "--keyboard".
    if (isBareOption(argument)) {
        return std::string(argument);
    }
    std::string text(argument);
    maskUrlUserInfo(text);
    return maskArgumentText(text);
}

bool isSecretArgumentName(std::string_view name)
{
    return isSecretNormalisedName(normalisedName(name));
}

void maskCommandLine(std::vector<std::string>& arguments)
{
    if (arguments.empty()) {
        return;
    }
    const char attachedFlag = attachedPasswordFlag(arguments[0]);
    // Decisions read the arguments as they were: a hidden value does not change its successor's.
    std::string previous;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string current = arguments[i];
        std::string& argument = arguments[i];
        const bool afterOption = i > 1 && isBareOption(previous);
        const std::string previousName = afterOption ? normalisedName(previous) : std::string();
        const bool isLongOption = argument.starts_with("--");
        if (afterOption && attachedFlag != 0 && attachedFlag != 'p' && previous.size() == 2 &&
            previous[1] == attachedFlag && !isLongOption) {
            argument = kHiddenArgument;
        } else if (afterOption && previous == "-p") {
            if (!isPortNumber(argument) && !argument.starts_with('-')) {
                argument = kHiddenArgument;
            }
        } else if (afterOption && (previous == "-u" || previousName == "user")) {
            const std::size_t colon = argument.find(':');
            if (colon != std::string::npos && colon + 1 < argument.size()) {
                argument = maskArgumentText(argument.substr(0, colon)) + ":" +
                           std::string(kHiddenArgument);
            } else {
                argument = maskArgumentText(argument);
            }
        } else if (afterOption && previous.size() > 2 && isSecretNormalisedName(previousName) &&
                   !isLongOption) {
            argument = kHiddenArgument;
        } else if (i > 0 && attachedFlag != 0 && argument.size() > 2 && argument[0] == '-' &&
                   argument[1] == attachedFlag && argument.find('=') == std::string::npos) {
            argument = std::string("-") + attachedFlag + std::string(kHiddenArgument);
        } else {
            argument = maskCommandLineArgument(argument);
        }
        previous = std::move(current);
    }
}

std::string maskJoinedCommandLine(std::string_view joined)
{
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == '\\' && i + 1 < joined.size() && joined[i + 1] == ' ') {
            arguments.back().push_back(' ');
            ++i;
        } else if (joined[i] == ' ') {
            arguments.emplace_back();
        } else {
            arguments.back().push_back(joined[i]);
        }
    }
    maskCommandLine(arguments);
    // A header written with its blanks unescaped ("Authorization: Bearer x") leaves its name
    // alone in one piece: its value may be all of the rest of the line.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() > 1 && argument.back() == ':' &&
            isSecretArgumentName(std::string_view(argument).substr(0, argument.size() - 1))) {
            arguments.resize(i + 2);
            arguments[i + 1] = kHiddenArgument;
            break;
        }
    }
    std::string out;
    out.reserve(joined.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            out.push_back(' ');
        }
        for (const char c : arguments[i]) {
            if (c == ' ') {
                out.push_back('\\');
            }
            out.push_back(c);
        }
    }
    if (joined.find_first_of("\"'") != std::string_view::npos) {
        return maskPasswordValues(out);
    }
    return out;
}

} // namespace util

// The rule for the plain-C layers (zq/argmask.h): the masked copy as one block for free(). Its
// C name lets a binary that uses only the C layers link it in (--undefined).
extern "C" char** zq_util_maskArguments(char* const* arguments) noexcept;

extern "C" char** zq_util_maskArguments(char* const* arguments) noexcept
{
    using namespace util;
    try {
        std::vector<std::string> masked;
        for (char* const* argument = arguments; *argument != nullptr; ++argument) {
            masked.emplace_back(*argument);
        }
        maskCommandLine(masked);
        std::size_t bytes = (masked.size() + 1) * sizeof(char*);
        for (const std::string& argument : masked) {
            bytes += argument.size() + 1;
        }
        auto** block = static_cast<char**>(std::malloc(bytes));
        if (block == nullptr) {
            return nullptr;
        }
        char* out = reinterpret_cast<char*>(block + masked.size() + 1);
        for (std::size_t i = 0; i < masked.size(); ++i) {
            std::memcpy(out, masked[i].c_str(), masked[i].size() + 1);
            block[i] = out;
            out += masked[i].size() + 1;
        }
        block[masked.size()] = nullptr;
        return block;
    } catch (...) {
        return nullptr;
    }
}

namespace util {

namespace {

// Installed with the library: the C layers have no rule of their own.
[[maybe_unused]] const bool installedForC = (zq_argmask_install(&zq_util_maskArguments), true);

} // namespace

} // namespace util
