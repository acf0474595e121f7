#pragma once

#include <string>
#include <string_view>

namespace util::http {

/// The header block as a debug log may show it: only headers known to carry nothing secret
/// keep their values (Content-Type, Content-Length, Accept, Accept-Encoding, Content-Encoding,
/// User-Agent, Host, Date, Connection and Transfer-Encoding, compared without regard to ASCII
/// case); every other header, with its folded continuation lines, becomes "Name: <hidden>".
/// A request line keeps its method, path, query names and version, its query values are
/// hidden; a status line passes unchanged. Lines are separated by "\n" (a "\r" before it is
/// kept).
std::string redactSecretHeaders(std::string_view headerBlock);

/// One of libcurl's own trace texts with the user information of every URL in it hidden
/// (libcurl names a proxy taken from the environment with its credentials). A URL is the run
/// of text around "://" up to white space, a quote or a bracket.
std::string redactTraceText(std::string_view text);

} // namespace util::http
