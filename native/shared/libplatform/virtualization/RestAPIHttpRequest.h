#pragma once

#include <util/http/HttpRequest.h>
#include <virtualization/RestAPI.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace util {
class DebugLog;
class Log;
} // namespace util

namespace virtualization {

/// Link-local metadata services show no certificate one could check; callers of in-cluster
/// services give the CA file, and then peer and host name are verified against it.
struct RestRequestOptions {
    std::string caFile;
    std::size_t maxBodyBytes = 1024 * 1024;
};

/// RestAPI over the utility library's HTTP client. One object serves a detector's series of
/// requests on one easy handle, so the connection to the metadata service can stay open.
/// Requests never use a proxy, never follow redirects and speak only http and https; a body
/// above the bound fails the request. Used by one thread at a time.
class RestAPIHttpRequest : public RestAPI {
public:
    enum Method : int { GET = 0, HEAD = 1, POST = 2, PUT = 3 };

    using Options = RestRequestOptions;

    /// A time-out of 0 or less would mean none at all: it becomes DEFAULT_TIMEOUT_MS.
    static constexpr std::int64_t DEFAULT_TIMEOUT_MS = 5000;

    /// Traces every transfer into the log at debug level (secret header values hidden), when
    /// a log is given.
    RestAPIHttpRequest(util::Log* log, int method, std::int64_t timeoutMs,
                       const Options& options = {});
    /// Traces only when the debug log holds a log, its switch is on and the log writes debug
    /// lines.
    RestAPIHttpRequest(const util::DebugLog* debugLog, int method, std::int64_t timeoutMs,
                       const Options& options = {});
    RestAPIHttpRequest(int method, std::int64_t timeoutMs, const Options& options = {});

    RestResult request(const std::atomic_bool& abort, const std::string* headers,
                       std::size_t headerCount, const std::string& url) override;

private:
    util::http::HttpRequest m_request;
};

} // namespace virtualization
