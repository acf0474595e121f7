#include <util/normalizer/sql/Normalizer.h>

#include <util/normalizer/sql/DirectSetter.h>
#include <util/normalizer/sql/OutputBuffer.h>
#include <util/normalizer/sql/TokenPasses.h>
#include <util/normalizer/sql/Tokenizer.h>

#include <cstring>
#include <string_view>

namespace util::normalizer::sql {

namespace {

constexpr std::string_view kLiteral = "[L]";
constexpr std::string_view kLinqParameter = "[P_LINQ]";
constexpr std::string_view kListEllipsis = "..., ?";

bool isAnyOf(TokenType t, std::initializer_list<TokenType> types) noexcept
{
    for (const TokenType candidate : types) {
        if (t == candidate) {
            return true;
        }
    }
    return false;
}

// Writes the reduced JSON straight into the free part of the output; on any failure "[L]".
void writeJson(OutputBuffer& out, const char* text, std::size_t length)
{
    JsonNormalizer::TokenVector tokens;
    DirectSetter setter(out.freeSpace(), out.freeLength());
    const char* end = nullptr;
    if (JsonNormalizer::normalize(tokens, text, length, end, setter, kLiteral.data()) ==
        JsonNormalizer::COMPLETE) {
        out.commit(setter.count());
    } else {
        out.write(kLiteral);
    }
}

// Statements about logins, roles, users and grants carry secrets and names: only their first
// words are kept. True when the statement was written that way.
bool writeAccountStatement(const std::vector<Token>& tokens, OutputBuffer& out,
                           std::string* command)
{
    const std::size_t n = tokens.size();
    const Token& first = tokens.front();
    if (n > 3 && first.type == TokenType::Xa) {
        out.write(first.text);
        out.write(' ');
        out.write(tokens[2].text);
        return true;
    }
    bool firstAndThird = false;
    if (n >= 3) {
        const TokenType third = tokens[2].type;
        switch (first.type) {
        case TokenType::Alter:
        case TokenType::Create:
            firstAndThird = isAnyOf(third, {TokenType::Login, TokenType::Role, TokenType::User});
            break;
        case TokenType::Connect:
            firstAndThird = third == TokenType::To;
            break;
        case TokenType::Set:
            firstAndThird = isAnyOf(third, {TokenType::Role, TokenType::Password});
            break;
        default:
            break;
        }
    }
    if (!firstAndThird && first.type != TokenType::Grant && first.type != TokenType::Connect) {
        return false;
    }
    out.write(first.text);
    if (firstAndThird) {
        out.write(' ');
        out.write(tokens[2].text);
    }
    out.write(' ');
    out.write(kLiteral);
    if (command != nullptr) {
        command->assign(first.text);
    }
    return true;
}

class TokenWalk {
public:
    TokenWalk(OutputBuffer& out, bool jsonLiterals, std::string* command, bool leadingBatch)
        : m_out(out), m_jsonLiterals(jsonLiterals), m_command(command), m_leadingBatch(leadingBatch)
    {
    }

    void write(const Token& t)
    {
        if (t.type == TokenType::Whitespace || t.type == TokenType::Comment) {
            m_out.write(' ');
            return; // blanks do not change the previous kind
        }
        if (m_secretNext) {
            // The password of "IDENTIFIED BY secret" (or "IDENTIFIED BY VALUES 'hash'"), in
            // whatever form it is written; a PASSWORD keyword there hides what follows itself.
            if (isAnyOf(t.type, {TokenType::Word, TokenType::Number, TokenType::SingleQuoted,
                                 TokenType::DoubleQuoted, TokenType::BacktickQuoted,
                                 TokenType::QualifiedName})) {
                m_out.write(kLiteral);
                m_secretNext = false;
                m_previous = t.type;
                return;
            }
            m_secretNext = t.type == TokenType::Values;
        }
        switch (t.type) {
        case TokenType::Identified:
            m_out.write(t.text);
            m_afterIdentified = true;
            break;
        case TokenType::Colon:
            m_out.write(t.text);
            m_leadingBatch = false;
            break;
        case TokenType::OpenParen:
            m_out.write(t.text);
            ++m_depth;
            if (isAnyOf(m_previous, {TokenType::Char, TokenType::Decimal, TokenType::Numeric,
                                     TokenType::Top, TokenType::Varchar})) {
                m_typeArguments = true;
            }
            break;
        case TokenType::CloseParen:
            m_out.write(t.text);
            if (m_depth > 0) {
                --m_depth;
            }
            m_typeArguments = false;
            break;
        case TokenType::ListEllipsis:
            m_out.write(kListEllipsis);
            break;
        case TokenType::JsonObject:
            writeJson(m_out, t.text.data(), t.text.size());
            break;
        case TokenType::LinqParameter:
            m_out.write(kLinqParameter);
            break;
        case TokenType::Alter:
        case TokenType::Begin:
        case TokenType::Call:
        case TokenType::Connect:
        case TokenType::Copy:
        case TokenType::Create:
        case TokenType::Delete:
        case TokenType::Do:
        case TokenType::Drop:
        case TokenType::Grant:
        case TokenType::Merge:
        case TokenType::Prepare:
        case TokenType::Revoke:
        case TokenType::Set:
        case TokenType::Truncate:
        case TokenType::Update:
            m_out.write(t.text);
            reportCommand(t);
            m_afterInsert = false;
            break;
        case TokenType::Select:
            if (m_depth == 0 && m_afterInsert) {
                m_insertSelect = true;
            }
            m_out.write(t.text);
            reportCommand(t);
            m_afterInsert = false;
            break;
        case TokenType::Insert:
            m_out.write(t.text);
            reportCommand(t);
            m_afterInsert = true;
            break;
        case TokenType::Exec:
            m_out.write(t.text);
            reportCommand(t);
            m_executeMode = true;
            break;
        case TokenType::From:
            m_out.write(t.text);
            if (m_depth == 0) {
                m_insertSelect = false;
            }
            break;
        case TokenType::Keys:
            m_out.write(t.text);
            m_afterKeys = true;
            break;
        case TokenType::Where:
            m_out.write(t.text);
            m_afterWhere = true;
            break;
        case TokenType::By:
            // "IDENTIFIED [WITH plugin] BY": what comes next is a password.
            m_secretNext = m_afterIdentified;
            m_afterIdentified = false;
            m_out.write(t.text);
            m_afterWhere = false;
            break;
        case TokenType::Limit:
            m_out.write(t.text);
            m_afterWhere = false;
            break;
        case TokenType::Number:
            writeNumber(t);
            break;
        case TokenType::SingleQuoted:
        case TokenType::DoubleQuoted:
            writeQuoted(t);
            break;
        default:
            m_out.write(t.text);
            break;
        }
        m_previous = t.type;
    }

private:
    void reportCommand(const Token& t)
    {
        if (m_command != nullptr && !m_commandReported) {
            m_command->assign(t.text);
            m_commandReported = true;
        }
    }

    bool inValuePosition() const noexcept
    {
        return m_afterWhere || m_afterKeys || m_executeMode || m_depth > 0;
    }

    void writeNumber(const Token& t)
    {
        if (m_leadingBatch || m_typeArguments) {
            m_out.write(t.text);
        } else if (inValuePosition() || m_insertSelect || m_previous == TokenType::Operator ||
                   m_previous == TokenType::Password) {
            m_out.write(kLiteral);
            m_typeArguments = false;
            m_leadingBatch = false;
        } else {
            m_out.write(t.text);
        }
    }

    void writeQuoted(const Token& t)
    {
        if (m_jsonLiterals && m_previous == TokenType::Json) {
            // The quotes stay; what lies between them is reduced.
            const std::size_t inner = t.text.size() >= 2 ? t.text.size() - 2 : 0;
            m_out.write(t.text.front());
            writeJson(m_out, t.text.data() + 1, inner);
            m_out.write(t.text.front());
        } else if (t.type == TokenType::SingleQuoted && m_insertSelect) {
            m_out.write(kLiteral);
        } else if (m_previous == TokenType::From || m_previous == TokenType::Select) {
            m_out.write(t.text);
        } else if (inValuePosition() || m_previous == TokenType::Operator ||
                   m_previous == TokenType::Password) {
            m_out.write(kLiteral);
        } else {
            m_out.write(t.text);
        }
    }

    OutputBuffer& m_out;
    const bool m_jsonLiterals;
    std::string* const m_command;
    bool m_commandReported = false;
    TokenType m_previous = TokenType::Other;
    int m_depth = 0;
    bool m_leadingBatch;
    bool m_typeArguments = false;
    bool m_afterWhere = false;
    bool m_afterKeys = false;
    bool m_executeMode = false;
    bool m_afterInsert = false;
    bool m_insertSelect = false;
    bool m_afterIdentified = false;
    bool m_secretNext = false;
};

} // namespace

void Normalizer::normalize(const char* sql, std::size_t maxLength, bool jsonLiterals,
                           std::string& out)
{
    normalize(sql, maxLength, jsonLiterals, out, nullptr);
}

void Normalizer::normalize(const char* sql, std::size_t maxLength, bool jsonLiterals,
                           std::string& out, std::string* command)
{
    m_tokens.clear();
    m_jsonTokens.clear();
    // Sized once to the limit: every write below is a bounded copy into it.
    out.resize(maxLength);
    OutputBuffer buffer(out.data(), maxLength);

    const std::string_view text = sql == nullptr ? std::string_view() : std::string_view(sql);
    tokenize(text, jsonLiterals, m_tokens, m_jsonTokens);
    mergeBlanks(m_tokens);

    if (m_tokens.size() == 1 && m_tokens.front().type == TokenType::Comment) {
        // Nothing but comments and blanks: kept as written.
        buffer.write(m_tokens.front().text);
    } else {
        trimBlanks(m_tokens);
        if (!m_tokens.empty() && !writeAccountStatement(m_tokens, buffer, command)) {
            collapseInLists(m_tokens);
            mergeQualifiedNames(m_tokens);
            TokenWalk walk(buffer, jsonLiterals, command,
                           m_tokens.front().type == TokenType::Batch);
            for (const Token& t : m_tokens) {
                walk.write(t);
            }
        }
    }
    out.resize(buffer.length());
}

} // namespace util::normalizer::sql
