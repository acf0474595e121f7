#pragma once

// Passes over a statement's token list; each rewrites the list in place.

#include <util/normalizer/sql/Token.h>

#include <vector>

namespace util::normalizer::sql {

/// Every run of whitespace and comment tokens becomes one token covering the run: a comment when
/// the run holds one, whitespace otherwise.
void mergeBlanks(std::vector<Token>& tokens);

/// Removes whitespace and comment tokens from the end, then from the start.
void trimBlanks(std::vector<Token>& tokens);

/// Folds an IN list of more than two placeholders: "IN (?, ?, ?, ?)" keeps two placeholders
/// and gets a list-ellipsis token before its closing parenthesis.
void collapseInLists(std::vector<Token>& tokens);

/// A name, a dot and a name, with nothing between them, become one qualified-name token; chains
/// of any length merge into one.
void mergeQualifiedNames(std::vector<Token>& tokens);

} // namespace util::normalizer::sql
