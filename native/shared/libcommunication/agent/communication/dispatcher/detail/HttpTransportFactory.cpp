#include <agent/communication/dispatcher/detail/HttpTransportFactory.h>

#include <basics/net/IpAddress.h>
#include <communication/HttpTransportResourceContainer.h>
#include <communication/detail/HttpTransport.h>
#include <util/IpContainer.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <chrono>

namespace agent::communication::dispatcher::detail {

namespace cd = ::communication::detail;

namespace {

bool isDottedIpv4(const std::string& host)
{
    basics::net::IpAddress address;
    return address.parse(host) && address.isV4();
}

cd::CurlStringList buildStringList(const std::vector<std::string>& lines)
{
    if (lines.empty()) {
        return nullptr;
    }
    cd::CurlStringListBuilder builder;
    for (const std::string& line : lines) {
        builder.append(line.c_str());
    }
    return builder.build();
}

} // namespace

::communication::TlsVerification tlsVerificationFor(const std::string& /*url*/,
                                                    const TlsVerificationConfig& config)
{
    // Automatic used to trust only the maker's domains and a custom.pem, and so sent the
    // tokens unchecked to every other server; it now verifies, like 1.
    ::communication::TlsVerification verification;
    verification.verifyPeer = config.peerMode == 0 ? 0 : 1;
    verification.verifyHost = config.hostMode == 0 ? 0 : 1;
    return verification;
}

std::string makeUserAgent(const AgentInformation& info)
{
    const AgentInformation::Version& v = info.version;
    std::string version = std::to_string(v.major);
    if (v.major >= 0 && v.minor >= 0) {
        version += '.';
        version += std::to_string(v.minor);
        if (v.revision >= 0) {
            version += '.';
            version += std::to_string(v.revision);
            if (!v.timestamp.empty()) {
                version += "." + v.timestamp;
            }
        }
    } else if (v.major < 0) {
        version = "-1";
    }
    return fmt::format("zembo/{} 0x{:016x} {}", version, info.agentId.get(), info.tenantUUID);
}

std::vector<std::string> makeResolveEntries(const std::vector<cd::ResolvedHost>& hosts)
{
    std::vector<std::string> entries;
    for (const cd::ResolvedHost& host : hosts) {
        if (host.host.find(':') != std::string::npos || isDottedIpv4(host.host) || !host.result ||
            host.result->addresses().empty()) {
            continue;
        }
        std::string addresses;
        for (const util::IpContainer::Address& address : host.result->addresses()) {
            if (address.type() != util::IpContainer::IPv4 &&
                address.type() != util::IpContainer::IPv6) {
                continue;
            }
            addresses += addresses.empty() ? "" : ",";
            addresses += address.toString();
        }
        if (!addresses.empty()) {
            // "+": libcurl keeps the entry like one it resolved itself, so it can time out.
            entries.push_back(fmt::format("+{}:{}:{}", host.host, host.port, addresses));
        }
    }
    return entries;
}

HttpTransportFactory::HttpTransportFactory(std::shared_ptr<cd::CurlShare> share,
                                           const AgentInformation& info, util::Log* log,
                                           util::RuntimeBooleanProperty debugHttp,
                                           apr_interval_time_t connectTimeout,
                                           apr_interval_time_t timeout,
                                           apr_interval_time_t checkTimeout, std::string proxy,
                                           std::string noProxy, TlsVerificationConfig tls)
    : m_info(info), m_log(log), m_connectTimeout(connectTimeout), m_timeout(timeout),
      m_share(std::move(share)), m_proxy(std::move(proxy)), m_noProxy(std::move(noProxy)),
      m_debugHttp(std::move(debugHttp)), m_tls(tls), m_checkTimeout(checkTimeout)
{
    std::vector<std::string> lines;
    for (const auto& [name, value] : agentHeaders()) {
        lines.push_back(name + ": " + value);
    }
    m_checkHeaders = buildStringList(lines);
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        if (m_tls.peerMode == 0) {
            util::Log::logMessage(m_log, util::Log::LEVEL_WARNING,
                                  "TLS peer verification is switched off (sslVerifyPeer=0): the "
                                  "server's certificate is not checked");
        }
        if (m_tls.hostMode == 0) {
            util::Log::logMessage(m_log, util::Log::LEVEL_WARNING,
                                  "TLS host verification is switched off (sslVerifyHost=0): the "
                                  "server's name is not checked against its certificate");
        }
    }
}

std::vector<std::pair<std::string, std::string>> HttpTransportFactory::agentHeaders() const
{
    return {{"X-Client-Host", m_info.clientHost}, {"Authorization", m_info.authorization}};
}

std::unique_ptr<::communication::Transport>
HttpTransportFactory::createTransport(const ::communication::TransportSettings& settings)
{
    auto transport = std::make_unique<cd::HttpTransport>(m_share, settings, m_log);
    transport->setConnectTimeout(m_connectTimeout);
    transport->setTimeout(m_timeout);
    transport->setUserAgent(makeUserAgent(m_info));
    transport->setHeaders(agentHeaders());
    return transport;
}

std::string HttpTransportFactory::checkUserAgent()
{
    std::lock_guard lock(m_mutex);
    if (!m_userAgentReady) {
        m_checkUserAgent = makeUserAgent(m_info);
        m_userAgentReady = true;
    }
    return m_checkUserAgent;
}

HttpTransportFactory::Easy
HttpTransportFactory::prepareCheck(const std::string& url,
                                   const ::communication::CAInfoBundle& caInfo)
{
    const std::string userAgent = checkUserAgent();
    Easy easy = cd::CurlEasy::create(m_share);
    easy->setFollowLocation(true);
    easy->setRedirProtocolsStr(cd::redirectProtocolsFor(url));
    easy->setProxyAuth(static_cast<long>(CURLAUTH_ANY));
    easy->setUrl(url.c_str());
    easy->setProxy(m_proxy.c_str());
    easy->setNoProxy(m_noProxy.c_str());
    easy->setMethodHead();
    easy->setCAInfoBlobs(::communication::pemBlock(caInfo.serverCAInfo),
                         ::communication::pemBlock(caInfo.proxyCAInfo));
    easy->setHttpHeaders(m_checkHeaders);
    easy->setUserAgent(userAgent.c_str());
    const ::communication::TlsVerification tls = tlsVerificationFor(url, m_tls);
    easy->setTlsOptions(tls.verifyPeer != 0, tls.verifyHost != 0);
    const long milliseconds = static_cast<long>(m_checkTimeout / 1000);
    easy->setConnectTimeoutMs(milliseconds);
    easy->setTimeoutMs(milliseconds);
    easy->setVerbose(m_debugHttp.get());
    easy->setLoggingDebugCallback(m_log);
    return easy;
}

::communication::RichUrlAvailabilityResult HttpTransportFactory::evaluate(cd::CurlEasy& easy)
{
    ::communication::RichUrlAvailabilityResult result;
    const CURLcode code = easy.getResult();
    if (code != CURLE_OK) {
        result.status = code == CURLE_PEER_FAILED_VERIFICATION
                            ? ::communication::UrlAvailabilityResult::PEER_VERIFICATION_FAILED
                            : ::communication::UrlAvailabilityResult::FAILED;
        result.message = curl_easy_strerror(code);
        const std::string detail = easy.getErrorMessage();
        if (!detail.empty()) {
            result.message += " [" + detail + "]";
        }
        return result;
    }
    const long status = easy.getResponseCode();
    if (status < 200 || status > 299) {
        result.status = ::communication::UrlAvailabilityResult::HTTP_STATUS;
        result.message = fmt::format("http status: {}", status);
    } else {
        result.status = ::communication::UrlAvailabilityResult::AVAILABLE;
    }
    return result;
}

::communication::RichUrlAvailabilityResult HttpTransportFactory::runSingle(const Easy& easy)
{
    auto multi = std::make_unique<cd::CurlMulti>(cd::CurlMulti::BaseCtorTag{});
    multi->add(easy);
    while (multi->perform(std::chrono::milliseconds(100))) {
    }
    multi->reset();
    ::communication::RichUrlAvailabilityResult result = evaluate(*easy);
    if (result.status == ::communication::UrlAvailabilityResult::AVAILABLE) {
        result.resources =
            std::make_shared<::communication::HttpTransportResourceContainer>(std::move(multi));
    }
    return result;
}

::communication::RichUrlAvailabilityResult
HttpTransportFactory::checkUrl(const std::string& url, const ::communication::CAInfoBundle& caInfo)
{
    return runSingle(prepareCheck(url, caInfo));
}

::communication::RichUrlAvailabilityResult
HttpTransportFactory::checkUrl(const std::string& url, const cd::ResolvedHost& host,
                               const ::communication::CAInfoBundle& caInfo)
{
    if (!host.result || host.result->addresses().empty()) {
        ::communication::RichUrlAvailabilityResult result;
        result.status = ::communication::UrlAvailabilityResult::FAILED;
        result.message = "DNS resolution failed";
        return result;
    }
    Easy easy = prepareCheck(url, caInfo);
    easy->setResolve(buildStringList(makeResolveEntries({host})));
    return runSingle(easy);
}

std::map<std::string, ::communication::RichUrlAvailabilityResult> HttpTransportFactory::runParallel(
    const std::vector<std::string>& urls, const std::vector<std::size_t>& indexes,
    const ::communication::CAInfoBundle& caInfo, const cd::CurlStringList& resolve)
{
    std::map<std::string, ::communication::RichUrlAvailabilityResult> results;
    auto multi = std::make_unique<cd::CurlMulti>(cd::CurlMulti::BaseCtorTag{});
    multi->setMaxConnects(static_cast<long>(urls.size()));
    for (const std::size_t index : indexes) {
        Easy easy = prepareCheck(urls[index], caInfo);
        easy->setTag(static_cast<long>(index));
        if (resolve) {
            easy->setResolve(resolve);
        }
        multi->add(easy);
    }
    bool done = false;
    cd::CurlMulti* driver = multi.get();
    multi->setCompletionCallback([&](std::shared_ptr<cd::CurlEasy> easy) {
        driver->remove(easy);
        ::communication::RichUrlAvailabilityResult result = evaluate(*easy);
        ::communication::RichUrlAvailabilityResult& entry =
            results[urls[static_cast<std::size_t>(easy->getTag())]];
        entry.status = result.status;
        entry.message = std::move(result.message);
        done = done || result.status == ::communication::UrlAvailabilityResult::AVAILABLE;
    });
    while (!done && multi->perform(std::chrono::milliseconds(100))) {
    }
    if (!done) {
        multi->reset();
        return results;
    }
    // The checks still running are abandoned; the winner's connection travels on.
    multi->reset();
    auto resources =
        std::make_shared<::communication::HttpTransportResourceContainer>(std::move(multi));
    for (auto& [url, result] : results) {
        if (result.status == ::communication::UrlAvailabilityResult::AVAILABLE) {
            result.resources = resources;
        }
    }
    return results;
}

std::map<std::string, ::communication::RichUrlAvailabilityResult>
HttpTransportFactory::checkUrls(const std::vector<std::string>& urls,
                                const ::communication::CAInfoBundle& caInfo)
{
    std::vector<std::size_t> indexes(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        indexes[i] = i;
    }
    return runParallel(urls, indexes, caInfo, nullptr);
}

std::map<std::string, ::communication::RichUrlAvailabilityResult>
HttpTransportFactory::checkUrls(const std::vector<std::string>& urls,
                                const std::vector<cd::ResolvedHost>& hosts,
                                const ::communication::CAInfoBundle& caInfo)
{
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < urls.size() && i < hosts.size(); ++i) {
        const std::shared_ptr<const util::IpContainer>& result = hosts[i].result;
        if (result && !result->addresses().empty()) {
            indexes.push_back(i);
        }
    }
    return runParallel(urls, indexes, caInfo, buildStringList(makeResolveEntries(hosts)));
}

} // namespace agent::communication::dispatcher::detail
