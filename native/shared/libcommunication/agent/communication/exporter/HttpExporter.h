#pragma once

#include <apr_time.h>

#include <cstddef>

namespace agent::communication::exporter {

/// Sends one exported message at a time to the server by HTTP. Failures are exceptions:
/// communication::detail::CurlException for a failed transfer (with its total time),
/// communication::detail::HttpTransportException for an error status, others for the rest.
class HttpExporter {
public:
    virtual ~HttpExporter() = default;

    /// libcurl's verbose output (headers with credentials are redacted).
    virtual void setVerbose(bool verbose) = 0;
    /// Microseconds.
    virtual void setConnectTimeout(apr_interval_time_t timeout) = 0;
    virtual void setTimeout(apr_interval_time_t timeout) = 0;
    virtual void setTimeouts(apr_interval_time_t connectTimeout, apr_interval_time_t timeout) = 0;
    virtual void send(const void* bytes, std::size_t size) = 0;

protected:
    HttpExporter() = default;
    HttpExporter(const HttpExporter&) = default;
    HttpExporter& operator=(const HttpExporter&) = default;
};

} // namespace agent::communication::exporter
