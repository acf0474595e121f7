/*
 * Splits SQL text into views in one forward scan, without copying it. tokenize() calls nextToken()
 * where the last token ended until an empty one comes back; nextToken() chooses by the first byte
 * and leaves numbers, quoted text, words and JSON objects to helpers that find their end. The one
 * piece of context is the list of earlier tokens, which decides how a backslash before a quote is
 * read. The tokens follow each other without gaps, and the text must outlive them.
 */
#include <util/normalizer/sql/Tokenizer.h>

#include <zq/charclass.h>

#include <cstddef>

namespace util::normalizer::sql {

namespace {

bool isDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Compares with ASCII ranges, not with the locale, so outside quotes and comments a byte of a
// multi-byte character is no letter and becomes a token of its own.
bool isLetter(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isWhitespace(char c) noexcept
{
    return (c >= 9 && c <= 13) || c == ' ';
}

char upper(char c) noexcept
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Both texts of equal length; `keyword` is upper case.
bool equalsUpper(std::string_view word, std::string_view keyword) noexcept
{
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        if (upper(word[i]) != keyword[i]) {
            return false;
        }
    }
    return true;
}

Token make(const char* start, const char* end, TokenType type) noexcept
{
    return Token{std::string_view(start, static_cast<std::size_t>(end - start)), type};
}

// The end of a number starting at p, or nullptr when the grammar fails.
const char* scanNumber(const char* p, const char* end) noexcept
{
    // Accepts "12", "12.", "-.5" and "1.5e+3". A lone sign or dot fails, because a digit must come
    // first or right after the dot.
    if (p < end && (*p == '+' || *p == '-')) {
        ++p;
    }
    if (p < end && isDigit(*p)) {
        while (p < end && isDigit(*p)) {
            ++p;
        }
        if (p < end && *p == '.') {
            ++p;
            while (p < end && isDigit(*p)) {
                ++p;
            }
        }
    } else if (p + 1 < end && *p == '.' && isDigit(p[1])) {
        p += 2;
        while (p < end && isDigit(*p)) {
            ++p;
        }
    } else {
        return nullptr;
    }
    // An exponent without digits fails the whole number instead of ending it before the e: "1e"
    // gives nullptr, and numberOr() then takes just the 1 as its fallback.
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) {
            ++p;
        }
        if (p == end || !isDigit(*p)) {
            return nullptr;
        }
        while (p < end && isDigit(*p)) {
            ++p;
        }
    }
    return p;
}

// Needs p < end, as the fallback takes one byte unchecked. That byte keeps the scan moving: "-x"
// gives "-" with the fallback type, and x is read next.
Token numberOr(const char* p, const char* end, TokenType fallback) noexcept
{
    if (const char* numberEnd = scanNumber(p, end)) {
        return make(p, numberEnd, TokenType::Number);
    }
    return make(p, p + 1, fallback);
}

// After the keyword ESCAPE, '\' is the escape character itself: a quote after it closes the text.
bool followsEscapeKeyword(const std::vector<Token>& previous) noexcept
{
    if (previous.empty()) {
        return false;
    }
    const TokenType last = previous.back().type;
    if (last == TokenType::Escape) {
        return true;
    }
    // A run of whitespace is one token, so looking two tokens back is enough. A comment between
    // ESCAPE and the quote is not skipped.
    return last == TokenType::Whitespace && previous.size() >= 2 &&
           previous[previous.size() - 2].type == TokenType::Escape;
}

Token quoted(const char* start, const char* end, const std::vector<Token>& previous) noexcept
{
    const char quote = *start;
    const TokenType type = quote == '\''  ? TokenType::SingleQuoted
                           : quote == '"' ? TokenType::DoubleQuoted
                                          : TokenType::BacktickQuoted;
    const char* p = start + 1;
    for (;;) {
        while (p < end && *p != quote) {
            ++p;
        }
        if (p == end) {
            return make(start, end, type);
        }
        // A doubled quote is looked for before the backslash: in 'it''s' both bytes are skipped
        // and the text goes on.
        if (p + 1 < end && p[1] == quote) {
            p += 2;
            continue;
        }
        // In 'it\'s' the quote after the backslash is stepped over. After ESCAPE, '\' must end
        // here, or the token would swallow the text up to a later quote. The byte before p is at
        // the earliest the opening quote, so the read stays inside the token.
        if (p[-1] != '\\' || followsEscapeKeyword(previous)) {
            break;
        }
        ++p;
    }
    const char* const close = p;
    // A distance of 2 means exactly one byte between the quotes, so '%' is a wildcard and '%a' is
    // an ordinary quoted text.
    if (close - start == 2 && (start[1] == '%' || start[1] == '_')) {
        return make(start, close + 1, TokenType::WildcardLiteral);
    }
    return make(start, close + 1, type);
}

// The text must be upper case, since equalsUpper() raises only the word. A new keyword belongs in
// the array of its first letter, and a letter without an array also needs a case in keywordType();
// otherwise the keyword is read as a plain Word.
struct Keyword {
    std::string_view text;
    TokenType type;
};

// Grouped by first letter, so a word is compared only with keywords that can match it.
constexpr Keyword kA[] = {{"ALTER", TokenType::Alter}};
constexpr Keyword kB[] = {
    {"BATCH", TokenType::Batch}, {"BEGIN", TokenType::Begin}, {"BY", TokenType::By}};
constexpr Keyword kC[] = {{"CALL", TokenType::Call},
                          {"CHAR", TokenType::Char},
                          {"CONNECT", TokenType::Connect},
                          {"COPY", TokenType::Copy},
                          {"CREATE", TokenType::Create}};
constexpr Keyword kD[] = {{"DECIMAL", TokenType::Decimal},
                          {"DELETE", TokenType::Delete},
                          {"DO", TokenType::Do},
                          {"DROP", TokenType::Drop}};
constexpr Keyword kE[] = {
    {"ESCAPE", TokenType::Escape}, {"EXEC", TokenType::Exec}, {"EXECUTE", TokenType::Exec}};
constexpr Keyword kF[] = {{"FROM", TokenType::From}};
constexpr Keyword kG[] = {{"GRANT", TokenType::Grant}};
constexpr Keyword kI[] = {
    {"IDENTIFIED", TokenType::Identified}, {"IN", TokenType::In}, {"INSERT", TokenType::Insert}};
constexpr Keyword kJ[] = {{"JSON", TokenType::Json}};
constexpr Keyword kK[] = {{"KEYS", TokenType::Keys}};
constexpr Keyword kL[] = {{"LIMIT", TokenType::Limit}, {"LOGIN", TokenType::Login}};
constexpr Keyword kM[] = {{"MERGE", TokenType::Merge}};
constexpr Keyword kN[] = {{"NUMERIC", TokenType::Numeric}};
constexpr Keyword kO[] = {{"OF", TokenType::Of}, {"ORDER", TokenType::Order}};
constexpr Keyword kP[] = {{"PASSWORD", TokenType::Password}, {"PREPARE", TokenType::Prepare}};
constexpr Keyword kR[] = {{"REVOKE", TokenType::Revoke}, {"ROLE", TokenType::Role}};
constexpr Keyword kS[] = {{"SELECT", TokenType::Select}, {"SET", TokenType::Set}};
constexpr Keyword kT[] = {
    {"TO", TokenType::To}, {"TOP", TokenType::Top}, {"TRUNCATE", TokenType::Truncate}};
constexpr Keyword kU[] = {{"UPDATE", TokenType::Update}, {"USER", TokenType::User}};
constexpr Keyword kV[] = {{"VALUES", TokenType::Values}, {"VARCHAR", TokenType::Varchar}};
constexpr Keyword kW[] = {{"WHERE", TokenType::Where}};
constexpr Keyword kX[] = {{"XA", TokenType::Xa}};

// The size check keeps IN from matching the start of INNER, and it meets the precondition of
// equalsUpper(), which reads the word up to the keyword's length.
template <std::size_t N>
TokenType lookIn(const Keyword (&keywords)[N], std::string_view word) noexcept
{
    for (const Keyword& k : keywords) {
        if (k.text.size() == word.size() && equalsUpper(word, k.text)) {
            return k.type;
        }
    }
    return TokenType::Word;
}

// The word must not be empty, because its first byte is read. nextToken() ensures this by calling
// word() only on a letter.
TokenType keywordType(std::string_view word) noexcept
{
    switch (upper(word.front())) {
    case 'A':
        return lookIn(kA, word);
    case 'B':
        return lookIn(kB, word);
    case 'C':
        return lookIn(kC, word);
    case 'D':
        return lookIn(kD, word);
    case 'E':
        return lookIn(kE, word);
    case 'F':
        return lookIn(kF, word);
    case 'G':
        return lookIn(kG, word);
    case 'I':
        return lookIn(kI, word);
    case 'J':
        return lookIn(kJ, word);
    case 'K':
        return lookIn(kK, word);
    case 'L':
        return lookIn(kL, word);
    case 'M':
        return lookIn(kM, word);
    case 'N':
        return lookIn(kN, word);
    case 'O':
        return lookIn(kO, word);
    case 'P':
        return lookIn(kP, word);
    case 'R':
        return lookIn(kR, word);
    case 'S':
        return lookIn(kS, word);
    case 'T':
        return lookIn(kT, word);
    case 'U':
        return lookIn(kU, word);
    case 'V':
        return lookIn(kV, word);
    case 'W':
        return lookIn(kW, word);
    case 'X':
        return lookIn(kX, word);
    default:
        return TokenType::Word;
    }
}

Token word(const char* start, const char* end) noexcept
{
    constexpr std::string_view kLinq = "P__LINQ__";
    const char* p = start;
    // Digits stop this loop, so in p__linq__12 the run is p__linq__ and 12 is left for the
    // parameter's number. In tab1e_2 it stops after tab, and the loop further down takes the rest.
    while (p < end && (isLetter(*p) || *p == '_')) {
        ++p;
    }
    const std::string_view run(start, static_cast<std::size_t>(p - start));
    if (run.size() == kLinq.size() && equalsUpper(run, kLinq)) {
        while (p < end && isDigit(*p)) {
            ++p;
        }
        return make(start, p, TokenType::LinqParameter);
    }
    while (p < end && (isLetter(*p) || isDigit(*p) || *p == '_')) {
        ++p;
    }
    const Token t = make(start, p, TokenType::Word);
    return Token{t.text, keywordType(t.text)};
}

Token jsonObjectOr(const char* start, const char* end, bool jsonLiterals,
                   JsonNormalizer::TokenVector& jsonTokens)
{
    if (jsonLiterals) {
        const unsigned result = JsonNormalizer::scan(start, end, jsonTokens);
        // An incomplete object counts too, so a statement cut off inside one can still get a JSON
        // token. With other results the brace becomes a single byte and its contents are tokenised
        // as SQL.
        if ((result == JsonNormalizer::COMPLETE || result == JsonNormalizer::INCOMPLETE) &&
            !jsonTokens.empty()) {
            const auto& outer = jsonTokens.front();
            return make(start, outer.start + outer.length, TokenType::JsonObject);
        }
    }
    return make(start, start + 1, TokenType::Other);
}

} // namespace

Token nextToken(const char* position, const char* end, bool jsonLiterals,
                const std::vector<Token>& previous, JsonNormalizer::TokenVector& jsonTokens)
{
    const char* p = position;
    if (p >= end || *p == '\0') {
        return make(p, p, TokenType::EndOfText);
    }
    // A NUL stands for the byte past the end, so the two-byte tests below fail there without
    // reading beyond the text.
    const char next = p + 1 < end ? p[1] : '\0';
    switch (*p) {
    case '(':
        return make(p, p + 1, TokenType::OpenParen);
    case ')':
        return make(p, p + 1, TokenType::CloseParen);
    case ',':
        return make(p, p + 1, TokenType::Comma);
    case '?':
        return make(p, p + 1, TokenType::Placeholder);
    case '-':
        if (next == '-') {
            const char* q = p + 2;
            while (q < end && *q != '\n' && *q != '\r') {
                ++q;
            }
            // The line break belongs to the comment. Of a CR LF pair only the CR does; the LF
            // starts a whitespace token.
            return make(p, q < end ? q + 1 : end, TokenType::Comment);
        }
        return numberOr(p, end, TokenType::Other);
    case '+':
        return numberOr(p, end, TokenType::Other);
    case '.':
        return numberOr(p, end, TokenType::Dot);
    case '0':
        // Has to come before numberOr(), which would read "0x1F" as the number 0 and leave x1F as
        // a word. "0x" without hex digits is a number as well.
        if (next == 'x' || next == 'X') {
            const char* q = p + 2;
            while (q < end && zq_char_is(*q, ZQ_CC_XDIGIT)) {
                ++q;
            }
            return make(p, q, TokenType::Number);
        }
        return numberOr(p, end, TokenType::Other);
    case '/':
        if (next == '*') {
            for (const char* q = p + 2; q + 1 < end; ++q) {
                if (q[0] == '*' && q[1] == '/') {
                    return make(p, q + 2, TokenType::Comment);
                }
            }
            return make(p, end, TokenType::Comment);
        }
        return make(p, p + 1, TokenType::Other);
    case ':':
        if (next == '=') {
            return make(p, p + 2, TokenType::Operator);
        }
        return make(p, p + 1, TokenType::Colon);
    case '=':
        if (next == '>') {
            return make(p, p + 2, TokenType::Operator);
        }
        return make(p, p + 1, TokenType::Operator);
    case '\'':
    case '"':
    case '`':
        return quoted(p, end, previous);
    case '{':
        return jsonObjectOr(p, end, jsonLiterals, jsonTokens);
    default:
        break;
    }
    if (isWhitespace(*p)) {
        const char* q = p + 1;
        while (q < end && isWhitespace(*q)) {
            ++q;
        }
        return make(p, q, TokenType::Whitespace);
    }
    if (isDigit(*p)) {
        return numberOr(p, end, TokenType::Other);
    }
    if (isLetter(*p)) {
        return word(p, end);
    }
    return make(p, p + 1, TokenType::Other);
}

void tokenize(std::string_view sql, bool jsonLiterals, std::vector<Token>& tokens,
              JsonNormalizer::TokenVector& jsonTokens)
{
    const char* p = sql.data();
    const char* const end = sql.data() + sql.size();
    for (;;) {
        // The list being filled is also the context for nextToken(), so tokens already in it at
        // the call count as earlier ones.
        const Token t = nextToken(p, end, jsonLiterals, tokens, jsonTokens);
        // This also holds at a NUL byte, so text behind one is not read.
        if (t.text.empty()) {
            return;
        }
        tokens.push_back(t);
        p = t.text.data() + t.text.size();
    }
}

} // namespace util::normalizer::sql
