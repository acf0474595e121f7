#pragma once

// Cuts a statement into tokens. The tokenizer never fails: an unterminated quoted text or
// comment runs to the end of the text, and anything it does not know is a one-byte token.

#include <util/JsonNormalizer.h>
#include <util/normalizer/sql/Token.h>

#include <string_view>
#include <vector>

namespace util::normalizer::sql {

/// The token at `position` of the text that ends at `end` (exclusive); an empty token of type
/// EndOfText at the end or at a NUL byte. `previous` are the tokens before it (a quote after the
/// keyword ESCAPE is not escaped by a backslash); `jsonTokens` is scratch space for finding the
/// extent of a JSON object literal when `jsonLiterals` is on.
Token nextToken(const char* position, const char* end, bool jsonLiterals,
                const std::vector<Token>& previous, JsonNormalizer::TokenVector& jsonTokens);

/// Appends the tokens of `sql` to `tokens`, the end-of-text token excluded.
void tokenize(std::string_view sql, bool jsonLiterals, std::vector<Token>& tokens,
              JsonNormalizer::TokenVector& jsonTokens);

} // namespace util::normalizer::sql
