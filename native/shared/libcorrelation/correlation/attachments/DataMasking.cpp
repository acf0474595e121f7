/*
 * Replaces personal data in URLs, query strings and message texts by placeholders, and decides
 * which header names count as credentials. The three masking entry points for HashableString go
 * through maskText, which works on 8-bit or UTF-16 units depending on the CCSID and hands the text
 * back when no masking setting is on. A URL is cut into authority, path, query and fragment; its
 * query values are replaced first, and the words that remain are tested for email, IBAN, card
 * number and digit runs, in that order. Message texts are cut into words, and long words take the
 * URL path. The header check stands apart: it does not ask isMaskingEnabled, only the list of
 * allowed credential headers.
 */
#include <correlation/attachments/DataMasking.h>

#include <util/RuntimeConfig.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>

namespace correlation::masking {

namespace {

// Indexes 0..3 are the MaskType values; 4 an unknown type, 5 the plain placeholder.
constexpr std::array<std::string_view, 6> PLACEHOLDERS_8 = {
    "<masked-value-qv>",  "<masked-email-qv>",     "<masked-financial-qv>",
    "<masked-digits-qv>", "<masked-<unknown>-qv>", "<masked>"};
constexpr std::array<std::u16string_view, 6> PLACEHOLDERS_16 = {
    u"<masked-value-qv>",  u"<masked-email-qv>",     u"<masked-financial-qv>",
    u"<masked-digits-qv>", u"<masked-<unknown>-qv>", u"<masked>"};

// With annotated masking off the answer is 5 whatever the type. Otherwise the values 0 to 3 are
// their own index and a value outside that range becomes 4, so the result always fits the
// six-entry tables.
std::size_t placeholderIndex(const UrlMaskingSettings& settings, MaskType type)
{
    if (!settings.annotatedMasking.get()) {
        return 5;
    }
    const auto index = static_cast<std::size_t>(type);
    return index < 4 ? index : 4;
}

template <typename Char>
std::basic_string_view<Char> placeholderText(std::size_t index)
{
    // Decided at compile time because the two tables hold different view types: with a plain if,
    // one of the two returns would not convert and the template would not compile.
    if constexpr (sizeof(Char) == 1) {
        return PLACEHOLDERS_8[index];
    } else {
        return PLACEHOLDERS_16[index];
    }
}

// Character classes: ASCII only, whatever the width.
template <typename Char>
constexpr bool isAsciiIn(Char c, std::string_view set) noexcept
{
    // The unsigned cast comes first because a char above 0x7F may be negative and would pass the
    // range test. The unit is narrowed to char only after that test, so the UTF-16 unit 0x0140 is
    // not taken for an at sign (0x40).
    const auto unit = static_cast<std::make_unsigned_t<Char>>(c);
    return unit != 0 && unit < 0x80 && set.find(static_cast<char>(unit)) != std::string_view::npos;
}
template <typename Char>
constexpr bool isDigit(Char c) noexcept
{
    return c >= Char('0') && c <= Char('9');
}
template <typename Char>
constexpr bool isLetter(Char c) noexcept
{
    return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'));
}
template <typename Char>
constexpr bool isHexDigit(Char c) noexcept
{
    return isDigit(c) || (c >= Char('a') && c <= Char('f')) || (c >= Char('A') && c <= Char('F'));
}
// Letter value without regard to case: A and a give 10, Z and z give 35. The argument must be a
// letter; comparing with 'a' is enough to tell the cases apart because the lower-case letters lie
// above 'Z' in ASCII.
template <typename Char>
constexpr unsigned letterValue(Char c) noexcept
{
    return c >= Char('a') ? unsigned(c - Char('a')) + 10 : unsigned(c - Char('A')) + 10;
}

// Delimiter sets, in both widths.
constexpr std::string_view URL_SEGMENT_DELIMITERS_8 = "/#";
constexpr std::u16string_view URL_SEGMENT_DELIMITERS_16 = u"/#";
// The at sign, colon, dot, percent sign, hyphen and blank are left out, so an email address or a
// grouped number reaches the word rules in one piece. The 16-bit set must hold the same
// characters, or the result would depend on the text's encoding.
constexpr std::string_view WORD_DELIMITERS_8 = "\"'\\<>[]{}()&=;,*?";
constexpr std::u16string_view WORD_DELIMITERS_16 = u"\"'\\<>[]{}()&=;,*?";
// The characters ":", "/", "?", "=" and "&" are left out, so a URL inside a message stays one
// token and can be masked as a URL.
constexpr std::string_view MESSAGE_DELIMITERS_8 = " \n\t\"'()[]{}<>,;!";
constexpr std::u16string_view MESSAGE_DELIMITERS_16 = u" \n\t\"'()[]{}<>,;!";
constexpr std::string_view EMAIL_PIECE_DELIMITERS_8 = ": ";
constexpr std::u16string_view EMAIL_PIECE_DELIMITERS_16 = u": ";

// Left undefined for other character types, so using the masking templates with one of them fails
// to compile.
template <typename Char>
struct Delimiters;
template <>
struct Delimiters<char> {
    static constexpr std::string_view urlSegments = URL_SEGMENT_DELIMITERS_8;
    static constexpr std::string_view words = WORD_DELIMITERS_8;
    static constexpr std::string_view message = MESSAGE_DELIMITERS_8;
    static constexpr std::string_view emailPieces = EMAIL_PIECE_DELIMITERS_8;
};
template <>
struct Delimiters<char16_t> {
    static constexpr std::u16string_view urlSegments = URL_SEGMENT_DELIMITERS_16;
    static constexpr std::u16string_view words = WORD_DELIMITERS_16;
    static constexpr std::u16string_view message = MESSAGE_DELIMITERS_16;
    static constexpr std::u16string_view emailPieces = EMAIL_PIECE_DELIMITERS_16;
};

/// The word rules of URL mode, appending W or what replaces it.
template <typename Char>
void maskUrlWord(std::basic_string_view<Char> word, const UrlMaskingSettings& settings,
                 const Placeholders<Char>& placeholders, std::basic_string<Char>& out)
{
    // The whole word is tested before any part of it: the first rule that matches replaces it and
    // ends the function, so the order decides which placeholder a word gets when several rules
    // would fit.
    if (settings.maskEmail != 0 && isEmailAddress(word)) {
        out += placeholders.email;
        return;
    }
    // An IBAN is financial data; with financial masking off its digits are still digits.
    if (settings.maskFinancial != 0 && (isIban(word) || passesLuhnCheck(word))) {
        out += placeholders.financial;
        return;
    }
    if (settings.maskedNumberMinDigits != 0) {
        // An empty optional means that no run was long enough; the word is then still unchanged
        // and goes on to the next rule.
        if (auto masked = maskDigitRuns(word, settings.maskedNumberMinDigits, placeholders.digits)) {
            out += *masked;
            return;
        }
    }
    if (settings.maskEmail != 0 && word.size() > 5 &&
        word.find(Char('@')) != std::basic_string_view<Char>::npos) {
        splitKeepingDelimiters(word, Delimiters<Char>::emailPieces,
                               [&](std::basic_string_view<Char> piece) {
                                   if (piece.size() > 5 && isEmailAddress(piece)) {
                                       out += placeholders.email;
                                   } else {
                                       out += piece;
                                   }
                               });
        return;
    }
    out += word;
}

/// Splits a token of a URL into words and masks them.
template <typename Char>
void maskUrlWords(std::basic_string_view<Char> token, const UrlMaskingSettings& settings,
                  const Placeholders<Char>& placeholders, std::basic_string<Char>& out)
{
    splitKeepingDelimiters(token, Delimiters<Char>::words, [&](std::basic_string_view<Char> word) {
        // A word of one character, which a kept delimiter is too, is copied without a test, even
        // when the minimum digit count is 1.
        if (word.size() == 1) {
            out += word;
        } else {
            maskUrlWord(word, settings, placeholders, out);
        }
    });
}

/// Scans a token for "name=value" pairs; calls `text(view)` for what is kept and `value()` for
/// each replaced value. False (and no calls) when no value was replaced.
template <typename Char, typename Text, typename Value>
bool scanQueryValues(std::basic_string_view<Char> token, bool inQuery, Text&& text, Value&& value)
{
    constexpr std::size_t NONE = std::basic_string_view<Char>::npos;
    // Decide first whether anything is replaced at all, so that nothing is emitted otherwise.
    bool replaces = false;
    {
        // A dry run on copies of the state: it stops at the first "=" that would start a value.
        // "p?a=1" replaces something, while "a=1" does so only when the caller says that the token
        // is already inside a query.
        bool query = inQuery;
        bool inValue = false;
        for (const Char c : token) {
            if (c == Char('?')) {
                query = true;
                inValue = false;
            } else if (c == Char('=') && query && !inValue) {
                replaces = true;
                break;
            } else if (c == Char('&') && inValue) {
                inValue = false;
            } else if (c == Char('#')) {
                break;
            }
        }
    }
    if (!replaces) {
        return false;
    }
    bool inValue = false;
    // Start of the kept text that was not emitted yet; NONE while the scan is inside a value. For
    // "p?a=1&b=2" the calls are text("p?a="), value(), text("&b="), value().
    std::size_t start = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const Char c = token[i];
        if (c == Char('?')) {
            // Inside a value nothing is pending, so the kept text begins again at this "?".
            // Outside a value the pending text goes on and its start must not move.
            if (start == NONE) {
                start = i;
            }
            inQuery = true;
            inValue = false;
        } else if (c == Char('=') && inQuery && !inValue) {
            // The "=" goes out with the name. The placeholder follows even when the value is
            // empty, and a second "=" belongs to the value: "?a=b=c" becomes "?a=" and one
            // placeholder.
            text(token.substr(start, i + 1 - start));
            value();
            inValue = true;
            start = NONE;
        } else if (c == Char('&') && inValue) {
            inValue = false;
            // The "&" ends the value and is itself the first character of the next kept text.
            start = i;
        } else if (c == Char('#')) {
            // The fragment is no part of the query.
            text(token.substr(i));
            return true;
        }
    }
    // Text is still pending when the token ends outside a value, as the "&b" in "?a=1&b".
    if (start != NONE) {
        text(token.substr(start));
    }
    return true;
}

/// One token of URL or query mode: its query values (when they are masked), then its words.
template <typename Char>
void maskUrlToken(std::basic_string_view<Char> token, const UrlMaskingSettings& settings,
                  const Placeholders<Char>& placeholders, bool inQuery,
                  std::basic_string<Char>& out)
{
    if (token.size() == 1) {
        out += token;
        return;
    }
    // The placeholders are appended as they are; only the kept text goes through the word
    // rules, so a placeholder is never taken for data itself.
    if (settings.maskQueryParameters != 0 &&
        scanQueryValues<Char>(
            token, inQuery,
            [&](std::basic_string_view<Char> kept) {
                maskUrlWords(kept, settings, placeholders, out);
            },
            [&] { out += placeholders.value; })) {
        return;
    }
    // Reached with query masking off or with no value found. In the second case scanQueryValues
    // made no call, so nothing has been appended and the text cannot appear twice.
    maskUrlWords(token, settings, placeholders, out);
}

/// URL mode, appended to `out`.
template <typename Char>
void appendMaskedUrl(std::basic_string_view<Char> text, const UrlMaskingSettings& settings,
                     const Placeholders<Char>& placeholders, std::basic_string<Char>& out);

/// Copies a 1205 text into code units (the bytes need not be aligned).
std::u16string unitsOf(std::string_view bytes)
{
    // The division drops an odd last byte, so callers that must not lose it check the length
    // first. The byte order is left as it is, and bytesOf copies the units back in the same way.
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    return units;
}

std::string bytesOf(const std::u16string& units)
{
    std::string bytes(units.size() * 2, '\0');
    std::memcpy(bytes.data(), units.data(), bytes.size());
    return bytes;
}

enum class Mode { URL, QUERY, MESSAGE };

template <typename Char>
std::basic_string<Char> maskIn(Mode mode, std::basic_string_view<Char> text,
                               const UrlMaskingSettings& settings)
{
    // Read once for the whole text, so that one result does not mix plain and annotated
    // placeholders.
    const Placeholders<Char> placeholders = Placeholders<Char>::of(settings);
    switch (mode) {
    case Mode::URL: return maskUrlText(text, settings, placeholders, false);
    case Mode::QUERY: return maskUrlText(text, settings, placeholders, true);
    case Mode::MESSAGE: break;
    }
    return maskMessageText(text, settings, placeholders);
}

util::HashableString maskText(Mode mode, const util::HashableString& text,
                              const UrlMaskingSettings& settings)
{
    // Returns before any conversion, so with masking off a text keeps its own CCSID.
    if (text.empty() || !isMaskingEnabled(settings)) {
        return text;
    }
    const std::uint16_t ccsid = text.ccsid();
    // UTF-8 can be handled byte by byte because the delimiters and character classes are ASCII
    // only: a byte of a multi-byte character is 0x80 or above and matches none of them, so no
    // character is cut in two.
    if (ccsid == util::ccsid::ASCII7 || ccsid == util::ccsid::UTF8) {
        return util::HashableString(
            basics::string::EncodedString(maskIn<char>(mode, text.bytes(), settings), ccsid));
    }
    std::u16string units;
    if (ccsid == util::ccsid::UTF16) {
        if (text.length() % 2 != 0) {
            return text; // not whole code units: nothing to read safely
        }
        units = unitsOf(text.bytes());
    } else {
        // Other CCSIDs are masked as UTF-16, and the result stays UTF-16 even when no word was
        // replaced; it is not converted back.
        basics::string::EncodedString converted;
        if (util::encoding::convert::tryTo(
                basics::string::EncodedStringView(text.bytes(), ccsid), util::ccsid::UTF16,
                converted) != 0) {
            return text;
        }
        units = unitsOf(converted.bytes());
    }
    return util::HashableString(basics::string::EncodedString(
        bytesOf(maskIn<char16_t>(mode, std::u16string_view(units), settings)),
        util::ccsid::UTF16));
}

} // namespace

bool isMaskingEnabled(const UrlMaskingSettings& settings) noexcept
{
    // Any non-zero setting of the four turns masking on. annotatedMasking is not among them, since
    // it only chooses the wording of the placeholders.
    return (settings.maskQueryParameters | settings.maskEmail | settings.maskFinancial |
            settings.maskedNumberMinDigits) != 0;
}

std::string_view getMaskPlaceholder(const UrlMaskingSettings& settings, MaskType type)
{
    return PLACEHOLDERS_8[placeholderIndex(settings, type)];
}

namespace {

/// The credential headers' names in lower case, each also with an "x-" prefix.
constexpr std::string_view CREDENTIAL_HEADER_NAMES[] = {
    "authorization", "proxy-authorization", "cookie", "set-cookie", "api-key", "api_key",
    "apikey"};

/// Whether some credential header's name has that many characters.
bool isCredentialNameLength(std::size_t length) noexcept
{
    return std::any_of(std::begin(CREDENTIAL_HEADER_NAMES), std::end(CREDENTIAL_HEADER_NAMES),
                       [length](std::string_view candidate) { return candidate.size() == length; });
}

/// Whether the ASCII or UTF-8 name, without an "x-" prefix, equals a credential header's name
/// in any letter case: most names are answered by their length and first letter.
bool mayNameCredential(std::string_view name) noexcept
{
    // One prefix is removed at most: "X-Api-Key" is compared as "Api-Key". The size test comes
    // first, so a shorter name is not read past its end.
    if (name.size() >= 2 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-') {
        name.remove_prefix(2);
    }
    for (const std::string_view candidate : CREDENTIAL_HEADER_NAMES) {
        if (candidate.size() != name.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            const char c = name[i];
            // Only the name is lowered, because the candidates are lower case already. The loop
            // ends at the first character that differs.
            same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) == candidate[i];
        }
        if (same) {
            return true;
        }
    }
    return false;
}

// The lower-case buffer holds twice this number, 128 characters, and isRedactedHeader turns away
// longer names before filling it.
constexpr std::size_t LONGEST_HEADER_NAME = 64;
using LowerHeaderName = std::array<char, 2 * LONGEST_HEADER_NAME>;

// Whether a name of this many characters can be a credential header's (with or without "x-").
bool mayBeCredentialLength(std::size_t units) noexcept
{
    // A quick filter on the length alone: 8 passes because 8 - 2 is the length of "cookie". The
    // test for more than 2 keeps the unsigned subtraction from wrapping around.
    return isCredentialNameLength(units) || (units > 2 && isCredentialNameLength(units - 2));
}

// The name's characters in lower-case ASCII into `lower`; false for a name with other
// characters, which is none of ours (a byte above 0x7f, read as a signed char, is one too).
// Built on the stack: every header of every request passes.
template <typename Units>
bool lowerAscii(const Units& units, LowerHeaderName& lower, std::size_t& length)
{
    length = 0;
    for (const auto unit : units) {
        const auto code = static_cast<std::uint32_t>(unit);
        // The check against the buffer size stands before the write, so a name with more
        // characters than the buffer holds is refused, not cut off.
        if (code == 0 || code >= 0x80 || length == lower.size()) {
            return false;
        }
        lower[length++] = static_cast<char>(code >= 'A' && code <= 'Z' ? code + ('a' - 'A') : code);
    }
    return true;
}

// Expects a name that is already in lower case. The lookup among the credential names ignores an
// "x-" prefix, but the allow list does not.
bool isRedactedLowerName(const UrlMaskingSettings& settings, std::string_view lower)
{
    std::string_view key = lower;
    if (key.substr(0, 2) == "x-") {
        key.remove_prefix(2);
    }
    if (std::find(std::begin(CREDENTIAL_HEADER_NAMES), std::end(CREDENTIAL_HEADER_NAMES), key) ==
        std::end(CREDENTIAL_HEADER_NAMES)) {
        return false;
    }
    const auto& allowed = settings.allowedCredentialHeaders;
    // Compared with the full name: an allowed "api-key" does not cover "x-api-key". An entry with
    // upper-case letters matches nothing, and without an allow list each credential name is
    // redacted.
    return !allowed || std::find(allowed->begin(), allowed->end(), lower) == allowed->end();
}

} // namespace

bool isRedactedHeader(const UrlMaskingSettings& settings, std::string_view utf8Name)
{
    // The names that cannot be a credential's (by their length) are answered before any copy.
    if (utf8Name.empty() || utf8Name.size() > 2 * LONGEST_HEADER_NAME ||
        !mayBeCredentialLength(utf8Name.size()) || !mayNameCredential(utf8Name)) {
        return false;
    }
    // The copy is needed because the allow list is searched with the lower-case name, while
    // mayNameCredential only compares and keeps nothing.
    LowerHeaderName lower;
    std::size_t length = 0;
    return lowerAscii(utf8Name, lower, length) &&
           isRedactedLowerName(settings, std::string_view(lower.data(), length));
}

bool isRedactedHeader(const UrlMaskingSettings& settings, const util::HashableString& name)
{
    const std::uint16_t ccsid = name.ccsid();
    // UTF-8 and ASCII names are read as they are, without a conversion.
    if (ccsid == util::ccsid::UTF8 || ccsid == util::ccsid::ASCII7 ||
        ccsid == util::ccsid::UTF8_IBM_PUA_1208) {
        return isRedactedHeader(settings, name.bytes());
    }
    // The length counts bytes, so for UTF-16 this limit of 128 means 64 characters.
    if (name.empty() || name.length() > 2 * LONGEST_HEADER_NAME) {
        return false;
    }
    LowerHeaderName lower;
    std::size_t length = 0;
    if (ccsid == util::ccsid::UTF16) {
        // Two bytes make one unit, so the length is halved before it is compared with the names'
        // lengths. This filter also saves the copy that unitsOf makes for most names.
        if (!mayBeCredentialLength(name.length() / 2) ||
            !lowerAscii(unitsOf(name.bytes()), lower, length)) {
            return false;
        }
    } else {
        basics::string::EncodedString utf8;
        if (util::encoding::convert::tryTo(basics::string::EncodedStringView(name.encodedString()),
                                           util::ccsid::UTF8, utf8) != 0) {
            return false;
        }
        // No length filter here: the byte length before the conversion need not be the number of
        // characters, and isRedactedLowerName compares the complete name anyway.
        if (!lowerAscii(utf8.bytes(), lower, length)) {
            return false;
        }
    }
    return isRedactedLowerName(settings, std::string_view(lower.data(), length));
}

template <typename Char>
Placeholders<Char> Placeholders<Char>::of(const UrlMaskingSettings& settings)
{
    const bool annotated = settings.annotatedMasking.get();
    // The indexes passed below follow the order of the placeholder tables: value, email,
    // financial, digits. With annotated masking off, all four become the plain placeholder at
    // index 5.
    const auto pick = [&](std::size_t index) {
        return placeholderText<Char>(annotated ? index : 5);
    };
    return {pick(0), pick(1), pick(2), pick(3)};
}

// Saves the call through the pointer when nothing is to be masked; the mask function then never
// sees the text.
util::HashableString maskedIfEnabled(
    util::HashableString (*mask)(const util::HashableString&, const UrlMaskingSettings&),
    const util::HashableString& text, const UrlMaskingSettings& settings)
{
    return isMaskingEnabled(settings) ? mask(text, settings) : text;
}

const UrlMaskingSettings& unconfiguredSettings()
{
    // Never destroyed (no exit handler registered from an agent thread).
    static auto* const config = new util::RuntimeConfig();
    // Must follow the configuration, from which it is built. Both are static locals, so they are
    // created on the first call and each later call returns the same settings.
    static const auto* const settings = new UrlMaskingSettings(*config);
    return *settings;
}

util::HashableString maskUrl(const util::HashableString& text, const UrlMaskingSettings& settings)
{
    return maskText(Mode::URL, text, settings);
}

// Takes the text as already behind the "?": "a=1" gets its value replaced here, while maskUrl
// finds no query in it and only tests the words.
util::HashableString maskQueryString(const util::HashableString& text,
                                     const UrlMaskingSettings& settings)
{
    return maskText(Mode::QUERY, text, settings);
}

util::HashableString maskMessage(const util::HashableString& text,
                                 const UrlMaskingSettings& settings)
{
    return maskText(Mode::MESSAGE, text, settings);
}

// In query mode the whole text is one token, with no search for an authority or path segments, so
// a "/" or "//" in it has no special meaning.
template <typename Char>
std::basic_string<Char> maskUrlText(std::basic_string_view<Char> text,
                                    const UrlMaskingSettings& settings,
                                    const Placeholders<Char>& placeholders, bool queryMode)
{
    std::basic_string<Char> out;
    out.reserve(text.size());
    if (queryMode) {
        maskUrlToken(text, settings, placeholders, true, out);
    } else {
        appendMaskedUrl(text, settings, placeholders, out);
    }
    return out;
}

namespace {

template <typename Char>
void appendMaskedUrl(std::basic_string_view<Char> text, const UrlMaskingSettings& settings,
                     const Placeholders<Char>& placeholders, std::basic_string<Char>& out)
{
    using View = std::basic_string_view<Char>;
    constexpr std::size_t NONE = View::npos;
    View rest = text;

    // The authority: only after "scheme:" or at the very start, so that an empty path segment
    // ("/a//b") is no host and keeps its data masked.
    const std::size_t fragment = text.find(Char('#'));
    // A "?" behind the "#" belongs to the fragment and starts no query.
    std::size_t query = text.find(Char('?'));
    if (query != NONE && fragment != NONE && query > fragment) {
        query = NONE;
    }
    // NONE is the largest size_t value, so the minimum is the position that exists, or NONE when
    // there is neither a query nor a fragment.
    const std::size_t limit = std::min(query, fragment);
    std::size_t authorityStart = NONE;
    {
        std::size_t colon = 0;
        while (colon < text.size() && (isLetter(text[colon]) ||
                                       (colon > 0 && (isDigit(text[colon]) ||
                                                      isAsciiIn(text[colon], "+-."))))) {
            ++colon;
        }
        // A text that starts with "//" has an authority without a scheme, which starts at 2.
        if (text.size() >= 2 && text[0] == Char('/') && text[1] == Char('/')) {
            authorityStart = 2;
        } else if (colon > 0 && colon + 2 < text.size() && text[colon] == Char(':') &&
                   text[colon + 1] == Char('/') && text[colon + 2] == Char('/')) {
            authorityStart = colon + 3;
        }
        if (authorityStart != NONE && limit != NONE && authorityStart > limit) {
            authorityStart = NONE;
        }
    }
    if (authorityStart != NONE) {
        std::size_t end = text.find(Char('/'), authorityStart);
        if (end == NONE || (limit != NONE && end > limit)) {
            end = limit != NONE ? limit : text.size();
        }
        if (end > authorityStart) {
            const View authority = text.substr(authorityStart, end - authorityStart);
            // The host never holds an at sign: everything before the last one is user
            // information, which never leaves the process as it is.
            const std::size_t at = authority.rfind(Char('@'));
            out += text.substr(0, authorityStart);
            // With email masking on, "joe:pw@host" becomes the email placeholder and "@host"; with
            // it off, only "host" is left. An at sign in first place has nothing before it, and
            // the authority is copied as it is.
            if (at != NONE && at > 0) {
                if (settings.maskEmail != 0) {
                    out += placeholders.email;
                    out += authority.substr(at);
                } else {
                    out += authority.substr(at + 1);
                }
            } else {
                out += authority;
            }
            // The authority is already written, so host and port do not pass the word rules and
            // the digits of an IP address stay readable.
            rest = text.substr(end);
        }
    }

    // The path and the fragment go segment by segment; the query is one token, so that a "/"
    // in a parameter value does not end the query.
    const std::size_t restQuery = rest.find(Char('?'));
    const std::size_t restFragment = rest.find(Char('#'));
    std::size_t queryStart = NONE;
    std::size_t queryEnd = rest.size();
    if (restQuery != NONE && (restFragment == NONE || restQuery < restFragment)) {
        queryStart = restQuery;
        queryEnd = restFragment == NONE ? rest.size() : restFragment;
    }
    // The tokens start outside a query. Each is masked on its own, so a word cannot reach across a
    // "/" or "#".
    const auto segments = [&](View part) {
        splitKeepingDelimiters(part, Delimiters<Char>::urlSegments, [&](View token) {
            maskUrlToken(token, settings, placeholders, false, out);
        });
    };
    if (queryStart == NONE) {
        segments(rest);
        return;
    }
    // The "?" joins the segment before it (a value right after "?" is still found).
    const std::size_t segmentStart = [&] {
        // For "/shop/item?id=7" the segment starts at 6: "/shop/" goes segment by segment, then
        // "item?id=7" goes as one token. The "?" inside that token switches the scan to query
        // mode, which is why false is passed for it.
        const std::size_t lastSlash = rest.substr(0, queryStart).rfind(Char('/'));
        return lastSlash == NONE ? 0 : lastSlash + 1;
    }();
    segments(rest.substr(0, segmentStart));
    maskUrlToken(rest.substr(segmentStart, queryEnd - segmentStart), settings, placeholders, false,
                 out);
    // Starts with the "#" when there is a fragment. Without one, queryEnd equals the size and the
    // part is empty.
    segments(rest.substr(queryEnd));
}

} // namespace

template <typename Char>
std::basic_string<Char> maskMessageText(std::basic_string_view<Char> text,
                                        const UrlMaskingSettings& settings,
                                        const Placeholders<Char>& placeholders)
{
    using View = std::basic_string_view<Char>;
    std::basic_string<Char> out;
    out.reserve(text.size());
    const unsigned minDigits = settings.maskedNumberMinDigits;
    // Tokens below this bound are copied without a test. A minimum of 5 digits gives 5, a minimum
    // of 12 gives 7, which is also the shortest word passesLuhnCheck accepts, and 0 gives 0, so
    // that no token is skipped.
    const std::size_t shortest = std::min<std::size_t>(minDigits, 7);
    splitMessageWords(text, Delimiters<Char>::message, [&](View token) {
        if (token.size() < shortest) {
            out += token;
            return;
        }
        View word = token;
        Char trailer = 0;
        if (!word.empty() && isAsciiIn(word.back(), ".:?")) {
            trailer = word.back();
            word.remove_suffix(1);
        }
        // Longer words take the URL path, whose word rules make the same tests in the same order
        // and which can also mask user information and query values.
        if (word.size() >= 19) {
            appendMaskedUrl(word, settings, placeholders, out);
        } else if (settings.maskEmail != 0 && isEmailAddress(word)) {
            out += placeholders.email;
        } else if (settings.maskFinancial != 0 && (isIban(word) || passesLuhnCheck(word))) {
            // Card numbers are financial data whatever the digit-run setting says.
            out += placeholders.financial;
        } else if (auto masked = minDigits != 0 ? maskDigitRuns(word, minDigits, placeholders.digits)
                                                : std::nullopt) {
            out += *masked;
        } else {
            out += word;
        }
        if (trailer != 0) {
            out += trailer;
        }
    });
    return out;
}

// Replaces query values only, without the word rules: "?a=1&b=2" keeps "?a=" and "&b=" with a
// placeholder after each. An empty optional means that the token holds no value and can be used as
// it is.
template <typename Char>
std::optional<std::basic_string<Char>> maskQueryValues(std::basic_string_view<Char> token,
                                                       std::basic_string_view<Char> placeholder,
                                                       bool inQuery)
{
    std::basic_string<Char> out;
    if (!scanQueryValues<Char>(
            token, inQuery, [&](std::basic_string_view<Char> kept) { out += kept; },
            [&] { out += placeholder; })) {
        return std::nullopt;
    }
    return out;
}

// Replaces each run of at least minDigits hexadecimal digits, where single separators may stand
// between the digits. With a minimum of 7, "tel:555-1234" becomes "tel:" and the placeholder.
// Returns an empty optional, and allocates nothing, when no run is replaced.
template <typename Char>
std::optional<std::basic_string<Char>> maskDigitRuns(std::basic_string_view<Char> word,
                                                     unsigned minDigits,
                                                     std::basic_string_view<Char> placeholder)
{
    constexpr std::size_t NONE = std::basic_string_view<Char>::npos;
    if (minDigits == 0 || word.size() < minDigits) {
        return std::nullopt;
    }
    const auto isSeparator = [](Char c) { return isAsciiIn(c, "-.:+ "); };
    std::optional<std::basic_string<Char>> out;
    std::size_t afterLetter = NONE; // just after the last letter outside a run
    std::size_t i = 0;
    while (i < word.size()) {
        const Char c = word[i];
        if (!isHexDigit(c)) {
            if (isLetter(c)) {
                afterLetter = i + 1;
            }
            if (out) {
                *out += c;
            }
            ++i;
            continue;
        }
        const std::size_t runStart = i;
        unsigned count = 0;
        bool decimal = false;
        std::size_t j = i;
        for (;;) {
            // Separators are not counted: "555-1234" has a count of 7. A single decimal digit
            // anywhere marks the whole run as decimal.
            while (j < word.size() && isHexDigit(word[j])) {
                ++count;
                decimal = decimal || isDigit(word[j]);
                ++j;
            }
            // A separator is taken in only when another digit follows at once, so a run never ends
            // with one and two separators in a row end it.
            if (j + 1 < word.size() && isSeparator(word[j]) && isHexDigit(word[j + 1])) {
                ++j;
                continue;
            }
            break;
        }
        const bool followedByLetter = j < word.size() && isLetter(word[j]);
        // A run of the letters a to f alone is kept when it touches another letter, since it is
        // then part of a word: "facade" in "facades" stays. With a decimal digit in it the
        // neighbours do not matter, and "x12345" loses its number at a minimum of 5.
        const bool keep =
            count < minDigits || (!decimal && (runStart == afterLetter || followedByLetter));
        if (keep) {
            if (out) {
                out->append(word.substr(runStart, j - runStart));
            }
        } else {
            // The output is created at the first replacement, with everything before the run. From
            // then on each branch must append what it passes, or text would be lost.
            if (!out) {
                out.emplace();
                out->reserve(word.size());
                out->append(word.substr(0, runStart));
            }
            out->append(placeholder);
        }
        // A run holds at least one digit, so the position moves forward on each pass and the loop
        // ends.
        i = j;
    }
    return out;
}

// Appends a value to a decimal number and keeps only the remainder by 97. A value of 10 or more
// takes two places: 5 and then 10 gives 510, remainder 25. The result stays below 97, so the next
// step cannot overflow.
std::uint64_t appendIbanDigits(std::uint64_t number, unsigned value) noexcept
{
    number = value >= 10 ? number * 100 + value : number * 10 + value;
    return number % 97;
}

// A strict test by characters, in one pass: exactly one at sign, plain or written as "%40", and no
// two special characters in a row. No dot is required after the at sign, so "a@b" passes.
// Characters outside ASCII are accepted.
template <typename Char>
bool isEmailAddress(std::basic_string_view<Char> word) noexcept
{
    if (word.size() < 3 || word.size() > 254) {
        return false;
    }
    const auto encodedAt = [&](std::size_t i) {
        return i + 2 < word.size() && word[i] == Char('%') && word[i + 1] == Char('4') &&
               word[i + 2] == Char('0');
    };
    constexpr std::string_view forbidden = " !\"#$%&'()*,/:;<=>?[\\]^`{|}~";
    int ats = 0;
    int pluses = 0;
    bool previousSpecial = true; // the start behaves like a special character before it
    bool lastSpecial = false;
    for (std::size_t i = 0; i < word.size();) {
        const Char c = word[i];
        bool at = c == Char('@');
        std::size_t width = 1;
        // Must come before the test for forbidden characters, because "%" is one of them when it
        // does not start "%40".
        if (encodedAt(i)) {
            at = true;
            width = 3;
        } else if (isAsciiIn(c, forbidden)) {
            return false;
        }
        const bool special = at || c == Char('+') || c == Char('-') || c == Char('.');
        // A leading encoded at sign is accepted; every other special character may neither
        // start the word nor follow another one.
        if (special && previousSpecial && !(i == 0 && width == 3)) {
            return false;
        }
        if (at) {
            ++ats;
        } else if (c == Char('+')) {
            // One plus sign is allowed, and only before the at sign.
            if (++pluses > 1 || ats > 0) {
                return false;
            }
        } else if (c == Char('_') && ats > 0) {
            return false;
        }
        previousSpecial = special;
        // The plus sign is missing here because it cannot end a valid address: after the at sign
        // it was refused above, and before it the word would have no at sign at its end.
        lastSpecial = at || c == Char('-') || c == Char('.');
        i += width;
    }
    return ats == 1 && !lastSpecial;
}

// The check by remainder: the first four characters count as if they stood at the end, letters
// count as 10 to 35, and the whole number must leave 1 when divided by 97. For "GB82WEST…" the
// remainders begin with 32 for W, 13 after E and 67 after S.
template <typename Char>
bool isIban(std::basic_string_view<Char> word) noexcept
{
    // The length is tested first, so the four characters read after it exist.
    if (word.size() < 15 || !isLetter(word[0]) || !isLetter(word[1]) || !isDigit(word[2]) ||
        !isDigit(word[3])) {
        return false;
    }
    std::uint64_t number = 0;
    // The two letters and two check digits count from the start, since the loop begins behind
    // them. Blanks are skipped and not counted.
    unsigned symbols = 4;
    for (std::size_t i = 4; i < word.size(); ++i) {
        const Char c = word[i];
        if (c == Char(' ')) {
            continue;
        }
        if (++symbols > 35) {
            return false;
        }
        if (isDigit(c)) {
            number = appendIbanDigits(number, unsigned(c - Char('0')));
        } else if (isLetter(c)) {
            number = appendIbanDigits(number, letterValue(c));
        } else {
            return false;
        }
    }
    // Adding the first four characters last does the move to the end without building a new
    // string.
    number = appendIbanDigits(number, letterValue(word[0]));
    number = appendIbanDigits(number, letterValue(word[1]));
    number = appendIbanDigits(number, unsigned(word[2] - Char('0')));
    number = appendIbanDigits(number, unsigned(word[3] - Char('0')));
    return number == 1;
}

template <typename Char>
bool passesLuhnCheck(std::basic_string_view<Char> word) noexcept
{
    // A number: a run of spaces alone, or spaces around it, is none.
    if (word.size() < 7 || word.size() > 50 || !isDigit(word.front()) || !isDigit(word.back())) {
        return false;
    }
    // The sum runs from the last digit to the first and doubles every second one. For "1234566" it
    // is 6 + 3 + 5 + 8 + 3 + 4 + 1 = 30, which passes.
    unsigned sum = 0;
    bool doubled = false;
    for (auto it = word.rbegin(); it != word.rend(); ++it) {
        if (*it == Char(' ')) {
            continue;
        }
        if (!isDigit(*it)) {
            return false;
        }
        unsigned digit = unsigned(*it - Char('0'));
        if (doubled) {
            digit *= 2;
            // Subtracting 9 equals adding the two digits of the doubled value: 12 gives 3.
            if (digit > 9) {
                digit -= 9;
            }
        }
        sum += digit;
        // Switched for digits only, since a blank skips this line; grouping the digits therefore
        // does not change the result.
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

// The templates are defined in this source file, so the code for each character type must be
// generated here for other files to link to. It stands at the end because the definitions have to
// be known first.
#define ZQ_MASKING_INSTANTIATE(Char)                                                            \
    template struct Placeholders<Char>;                                                         \
    template std::basic_string<Char> maskUrlText(std::basic_string_view<Char>,                  \
                                                 const UrlMaskingSettings&,                     \
                                                 const Placeholders<Char>&, bool);              \
    template std::basic_string<Char> maskMessageText(std::basic_string_view<Char>,              \
                                                     const UrlMaskingSettings&,                 \
                                                     const Placeholders<Char>&);                \
    template std::optional<std::basic_string<Char>> maskQueryValues(                            \
        std::basic_string_view<Char>, std::basic_string_view<Char>, bool);                      \
    template std::optional<std::basic_string<Char>> maskDigitRuns(                              \
        std::basic_string_view<Char>, unsigned, std::basic_string_view<Char>);                  \
    template bool isEmailAddress(std::basic_string_view<Char>) noexcept;                        \
    template bool isIban(std::basic_string_view<Char>) noexcept;                                \
    template bool passesLuhnCheck(std::basic_string_view<Char>) noexcept;

// Another character type would need its own line here, its own Delimiters and its own placeholder
// table.
ZQ_MASKING_INSTANTIATE(char)
ZQ_MASKING_INSTANTIATE(char16_t)

#undef ZQ_MASKING_INSTANTIATE

} // namespace correlation::masking
