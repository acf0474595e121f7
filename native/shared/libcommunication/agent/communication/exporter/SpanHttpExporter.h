#pragma once

#include <agent/communication/AgentId64.h>
#include <agent/communication/exporter/HttpExporter.h>
#include <communication/Transport.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace communication::detail {
class CurlShare;
class HttpTransport;
} // namespace communication::detail

namespace util {
class Log;
} // namespace util

namespace agent::communication::exporter {

/// POSTs span export messages to the span endpoint over one HTTP transport of its own, with
/// fixed identification headers. The transport verifies the server and follows redirects from
/// https only to https; the authorization value is never logged.
class SpanHttpExporter final : public HttpExporter {
public:
    static constexpr const char* CONTENT_TYPE = "application/x-zq-span-export";

    /// Who sends: the path agent's values.
    struct Identity {
        std::string clientHost;
        /// The value of the "Authorization" header.
        std::string authorization;
        /// The agent version's numbers, most significant first, and its build text.
        std::vector<std::int64_t> versionNumbers;
        std::optional<std::string> versionBuild;
        /// Shared with the rest of the agent.
        AgentId64 agentId{true};
    };

    SpanHttpExporter(const std::shared_ptr<::communication::detail::CurlShare>& share,
                     const ::communication::TransportSettings& settings, Identity identity,
                     util::Log* log);
    ~SpanHttpExporter() override;
    SpanHttpExporter(const SpanHttpExporter&) = delete;
    SpanHttpExporter& operator=(const SpanHttpExporter&) = delete;

    void setVerbose(bool verbose) override;
    void setConnectTimeout(apr_interval_time_t timeout) override;
    void setTimeout(apr_interval_time_t timeout) override;
    void setTimeouts(apr_interval_time_t connectTimeout, apr_interval_time_t timeout) override;
    /// The connect and total time-outs the next export applies (microseconds).
    apr_interval_time_t getConnectTimeout() const;
    apr_interval_time_t getTimeout() const;
    /// The first send sets the user agent, for which the agent id must exist: a deferred id
    /// that was never drawn throws util::BaseException "Agent ID not yet initialized".
    void send(const void* bytes, std::size_t size) override;

    /// The numbers joined by "." (a negative first number is "-1"), then the build text.
    static std::string versionText(const std::vector<std::int64_t>& numbers,
                                   const std::optional<std::string>& build);

private:
    std::unique_ptr<::communication::detail::HttpTransport> m_transport;
    std::mutex m_mutex;
    bool m_userAgentSet = false;
    AgentId64 m_agentId;
    std::string m_versionText;
    std::string m_clientHost;
};

} // namespace agent::communication::exporter
