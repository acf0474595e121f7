#pragma once

#include <string>
#include <string_view>

namespace util::http {

/// The header block as a debug log may show it: only headers known to carry nothing secret
/// keep their values (Content-Type, Content-Length, Accept, Accept-Encoding, Content-Encoding,
/// User-Agent, Host, Date, Connection and Transfer-Encoding, compared without regard to ASCII
/// case); every other header, with its folded continuation lines, becomes "Name: <hidden>",
/// also when blanks stand before its colon. A request line keeps its method, path, query names
/// and version, its query values are hidden; a status line passes unchanged. Lines are
/// separated by "\n" (a "\r" before it is kept).
std::string redactSecretHeaders(std::string_view headerBlock);

/// One of libcurl's own trace texts as a debug log may show it. Every URL in it keeps neither
/// its user information (libcurl names a proxy taken from the environment with its
/// credentials) nor its query values; a URL is the run of text around "://" up to white space,
/// a quote or a bracket, and its query runs on to white space. A request header that libcurl
/// reports of an HTTP/2 or HTTP/3 request as "[name: value]" at a line's end gets the rule of
/// redactSecretHeaders; of the pseudo-headers ":method", ":scheme", ":authority", ":status"
/// and ":protocol" are shown, ":path" with its query values hidden.
std::string redactTraceText(std::string_view text);

} // namespace util::http
