#pragma once

#include <util/http/Curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace util::http {

/// The options of a blocking HTTP request on one easy handle. Setters chain and the options
/// stay on the handle for every later transfer; an HttpResponse performs the transfer. Setters
/// throw BaseException (HostNotFoundException for an unresolvable host) when libcurl refuses
/// an option. A request and its responses belong to one thread at a time.
class HttpRequest {
public:
    enum class Method : int { GET = 0, HEAD = 1, POST = 2, PUT = 3 };

    HttpRequest();

    /// Values other than the listed ones mean GET. POST sends an empty body: this request has
    /// no body to give, and libcurl would otherwise read one from the process's stdin. A switch
    /// undoes whatever the previous method set.
    HttpRequest& setMethod(Method method);
    /// Whole transfer, in microseconds; 0 means none. A positive time-out shorter than a
    /// millisecond becomes a millisecond, since libcurl's 0 would mean no time-out at all.
    HttpRequest& setTimeout(std::int64_t micros);
    /// Connection set-up, in microseconds; rounded like setTimeout.
    HttpRequest& setConnectTimeout(std::int64_t micros);
    HttpRequest& setProxy(const std::string& proxy);
    HttpRequest& setVerifyPeer(bool verify);
    /// Trusts the certificates of the PEM file (instead of the system's) and verifies peer and
    /// host name against them.
    HttpRequest& setCaFile(const std::string& path);
    /// Whether redirects are followed (libcurl's default: not).
    HttpRequest& setFollowRedirects(bool follow);
    /// The URL schemes the request may use, also for redirects ("http,https").
    HttpRequest& setProtocols(const std::string& protocols);
    /// A response body above this many bytes ends the transfer as a failure; 0 (the default)
    /// sets no bound.
    HttpRequest& setMaxBodySize(std::size_t bytes) noexcept;
    /// Traces the transfer at debug level into the log, or stops tracing (null). Credential
    /// header values are hidden. The log must outlive every later transfer of this request.
    HttpRequest& setDebugLog(Log* log);
    HttpRequest& setUrl(const std::string& url);
    /// Replaces the request headers by the non-empty ones of the list; an empty list keeps
    /// the current headers, a list of empty strings removes them.
    HttpRequest& setHeaders(const std::vector<std::string>& headers);

    const Curl& getCurl() const noexcept;
    const std::string& getUrl() const noexcept;
    std::size_t getMaxBodySize() const noexcept;

private:
    class Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace util::http
