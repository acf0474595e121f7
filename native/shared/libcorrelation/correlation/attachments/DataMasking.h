#pragma once

// Masking of personal and payment data in URLs, query strings and free-text messages before
// they leave the process: values of query parameters, e-mail addresses (also as the user part of
// a URL), IBANs and numbers that pass the Luhn check, and long runs of (hex) digits. Which of
// them is masked is the configuration's UrlMaskingSettings; with all of it off the maskers hand
// the input back unchanged.
//
// The inner operations work on ASCII/UTF-8 bytes (char) and on UTF-16 code units (char16_t)
// with the same behaviour: only ASCII characters ever count as digits, letters or delimiters.
// Texts in other character sets go through UTF-16. Tokens are views into the input; a result
// reserves the input's length up front.

#include <correlation/attachments/UrlMaskingSettings.h>

#include <util/HashableString.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace correlation::masking {

/// What a placeholder stands for.
enum class MaskType : std::uint8_t {
    VALUE = 0,
    EMAIL = 1,
    FINANCIAL = 2,
    DIGITS = 3,
};

/// True when any of the four settings bytes is not 0.
bool isMaskingEnabled(const UrlMaskingSettings& settings) noexcept;

/// "<masked-value-qv>", "<masked-email-qv>", "<masked-financial-qv>", "<masked-digits-qv>"
/// ("<masked-<unknown>-qv>" for another value), or "<masked>" for every type while annotated
/// masking is switched off. The switch is read at each call.
std::string_view getMaskPlaceholder(const UrlMaskingSettings& settings, MaskType type);

/// URL mode: the user part of an authority, path segments, the query and the fragment.
util::HashableString maskUrl(const util::HashableString& text, const UrlMaskingSettings& settings);
/// Query mode: the whole text is a query ("a=1&b=2").
util::HashableString maskQueryString(const util::HashableString& text,
                                     const UrlMaskingSettings& settings);
/// Message mode: words of a free text, spaced card numbers kept together as one word.
util::HashableString maskMessage(const util::HashableString& text,
                                 const UrlMaskingSettings& settings);

/// The text masked by the mode when the settings mask anything, else the text itself.
util::HashableString maskedIfEnabled(
    util::HashableString (*mask)(const util::HashableString&, const UrlMaskingSettings&),
    const util::HashableString& text, const UrlMaskingSettings& settings);
/// The settings of an attachment made outside a correlation (nothing is masked but the
/// credentials).
const UrlMaskingSettings& unconfiguredSettings();

/// Whether the captured values of a header are credentials that leave the process only as a
/// placeholder: Authorization, Proxy-Authorization, Cookie, Set-Cookie and the API-key headers
/// ("api-key", "api_key", "apikey", also after "x-"), compared without regard to ASCII case,
/// unless the settings' allow-list names the header. Independent of the four masking switches.
bool isRedactedHeader(const UrlMaskingSettings& settings, const util::HashableString& name);
/// The same for a name given as UTF-8 (or ASCII) bytes.
bool isRedactedHeader(const UrlMaskingSettings& settings, std::string_view utf8Name);

// The inner operations, for Char = char (8-bit texts) and char16_t (UTF-16 texts).

/// The placeholders of one masking run, read once so that a switch in between cannot mix them.
template <typename Char>
struct Placeholders {
    std::basic_string_view<Char> value;
    std::basic_string_view<Char> email;
    std::basic_string_view<Char> financial;
    std::basic_string_view<Char> digits;

    static Placeholders of(const UrlMaskingSettings& settings);
};

/// URL mode, or query mode with `queryMode`.
template <typename Char>
std::basic_string<Char> maskUrlText(std::basic_string_view<Char> text,
                                    const UrlMaskingSettings& settings,
                                    const Placeholders<Char>& placeholders, bool queryMode);

template <typename Char>
std::basic_string<Char> maskMessageText(std::basic_string_view<Char> text,
                                        const UrlMaskingSettings& settings,
                                        const Placeholders<Char>& placeholders);

/// Every "name=" of a query (starting in the query when `inQuery`, else after the first "?")
/// keeps its name and gets the placeholder for its value; nothing when no value was replaced.
template <typename Char>
std::optional<std::basic_string<Char>> maskQueryValues(std::basic_string_view<Char> token,
                                                       std::basic_string_view<Char> placeholder,
                                                       bool inQuery);

/// Replaces runs of at least `minDigits` hex digits (a single "-", ".", ":", "+" or space may
/// stand between two of them); a letters-only run that touches a letter stays. Nothing when no
/// run was replaced.
template <typename Char>
std::optional<std::basic_string<Char>> maskDigitRuns(std::basic_string_view<Char> word,
                                                     unsigned minDigits,
                                                     std::basic_string_view<Char> placeholder);

template <typename Char>
bool isEmailAddress(std::basic_string_view<Char> word) noexcept;

/// ISO 13616: country letters, check digits, at most 35 letters and digits (spaces skipped), the
/// rearranged number 1 modulo 97.
template <typename Char>
bool isIban(std::basic_string_view<Char> word) noexcept;

/// 7 to 50 digits and spaces that start and end with a digit and pass the Luhn test.
template <typename Char>
bool passesLuhnCheck(std::basic_string_view<Char> word) noexcept;

/// Appends the decimal digits of `value` (0..35) to the IBAN check number, reduced modulo 97
/// so that it stays far below 64 bits.
std::uint64_t appendIbanDigits(std::uint64_t number, unsigned value) noexcept;

/// Calls `sink(token)` for every maximal run of characters outside `delimiters` and for every
/// delimiter on its own, in text order.
template <typename Char, typename Sink>
void splitKeepingDelimiters(std::basic_string_view<Char> text,
                            std::basic_string_view<Char> delimiters, Sink&& sink)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (delimiters.find(text[i]) != std::basic_string_view<Char>::npos) {
            if (i > start) {
                sink(text.substr(start, i - start));
            }
            sink(text.substr(i, 1));
            start = i + 1;
        }
    }
    if (start < text.size()) {
        sink(text.substr(start));
    }
}

/// Like splitKeepingDelimiters, except that a space between two digits stays inside the token
/// while the token could still be a number ("4111 1111 1111 1111" is one token).
///
/// A space is taken into the token when a digit stands before it and after it, and the token is
/// joinable: from its start and again after one of ' / = \ [ ] { } " # ( ) : < > -, but no
/// longer after any other character that is no digit. A space followed by anything but a digit
/// splits the token there, so a number never swallows the word after it ("12345 failed:").
template <typename Char, typename Sink>
void splitMessageWords(std::basic_string_view<Char> text, std::basic_string_view<Char> delimiters,
                       Sink&& sink)
{
    constexpr std::string_view joinAgain = "'/=\\[]{}\"#():<>-";
    const auto isDigit = [](Char c) { return c >= Char('0') && c <= Char('9'); };
    const auto isDelimiter = [&](Char c) {
        return delimiters.find(c) != std::basic_string_view<Char>::npos;
    };
    const auto restartsJoining = [&](Char c) {
        const auto unit = static_cast<std::make_unsigned_t<Char>>(c);
        return unit != 0 && unit < 0x80 &&
               joinAgain.find(static_cast<char>(unit)) != std::string_view::npos;
    };
    std::size_t start = 0;
    bool joinable = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Char c = text[i];
        if (c == Char(' ') && isDelimiter(c) && joinable && i > start && isDigit(text[i - 1]) &&
            i + 1 < text.size() && isDigit(text[i + 1])) {
            continue; // digit groups of one number
        }
        if (isDelimiter(c)) {
            if (i > start) {
                sink(text.substr(start, i - start));
            }
            sink(text.substr(i, 1));
            start = i + 1;
            joinable = true;
        } else if (restartsJoining(c)) {
            joinable = true;
        } else if (!isDigit(c)) {
            joinable = false;
        }
    }
    if (start < text.size()) {
        sink(text.substr(start));
    }
}

} // namespace correlation::masking
