#pragma once

// The dispatcher's HTTP transports with the agent's identity on them (user agent,
// "X-Client-Host", "Authorization"), and the HEAD checks with which the URL switching picks a
// server: singly or in parallel, optionally on addresses the resolver already found. A
// successful check hands its open connection on to the transport that switches to the URL.

#include <agent/communication/dispatcher/AgentInformation.h>
#include <communication/TransportFactory.h>
#include <communication/detail/CurlWrappers.h>
#include <util/RuntimeProperty.h>

#include <apr_time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::communication::dispatcher::detail {

/// The certificate checks as configured: `sslVerifyPeer` and `sslVerifyHost` read as 0 (off),
/// 1 (on) or 2 (automatic, any other stored value).
struct TlsVerificationConfig {
    /// A "custom.pem" exists in the agent's custom-keys directory.
    bool customPemAvailable = false;
    int peerMode = 2;
    int hostMode = 2;
};

/// The check for a URL under the configuration. Only an explicit 0 switches a check off;
/// automatic verifies like 1 (against the configured CA blob, else the system's store), so
/// that the tenant's token never goes to a peer nobody checked.
::communication::TlsVerification tlsVerificationFor(const std::string& url,
                                                    const TlsVerificationConfig& config);

/// "zembo/<version> 0x<agent id, 16 hex digits> <tenant UUID>"; throws
/// util::BaseException "Agent ID not yet initialized" for a deferred id.
std::string makeUserAgent(const AgentInformation& info);

/// The resolve entries ("+host:port:addr,addr") of the hosts that have addresses; hosts that
/// are address literals get none.
std::vector<std::string>
makeResolveEntries(const std::vector<::communication::detail::ResolvedHost>& hosts);

class HttpTransportFactory final : public ::communication::TransportFactory {
public:
    HttpTransportFactory(std::shared_ptr<::communication::detail::CurlShare> share,
                         const AgentInformation& info, util::Log* log,
                         util::RuntimeBooleanProperty debugHttp, apr_interval_time_t connectTimeout,
                         apr_interval_time_t timeout, apr_interval_time_t checkTimeout,
                         std::string proxy, std::string noProxy, TlsVerificationConfig tls);

    std::unique_ptr<::communication::Transport>
    createTransport(const ::communication::TransportSettings& settings) override;
    ::communication::RichUrlAvailabilityResult
    checkUrl(const std::string& url, const ::communication::CAInfoBundle& caInfo) override;
    ::communication::RichUrlAvailabilityResult
    checkUrl(const std::string& url, const ::communication::detail::ResolvedHost& host,
             const ::communication::CAInfoBundle& caInfo) override;
    std::map<std::string, ::communication::RichUrlAvailabilityResult>
    checkUrls(const std::vector<std::string>& urls,
              const ::communication::CAInfoBundle& caInfo) override;
    std::map<std::string, ::communication::RichUrlAvailabilityResult>
    checkUrls(const std::vector<std::string>& urls,
              const std::vector<::communication::detail::ResolvedHost>& hosts,
              const ::communication::CAInfoBundle& caInfo) override;

    /// ("X-Client-Host", client host), ("Authorization", authorization).
    std::vector<std::pair<std::string, std::string>> agentHeaders() const;

private:
    using Easy = std::shared_ptr<::communication::detail::CurlEasy>;

    Easy prepareCheck(const std::string& url, const ::communication::CAInfoBundle& caInfo);
    std::string checkUserAgent();
    ::communication::RichUrlAvailabilityResult runSingle(const Easy& easy);
    std::map<std::string, ::communication::RichUrlAvailabilityResult>
    runParallel(const std::vector<std::string>& urls, const std::vector<std::size_t>& indexes,
                const ::communication::CAInfoBundle& caInfo,
                const ::communication::detail::CurlStringList& resolve);
    static ::communication::RichUrlAvailabilityResult
    evaluate(::communication::detail::CurlEasy& easy);

    AgentInformation m_info;
    util::Log* m_log;
    apr_interval_time_t m_connectTimeout;
    apr_interval_time_t m_timeout;
    std::shared_ptr<::communication::detail::CurlShare> m_share;
    std::string m_proxy;
    std::string m_noProxy;
    util::RuntimeBooleanProperty m_debugHttp;
    TlsVerificationConfig m_tls;
    apr_interval_time_t m_checkTimeout;
    ::communication::detail::CurlStringList m_checkHeaders;
    std::mutex m_mutex;
    bool m_userAgentReady = false;
    std::string m_checkUserAgent;
};

} // namespace agent::communication::dispatcher::detail
