#include <correlation/attachments/StatementMasking.h>

#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>

#include <cstring>
#include <string>
#include <string_view>

namespace correlation {

namespace statementmasking {

template <typename C>
bool isWhiteSpace(C c) noexcept
{
    return c == C(' ') || c == C('\t') || c == C('\n') || c == C('\v') || c == C('\f') ||
           c == C('\r');
}

template <typename C>
bool startsWithWord(std::basic_string_view<C> text, std::size_t at, const char* word) noexcept
{
    const std::size_t length = std::strlen(word);
    if (text.size() - at < length) {
        return false;
    }
    for (std::size_t k = 0; k < length; ++k) {
        if (text[at + k] != C(word[k])) {
            return false;
        }
    }
    return true;
}

/// Scans by code units of type C (bytes or UTF-16 units) into `out`, which it empties first;
/// only ASCII characters matter.
template <typename C>
void mask(std::basic_string_view<C> in, std::uint8_t options, std::basic_string<C>& out)
{
    enum class Container { NONE, ARRAY, OBJECT };
    const bool dropSpace = (options & DROP_WHITE_SPACE) != 0;
    out.clear();
    out.reserve(in.size());
    bool inDouble = false;
    bool inSingle = false;
    C previous = 0;
    Container container = Container::NONE;
    const std::size_t n = in.size();
    std::size_t i = 0;

    const auto copy = [&](C c) {
        out.push_back(c);
        previous = c;
    };
    // The index of the quote that closes the one at `open` (not preceded by a backslash), or
    // the end of the text.
    const auto closingQuote = [&](std::size_t open) {
        std::size_t j = open + 1;
        while (j < n && !(in[j] == in[open] && in[j - 1] != C('\\'))) {
            ++j;
        }
        return j;
    };
    const auto maskWord = [&](const char* word, std::uint8_t option) {
        if ((options & option) != 0 && startsWithWord(in, i, word)) {
            i += std::strlen(word);
            copy(C('?'));
            return true;
        }
        return false;
    };

    while (i < n) {
        const C c = in[i];
        const bool quoted = inDouble || inSingle;
        if (!quoted && dropSpace && isWhiteSpace(c)) {
            ++i;
            continue;
        }
        if (c == C('"') && previous != C('\\')) {
            inDouble = !inDouble;
        } else if (c == C('\'') && !inDouble && previous != C('\\')) {
            inSingle = !inSingle;
        }
        copy(c);
        ++i;
        if (quoted || (c != C(':') && c != C('='))) {
            continue;
        }
        // A value: up to a ',' outside an array or a '{'.
        while (i < n) {
            if (dropSpace && isWhiteSpace(in[i])) {
                ++i;
                continue;
            }
            const C v = in[i];
            if (v == C('"') || v == C('\'')) {
                const std::size_t close = closingQuote(i);
                if ((options & QUOTED_STRINGS) != 0) {
                    copy(v);
                    copy(C('?'));
                    copy(v);
                } else {
                    // Kept whole, white space and separators included, so that the quote
                    // state of the rest of the text stays right.
                    for (std::size_t k = i; k < n && k <= close; ++k) {
                        copy(in[k]);
                    }
                }
                i = close < n ? close + 1 : n;
            } else if (v == C('-') || (v >= C('0') && v <= C('9'))) {
                if ((options & NUMBERS) != 0) {
                    ++i;
                    while (i < n && ((in[i] >= C('0') && in[i] <= C('9')) || in[i] == C('.'))) {
                        ++i;
                    }
                    copy(C('?'));
                } else {
                    copy(v);
                    ++i;
                }
            } else if (maskWord("true", BOOLEANS) || maskWord("false", BOOLEANS) ||
                       maskWord("null", NULLS)) {
                // masked
            } else if (v == C('[')) {
                container = Container::ARRAY;
                copy(v);
                ++i;
            } else if (v == C('{')) {
                container = Container::OBJECT;
                break;
            } else if (v == C(',')) {
                // The array mark stays after its ']': later commas go on with the value.
                if (container != Container::ARRAY) {
                    break;
                }
                copy(v);
                ++i;
            } else {
                copy(v);
                ++i;
            }
        }
    }
}

/// The buffers of the UTF-16 route, kept per thread: statements are masked on the sending
/// thread again and again, and fresh buffers of their size (each beyond the allocator's
/// mapping threshold for large statements) would be mapped, zeroed and unmapped every time.
struct Utf16Scratch {
    /// Above this many bytes a buffer is given back after the call.
    static constexpr std::size_t KEEP_LIMIT = 1024 * 1024;

    basics::string::EncodedString wide;
    std::u16string units;
    std::u16string masked;

    void trim()
    {
        if (wide.text().capacity() > KEEP_LIMIT) {
            std::string().swap(wide.text());
        }
        if (units.capacity() * 2 > KEEP_LIMIT) {
            std::u16string().swap(units);
        }
        if (masked.capacity() * 2 > KEEP_LIMIT) {
            std::u16string().swap(masked);
        }
    }
};

Utf16Scratch& utf16Scratch()
{
    thread_local Utf16Scratch scratch;
    return scratch;
}

} // namespace statementmasking

util::HashableString maskStatementValues(const util::HashableString& text, std::uint8_t options)
{
    if (text.empty()) {
        return text;
    }
    const std::uint16_t ccsid = text.ccsid();
    if (util::ccsid::isASCIIorUTF8(ccsid)) {
        std::string masked;
        statementmasking::mask<char>(text.bytes(), options, masked);
        return util::HashableString(basics::string::EncodedString(std::move(masked), ccsid));
    }
    statementmasking::Utf16Scratch& scratch = statementmasking::utf16Scratch();
    struct Trim {
        statementmasking::Utf16Scratch& scratch;
        ~Trim() { scratch.trim(); }
    } trim{scratch};
    basics::string::EncodedString& wide = scratch.wide;
    if (util::encoding::convert::tryTo(basics::string::EncodedStringView(text.bytes(), ccsid),
                                       util::ccsid::UTF16, wide) != 0 ||
        wide.length() % 2 != 0) {
        return text;
    }
    scratch.units.resize(wide.length() / 2);
    std::memcpy(scratch.units.data(), wide.data(), wide.length());
    statementmasking::mask<char16_t>(scratch.units, options, scratch.masked);
    basics::string::EncodedString back;
    if (util::encoding::convert::tryTo(
            basics::string::EncodedStringView(
                std::string_view(reinterpret_cast<const char*>(scratch.masked.data()),
                                 scratch.masked.size() * 2),
                util::ccsid::UTF16),
            ccsid, back) != 0) {
        return text;
    }
    return util::HashableString(std::move(back));
}

} // namespace correlation
