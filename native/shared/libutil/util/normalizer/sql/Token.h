#pragma once

#include <cstdint>
#include <string_view>

namespace util::normalizer::sql {

enum class TokenType : std::uint8_t {
    // Punctuation and structure.
    Operator, // ":=", "=>" or "="
    Colon,
    Comma,
    Dot,
    OpenParen,
    CloseParen,
    Placeholder, // "?"
    Comment,
    ListEllipsis, // made by collapseInLists(); its text is empty
    EndOfText,
    JsonObject,
    // Keywords.
    Alter,
    Batch,
    Begin,
    By,
    Call,
    Char,
    Connect,
    Copy,
    Create,
    Decimal,
    Delete,
    Do,
    Drop,
    Escape,
    Exec, // EXEC and EXECUTE
    From,
    Grant,
    Identified,
    In,
    Insert,
    Json,
    Keys,
    Limit,
    Login,
    Merge,
    Numeric,
    Of,
    Order,
    LinqParameter, // "P__LINQ__" followed by digits
    Password,
    Prepare,
    Revoke,
    Role,
    Select,
    Set,
    To,
    Top,
    Truncate,
    Word, // any other identifier
    Update,
    User,
    Values,
    Varchar,
    Where,
    Xa,
    // Literals and the rest.
    Number,
    BacktickQuoted,
    DoubleQuoted,
    SingleQuoted,
    QualifiedName, // made by mergeQualifiedNames()
    Other,         // any single byte not named above
    Whitespace,
    WildcardLiteral, // a quoted "%" or "_"
};

/// One token of a statement: a view into the statement's text, owning nothing.
struct Token {
    std::string_view text;
    TokenType type = TokenType::Other;
};

} // namespace util::normalizer::sql
