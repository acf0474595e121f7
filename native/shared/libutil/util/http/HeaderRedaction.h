#pragma once

#include <string>
#include <string_view>

namespace util::http {

/// The header block with the value of every credential header replaced by "<hidden>", so that
/// a debug log of the outgoing request carries no secret. Credential headers are
/// Authorization, Proxy-Authorization and every header whose name contains "token" (metadata
/// service tokens, API tokens), all compared without regard to ASCII case. Lines are
/// separated by "\n" (a "\r" before it is kept); lines that are no header (the request line,
/// which has blanks before any ':') pass unchanged.
std::string redactSecretHeaders(std::string_view headerBlock);

} // namespace util::http
