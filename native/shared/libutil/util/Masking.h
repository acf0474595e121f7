#pragma once

// Hides credentials in texts before they reach a log: every secret part becomes "<hidden>".
// Plain text in, plain text out; nothing here knows the log. All functions may throw
// std::bad_alloc and change nothing but the strings they are given.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

/// The URL with its user information (everything before the last '@') replaced by "<hidden>".
/// With keepScheme, a leading scheme ("http:") and the "//" after it stay. A text without '@',
/// or whose only '@' is its first character, comes back unchanged.
std::string maskUrlCredentials(std::string_view text, bool keepScheme);

/// The text with the value after every "password" key hidden, whatever the key's case.
std::string maskPasswords(std::string text);

/// Hides, in place, the value after every occurrence of the key (compared without regard to
/// ASCII case). The key is followed by one separator: '=' or ':' with or without blanks
/// around it, a run of blanks, or else any single character. The value runs up to the next
/// blank or ',' or the end of the text; an empty value is left alone.
void maskAfterKey(std::string& text, const char* key, std::size_t keyLength);

/// Turns every item "NAME=value" whose NAME is one of the keys into "NAME=<hidden>". NAME is
/// compared exactly; for a key "ZQ_X" the alternative environment name "ZEMBO_X", which the
/// environment lookup accepts for the same setting, is hidden as well.
void maskSecretArguments(std::vector<std::string>& items, const std::string_view* keys,
                         std::size_t keyCount);

/// The text with the value of every tenanttoken=value (any case, the value optionally opened by
/// a double quote) replaced: the key stays as written, followed by "=<hidden>".
std::string maskTenantToken(std::string_view text);

} // namespace util
