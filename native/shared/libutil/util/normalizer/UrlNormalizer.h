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

/// True when the connection string or data-source name carries credentials; `out` then holds
/// it without them: the user information of an authority ("scheme://user:pass@host", up to
/// the last '@' before the path), the "user/password@" form without an authority
/// ("scott/tiger@orcl", "thin:scott/tiger@//host"), and every "password=" or "pwd=" pair (key
/// in any case and between blanks, pairs split at ';', '&' or '?'; a quoted or braced value
/// as a whole). On false `out` is untouched.
bool removeConnectionCredentials(std::string_view text, std::string& out);

} // namespace util::normalizer
