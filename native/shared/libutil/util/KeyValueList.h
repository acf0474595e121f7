#pragma once

// Tags and resource attributes as they arrive in environment variables and configuration:
// lists of key=value items, and single attribute values that may be percent-encoded or a JSON
// array of strings. Malformed input never fails: items without a key are dropped, and
// unbalanced brackets or invalid JSON read as plain text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace util {

/// The pairs in input order; a repeated key gives a further pair.
using KeyValueList = std::vector<std::pair<std::string, std::string>>;

/// One text, or a list of texts; empty when there is no value.
using AttributeValue = std::optional<std::variant<std::string, std::vector<std::string>>>;

/// Names the keys whose value may be a bracketed JSON array with separators inside.
using KeyPredicate = std::function<bool(std::string_view)>;

/// True exactly for "zq.security_context" (case-sensitive).
bool isSecurityContextKey(std::string_view key) noexcept;

/// Splits the text into items at ' ', or at ',' in comma mode, where a backslash also keeps
/// the next character from counting as a separator or '=' (nothing is unescaped). The value
/// of a key that the predicate (which may be empty) accepts is not split inside a leading
/// JSON array of strings.
KeyValueList parseKeyValueList(std::string_view text, const KeyPredicate& isJsonArrayKey,
                               bool commaMode);

/// Adds one item: nothing when it is empty or starts with '=', (item, "") without '=', else
/// the texts before and after the first '='.
void addKeyValue(std::string_view item, KeyValueList& list);

/// Empty text: no value. "[...]" that is a JSON array of strings: the list, or no value for
/// an empty array. Anything else, invalid JSON included: the text itself.
AttributeValue parseAttributeValue(std::string_view text);

/// parseAttributeValue of the percent-decoded text; a '%' not followed by two hexadecimal
/// digits stays as it is.
AttributeValue decodeAttributeValue(std::string_view text);

} // namespace util
