#pragma once

#include <util/JsonNormalizer.h>
#include <util/normalizer/sql/INormalizer.h>
#include <util/normalizer/sql/Token.h>

#include <cstddef>
#include <string>
#include <vector>

namespace util::normalizer::sql {

/// Keeps its token lists between calls, so that once it has seen a long statement it normalises
/// later ones without allocating. Calls on one instance must not overlap.
class Normalizer : public INormalizer {
public:
    void normalize(const char* sql, std::size_t maxLength, bool jsonLiterals,
                   std::string& out) override;
    void normalize(const char* sql, std::size_t maxLength, bool jsonLiterals, std::string& out,
                   std::string* command) override;

private:
    JsonNormalizer::TokenVector m_jsonTokens;
    std::vector<Token> m_tokens;
};

} // namespace util::normalizer::sql
