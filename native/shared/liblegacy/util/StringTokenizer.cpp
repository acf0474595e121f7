/*
 * Finds tokens on demand in its own copy of the text. findToken only computes bounds;
 * hasMoreTokens stores them, and nextToken uses up the stored bounds or searches for itself, then
 * moves the position to the token's end. Delimiters after a token are therefore left to the next
 * search.
 */
#include <util/StringTokenizer.h>

#include <util/OutOfRangeException.h>
#include <util/ThrowWithLocation.h>

namespace util {

StringTokenizer::StringTokenizer(const std::string& text, const std::string& delimiters,
                                 bool returnDelimiters, bool honourQuotes)
    : m_text(text), m_delimiters(delimiters), m_returnDelimiters(returnDelimiters),
      m_honourQuotes(honourQuotes)
{
}

bool StringTokenizer::isDelimiter(char c) const noexcept
{
    return m_delimiters.find(c) != std::string::npos;
}

// With "a,,b" and from = 1, the bounds are 1 to 3 when delimiter runs are tokens and 3 to 4 when
// they are skipped.
void StringTokenizer::findToken(std::size_t from, std::size_t& start,
                                std::size_t& end) const noexcept
{
    const std::size_t size = m_text.size();
    std::size_t i = from;
    if (i < size && m_returnDelimiters && isDelimiter(m_text[i])) {
        start = i;
        while (i < size && isDelimiter(m_text[i])) {
            ++i;
        }
        end = i;
        return;
    }
    while (i < size && isDelimiter(m_text[i])) {
        ++i;
    }
    start = i;
    bool escaped = false;
    char openQuote = '\0';
    while (i < size) {
        const char c = m_text[i];
        if (m_honourQuotes) {
            // The escape state flips at every backslash and nothing else resets it within
            // the token.
            if (c == '\\') {
                escaped = !escaped;
            } else if (!escaped && (c == '"' || c == '\'')) {
                if (openQuote == '\0') {
                    openQuote = c;
                } else if (openQuote == c) {
                    openQuote = '\0';
                }
            }
        }
        // Comes after the quote check, so a delimiter inside an open quote is passed over; an
        // unclosed quote takes the rest of the text.
        if (openQuote == '\0' && isDelimiter(c)) {
            break;
        }
        ++i;
    }
    end = i;
}

bool StringTokenizer::hasMoreTokens()
{
    if (m_position >= m_text.size()) {
        return false;
    }
    findToken(m_position, m_nextStart, m_nextEnd);
    return m_nextStart < m_text.size();
}

std::string StringTokenizer::nextToken()
{
    if (m_position >= m_text.size()) {
        m_nextStart = kUnset;
        m_nextEnd = kUnset;
        UTIL_THROW(OutOfRangeException("Out of range"));
    }
    std::size_t start = m_nextStart;
    std::size_t end = m_nextEnd;
    if (start != kUnset) {
        // Stored bounds serve one call; left in place they could make the next call return this
        // token again.
        m_nextStart = kUnset;
        m_nextEnd = kUnset;
    } else {
        findToken(m_position, start, end);
    }
    // Only delimiters were left. m_position stays where it is, so further calls throw as well.
    if (start >= m_text.size()) {
        UTIL_THROW(OutOfRangeException("Out of range"));
    }
    m_position = end;
    return m_text.substr(start, end - start);
}

} // namespace util
