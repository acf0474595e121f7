#pragma once

#include <curl/curl.h>

namespace util::http {

/// Nothing for CURLE_OK. Otherwise throws "<what>: <libcurl's text for the code>":
/// HostNotFoundException for an unresolvable host, BaseException for anything else.
void check(const char* what, CURLcode code);

/// The text of a multi-interface failure: "<what>: <libcurl's text for the code>".
[[noreturn]] void throwMultiError(const char* what, CURLMcode code);

} // namespace util::http
