#include <util/detail/PrettyFunction.h>

#include <array>
#include <cstddef>

namespace util::detail {

namespace {

constexpr std::size_t NOT_FOUND = std::string_view::npos;

// Operator names whose brackets and blanks must not count as nesting or as word breaks; longer
// spellings come first so that the longest one wins.
constexpr std::array<std::string_view, 14> OPERATOR_TOKENS = {
    "operator <=>", "operator<=>", "operator ->", "operator ()", "operator <<",
    "operator >>",  "operator <",  "operator >",  "operator->",  "operator()",
    "operator<<",   "operator>>",  "operator<",   "operator>",
};

std::size_t tokenStartingAt(std::string_view text, std::size_t pos) noexcept
{
    for (std::string_view token : OPERATOR_TOKENS) {
        if (text.substr(pos, token.size()) == token) {
            return token.size();
        }
    }
    return 0;
}

std::size_t tokenEndingAt(std::string_view text, std::size_t pos) noexcept
{
    for (std::string_view token : OPERATOR_TOKENS) {
        if (pos + 1 >= token.size() && text.substr(pos + 1 - token.size(), token.size()) == token) {
            return token.size();
        }
    }
    return 0;
}

std::size_t findForward(std::string_view text, char c, std::size_t from) noexcept
{
    int depth = 0;
    std::size_t pos = from;
    while (pos < text.size()) {
        if (std::size_t skip = tokenStartingAt(text, pos); skip != 0) {
            pos += skip;
            continue;
        }
        const char ch = text[pos];
        if (depth == 0 && ch == c) {
            return pos;
        }
        if (ch == '<' || ch == '(') {
            ++depth;
        } else if (ch == '>' || ch == ')') {
            --depth;
        }
        ++pos;
    }
    return NOT_FOUND;
}

std::size_t findBackward(std::string_view text, char c, std::size_t from) noexcept
{
    if (text.empty()) {
        return NOT_FOUND;
    }
    int depth = 0;
    // Signed, so that stepping over a token at the very start ends the loop.
    auto pos = static_cast<std::ptrdiff_t>(from < text.size() ? from : text.size() - 1);
    while (pos >= 0) {
        const auto upos = static_cast<std::size_t>(pos);
        if (std::size_t skip = tokenEndingAt(text, upos); skip != 0) {
            pos -= static_cast<std::ptrdiff_t>(skip);
            continue;
        }
        const char ch = text[upos];
        if (depth == 0 && ch == c) {
            return upos;
        }
        if (ch == '>' || ch == ')') {
            ++depth;
        } else if ((ch == '<' || ch == '(') && depth > 0) {
            --depth;
        }
        --pos;
    }
    return NOT_FOUND;
}

} // namespace

std::string_view shortFunctionName(std::string_view text) noexcept
{
    std::size_t paren = findForward(text, '(', 0);
    if (paren == NOT_FOUND) {
        paren = 0;
    }
    // The last blank before the parameter list ends the return type and words like virtual.
    const std::size_t blank = findBackward(text, ' ', paren == 0 ? 0 : paren - 1);
    const std::size_t start = blank == NOT_FOUND ? 0 : blank + 1;

    std::size_t end = findForward(text, '(', start);
    if (end == NOT_FOUND) {
        end = text.size();
    }
    // A function template's arguments stand between the name and the parameter list.
    if (end > 2 && end <= text.size() && text[end - 1] == '>') {
        if (std::size_t open = findBackward(text, '<', end - 2); open != NOT_FOUND) {
            end = open;
        }
    }

    std::string_view name = end >= start ? text.substr(start, end - start) : text.substr(start);
    if (std::size_t lambda = name.find("::<lambda"); lambda != NOT_FOUND && lambda > 0) {
        name = name.substr(0, lambda);
    }
    return name;
}

std::string_view classNameOfPrettyFunction(std::string_view text) noexcept
{
    const std::string_view name = shortFunctionName(text);
    if (name.size() >= 2) {
        const std::size_t sep = name.rfind("::", name.size() - 2);
        if (sep != NOT_FOUND && sep > 0) {
            return name.substr(0, sep);
        }
    }
    return "::";
}

} // namespace util::detail
