// The transport factory against the test monitoring server: the agent's user agent and
// headers on transports and checks, the statuses of the HEAD checks with their texts, the
// parallel check ending at the first 2xx, resolve entries from the resolver's answers, and
// the certificate checks by configuration.

#include "CurlTestSupport.h"
#include "LogTestSupport.h"

#include <agent/communication/dispatcher/detail/HttpTransportFactory.h>
#include <communication/HttpTransportResourceContainer.h>
#include <communication/detail/HttpTransport.h>
#include <util/BaseException.h>
#include <util/IpContainer.h>

#include <basics/random/VmGenerationCounter.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using agent::communication::AgentId64;
using agent::communication::dispatcher::AgentInformation;
using agent::communication::dispatcher::detail::HttpTransportFactory;
using agent::communication::dispatcher::detail::TlsVerificationConfig;
using communication::CAInfoBundle;
using communication::RichUrlAvailabilityResult;
using communication::UrlAvailabilityResult;
using communication::detail::CurlShare;
using communication::detail::ResolvedHost;
using testserver::Reply;
using testserver::TestMonitoringServer;
using namespace std::chrono_literals;

constexpr const char* FACTORY_USER_AGENT = "zembo/1.289.0.T 0x0000000000001a2b tenant-u";

AgentInformation agentInformation(AgentId64 id = AgentId64::fromValue(6699))
{
    AgentInformation info;
    info.tenantUUID = "tenant-u";
    info.tenantToken = "tenant-token";
    info.authorization = "Api-Token secret";
    info.version = {1, 289, 0, "T"};
    info.agentId = id;
    info.clientHost = "client-host";
    return info;
}

std::unique_ptr<HttpTransportFactory> makeFactory(const AgentInformation& info = agentInformation(),
                                                  apr_interval_time_t checkTimeout = 5000000,
                                                  TlsVerificationConfig tls = {},
                                                  util::Log* log = nullptr)
{
    // No proxy from the environment: only loopback.
    return std::make_unique<HttpTransportFactory>(CurlShare::create(), info, log,
                                                  util::RuntimeBooleanProperty(), 3000000, 10000000,
                                                  checkTimeout, "", "", tls);
}

CAInfoBundle testCa()
{
    CAInfoBundle bundle;
    bundle.serverCAInfo = std::make_shared<const communication::CAInfoBlob>(
        communication::CAInfoBlob{curltest::certificates().caPem(), {}});
    return bundle;
}

std::unique_ptr<TestMonitoringServer> tlsServer()
{
    TestMonitoringServer::Options options;
    options.transport = TestMonitoringServer::Transport::TLS;
    options.certificates = &curltest::certificates();
    return std::make_unique<TestMonitoringServer>(options);
}

TestMonitoringServer::Options silentOptions()
{
    TestMonitoringServer::Options options;
    options.silent = true;
    return options;
}

ResolvedHost resolvedHost(const std::string& host, std::int32_t port,
                          const std::vector<std::string>& addresses)
{
    auto container = std::make_shared<util::IpContainer>();
    for (const std::string& text : addresses) {
        util::IpContainer::parseAddress(basics::string::EncodedStringView(text, 1209), *container);
    }
    return ResolvedHost{port, host, container};
}

} // namespace

TEST(HttpTransportFactoryTest, TransportsAndChecksCarryTheAgentsUserAgentAndHeaders)
{
    TestMonitoringServer server;
    auto factory = makeFactory();
    communication::TransportSettings settings;
    settings.url = server.url(testserver::COMMUNICATION_PATH);
    auto transport = factory->createTransport(settings);
    transport->send("body", 4);
    const RichUrlAvailabilityResult check = factory->checkUrl(settings.url, {});
    EXPECT_EQ(check.status, UrlAvailabilityResult::AVAILABLE);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].method, "HEAD");
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("User-Agent"), FACTORY_USER_AGENT) << request.method;
        EXPECT_EQ(request.header("X-Client-Host"), "client-host") << request.method;
        EXPECT_EQ(request.header("Authorization"), "Api-Token secret") << request.method;
    }
}

TEST(HttpTransportFactoryTest, TheUserAgentPrintsTheVersionAsFarAsItIsKnown)
{
    struct Case {
        AgentInformation::Version version;
        const char* userAgent;
    };
    const std::vector<Case> cases = {
        {{1, 289, 0, "T"}, "zembo/1.289.0.T 0x0000000000001a2b tenant-u"},
        {{1, 289, 0, ""}, "zembo/1.289.0 0x0000000000001a2b tenant-u"},
        {{1, 289, -1, "T"}, "zembo/1.289 0x0000000000001a2b tenant-u"},
        {{1, -1, 3, "T"}, "zembo/1 0x0000000000001a2b tenant-u"},
        {{-1, 289, 0, "T"}, "zembo/-1 0x0000000000001a2b tenant-u"},
        {{-5, 2, 0, "T"}, "zembo/-1 0x0000000000001a2b tenant-u"},
    };
    for (const Case& c : cases) {
        AgentInformation info = agentInformation();
        info.version = c.version;
        EXPECT_EQ(agent::communication::dispatcher::detail::makeUserAgent(info), c.userAgent);
    }
    AgentInformation top = agentInformation(AgentId64::fromValue(0xfedcba9876543210ULL));
    EXPECT_EQ(agent::communication::dispatcher::detail::makeUserAgent(top),
              "zembo/1.289.0.T 0xfedcba9876543210 tenant-u");
}

TEST(HttpTransportFactoryTest, ADeferredAgentIdFailsTransportsAndChecks)
{
    TestMonitoringServer server;
    const AgentId64 deferred(true, basics::random::VmGenerationCounter(nullptr));
    auto factory = makeFactory(agentInformation(deferred));
    communication::TransportSettings settings;
    settings.url = server.url(testserver::COMMUNICATION_PATH);
    EXPECT_THROW(
        {
            try {
                factory->createTransport(settings);
            } catch (const util::BaseException& e) {
                EXPECT_THAT(e.what(), testing::HasSubstr("Agent ID not yet initialized"));
                throw;
            }
        },
        util::BaseException);
    EXPECT_THROW(factory->checkUrl(settings.url, {}), util::BaseException);
    EXPECT_EQ(server.requestCount(), 0u);

    // Once drawn (the copies share it), both work and carry the new id.
    AgentId64 copy = deferred;
    copy.initialize();
    EXPECT_EQ(factory->checkUrl(settings.url, {}).status, UrlAvailabilityResult::AVAILABLE);
    char expected[32];
    std::snprintf(expected, sizeof(expected), "0x%016llx",
                  static_cast<unsigned long long>(deferred.get()));
    EXPECT_THAT(server.requests().at(0).header("User-Agent").value_or(""),
                testing::HasSubstr(expected));
}

TEST(HttpTransportFactoryTest, ChecksGiveEachStatusWithItsText)
{
    TestMonitoringServer plain;
    auto secure = tlsServer();
    testserver::ClosedPort closed;
    const std::string plainUrl = plain.url(testserver::COMMUNICATION_PATH);
    const std::string secureUrl = secure->url(testserver::COMMUNICATION_PATH);
    auto factory = makeFactory();

    plain.script(testserver::COMMUNICATION_PATH, {Reply::withStatus(401)});
    RichUrlAvailabilityResult result = factory->checkUrl(plainUrl, {});
    EXPECT_EQ(result.status, UrlAvailabilityResult::HTTP_STATUS);
    EXPECT_EQ(result.message, "http status: 401");
    EXPECT_FALSE(result.resources);

    // From http a redirect to https is followed.
    plain.script(testserver::COMMUNICATION_PATH, {Reply::redirect(secureUrl, 302)});
    result = factory->checkUrl(plainUrl, testCa());
    EXPECT_EQ(result.status, UrlAvailabilityResult::AVAILABLE) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(secure->requestCount(), 1u);

    // From https never to cleartext: the tokens in the headers would go along.
    plain.clearRequests();
    secure->script(testserver::COMMUNICATION_PATH, {Reply::redirect(plainUrl, 302)});
    result = factory->checkUrl(secureUrl, testCa());
    EXPECT_EQ(result.status, UrlAvailabilityResult::FAILED);
    EXPECT_THAT(result.message, testing::HasSubstr(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)));
    EXPECT_EQ(plain.requestCount(), 0u);

    // A certificate nobody vouches for (no CA blob: the system's store).
    result = factory->checkUrl(secureUrl, {});
    EXPECT_EQ(result.status, UrlAvailabilityResult::PEER_VERIFICATION_FAILED);
    EXPECT_THAT(result.message,
                testing::StartsWith(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)));

    result = factory->checkUrl("http://127.0.0.1:" + std::to_string(closed.port()) + "/x", {});
    EXPECT_EQ(result.status, UrlAvailabilityResult::FAILED);
    EXPECT_THAT(result.message, testing::StartsWith(curl_easy_strerror(CURLE_COULDNT_CONNECT)));
    EXPECT_THAT(result.message, testing::HasSubstr(" ["));
}

TEST(HttpTransportFactoryTest, ASuccessfulCheckHandsItsConnectionToTheTransport)
{
    TestMonitoringServer server;
    const std::string url = server.url(testserver::COMMUNICATION_PATH);
    auto factory = makeFactory();
    const RichUrlAvailabilityResult result = factory->checkUrl(url, {});
    ASSERT_EQ(result.status, UrlAvailabilityResult::AVAILABLE);
    ASSERT_TRUE(
        std::dynamic_pointer_cast<communication::HttpTransportResourceContainer>(result.resources));

    communication::TransportSettings settings;
    settings.url = "http://127.0.0.1:1/none";
    auto transport = factory->createTransport(settings);
    transport->setUrl(url, {}, {}, result.resources);
    transport->send("body", 4);
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST(HttpTransportFactoryTest, TheParallelCheckEndsAtTheFirstSuccess)
{
    TestMonitoringServer first(silentOptions());
    TestMonitoringServer second;
    TestMonitoringServer third(silentOptions());
    // The silent servers would hold the checks for their whole time-out of 5 s.
    auto factory = makeFactory(agentInformation(), 5000000);
    const std::vector<std::string> urls = {first.url(testserver::COMMUNICATION_PATH),
                                           second.url(testserver::COMMUNICATION_PATH),
                                           third.url(testserver::COMMUNICATION_PATH)};
    const auto start = std::chrono::steady_clock::now();
    const auto results = factory->checkUrls(urls, {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_EQ(results.count(urls[1]), 1u);
    EXPECT_EQ(results.at(urls[1]).status, UrlAvailabilityResult::AVAILABLE);
    EXPECT_TRUE(results.at(urls[1]).resources);
    for (const std::string& url : {urls[0], urls[2]}) {
        if (results.count(url) != 0) {
            EXPECT_NE(results.at(url).status, UrlAvailabilityResult::AVAILABLE);
            EXPECT_FALSE(results.at(url).resources);
        }
    }
}

TEST(HttpTransportFactoryTest, AParallelCheckWithoutSuccessEndsAtTheCheckTimeout)
{
    TestMonitoringServer silent(silentOptions());
    TestMonitoringServer refusing;
    refusing.script(testserver::COMMUNICATION_PATH, {Reply::withStatus(503)});
    auto factory = makeFactory(agentInformation(), 500000);
    const std::vector<std::string> urls = {silent.url(testserver::COMMUNICATION_PATH),
                                           refusing.url(testserver::COMMUNICATION_PATH)};
    const auto start = std::chrono::steady_clock::now();
    const auto results = factory->checkUrls(urls, {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 450ms);
    EXPECT_LT(elapsed, 3s);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results.at(urls[0]).status, UrlAvailabilityResult::FAILED);
    EXPECT_THAT(results.at(urls[0]).message,
                testing::StartsWith(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    EXPECT_EQ(results.at(urls[1]).status, UrlAvailabilityResult::HTTP_STATUS);
    EXPECT_EQ(results.at(urls[1]).message, "http status: 503");
    EXPECT_FALSE(results.at(urls[0]).resources);
    EXPECT_FALSE(results.at(urls[1]).resources);
}

TEST(HttpTransportFactoryTest, ResolvedHostsReachLibcurlAsResolveEntries)
{
    TestMonitoringServer server;
    auto factory = makeFactory();
    const std::string host = "monitor.resolve.test";
    const std::string url =
        "http://" + host + ":" + std::to_string(server.port()) + testserver::COMMUNICATION_PATH;

    // The name exists nowhere but in the entry: the check only succeeds when libcurl took it.
    RichUrlAvailabilityResult result =
        factory->checkUrl(url, resolvedHost(host, server.port(), {"127.0.0.1"}), {});
    EXPECT_EQ(result.status, UrlAvailabilityResult::AVAILABLE) << result.message;
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"), host + ":" + std::to_string(server.port()));

    result = factory->checkUrl(url, resolvedHost(host, server.port(), {}), {});
    EXPECT_EQ(result.status, UrlAvailabilityResult::FAILED);
    EXPECT_EQ(result.message, "DNS resolution failed");
    EXPECT_EQ(server.requestCount(), 1u);

    // In parallel a URL whose host has no address gets no check and no entry.
    const std::string unresolved = "http://nowhere.resolve.test:1/x";
    const auto results = factory->checkUrls({unresolved, url},
                                            {resolvedHost("nowhere.resolve.test", 1, {}),
                                             resolvedHost(host, server.port(), {"127.0.0.1"})},
                                            {});
    EXPECT_EQ(results.count(unresolved), 0u);
    ASSERT_EQ(results.count(url), 1u);
    EXPECT_EQ(results.at(url).status, UrlAvailabilityResult::AVAILABLE);
}

TEST(HttpTransportFactoryTest, ResolveEntriesSkipLiteralsAndHostsWithoutAddresses)
{
    const auto entries = agent::communication::dispatcher::detail::makeResolveEntries({
        resolvedHost("server.example", 443, {"192.0.2.1", "2001:db8::1"}),
        resolvedHost("10.0.0.1", 443, {"10.0.0.1"}),
        resolvedHost("2001:db8::2", 443, {"2001:db8::2"}),
        resolvedHost("empty.example", 443, {}),
        ResolvedHost{80, "null.example", nullptr},
        resolvedHost("other.example", 8443, {"192.0.2.9"}),
    });
    EXPECT_THAT(entries, testing::ElementsAre("+server.example:443:192.0.2.1,2001:db8::1",
                                              "+other.example:8443:192.0.2.9"));
}

TEST(HttpTransportFactoryTest, OnlyAnExplicitZeroSwitchesACertificateCheckOff)
{
    using agent::communication::dispatcher::detail::tlsVerificationFor;
    struct Case {
        int peerMode;
        int hostMode;
        bool customPem;
        const char* url;
        std::uint8_t verifyPeer;
        std::uint8_t verifyHost;
    };
    const char* outside = "https://monitor.example.org/communication";
    const char* trusted = "https://x.trusted-domain-one.invalid/communication";
    const std::vector<Case> cases = {
        // Automatic verifies everywhere: outside the maker's domains, without custom.pem too.
        {2, 2, false, outside, 1, 1}, {2, 2, true, outside, 1, 1},  {2, 2, false, trusted, 1, 1},
        {1, 1, false, outside, 1, 1}, {0, 0, false, trusted, 0, 0}, {0, 2, true, outside, 0, 1},
        {7, 0, false, outside, 1, 0},
    };
    for (const Case& c : cases) {
        const communication::TlsVerification verification =
            tlsVerificationFor(c.url, TlsVerificationConfig{c.customPem, c.peerMode, c.hostMode});
        EXPECT_EQ(verification.verifyPeer, c.verifyPeer) << c.peerMode << " " << c.url;
        EXPECT_EQ(verification.verifyHost, c.verifyHost) << c.hostMode << " " << c.url;
    }

    logtest::RecordingLog log;
    makeFactory(agentInformation(), 5000000, TlsVerificationConfig{false, 0, 2}, &log);
    EXPECT_EQ(log.containing("sslVerifyPeer=0").size(), 1u);
    EXPECT_TRUE(log.containing("sslVerifyHost=0").empty());
}

TEST(HttpTransportFactoryTest, AutomaticModeRefusesAnUncheckedServer)
{
    // The test server's certificate is from a CA the system does not know: automatic mode must
    // not hand it the tokens, an explicit 0 does.
    auto secure = tlsServer();
    const std::string url = secure->url(testserver::COMMUNICATION_PATH);
    auto automatic = makeFactory(agentInformation(), 5000000, TlsVerificationConfig{false, 2, 2});
    EXPECT_EQ(automatic->checkUrl(url, {}).status, UrlAvailabilityResult::PEER_VERIFICATION_FAILED);
    EXPECT_EQ(secure->requestCount(), 0u);
    EXPECT_EQ(automatic->checkUrl(url, testCa()).status, UrlAvailabilityResult::AVAILABLE);

    auto off = makeFactory(agentInformation(), 5000000, TlsVerificationConfig{false, 0, 0});
    EXPECT_EQ(off->checkUrl(url, {}).status, UrlAvailabilityResult::AVAILABLE);
}
