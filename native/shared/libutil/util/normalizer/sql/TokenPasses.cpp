/*
 * Shortens a statement's token list in place. Apart from the trim, each pass reads at one index
 * and writes at a second that never overtakes it, then cuts off the tail. Joined tokens get their
 * text by widening a view, not by copying, so the list must hold views into one text, in text
 * order, and that text must outlive it.
 */
#include <util/normalizer/sql/TokenPasses.h>

#include <cstddef>
#include <string_view>

namespace util::normalizer::sql {

namespace {

bool isBlank(TokenType t) noexcept
{
    return t == TokenType::Whitespace || t == TokenType::Comment;
}

bool isName(TokenType t) noexcept
{
    return t == TokenType::Word || t == TokenType::BacktickQuoted || t == TokenType::DoubleQuoted ||
           t == TokenType::SingleQuoted || t == TokenType::QualifiedName;
}

// Tokens are views into one text and follow each other in it.
std::string_view span(const Token& first, const Token& last) noexcept
{
    const char* start = first.text.data();
    const char* end = last.text.data() + last.text.size();
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

} // namespace

void mergeBlanks(std::vector<Token>& tokens)
{
    std::size_t out = 0;
    for (std::size_t in = 0; in < tokens.size(); ++in) {
        const Token t = tokens[in];
        if (out > 0 && isBlank(t.type) && isBlank(tokens[out - 1].type)) {
            Token& run = tokens[out - 1];
            run.text = span(run, t);
            // One comment settles the type of the run: whitespace, comment, whitespace ends as
            // Comment, since nothing sets it back.
            if (t.type == TokenType::Comment) {
                run.type = TokenType::Comment;
            }
            continue;
        }
        tokens[out++] = t;
    }
    tokens.resize(out);
}

void trimBlanks(std::vector<Token>& tokens)
{
    // Trimming the end first empties a list of nothing but blanks; the start then goes in one
    // erase, which shifts the rest once.
    while (!tokens.empty() && isBlank(tokens.back().type)) {
        tokens.pop_back();
    }
    std::size_t first = 0;
    while (first < tokens.size() && isBlank(tokens[first].type)) {
        ++first;
    }
    tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(first));
}

void collapseInLists(std::vector<Token>& tokens)
{
    enum class State { Outside, AfterIn, Inside };
    State state = State::Outside;
    // In "IN (?, ?, ?, ?)" the third placeholder raises this to 3, and tokens are dropped from
    // there to the parenthesis. What stays is "IN (?, ?, " with its last comma, the ellipsis and
    // ")".
    int placeholders = 0;
    std::size_t out = 0;
    for (std::size_t in = 0; in < tokens.size(); ++in) {
        const Token t = tokens[in];
        switch (t.type) {
        case TokenType::In:
            state = State::AfterIn;
            break;
        case TokenType::OpenParen:
            // Without an IN before it, as in "VALUES (?, ?, ?)", the state stays Outside and the
            // placeholders are not counted.
            if (state != State::Outside) {
                state = State::Inside;
            }
            break;
        case TokenType::Placeholder:
            if (state == State::Inside) {
                ++placeholders;
            }
            break;
        case TokenType::CloseParen:
            if (placeholders > 2) {
                // At least the third placeholder was dropped, so there is room behind `in`.
                tokens[out++] = Token{std::string_view(t.text.data(), 0), TokenType::ListEllipsis};
            }
            // Any closing parenthesis ends the list, also one of a nested pair.
            placeholders = 0;
            state = State::Outside;
            tokens[out++] = t;
            continue;
        default:
            break;
        }
        if (placeholders > 2) {
            continue;
        }
        tokens[out++] = t;
    }
    tokens.resize(out);
}

void mergeQualifiedNames(std::vector<Token>& tokens)
{
    std::size_t out = 0;
    std::size_t in = 0;
    while (in < tokens.size()) {
        // The left side is the last token written, so "a.b.c" first becomes a.b, which isName()
        // accepts, and then takes in .c.
        if (out > 0 && isName(tokens[out - 1].type) && in + 1 < tokens.size() &&
            tokens[in].type == TokenType::Dot && isName(tokens[in + 1].type)) {
            Token& name = tokens[out - 1];
            name.text = span(name, tokens[in + 1]);
            name.type = TokenType::QualifiedName;
            in += 2;
            continue;
        }
        tokens[out++] = tokens[in++];
    }
    tokens.resize(out);
}

} // namespace util::normalizer::sql
