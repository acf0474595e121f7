#pragma once

// URL helpers that make URLs differing only in ids or credentials look alike.

#include <string>
#include <string_view>

namespace util::normalizer {

/// Appends `url` to `out` with bracketed IPv6 addresses, dotted IPv4 addresses and UUIDs
/// replaced by "[IPv6]", "[IPv4]" and "[UUID]", and a ";jsessionid=" path parameter dropped.
/// With `stopAtQuery` the query ("?" onwards) is dropped too. Nothing checks what stands around
/// an id.
void replaceIds(std::string_view url, std::string& out, bool stopAtQuery);

/// True when `url` ("scheme://user:password@host/...") carries user information; `out` then
/// holds the URL without it. On false `out` is untouched.
bool removeUserInfo(std::string_view url, std::string& out);

} // namespace util::normalizer
