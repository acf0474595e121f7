#pragma once

#include <cstddef>
#include <string>

namespace util::normalizer::sql {

/// Turns a database statement into a text without literal values, so that statements that
/// differ only in their values look alike.
class INormalizer {
public:
    virtual ~INormalizer() = default;

    /// Normalises the NUL-terminated `sql` into `out` (at most `maxLength` bytes; the former
    /// content is lost). `jsonLiterals` reduces JSON object literals, and quoted texts after the
    /// keyword JSON, to their keys.
    virtual void normalize(const char* sql, std::size_t maxLength, bool jsonLiterals,
                           std::string& out) = 0;

    /// The same; `command`, when not null, receives the first command keyword met, as written
    /// (SELECT, INSERT, ...), and stays untouched when the statement has none.
    virtual void normalize(const char* sql, std::size_t maxLength, bool jsonLiterals,
                           std::string& out, std::string* command) = 0;
};

} // namespace util::normalizer::sql
