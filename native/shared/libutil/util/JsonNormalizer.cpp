/*
 * Cuts JSON text into a flat list of tokens in text order, then writes the outermost object with
 * its own keys and a placeholder for each value. The scanner makes one pass and remembers the
 * index of the token that receives the next child. The writer needs no tree: it compares start
 * positions with the end of a value to skip what is nested in it. Containers cut off by the end of
 * the text get a length too, so an unfinished object can still be reduced.
 */
#include <util/JsonNormalizer.h>

#include <cstring>

namespace util {

namespace {

using Token = JsonNormalizer::Token;
using TokenVector = JsonNormalizer::TokenVector;

// Stands in a token's length until the container is closed; close(), the comma case and finish()
// search for it.
constexpr std::int64_t kOpen = -1;
constexpr std::ptrdiff_t kNone = -1;

bool isBlank(char c) noexcept
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

bool isPrimitiveEnd(char c) noexcept
{
    return c == '\0' || isBlank(c) || c == ',' || c == ':' || c == ']' || c == '}';
}

bool isHexDigit(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isContainer(const Token& t) noexcept
{
    return t.type == JsonNormalizer::TYPE_OBJECT || t.type == JsonNormalizer::TYPE_ARRAY;
}

// Walks the text once. m_parent is an index and not a pointer, because push_back may move the
// tokens. It names the container being filled or, after a colon, the key that waits for its value.
class Scanner {
public:
    Scanner(const char* begin, const char* end, TokenVector& tokens)
        : m_begin(begin), m_end(end), m_tokens(tokens)
    {
    }

    unsigned run()
    {
        for (m_pos = m_begin; m_pos < m_end; ++m_pos) {
            const char c = *m_pos;
            switch (c) {
            case '\0':
                // A NUL ends the text just as m_end does, so open containers are measured up to
                // it.
                return finish(m_pos);
            case '\t':
            case '\n':
            case '\r':
            case ' ':
                break;
            case '{':
            case '[':
                if (const unsigned r = open(c); r != JsonNormalizer::COMPLETE) {
                    return r;
                }
                break;
            case '}':
            case ']': {
                bool outermostDone = false;
                if (const unsigned r = close(c, outermostDone); r != JsonNormalizer::COMPLETE) {
                    return r;
                }
                // The outermost container is closed, so whatever follows it is not scanned.
                if (outermostDone) {
                    return finish(m_end);
                }
                break;
            }
            case '"':
            case '\'': {
                bool endedEarly = false;
                if (const unsigned r = string(endedEarly); r != JsonNormalizer::COMPLETE) {
                    return r;
                }
                if (endedEarly) {
                    // The result of finish() is not enough here: an unterminated string outside
                    // any container leaves nothing open, yet the text is incomplete.
                    finish(m_end);
                    return JsonNormalizer::INCOMPLETE;
                }
                break;
            }
            case ':':
                if (!m_tokens.empty()) {
                    // The last token becomes a key. In {"a":1} the token a gets size 1 here and
                    // size 2 once its value is added; normalize() recognises keys by this nonzero
                    // size.
                    m_parent = static_cast<std::ptrdiff_t>(m_tokens.size()) - 1;
                    ++m_tokens[m_parent].size;
                }
                break;
            case ',':
                // After a key's value the next item belongs to the container again. In
                // {"a":1,"b":2} the parent goes from a, index 1, back to the object, index 0.
                // Inside an array the parent is already the container.
                if (m_parent != kNone && !isContainer(m_tokens[m_parent])) {
                    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(m_tokens.size()) - 1;
                         i >= 0; --i) {
                        if (isContainer(m_tokens[i]) && m_tokens[i].length == kOpen) {
                            m_parent = i;
                            break;
                        }
                    }
                }
                break;
            default:
                primitive();
                break;
            }
        }
        return finish(m_end);
    }

private:
    void addChild()
    {
        if (m_parent != kNone) {
            ++m_tokens[m_parent].size;
        }
    }

    unsigned open(char c)
    {
        // A container directly after an opening brace is refused, since a key has to come there.
        if (m_pos != m_begin && m_pos[-1] == '{') {
            return JsonNormalizer::INVALID;
        }
        addChild();
        m_tokens.push_back(Token{
            m_pos, kOpen, 0, c == '{' ? JsonNormalizer::TYPE_OBJECT : JsonNormalizer::TYPE_ARRAY});
        // With a limit of 50, the fiftieth nested container is accepted and the next one ends the
        // scan.
        if (++m_depth > JsonNormalizer::MAX_DEPTH) {
            return JsonNormalizer::TOO_DEEP;
        }
        m_parent = static_cast<std::ptrdiff_t>(m_tokens.size()) - 1;
        return JsonNormalizer::COMPLETE;
    }

    unsigned close(char c, bool& outermostDone)
    {
        // The parent may be a key, so the search goes back to the nearest open container, which
        // has to match the kind of bracket.
        std::ptrdiff_t i = m_parent;
        while (i >= 0 && m_tokens[i].length != kOpen) {
            --i;
        }
        const std::uint8_t wanted =
            c == '}' ? JsonNormalizer::TYPE_OBJECT : JsonNormalizer::TYPE_ARRAY;
        if (i < 0 || m_tokens[i].type != wanted) {
            return JsonNormalizer::INVALID;
        }
        Token& closed = m_tokens[i];
        // Both brackets count: {"a":1} starts at 0 and closes at 6, which gives length 7.
        closed.length = m_pos - closed.start + 1;
        // The enclosing container is the nearest earlier token that is still open; finished
        // siblings and keys are stepped over. If there is none, the outermost value has just
        // ended.
        m_parent = i - 1;
        while (m_parent >= 0 && m_tokens[m_parent].length != kOpen) {
            --m_parent;
        }
        outermostDone = m_parent < 0;
        --m_depth;
        return JsonNormalizer::COMPLETE;
    }

    // At an opening quote; leaves m_pos on the closing one.
    unsigned string(bool& endedEarly)
    {
        const char quote = *m_pos;
        const char* start = m_pos + 1;
        for (const char* p = start; p < m_end; ++p) {
            const char c = *p;
            if (c == '\0') {
                break;
            }
            if (c == quote) {
                addChild();
                m_tokens.push_back(Token{start, p - start, 0, JsonNormalizer::TYPE_STRING});
                // The loop in run() then steps past the closing quote, which would otherwise open
                // a new string.
                m_pos = p;
                return JsonNormalizer::COMPLETE;
            }
            if (c != '\\') {
                continue;
            }
            // Moves onto the escaped character, so an escaped quote does not end the string. Text
            // that stops right after the backslash counts as cut off, not as invalid.
            if (++p == m_end || *p == '\0') {
                break;
            }
            switch (*p) {
            case '"':
            case '\'':
            case '/':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                // Up to four digits: the text may end sooner.
                for (int digits = 0; digits < 4 && p + 1 < m_end && p[1] != '\0'; ++digits) {
                    if (!isHexDigit(p[1])) {
                        return JsonNormalizer::INVALID;
                    }
                    ++p;
                }
                break;
            default:
                return JsonNormalizer::INVALID;
            }
        }
        endedEarly = true;
        return JsonNormalizer::COMPLETE;
    }

    // Leaves m_pos on the primitive's last byte.
    void primitive()
    {
        const char* p = m_pos;
        // The switch in run() handles every byte that isPrimitiveEnd() accepts, so at least one
        // byte is taken here and m_pos never moves backwards.
        while (p < m_end && !isPrimitiveEnd(*p)) {
            ++p;
        }
        addChild();
        m_tokens.push_back(Token{m_pos, p - m_pos, 0, JsonNormalizer::TYPE_PRIMITIVE});
        m_pos = p - 1;
    }

    // Gives containers that are still open a length reaching to the given position. For {"a":1
    // without its brace that is 6, and the answer is INCOMPLETE.
    unsigned finish(const char* at)
    {
        bool anyOpen = false;
        for (Token& t : m_tokens) {
            if (t.length == kOpen) {
                t.length = at - t.start;
                anyOpen = true;
            }
        }
        return anyOpen ? JsonNormalizer::INCOMPLETE : JsonNormalizer::COMPLETE;
    }

    const char* const m_begin;
    const char* const m_end;
    TokenVector& m_tokens;
    const char* m_pos = nullptr;
    std::ptrdiff_t m_parent = kNone;
    int m_depth = 0;
};

const char* tokenEnd(const Token& t) noexcept
{
    return t.start + t.length;
}

} // namespace

unsigned JsonNormalizer::scan(const char* begin, const char* end, TokenVector& tokens)
{
    tokens.clear();
    if (begin == nullptr) {
        return NO_TEXT;
    }
    return Scanner(begin, end, tokens).run();
}

unsigned JsonNormalizer::normalize(TokenVector& tokens, const char* text, std::size_t length,
                                   const char*& end, IStringAppender& appender,
                                   const char* placeholder)
{
    // Set first, so that every early return without output leaves the caller at the start of the
    // text.
    end = text;
    const unsigned scanned = scan(text, text == nullptr ? nullptr : text + length, tokens);
    // Relies on the numeric order of the results: COMPLETE and INCOMPLETE go on, the larger codes
    // stop before anything is written.
    if (scanned > INCOMPLETE) {
        return scanned;
    }
    if (tokens.empty()) {
        return INCOMPLETE;
    }
    const std::size_t placeholderLength = std::strlen(placeholder);
    const Token& outer = tokens.front();
    if (outer.type == TYPE_ARRAY) {
        appender.append(placeholder, placeholderLength);
        end = tokenEnd(outer);
        return COMPLETE;
    }
    if (outer.type != TYPE_OBJECT) {
        return INCOMPLETE;
    }

    const char* const outerEnd = tokenEnd(outer);
    appender.append('{');
    bool first = true;
    std::size_t i = 1;
    // With ? as placeholder, {"a":{"b":1},"c":2} becomes {"a":?,"c":?}. The loop takes a at index
    // 1, finds its value at 2, skips b and 1 because they start before that value ends, and goes
    // on with c at index 5.
    while (i < tokens.size() && tokens[i].start < outerEnd) {
        if (!first) {
            appender.append(',');
        }
        first = false;
        const Token& member = tokens[i];
        if (member.size == 0) {
            // A value that no colon made a key of.
            appender.append(placeholder, placeholderLength);
            ++i;
            continue;
        }
        appender.append('"');
        // The key's bytes are copied unchanged, escapes included, between double quotes, even if
        // the text used single ones.
        appender.append(member.start, static_cast<std::size_t>(member.length));
        appender.append('"');
        appender.append(':');
        appender.append(placeholder, placeholderLength);
        // Skip the key's value with everything nested in it.
        const std::size_t value = i + 1;
        // The text ended after the colon. The key already has its placeholder, so only the closing
        // brace is left to write.
        if (value >= tokens.size()) {
            break;
        }
        const char* const valueEnd = tokenEnd(tokens[value]);
        i = value + 1;
        while (i < tokens.size() && tokens[i].start < valueEnd) {
            ++i;
        }
    }
    appender.append('}');
    end = outerEnd;
    return COMPLETE;
}

} // namespace util
