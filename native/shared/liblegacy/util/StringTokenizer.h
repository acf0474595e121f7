#pragma once

#include <cstddef>
#include <string>

namespace util {

/// Splits a text at delimiter bytes. Optionally a run of delimiters is itself a token, and
/// optionally delimiters inside single or double quotes do not split (quotes and backslashes
/// stay in the token).
class StringTokenizer {
public:
    StringTokenizer(const std::string& text, const std::string& delimiters, bool returnDelimiters,
                    bool honourQuotes);

    /// Whether a further token follows; computes its bounds for the next nextToken.
    bool hasMoreTokens();
    /// The next token; OutOfRangeException when none is left.
    std::string nextToken();

private:
    static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

    bool isDelimiter(char c) const noexcept;
    /// Bounds of the token that the search from `from` finds; the start is the text's end
    /// when only delimiters are left.
    void findToken(std::size_t from, std::size_t& start, std::size_t& end) const noexcept;

    std::string m_text;
    std::string m_delimiters;
    bool m_returnDelimiters;
    bool m_honourQuotes;
    std::size_t m_position = 0;
    std::size_t m_nextStart = kUnset;
    std::size_t m_nextEnd = kUnset;
};

} // namespace util
