#include "CurlTestSupport.h"
#include "LogTestSupport.h"

#include <ForkedChildren.h>
#include <LoopbackTcpPort.h>

#include <communication/CAInfoProvider.h>
#include <communication/detail/CurlWrappers.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/http/CurlMulti.h>
#include <util/http/CurlPerformPass.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using communication::detail::CurlEasy;
using communication::detail::CurlException;
using communication::detail::CurlMulti;
using communication::detail::CurlShare;
using communication::detail::CurlStringListBuilder;
using curltest::Received;
using testing::HasSubstr;
using testing::Not;
using testserver::TestMonitoringServer;

/// A request envelope with two REQUEST messages and one one-way message.
std::string requestEnvelope()
{
    testserver::Envelope envelope;
    envelope.tenantUUID = "tenant-1";
    for (const auto& [id, mep] : {std::pair{7u, 2}, std::pair{8u, 1}, std::pair{9u, 2}}) {
        testserver::EnvelopeMessage message;
        message.sender = 0;
        message.target = 2;
        message.mepType = mep;
        message.messageId = id;
        message.contentType = 12;
        message.content = "payload-" + std::to_string(id);
        envelope.messages.push_back(message);
    }
    return testserver::packEnvelopes({envelope});
}

std::vector<std::uint32_t> answeredIds(const std::string& body)
{
    std::vector<std::uint32_t> ids;
    const auto envelopes = testserver::unpackEnvelopes(body);
    EXPECT_TRUE(envelopes.has_value());
    for (const auto& envelope : envelopes.value_or(std::vector<testserver::Envelope>{})) {
        for (const auto& message : envelope.messages) {
            EXPECT_EQ(message.mepType, 3); // RESPONSE
            ids.push_back(message.messageId.value_or(0));
        }
    }
    return ids;
}

template <class Exception, class Function>
std::string failureOf(Function&& function)
{
    try {
        function();
    } catch (const Exception& e) {
        if constexpr (std::is_base_of_v<util::BaseException, Exception>) {
            return e.getMessage();
        } else {
            return e.what();
        }
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// ---------------------------------------------------------------------------------------------
// Round trips over every protocol the server speaks

enum class Protocol { HTTP1, H2C, H2_TLS, HTTP1_TLS };

struct ProtocolCase {
    Protocol protocol;
    const char* name;
    const char* recorded;
};

class CurlEasyProtocols : public testing::TestWithParam<ProtocolCase> {
protected:
    static TestMonitoringServer::Options options()
    {
        TestMonitoringServer::Options options;
        const Protocol protocol = GetParam().protocol;
        if (protocol == Protocol::H2_TLS || protocol == Protocol::HTTP1_TLS) {
            options.transport = TestMonitoringServer::Transport::TLS;
            options.certificates = &curltest::certificates();
            options.offerH2 = protocol == Protocol::H2_TLS;
        }
        return options;
    }

    CurlEasyProtocols() : m_server(options()) {}

    std::shared_ptr<CurlEasy> easy(const std::string& path)
    {
        auto easy = curltest::makeEasy(m_server.url(path), m_received);
        if (GetParam().protocol == Protocol::H2C) {
            curltest::usePriorKnowledge(*easy);
        }
        return easy;
    }

    TestMonitoringServer m_server;
    Received m_received;
};

TEST_P(CurlEasyProtocols, PostAndHeadShowEveryOptionAndReuseTheConnection)
{
    const std::string body = requestEnvelope();
    auto easy = this->easy(testserver::COMMUNICATION_PATH);
    easy->setUserAgent("zq-test-agent/1.2");
    easy->setHttpHeaders(CurlStringListBuilder()
                             .append("Content-Type: application/bin")
                             .append("X-Client-Host: test-host")
                             .build());
    easy->setMethodPostNoCopy(body.data(), body.size());
    ASSERT_EQ(easy->perform(), CURLE_OK) << easy->getErrorMessage();
    EXPECT_EQ(easy->getResponseCode(), 200);
    EXPECT_EQ(answeredIds(m_received.body), (std::vector<std::uint32_t>{7, 9}));
    EXPECT_EQ(easy->getSizeUpload(), static_cast<curl_off_t>(body.size()));
    EXPECT_EQ(easy->getSizeDownload(), static_cast<curl_off_t>(m_received.body.size()));
    EXPECT_EQ(easy->getEffectiveUrl(), m_server.url(testserver::COMMUNICATION_PATH));

    m_received.clear();
    // libcurl 7.88 fails to reuse a cleartext HTTP/2 connection: HEAD goes on a handle of its
    // own there.
    const bool reuse = GetParam().protocol != Protocol::H2C;
    if (!reuse) {
        easy = this->easy(testserver::COMMUNICATION_PATH);
    }
    easy->setMethodHead();
    ASSERT_EQ(easy->perform(), CURLE_OK) << easy->getErrorMessage();
    EXPECT_EQ(easy->getResponseCode(), 200);
    EXPECT_TRUE(m_received.body.empty());

    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& post = requests[0];
    EXPECT_EQ(post.protocol, GetParam().recorded);
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/communication");
    EXPECT_EQ(post.header("user-agent"), "zq-test-agent/1.2");
    EXPECT_EQ(post.header("x-client-host"), "test-host");
    EXPECT_EQ(post.header("content-type"), "application/bin");
    EXPECT_EQ(post.body, body);
    ASSERT_TRUE(post.envelopes.has_value());
    ASSERT_EQ(post.envelopes->size(), 1u);
    EXPECT_EQ(post.envelopes->front().tenantUUID, "tenant-1");
    EXPECT_EQ(post.envelopes->front().messages.size(), 3u);
    EXPECT_EQ(requests[1].method, "HEAD");
    if (reuse) {
        // A reused easy handle keeps its connection.
        EXPECT_EQ(requests[1].connection, post.connection);
        EXPECT_EQ(m_server.connectionCount(), 1);
    }
}

TEST_P(CurlEasyProtocols, CurlMultiDrivesSeveralTransfersToTheirCompletion)
{
    Received first;
    Received second;
    auto a = curltest::makeEasy(m_server.url("/communication"), first);
    auto b = curltest::makeEasy(m_server.url("/spanexport"), second);
    if (GetParam().protocol == Protocol::H2C) {
        curltest::usePriorKnowledge(*a);
        curltest::usePriorKnowledge(*b);
    }
    const std::string body = requestEnvelope();
    a->setMethodPostNoCopy(body.data(), body.size());
    b->setMethodHead();
    a->setTag(1);
    b->setTag(2);

    CurlMulti multi{CurlMulti::BaseCtorTag()};
    std::vector<long> completed;
    multi.setCompletionCallback([&](std::shared_ptr<CurlEasy> easy) {
        EXPECT_EQ(easy->getResult(), CURLE_OK) << easy->getErrorMessage();
        completed.push_back(easy->getTag());
        multi.remove(easy);
    });
    multi.add(a);
    multi.add(b);
    EXPECT_TRUE(multi.contains(a));
    for (int i = 0; i < 1000 && multi.perform(std::chrono::milliseconds(100)); ++i) {
    }
    EXPECT_TRUE(multi.empty());
    EXPECT_THAT(completed, testing::UnorderedElementsAre(1, 2));
    EXPECT_FALSE(multi.contains(a));
    EXPECT_EQ(a->getResponseCode(), 200);
    EXPECT_EQ(answeredIds(first.body), (std::vector<std::uint32_t>{7, 9}));
    EXPECT_EQ(m_server.requestCount(), 2u);
    std::vector<std::string> methods;
    for (const auto& request : m_server.requests()) {
        EXPECT_EQ(request.protocol, GetParam().recorded);
        methods.push_back(request.method + " " + request.path);
    }
    EXPECT_THAT(methods, testing::UnorderedElementsAre("POST /communication", "HEAD /spanexport"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, CurlEasyProtocols,
                         testing::Values(ProtocolCase{Protocol::HTTP1, "Http1", "HTTP/1.1"},
                                         ProtocolCase{Protocol::H2C, "H2c", "HTTP/2"},
                                         ProtocolCase{Protocol::H2_TLS, "H2Tls", "HTTP/2"},
                                         ProtocolCase{Protocol::HTTP1_TLS, "Http1Tls", "HTTP/1.1"}),
                         [](const testing::TestParamInfo<ProtocolCase>& info) {
                             return info.param.name;
                         });

// ---------------------------------------------------------------------------------------------
// TLS

class CurlEasyTls : public testing::Test {
protected:
    static TestMonitoringServer::Options tlsOptions(bool fallback = false)
    {
        TestMonitoringServer::Options options;
        options.transport = TestMonitoringServer::Transport::TLS;
        options.certificates = &curltest::certificates();
        options.useFallbackCertificate = fallback;
        return options;
    }

    CURLcode get(const std::string& caPem, const std::string& proxyCaPem)
    {
        Received received;
        auto easy = curltest::makeEasy(m_server.url("/spanexport"), received);
        easy->setCAInfoBlobs(caPem.empty() ? nullptr : curltest::blobOf(caPem),
                             proxyCaPem.empty() ? nullptr : curltest::blobOf(proxyCaPem));
        return easy->perform();
    }

    TestMonitoringServer m_server{tlsOptions()};
};

TEST_F(CurlEasyTls, VerifiesAgainstTheServerBlobOnly)
{
    const auto& certs = curltest::certificates();
    const struct {
        std::string ca;
        std::string proxyCa;
        CURLcode expected;
        const char* why;
    } cases[] = {
        {certs.caPem(), "", CURLE_OK, "the test CA"},
        {certs.caPem() + certs.foreignCaPem(), "", CURLE_OK, "a bundle of two"},
        {certs.foreignCaPem(), "", CURLE_PEER_FAILED_VERIFICATION, "a foreign CA"},
        {certs.fallbackCaPem(), "", CURLE_PEER_FAILED_VERIFICATION, "the fallback CA"},
        {certs.foreignCaPem(), certs.caPem(), CURLE_PEER_FAILED_VERIFICATION,
         "the proxy's CA does not vouch for the server"},
        {certs.caPem(), certs.foreignCaPem(), CURLE_OK, "nor does it spoil the server's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(get(c.ca, c.proxyCa), c.expected);
    }
    const CurlException failure(CURLE_PEER_FAILED_VERIFICATION, "unable to perform request");
    EXPECT_TRUE(failure.isCertificateFailure());
    EXPECT_FALSE(CurlException(CURLE_COULDNT_CONNECT, "x").isCertificateFailure());
    EXPECT_EQ(failure.getCode(), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(failure.getTotalTime(), -1.0);
    EXPECT_EQ(failure.getHttpStatus(), 0);
    EXPECT_EQ(std::string(failure.what()),
              "unable to perform request: " +
                  communication::detail::curlErrorText(CURLE_PEER_FAILED_VERIFICATION));
}

TEST_F(CurlEasyTls, AShareResumesTheTlsSessionOfAnotherHandle)
{
    Received received;
    auto share = CurlShare::create();
    auto first = curltest::makeEasy(m_server.url("/spanexport"), received, share);
    ASSERT_EQ(first->perform(), CURLE_OK) << first->getErrorMessage();
    auto second = curltest::makeEasy(m_server.url("/spanexport"), received, share);
    ASSERT_EQ(second->perform(), CURLE_OK) << second->getErrorMessage();
    auto unshared = curltest::makeEasy(m_server.url("/spanexport"), received);
    ASSERT_EQ(unshared->perform(), CURLE_OK) << unshared->getErrorMessage();

    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].tlsResumed);
    EXPECT_NE(requests[1].connection, requests[0].connection);
    EXPECT_TRUE(requests[1].tlsResumed) << "the share keeps the TLS session";
    EXPECT_FALSE(requests[2].tlsResumed) << "a handle without the share starts afresh";
}

TEST(CurlEasyFallbackCa, TheProviderSwitchesToTheFallbackBundleOnce)
{
    TestMonitoringServer::Options options;
    options.transport = TestMonitoringServer::Transport::TLS;
    options.certificates = &curltest::certificates();
    options.useFallbackCertificate = true;
    TestMonitoringServer server(options);
    agent::CAInfoConfig config;
    config.defaultServerCAInfo = curltest::certificates().caFile();
    config.fallbackServerCAInfo = curltest::certificates().fallbackCaFile();
    logtest::RecordingLog log;
    communication::CAInfoProvider provider(&log, config);
    const auto attempt = [&] {
        Received received;
        auto easy = curltest::makeEasy(server.url("localhost", "/spanexport"), received);
        const communication::CAInfoBundle bundle = provider.load();
        easy->setCAInfoBlobs(communication::pemBlock(bundle.serverCAInfo),
                             communication::pemBlock(bundle.proxyCAInfo));
        return easy->perform();
    };
    EXPECT_EQ(attempt(), CURLE_PEER_FAILED_VERIFICATION);
    ASSERT_TRUE(provider.switchToFallback());
    EXPECT_EQ(attempt(), CURLE_OK);
    EXPECT_FALSE(provider.switchToFallback()) << "no further CA file";
    EXPECT_TRUE(log.lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Callbacks, results and the guards against re-entry

class CurlEasyPlain : public testing::Test {
protected:
    TestMonitoringServer m_server;
    Received m_received;
};

TEST_F(CurlEasyPlain, ResultsOfCallbacksThatRefuseOrThrow)
{
    auto easy = curltest::makeEasy(m_server.url("/communication"), m_received);
    EXPECT_EQ(easy->getResult(), CURLE_ABORTED_BY_CALLBACK) << "before any transfer";
    m_server.route("/communication", [](const testserver::RecordedRequest&) {
        return testserver::Reply::text("some body");
    });

    easy->setWriteCallback([](std::string_view) { return false; });
    EXPECT_EQ(easy->perform(), CURLE_WRITE_ERROR);

    int calls = 0;
    easy->setWriteCallback([&](std::string_view) -> bool {
        ++calls;
        throw std::runtime_error("write failed " + std::to_string(calls));
    });
    EXPECT_EQ(failureOf<std::runtime_error>([&] { easy->perform(); }), "write failed 1");
    EXPECT_EQ(failureOf<std::runtime_error>([&] { easy->getResult(); }), "write failed 1");

    // The next transfer starts clean.
    easy->setWriteCallback(nullptr);
    EXPECT_EQ(easy->perform(), CURLE_OK);

    // A progress callback that stops the transfer.
    easy->setProgressCallback([](curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return false; });
    EXPECT_EQ(easy->perform(), CURLE_ABORTED_BY_CALLBACK);
}

// Answers of outside services: an answer up to the bound arrives whole in a text that never
// holds more than the bound; one above it, or without end, ends at the bound with nothing kept.
TEST_F(CurlEasyPlain, ABoundedSinkTakesAnswersUpToItsBoundOnly)
{
    constexpr std::size_t BOUND = 100000;
    const std::string full(BOUND, 'b');
    m_server.script("/communication",
                    {testserver::Reply::text(full), testserver::Reply::text(full + "!"),
                     testserver::Reply::withFault(testserver::Fault::ENDLESS_BODY)});
    auto easy = curltest::makeEasy(m_server.url("/communication"), m_received);
    std::string text;
    easy->setWriteCallback(
        communication::detail::boundedTextSink(text, BOUND, nullptr, "CurlWrappersTest"));
    EXPECT_EQ(easy->perform(), CURLE_OK);
    EXPECT_EQ(text, full);
    EXPECT_LE(text.capacity(), BOUND);

    for (const char* what : {"one byte above", "without end"}) {
        SCOPED_TRACE(what);
        text.clear();
        EXPECT_EQ(easy->perform(), CURLE_WRITE_ERROR);
        EXPECT_TRUE(text.empty());
        EXPECT_LT(text.capacity(), 1024u) << "the part taken is given back";
    }
}

TEST_F(CurlEasyPlain, OptionsRefuseChangesFromCallbacksAndUnderAMulti)
{
    auto easy = curltest::makeEasy(m_server.url("/communication"), m_received);
    easy->setWriteCallback([&](std::string_view) -> bool {
        easy->setUrl("http://127.0.0.1:1/");
        return true;
    });
    m_server.route("/communication",
                   [](const testserver::RecordedRequest&) { return testserver::Reply::text("x"); });
    EXPECT_EQ(failureOf<util::AssertionErrorException>([&] { easy->perform(); }),
              "calling setUrl from a callback is not supported");
    easy->setWriteCallback(nullptr);

    CurlMulti multi{CurlMulti::BaseCtorTag()};
    CurlMulti other{CurlMulti::BaseCtorTag()};
    multi.add(easy);
    EXPECT_TRUE(easy->isRunning());
    EXPECT_EQ(failureOf<util::AssertionErrorException>([&] { easy->setUrl("http://x/"); }),
              "calling setUrl while attached to CurlMulti is not supported");
    EXPECT_EQ(failureOf<util::AssertionErrorException>([&] { easy->perform(); }),
              "calling perform while attached to CurlMulti is not supported");
    EXPECT_EQ(failureOf<util::AssertionErrorException>([&] { multi.add(easy); }),
              "CurlEasy was already added to this CurlMulti");
    EXPECT_EQ(failureOf<util::AssertionErrorException>([&] { other.add(easy); }),
              "CurlEasy was already added to another CurlMulti");
    EXPECT_EQ(failureOf<util::IllegalArgumentException>([&] { multi.add(nullptr); }),
              "easy != nullptr");

    // Removed while running: the transfer ends as aborted, and the handle is free again.
    multi.remove(easy);
    EXPECT_FALSE(easy->isRunning());
    EXPECT_EQ(easy->getResult(), CURLE_ABORTED_BY_CALLBACK);
    other.remove(easy); // never added there: nothing happens
    easy->setUrl(m_server.url("/communication").c_str());
    EXPECT_EQ(easy->perform(), CURLE_OK);
}

TEST_F(CurlEasyPlain, CompletionCallbacksMayAddAndRemoveButNotDriveTheMulti)
{
    CurlMulti multi{CurlMulti::BaseCtorTag()};
    auto first = curltest::makeEasy(m_server.url("/communication"), m_received);
    auto follow = curltest::makeEasy(m_server.url("/spanexport"), m_received);
    std::vector<std::string> seen;
    multi.setCompletionCallback([&](std::shared_ptr<CurlEasy> easy) {
        multi.remove(easy);
        if (easy == first) {
            seen.push_back("first");
            multi.add(follow); // a new transfer from inside: perform must report more work
            EXPECT_EQ(failureOf<util::AssertionErrorException>(
                          [&] { multi.perform(std::chrono::milliseconds(0)); }),
                      "calling perform from a completion callback is not supported");
            EXPECT_EQ(failureOf<util::AssertionErrorException>([&] { multi.reset(); }),
                      "calling reset from a completion callback is not supported");
        } else {
            seen.push_back("follow");
        }
    });
    multi.add(first);
    for (int i = 0; i < 1000 && multi.perform(std::chrono::milliseconds(100)); ++i) {
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "follow"}));
    EXPECT_EQ(m_server.requestCount(), 2u);
}

TEST(CurlMultiIdle, WaitsWithoutHandlesUntilTheTimeOutOrAWakeUp)
{
    CurlMulti multi{CurlMulti::BaseCtorTag()};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(multi.perform(std::chrono::milliseconds(150)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(multi.wakeup(), CURLM_OK);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(multi.perform(std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    waker.join();
}

TEST_F(CurlEasyPlain, PostBodiesMayBeEmptyButNotMissing)
{
    auto easy = curltest::makeEasy(m_server.url("/spanexport"), m_received);
    EXPECT_EQ(
        failureOf<util::IllegalArgumentException>([&] { easy->setMethodPostNoCopy(nullptr, 5); }),
        "data != nullptr");
    easy->setMethodPostNoCopy(nullptr, 0);
    ASSERT_EQ(easy->perform(), CURLE_OK);
    const std::string put = "put-body";
    easy->setMethodPutNoCopy(put.data(), put.size());
    ASSERT_EQ(easy->perform(), CURLE_OK);

    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("content-length"), "0");
    EXPECT_FALSE(requests[0].chunked) << "an empty body never streams stdin";
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, put);
}

// ---------------------------------------------------------------------------------------------
// Failures and their texts

TEST_F(CurlEasyPlain, FailuresKeepTheirCodeAndLoseTheirCredentials)
{
    const testserver::ClosedPort closed;
    const std::string port = std::to_string(closed.port());
    const struct {
        std::string url;
        std::string proxy;
        std::string resolve;
        CURLcode code;
        const char* shown;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/", "", "", CURLE_COULDNT_CONNECT, "127.0.0.1"},
        {"http://example.invalid/", "http://user:secret-a@127.0.0.1:99999", "",
         CURLE_COULDNT_RESOLVE_PROXY, "'http://<hidden>@127.0.0.1:99999'"},
        {"http://example.invalid/", "foo://user:secret-b@127.0.0.1:1", "", CURLE_COULDNT_CONNECT,
         "'foo://<hidden>@127.0.0.1:1'"},
        {"http://127.0.0.1:" + port + "/", "", "user:secret-c@host:x:127.0.0.1",
         CURLE_SETOPT_OPTION_SYNTAX, "'<hidden>@host:x:127.0.0.1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.proxy + " " + c.resolve);
        Received received;
        auto easy = curltest::makeEasy(c.url, received);
        if (!c.proxy.empty()) {
            easy->setProxy(c.proxy.c_str());
        }
        if (!c.resolve.empty()) {
            easy->setResolve(CurlStringListBuilder().append(c.resolve.c_str()).build());
        }
        EXPECT_EQ(easy->perform(), c.code);
        EXPECT_THAT(easy->getErrorMessage(), HasSubstr(c.shown));
        EXPECT_THAT(easy->getErrorMessage(), Not(HasSubstr("secret")));
    }

    // A refused option: the code and libcurl's text, never a raw detail buffer.
    auto easy = CurlEasy::create(nullptr);
    try {
        easy->setRedirProtocolsStr("no-such-protocol");
        FAIL() << "accepted";
    } catch (const CurlException& e) {
        EXPECT_NE(e.getCode(), CURLE_OK);
        EXPECT_THAT(e.what(),
                    testing::StartsWith("curl_easy_setopt(CURLOPT_REDIR_PROTOCOLS_STR) failed: "));
    }
}

TEST(CurlErrorScrubbing, HidesUserInformationInTheTextsThatCarryIt)
{
    const std::string longHost(300, 'h');
    const struct {
        CURLcode code;
        std::string in;
        std::string out;
    } cases[] = {
        {CURLE_COULDNT_RESOLVE_PROXY, "Unsupported proxy syntax in 'http://u:p@host:1'",
         "Unsupported proxy syntax in 'http://<hidden>@host:1'"},
        {CURLE_COULDNT_RESOLVE_PROXY, "Unsupported proxy syntax in 'http://a:b@c@host'",
         "Unsupported proxy syntax in 'http://<hidden>@host'"},
        // What looks like a scheme stays (the masking's rule).
        {CURLE_COULDNT_RESOLVE_PROXY, "Unsupported proxy syntax in 'a:b@host'",
         "Unsupported proxy syntax in 'a:<hidden>@host'"},
        {CURLE_COULDNT_RESOLVE_PROXY, "Unsupported proxy syntax in 'host:1'",
         "Unsupported proxy syntax in 'host:1'"},
        {CURLE_COULDNT_CONNECT, "Unsupported proxy scheme for 'x://u:p@h'",
         "Unsupported proxy scheme for 'x://<hidden>@h'"},
        {CURLE_SETOPT_OPTION_SYNTAX, "No valid port number in connect to host string (u:p@h:x)",
         "No valid port number in connect to host string (<hidden>@h:x)"},
        {CURLE_SETOPT_OPTION_SYNTAX, "Could not parse CURLOPT_RESOLVE entry 'u:p@h:1:a'",
         "Could not parse CURLOPT_RESOLVE entry '<hidden>@h:1:a'"},
        {CURLE_SETOPT_OPTION_SYNTAX, "Syntax error in telnet option: USER=u:p@h",
         "Syntax error in telnet option: <hidden>@h"},
        {CURLE_SETOPT_OPTION_SYNTAX, "No valid port number in 'u:p@h:x'",
         "No valid port number in '<hidden>@h:x'"},
        // The scheme is kept only where the text may hold one.
        {CURLE_SETOPT_OPTION_SYNTAX, "No valid port number in 'ftp:p@h:x'",
         "No valid port number in '<hidden>@h:x'"},
        // Without its closing quote a pattern applies only to a text cut at the limit.
        {CURLE_COULDNT_RESOLVE_PROXY, "Unsupported proxy syntax in 'u:p@h",
         "Unsupported proxy syntax in 'u:p@h"},
        {CURLE_COULDNT_RESOLVE_PROXY, "Unsupported proxy syntax in 'http://u:p@" + longHost,
         ("Unsupported proxy syntax in 'http://<hidden>@" + longHost).substr(0, 255)},
        // Any other text: URLs lose their user information and query values.
        {CURLE_RECV_ERROR, "Failure at http://u:secret@h/p?token=t",
         "Failure at http://<hidden>@h/p?token=<hidden>"},
        {CURLE_OK, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(communication::detail::scrubCurlErrorText(c.code, c.in), c.out) << c.in;
    }
}

// ---------------------------------------------------------------------------------------------
// The debug log

TEST(CurlDebugLog, ShowsTheExchangeButNoSecret)
{
    for (const bool h2 : {false, true}) {
        SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
        TestMonitoringServer server;
        server.route("/communication", [](const testserver::RecordedRequest&) {
            testserver::Reply reply = testserver::Reply::text("response-body-text");
            reply.headers.emplace_back("Set-Cookie", "session=secret-cookie");
            return reply;
        });
        logtest::RecordingLog log(util::Log::LEVEL_DEBUG);
        Received received;
        auto easy =
            curltest::makeEasy(server.url("/communication?token=secret-query&x=1"), received);
        if (h2) {
            curltest::usePriorKnowledge(*easy);
        }
        easy->setVerbose(true);
        easy->setLoggingDebugCallback(&log);
        easy->setHttpHeaders(CurlStringListBuilder()
                                 .append("Authorization: Api-Token secret-token")
                                 .append("x-amz-security-token: secret-amz")
                                 .append("Accept: application/json")
                                 .build());
        easy->setMethodPostNoCopy("request-body-text", 17);
        ASSERT_EQ(easy->perform(), CURLE_OK);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("authorization"), "Api-Token secret-token");

        std::string all;
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.level, util::Log::LEVEL_DEBUG);
            EXPECT_THAT(line.text, testing::ContainsRegex("^\\[cURL/[0-9a-f]{8}\\]"));
            all += line.text + "\n";
        }
        EXPECT_THAT(all, Not(HasSubstr("secret"))) << all;
        EXPECT_THAT(all, HasSubstr("uthorization: <hidden>"));
        EXPECT_THAT(all, HasSubstr("x-amz-security-token: <hidden>"));
        EXPECT_THAT(all, HasSubstr("ccept: application/json"));
        EXPECT_THAT(all, Not(HasSubstr("body-text"))) << "bodies are never logged";
    }
}

TEST(CurlDebugLog, AThrowingDebugCallbackDoesNotDisturbTheTransfer)
{
    TestMonitoringServer server;
    Received received;
    auto easy = curltest::makeEasy(server.url("/spanexport"), received);
    easy->setVerbose(true);
    int calls = 0;
    easy->setDebugCallback([&](curl_infotype, const char*, std::size_t) {
        ++calls;
        throw std::runtime_error("trace failed");
    });
    EXPECT_EQ(easy->perform(), CURLE_OK);
    EXPECT_GT(calls, 1);
}

TEST(CurlStringListBuilderTest, RefusesNull)
{
    CurlStringListBuilder builder;
    EXPECT_EQ(failureOf<util::IllegalArgumentException>([&] { builder.append(nullptr); }),
              "str != nullptr");
    EXPECT_EQ(builder.append("a").build()->data, std::string("a"));
    EXPECT_EQ(builder.build(), nullptr) << "the list was handed over";
}

// ---------------------------------------------------------------------------------------------
// Forks while a transfer step is under way

/// A progress callback that, once armed, stays inside for a while at its next call, as a
/// thread that waits for a CPU on a crowded machine does; later calls end the transfer.
struct SlowStep {
    std::chrono::milliseconds length;
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::atomic<bool> stop{false};

    bool call()
    {
        if (stop.load()) {
            return false;
        }
        if (!entered.exchange(true)) {
            std::this_thread::sleep_for(length);
            left = true;
        }
        return true;
    }
};

int slowStepTrampoline(void* step, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<SlowStep*>(step)->call() ? 0 : 1;
}

struct DriverCase {
    const char* name;
    std::function<void(const std::string& url, SlowStep& step)> run;
};

std::shared_ptr<CurlEasy> slowEasy(const std::string& url, Received& received, SlowStep& step)
{
    auto easy = curltest::makeEasy(url, received);
    easy->setProgressCallback(
        [&step](curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return step.call(); });
    return easy;
}

void runEasyAlone(const std::string& url, SlowStep& step)
{
    Received received;
    (void)slowEasy(url, received, step)->perform();
}

void runEasyInMulti(const std::string& url, SlowStep& step)
{
    Received received;
    const auto easy = slowEasy(url, received, step);
    CurlMulti multi{CurlMulti::BaseCtorTag()};
    multi.setCompletionCallback([&multi](std::shared_ptr<CurlEasy> done) { multi.remove(done); });
    multi.add(easy);
    while (multi.perform(std::chrono::milliseconds(100))) {
    }
}

void runPlainMulti(const std::string& url, SlowStep& step)
{
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &slowStepTrampoline);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&step));
    {
        util::http::CurlMulti multi{util::http::CurlMulti::BaseCtorTag{}};
        multi.add(easy);
        CURLcode result = CURLE_OK;
        while (multi.perform(100, result)) {
        }
        multi.remove(easy);
    }
    curl_easy_cleanup(easy);
}

void PrintTo(const DriverCase& driver, std::ostream* out)
{
    *out << driver.name;
}

class ForkDuringATransferStep : public testing::TestWithParam<DriverCase> {};

// A fork waits for the transfer steps under way, even for one that takes a good part of a
// second: a step may be translating a failure's text, holding the C library's locale lock,
// and a child forked in that moment waits for good at its exit. The child sees the step done.
TEST_P(ForkDuringATransferStep, WaitsForAStepThatTakesLongerThanAMoment)
{
    const testsupport::LoopbackTcpPort port(testsupport::LoopbackTcpPort::Mode::SILENT);
    ASSERT_NE(port.port(), 0);
    util::http::installCurlPerformForkHandler();
    SlowStep step{std::chrono::milliseconds(600)};
    std::thread transfer([&] { GetParam().run(port.url(), step); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!step.entered.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool entered = step.entered.load();
    int childCode = -2;
    if (entered) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::_exit(step.left.load() ? 0 : 1);
        }
        childCode = testsupport::exitCodeOf(child, std::chrono::seconds(20));
    }
    step.stop = true;
    transfer.join();
    ASSERT_TRUE(entered) << "the transfer never called its progress callback";
    EXPECT_EQ(childCode, 0) << "the fork went ahead while the step was still inside";
}

INSTANTIATE_TEST_SUITE_P(Drivers, ForkDuringATransferStep,
                         testing::Values(DriverCase{"EasyPerform", &runEasyAlone},
                                         DriverCase{"WrappersMulti", &runEasyInMulti},
                                         DriverCase{"UtilMulti", &runPlainMulti}),
                         [](const testing::TestParamInfo<DriverCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
