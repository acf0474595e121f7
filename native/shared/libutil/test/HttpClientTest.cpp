#include "EnvironmentTestSupport.h"
#include "PathTestSupport.h"
#include "monitoringserver/TestCertificates.h"
#include "monitoringserver/TestMonitoringServer.h"

#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/http/ConnectionGuard.h>
#include <util/http/CurlMulti.h>
#include <util/http/HeaderRedaction.h>
#include <util/http/HostNotFoundException.h>
#include <util/http/HttpRequest.h>
#include <util/http/HttpResponse.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using util::http::HttpRequest;
using util::http::HttpResponse;
using Clock = std::chrono::steady_clock;

std::string bodyOf(const HttpResponse& response)
{
    return std::string(response.getBodyData(), response.getBodySize());
}

/// The exception that the transfer threw, as its BaseException; fails the test when it did not
/// throw one.
template <class Exception = util::BaseException>
std::string transferFailure(HttpRequest& request, const std::atomic_bool& stop)
{
    try {
        HttpResponse response(stop, request);
        ADD_FAILURE() << "transfer succeeded with status " << response.getResponseCode();
    } catch (const Exception& e) {
        return e.getMessage();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
    }
    return {};
}

constexpr std::size_t BIG_BODY_SIZE = 100000;
constexpr std::size_t SLOW_BODY_SIZE = 100;

/// The test server with the routes these tests read:
///   /hello   200, text/plain, "hello world"
///   /plain   200 without Content-Type, "x"
///   /echo    200, text/plain: the request's method line, headers and body, as received
///   /cookie  200, text/plain, "ok", with a Set-Cookie and a Server header
///   /big     200, 100,000 bytes of 'a' to 'z'
///   /slow    200 with a 100-byte body sent one byte every 50 ms (5 s in all)
/// Any other path is 404, text/plain, "not found".
class UtilHttpTestServer : public testserver::TestMonitoringServer {
public:
    UtilHttpTestServer()
    {
        using testserver::RecordedRequest;
        using testserver::Reply;
        route("/hello", [](const RecordedRequest&) { return Reply::text("hello world"); });
        route("/plain", [](const RecordedRequest&) {
            Reply reply;
            reply.body = "x";
            return reply;
        });
        route("/echo", [](const RecordedRequest& request) {
            return Reply::text(request.rawHead + request.body);
        });
        route("/cookie", [](const RecordedRequest&) {
            Reply reply = Reply::text("ok");
            reply.headers.emplace_back("Set-Cookie", "session=secret-set-cookie");
            reply.headers.emplace_back("Server", "test/1");
            return reply;
        });
        route("/big", [](const RecordedRequest&) {
            std::string big(BIG_BODY_SIZE, ' ');
            for (std::size_t i = 0; i < big.size(); ++i) {
                big[i] = static_cast<char>('a' + i % 26);
            }
            return Reply::text(big, "application/octet-stream");
        });
        route("/slow", [](const RecordedRequest&) {
            Reply reply = Reply::text(std::string(SLOW_BODY_SIZE, 's'));
            reply.trickle = std::chrono::milliseconds(50);
            return reply;
        });
    }

    /// The request line ("METHOD /path HTTP/1.1") of the latest request.
    std::string lastRequestLine() const
    {
        const auto all = requests();
        return all.empty() ? std::string()
                           : all.back().rawHead.substr(0, all.back().rawHead.find("\r\n"));
    }

    /// Whether a /slow answer ended early because its client went away.
    bool slowClientLeft() const { return abortedAnswers() > 0; }
};

class UtilHttpClient : public testing::Test {
protected:
    UtilHttpTestServer m_server;
    std::atomic_bool m_stop{false};
};

TEST_F(UtilHttpClient, ReadsStatusBodyAndContentType)
{
    const struct {
        const char* path;
        std::int64_t status;
        const char* contentType;
        std::string body;
    } cases[] = {
        {"/hello", 200, "text/plain", "hello world"},
        {"/plain", 200, "", "x"},
        {"/status/404", 404, "text/plain", "not found"}, // an HTTP error status is no failure
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpRequest request;
        request.setUrl(m_server.url(c.path)).setTimeout(10'000'000);
        const HttpResponse response(m_stop, request);
        EXPECT_EQ(response.getResponseCode(), c.status);
        EXPECT_EQ(response.getContentType(), c.contentType);
        EXPECT_EQ(bodyOf(response), c.body);
    }
}

TEST_F(UtilHttpClient, ReceivesBodiesLargerThanTheInitialBuffer)
{
    HttpRequest request;
    request.setUrl(m_server.url("/big")).setTimeout(10'000'000);
    const HttpResponse response(m_stop, request);
    ASSERT_EQ(response.getBodySize(), BIG_BODY_SIZE);
    const std::string body = bodyOf(response);
    for (std::size_t i = 0; i < body.size(); ++i) {
        ASSERT_EQ(body[i], static_cast<char>('a' + i % 26)) << "at " << i;
    }
}

TEST_F(UtilHttpClient, SendsTheChosenMethod)
{
    using Method = HttpRequest::Method;
    const struct {
        Method method;
        const char* requestLine;
    } cases[] = {
        {Method::GET, "GET /echo HTTP/1.1"},
        {Method::HEAD, "HEAD /echo HTTP/1.1"},
        {Method::POST, "POST /echo HTTP/1.1"},
        {Method::PUT, "PUT /echo HTTP/1.1"},
        {static_cast<Method>(99), "GET /echo HTTP/1.1"}, // unknown values mean GET
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requestLine);
        HttpRequest request;
        request.setUrl(m_server.url("/echo")).setMethod(c.method).setTimeout(10'000'000);
        const HttpResponse response(m_stop, request);
        EXPECT_EQ(response.getResponseCode(), 200);
        if (c.method == Method::HEAD) {
            EXPECT_EQ(response.getBodySize(), 0u);
        } else {
            EXPECT_THAT(bodyOf(response), StartsWith(c.requestLine));
        }
    }
}

TEST_F(UtilHttpClient, EveryMethodSwitchOnAReusedRequestUndoesThePreviousOne)
{
    using Method = HttpRequest::Method;
    // Every ordered pair of methods occurs once as a switch in this walk.
    const Method walk[] = {Method::GET,  Method::HEAD, Method::POST, Method::PUT,  Method::GET,
                           Method::POST, Method::HEAD, Method::PUT,  Method::POST, Method::GET,
                           Method::PUT,  Method::HEAD, Method::GET};
    const auto name = [](Method method) {
        switch (method) {
        case Method::HEAD:
            return "HEAD";
        case Method::POST:
            return "POST";
        case Method::PUT:
            return "PUT";
        default:
            return "GET";
        }
    };
    HttpRequest request;
    request.setUrl(m_server.url("/echo")).setTimeout(10'000'000);
    const char* previous = "none";
    for (const Method method : walk) {
        SCOPED_TRACE(std::string(previous) + " -> " + name(method));
        previous = name(method);
        request.setMethod(method);
        const HttpResponse response(m_stop, request);
        EXPECT_EQ(response.getResponseCode(), 200);
        EXPECT_EQ(m_server.lastRequestLine(), std::string(name(method)) + " /echo HTTP/1.1");
        const std::string echoed = bodyOf(response);
        if (method == Method::HEAD) {
            EXPECT_EQ(echoed, "");
            continue;
        }
        EXPECT_THAT(echoed, StartsWith(std::string(name(method)) + " /echo HTTP/1.1\r\n"));
        // Only a POST carries its (empty) body; no method reads one from stdin.
        if (method == Method::POST) {
            EXPECT_THAT(echoed, HasSubstr("\r\nContent-Length: 0\r\n"));
        } else {
            EXPECT_THAT(echoed, Not(HasSubstr("Content-Length")));
        }
        EXPECT_THAT(echoed, Not(HasSubstr("chunked")));
    }
}

TEST_F(UtilHttpClient, PostSendsAnEmptyBodyAndNeverReadsStdin)
{
    // Without a body of its own, libcurl would stream the process's stdin as a chunked body.
    HttpRequest request;
    request.setUrl(m_server.url("/echo"))
        .setMethod(HttpRequest::Method::POST)
        .setTimeout(10'000'000);
    const HttpResponse response(m_stop, request);
    const std::string echoed = bodyOf(response);
    EXPECT_THAT(echoed, HasSubstr("\r\nContent-Length: 0\r\n"));
    EXPECT_THAT(echoed, Not(HasSubstr("chunked")));
}

TEST_F(UtilHttpClient, ReplacesKeepsAndClearsHeaders)
{
    HttpRequest request;
    request.setUrl(m_server.url("/echo")).setTimeout(10'000'000);
    auto echo = [&] { return bodyOf(HttpResponse(m_stop, request)); };

    request.setHeaders({"X-First: 1", "", "X-Second: 2"});
    std::string echoed = echo();
    EXPECT_THAT(echoed, HasSubstr("\r\nX-First: 1\r\nX-Second: 2\r\n"));

    request.setHeaders({"X-Third: 3"});
    echoed = echo();
    EXPECT_THAT(echoed, HasSubstr("\r\nX-Third: 3\r\n"));
    EXPECT_THAT(echoed, Not(HasSubstr("X-First")));

    request.setHeaders({}); // keeps the current list
    EXPECT_THAT(echo(), HasSubstr("\r\nX-Third: 3\r\n"));

    request.setHeaders({"", ""}); // an empty list removes them
    EXPECT_THAT(echo(), Not(HasSubstr("X-Third")));
}

TEST_F(UtilHttpClient, StopFlagEndsASlowTransferPromptly)
{
    HttpRequest request;
    request.setUrl(m_server.url("/slow"));
    Clock::time_point stoppedAt;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stoppedAt = Clock::now();
        m_stop = true;
    });
    const std::string message = transferFailure(request, m_stop);
    const auto afterStop = Clock::now() - stoppedAt;
    stopper.join();

    EXPECT_EQ(message, "HttpResponse: Stopped HTTP transfer");
    // One poll step is 100 ms; the slow body alone would take about 4.7 s more. The bound is
    // wide so that a loaded machine can't make it flaky.
    EXPECT_LT(afterStop, std::chrono::seconds(3));

    // The connection is gone: the server's next byte finds no reader (bounded wait).
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!m_server.slowClientLeft() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(m_server.slowClientLeft());
}

TEST_F(UtilHttpClient, TimeOutEndsASlowTransfer)
{
    const struct {
        std::int64_t micros;
        const char* why;
    } cases[] = {
        {300'000, "a plain time-out"},
        {500, "below a millisecond: must not become 'no time-out'"},
        {1, "the smallest positive time-out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        HttpRequest request;
        request.setUrl(m_server.url("/slow")).setTimeout(c.micros);
        const auto start = Clock::now();
        const std::string message = transferFailure(request, m_stop);
        EXPECT_THAT(message, StartsWith("HttpResponse: Timeout"));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)); // the body takes 5 s
    }
}

TEST_F(UtilHttpClient, UnresolvableHostIsHostNotFound)
{
    // Name resolution goes to a DNS-over-HTTPS address on loopback that refuses connections,
    // so the lookup fails on this machine and no query leaves it.
    const testserver::ClosedPort resolver;
    const std::string dohUrl =
        "https://127.0.0.1:" + std::to_string(resolver.port()) + "/dns-query";
    HttpRequest request;
    request.setUrl("http://nonexistent.invalid/").setTimeout(10'000'000);
    ASSERT_EQ(curl_easy_setopt(request.getCurl().get(), CURLOPT_DOH_URL, dohUrl.c_str()), CURLE_OK);

    try {
        HttpResponse response(m_stop, request);
        FAIL() << "resolved an invalid host name";
    } catch (const util::http::HostNotFoundException& e) {
        EXPECT_THAT(e.getMessage(), StartsWith("HttpResponse: "));
        EXPECT_THAT(e.what(), StartsWith("HostNotFoundException: HttpResponse: "));
    }
}

TEST_F(UtilHttpClient, OtherFailuresAreBaseExceptionsAndTheRequestStaysUsable)
{
    const testserver::ClosedPort closed;
    const struct {
        std::string url;
        const char* message;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed.port()) + "/",
         "HttpResponse: Couldn't connect to server"},
        {"nosuchscheme://127.0.0.1/", "HttpResponse: Unsupported protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request;
        request.setUrl(c.url).setTimeout(10'000'000);
        try {
            HttpResponse response(m_stop, request);
            ADD_FAILURE() << "transfer succeeded";
        } catch (const util::http::HostNotFoundException& e) {
            ADD_FAILURE() << "not a host-name failure: " << e.what();
        } catch (const util::BaseException& e) {
            EXPECT_EQ(e.getMessage(), c.message);
        }

        request.setUrl(m_server.url("/hello"));
        const HttpResponse response(m_stop, request);
        EXPECT_EQ(bodyOf(response), "hello world");
    }
}

TEST(UtilHttpCurlMulti, RejectsANullHandle)
{
    util::http::CurlMulti multi{util::http::CurlMulti::BaseCtorTag()};
    try {
        multi.add(nullptr);
        FAIL() << "accepted a null handle";
    } catch (const util::IllegalArgumentException& e) {
        EXPECT_EQ(e.getMessage(), "easy != nullptr");
    }
}

// ---------------------------------------------------------------------------------------------
// Debug trace

class RecordingHttpLog : public util::Log {
public:
    explicit RecordingHttpLog(int level) : Log(level) {}

    void log(const char* message, int level, int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(message);
        m_levels.push_back(level);
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<int> levels() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_levels;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<int> m_levels;
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines) {
        all += line;
        all += '\n';
    }
    return all;
}

TEST_F(UtilHttpClient, DebugTraceHidesQueryValuesAndEveryUnlistedHeader)
{
    RecordingHttpLog log(util::Log::LEVEL_DEBUG);
    HttpRequest request;
    request.setUrl(m_server.url("/echo?user=secret-q1&token=secret-q2&flag;x=secret-q3"))
        .setTimeout(10'000'000)
        .setDebugLog(&log)
        .setHeaders({"Authorization: Bearer secret-one", "proxy-authorization: Basic secret-two",
                     "X-aws-ec2-metadata-token: secret-three", "Cookie: session=secret-four",
                     "X-Api-Key: secret-five", "Api-Key: secret-six", "X-Custom: secret-seven",
                     "Accept: application/json", "User-Agent: probe/1.0",
                     "content-type: text/plain", "X-Token : secret-eight"});
    const HttpResponse response(m_stop, request);
    // The server really got the credentials: only the trace hides them.
    EXPECT_THAT(bodyOf(response), HasSubstr("Authorization: Bearer secret-one"));
    EXPECT_THAT(bodyOf(response), HasSubstr("?user=secret-q1&token=secret-q2"));

    const std::vector<std::string> lines = log.lines();
    const std::string all = joined(lines);
    EXPECT_THAT(all, Not(HasSubstr("secret")));
    EXPECT_THAT(all,
                HasSubstr("[cURL] > GET /echo?user=<hidden>&token=<hidden>&<hidden>;x=<hidden> "
                          "HTTP/1.1"));
    for (const char* hidden :
         {"\nAuthorization: <hidden>", "\nproxy-authorization: <hidden>",
          "\nX-aws-ec2-metadata-token: <hidden>", "\nCookie: <hidden>", "\nX-Api-Key: <hidden>",
          "\nApi-Key: <hidden>", "\nX-Custom: <hidden>", "\nX-Token : <hidden>"}) {
        EXPECT_THAT(all, HasSubstr(hidden));
    }
    // Harmless headers stay readable in both directions.
    EXPECT_THAT(all, HasSubstr("\nHost: 127.0.0.1:" + std::to_string(m_server.port())));
    EXPECT_THAT(all, HasSubstr("\nAccept: application/json"));
    EXPECT_THAT(all, HasSubstr("\nUser-Agent: probe/1.0"));
    EXPECT_THAT(all, HasSubstr("\ncontent-type: text/plain"));
    EXPECT_THAT(all, HasSubstr("[cURL] < HTTP/1.1 200 OK"));
    EXPECT_THAT(all, HasSubstr("[cURL] < Content-Type: text/plain"));
    EXPECT_THAT(all, Not(HasSubstr("hello"))); // bodies are not traced
    for (const std::string& line : lines) {
        EXPECT_THAT(line, StartsWith("[cURL] "));
        EXPECT_NE(line.back(), '\n') << "lines are trimmed";
    }
    for (int level : log.levels()) {
        EXPECT_EQ(level, util::Log::LEVEL_DEBUG);
    }

    // Response headers carry secrets too (cookies the server sets).
    RecordingHttpLog responseLog(util::Log::LEVEL_DEBUG);
    request.setUrl(m_server.url("/cookie")).setDebugLog(&responseLog);
    const HttpResponse cookie(m_stop, request);
    EXPECT_EQ(bodyOf(cookie), "ok");
    const std::string traced = joined(responseLog.lines());
    EXPECT_THAT(traced, Not(HasSubstr("secret")));
    EXPECT_THAT(traced, HasSubstr("[cURL] < Set-Cookie: <hidden>"));
    EXPECT_THAT(traced, HasSubstr("[cURL] < Server: <hidden>"));
    EXPECT_THAT(traced, HasSubstr("[cURL] < Content-Length: 2"));
}

TEST_F(UtilHttpClient, DebugTraceFollowsTheLogLevelAndCanBeSwitchedOff)
{
    RecordingHttpLog quiet(util::Log::LEVEL_NONE);
    HttpRequest request;
    request.setUrl(m_server.url("/hello")).setTimeout(10'000'000).setDebugLog(&quiet);
    static_cast<void>(HttpResponse(m_stop, request));
    EXPECT_TRUE(quiet.lines().empty());

    RecordingHttpLog loud(util::Log::LEVEL_DEBUG);
    request.setDebugLog(&loud);
    static_cast<void>(HttpResponse(m_stop, request));
    const std::size_t traced = loud.lines().size();
    EXPECT_GT(traced, 0u);

    request.setDebugLog(nullptr);
    static_cast<void>(HttpResponse(m_stop, request));
    EXPECT_EQ(loud.lines().size(), traced);
}

TEST(UtilHttpHeaderRedaction, TraceTextsHideUrlSecretsAndRequestHeaders)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Uses proxy env variable http_proxy == 'http://u:pw@127.0.0.1:3128'",
         "Uses proxy env variable http_proxy == 'http://<hidden>@127.0.0.1:3128'"},
        {"a https://x:y@h/p and socks5h://z@g", "a https://<hidden>@h/p and socks5h://<hidden>@g"},
        {"(http://:secret@h)", "(http://<hidden>@h)"},
        {"Trying 127.0.0.1:8080...", "Trying 127.0.0.1:8080..."},
        {"Connected to h (http://h/) port 1", "Connected to h (http://h/) port 1"},
        {"mail me@example.org", "mail me@example.org"},
        {"Trying [::1]:443...", "Trying [::1]:443..."},
        // Query values of URLs, which may hold quotes and brackets; the closer of what opened
        // before the URL stays.
        {"[HTTP/2] [1] OPENED stream for https://h/p?token=abc&x=1",
         "[HTTP/2] [1] OPENED stream for https://h/p?token=<hidden>&x=<hidden>"},
        {"Issue another request to this URL: 'http://u:p@h/p?x=a'b'",
         "Issue another request to this URL: 'http://<hidden>@h/p?x=<hidden>'"},
        {"Connected to h (http://h/?q=1) port 1", "Connected to h (http://h/?q=<hidden>) port 1"},
        {"see http://h/p?e=a@b.c#f", "see http://h/p?e=<hidden>#f"},
        // Request headers of HTTP/2 and HTTP/3 requests, one to a line, in the forms of older
        // and newer libcurl versions.
        {"h2h3 [authorization: Bearer abc]", "h2h3 [authorization: <hidden>]"},
        {"h2h3 [proxy-authorization : Basic x]", "h2h3 [proxy-authorization : <hidden>]"},
        {"[HTTP/2] [1] [cookie: a=[b]; c=d]", "[HTTP/2] [1] [cookie: <hidden>]"},
        {"[HTTP/3] [0] [x-api-key: k", "[HTTP/3] [0] [x-api-key: <hidden>"},
        {"h2h3 [:path: /p?a=1&b=[2]]", "h2h3 [:path: /p?a=<hidden>&b=<hidden>]"},
        {"[HTTP/2] [1] [:path: /p]", "[HTTP/2] [1] [:path: /p]"},
        {"h2h3 [:method: GET]", "h2h3 [:method: GET]"},
        {"h2h3 [:authority: h:1]", "h2h3 [:authority: h:1]"},
        {"h2h3 [accept: */*]", "h2h3 [accept: */*]"},
        {"h2h3 [referer: http://h/?a=b]", "h2h3 [referer: <hidden>]"},
        {"a\nh2h3 [x-key: k]\nb", "a\nh2h3 [x-key: <hidden>]\nb"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::http::redactTraceText(c.in), c.out) << c.in;
    }
}

TEST_F(UtilHttpClient, DebugTraceHidesProxyCredentialsFromTheEnvironment)
{
    // The loopback server stands in for the proxy: the request goes to it, whatever it answers.
    const std::string proxy =
        "http://user:secret-proxy@127.0.0.1:" + std::to_string(m_server.port());
    envtest::ScopedVariables environment;
    environment.set("http_proxy", proxy.c_str()).set("no_proxy", nullptr).set("NO_PROXY", nullptr);
    RecordingHttpLog log(util::Log::LEVEL_DEBUG);
    HttpRequest request;
    request.setUrl("http://proxied.invalid/hello").setTimeout(10'000'000).setDebugLog(&log);
    const HttpResponse response(m_stop, request);
    EXPECT_EQ(m_server.connectionCount(), 1) << "the request went through the proxy";

    const std::string all = joined(log.lines());
    EXPECT_THAT(all, Not(HasSubstr("secret")));
    EXPECT_THAT(all, HasSubstr("http://<hidden>@127.0.0.1:"));
    EXPECT_THAT(all, HasSubstr("\nProxy-Authorization: <hidden>"));
}

TEST(UtilHttpHeaderRedaction, KeepsOnlyHarmlessHeadersAndQueryNames)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: <hidden>\r\n\r\n"},
        {"AUTHORIZATION:x y z", "AUTHORIZATION: <hidden>"},
        {"Proxy-Authorization: Basic Zm9vOmJhcg==\n", "Proxy-Authorization: <hidden>\n"},
        {"X-Api-Token: t1\r\ncookie:c=1\r\nX-Api-Key: k\r\n",
         "X-Api-Token: <hidden>\r\ncookie: <hidden>\r\nX-Api-Key: <hidden>\r\n"},
        // The allow list, compared without regard to case; names that only begin like one of
        // them are not on it.
        {"Content-Type: a/b\r\nCONTENT-LENGTH: 3\r\naccept: */*\r\nAccept-Encoding: gzip\r\n"
         "Content-Encoding: zstd\r\nUser-Agent: u\r\nDate: d\r\nConnection: close\r\n"
         "Transfer-Encoding: chunked\r\n",
         "Content-Type: a/b\r\nCONTENT-LENGTH: 3\r\naccept: */*\r\nAccept-Encoding: gzip\r\n"
         "Content-Encoding: zstd\r\nUser-Agent: u\r\nDate: d\r\nConnection: close\r\n"
         "Transfer-Encoding: chunked\r\n"},
        {"Accept-Token: t\r\nHosts: h\r\n", "Accept-Token: <hidden>\r\nHosts: <hidden>\r\n"},
        // A folded continuation belongs to the header above it.
        {"X-Key: a\r\n  b\r\nAccept: c\r\n\tnext\r\n",
         "X-Key: <hidden>\r\n  <hidden>\r\nAccept: c\r\n\tnext\r\n"},
        // The request line keeps its method, path, query names and version.
        {"PUT /latest/api/token HTTP/1.1\r\n", "PUT /latest/api/token HTTP/1.1\r\n"},
        {"GET /a?x=1&y=&token=abc;z=2&flag#f HTTP/1.1\r\nHost: h\r\n",
         "GET /a?x=<hidden>&y=&token=<hidden>;z=<hidden>&<hidden>#f HTTP/1.1\r\nHost: h\r\n"},
        {"GET http://h/p?k=v HTTP/1.1", "GET http://h/p?k=<hidden> HTTP/1.1"},
        {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
        {"Authorization:", "Authorization: <hidden>"},
        // Blanks before the colon make no other header.
        {"Authorization : Bearer x\r\nX-Key\t: k\r\nHost : h\r\n",
         "Authorization : <hidden>\r\nX-Key\t: <hidden>\r\nHost : h\r\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::http::redactSecretHeaders(c.in), c.out) << c.in;
    }
}

// ---------------------------------------------------------------------------------------------
// Debug trace of HTTP/2 requests: libcurl reports each request header, the pseudo-headers with
// the path and its query included, as a text line of its own.

enum class Transport { PRIOR_KNOWLEDGE, TLS_ALPN };

/// Every request gets 200, "content-type: text/plain", a "set-cookie" and the body "ok".
class UtilHttp2Trace : public testing::TestWithParam<Transport> {
protected:
    UtilHttp2Trace() : m_certificates(m_directory.path().string()), m_server(options())
    {
        m_server.route("/echo", [](const testserver::RecordedRequest&) {
            testserver::Reply reply = testserver::Reply::text("ok");
            reply.headers.emplace_back("set-cookie", "session=secret-h2-cookie");
            return reply;
        });
    }

    testserver::TestMonitoringServer::Options options() const
    {
        testserver::TestMonitoringServer::Options options;
        if (GetParam() == Transport::TLS_ALPN) {
            options.transport = testserver::TestMonitoringServer::Transport::TLS;
            options.certificates = &m_certificates;
        }
        return options;
    }

    /// A request that speaks HTTP/2 to the server: from the first byte in clear, or by ALPN
    /// over TLS that trusts the server's certificate only.
    HttpRequest request(const std::string& path, util::Log& log)
    {
        HttpRequest request;
        request.setUrl(m_server.url(path)).setTimeout(10'000'000).setDebugLog(&log);
        CURL* handle = request.getCurl().get();
        if (GetParam() == Transport::TLS_ALPN) {
            std::string pem = m_certificates.caPem();
            curl_blob authority{pem.data(), pem.size(), CURL_BLOB_COPY};
            EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &authority), CURLE_OK);
            EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS}),
                      CURLE_OK);
        } else {
            EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                                       long{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}),
                      CURLE_OK);
        }
        return request;
    }

    static long httpVersion(const HttpRequest& request)
    {
        long version = 0;
        curl_easy_getinfo(request.getCurl().get(), CURLINFO_HTTP_VERSION, &version);
        return version;
    }

    bool serverGot(const std::string& name, const std::string& value) const
    {
        const auto requests = m_server.requests();
        if (requests.empty()) {
            return false;
        }
        for (const auto& [gotName, gotValue] : requests.back().headers) {
            if (gotName == name && gotValue == value) {
                return true;
            }
        }
        return false;
    }

    pathtest::ScratchDirectory m_directory;
    testserver::TestCertificates m_certificates;
    testserver::TestMonitoringServer m_server;
    std::atomic_bool m_stop{false};
};

TEST_P(UtilHttp2Trace, DebugTraceHidesHeaderAndQueryValues)
{
    RecordingHttpLog log(util::Log::LEVEL_DEBUG);
    HttpRequest h2 = request("/echo?user=secret-q1&token=secret-q2;x=secret-q3", log);
    h2.setHeaders({"Authorization: Bearer secret-one", "Cookie: session=secret-two",
                   "X-Api-Key: secret-three", "Accept: application/json", "User-Agent: probe/2.0"});
    const HttpResponse response(m_stop, h2);
    EXPECT_EQ(response.getResponseCode(), 200);
    EXPECT_EQ(bodyOf(response), "ok");
    EXPECT_EQ(httpVersion(h2), long{CURL_HTTP_VERSION_2_0});
    // The server really got the credentials: only the trace hides them.
    EXPECT_TRUE(serverGot("authorization", "Bearer secret-one"));
    EXPECT_TRUE(serverGot(":path", "/echo?user=secret-q1&token=secret-q2;x=secret-q3"));

    const std::string all = joined(log.lines());
    EXPECT_THAT(all, Not(HasSubstr("secret"))) << all;
    // Each request header has a text line of its own; its value is shown only when harmless.
    EXPECT_THAT(all, HasSubstr("[:path: /echo?user=<hidden>&token=<hidden>;x=<hidden>]"));
    EXPECT_THAT(all, HasSubstr("[authorization: <hidden>]"));
    EXPECT_THAT(all, HasSubstr("[cookie: <hidden>]"));
    EXPECT_THAT(all, HasSubstr("[x-api-key: <hidden>]"));
    EXPECT_THAT(all, HasSubstr("[:method: GET]"));
    EXPECT_THAT(all, HasSubstr("[accept: application/json]"));
    EXPECT_THAT(all, HasSubstr("[user-agent: probe/2.0]"));
    EXPECT_THAT(all, HasSubstr("[cURL] < set-cookie: <hidden>"));
    EXPECT_THAT(all, HasSubstr("[cURL] < content-type: text/plain"));

    // A header with a blank before its colon: the server refuses the stream, the trace still
    // shows the request, and hides the value.
    RecordingHttpLog refusedLog(util::Log::LEVEL_DEBUG);
    h2.setDebugLog(&refusedLog).setHeaders({"Proxy-Authorization : Basic secret-four"});
    EXPECT_FALSE(transferFailure(h2, m_stop).empty());
    const std::string refused = joined(refusedLog.lines());
    EXPECT_THAT(refused, HasSubstr("[proxy-authorization : <hidden>]"));
    EXPECT_THAT(refused, HasSubstr("\nproxy-authorization : <hidden>"));
    EXPECT_THAT(refused, Not(HasSubstr("secret"))) << refused;
}

INSTANTIATE_TEST_SUITE_P(Transports, UtilHttp2Trace,
                         testing::Values(Transport::PRIOR_KNOWLEDGE, Transport::TLS_ALPN),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::TLS_ALPN ? "TlsAlpn"
                                                                      : "PriorKnowledge";
                         });

} // namespace

namespace utilhttpguardtest {

/// Records what it is asked and refuses as told.
class RecordingGuard final : public util::http::ConnectionGuard {
public:
    bool allowHosts = true;
    bool allowAddresses = true;
    std::vector<std::string> hosts;
    std::vector<int> families;

    bool allowsHost(std::string_view host) override
    {
        hosts.emplace_back(host);
        return allowHosts;
    }
    bool allowsAddress(const sockaddr* address, socklen_t) override
    {
        families.push_back(address->sa_family);
        return allowAddresses;
    }
};

TEST(UtilHttpConnectionGuard, SeesTheHostBeforeResolvingAndTheAddressBeforeConnecting)
{
    testserver::TestMonitoringServer server;
    server.route("/g", [](const testserver::RecordedRequest&) {
        return testserver::Reply::text("guarded");
    });
    std::atomic_bool stop{false};
    RecordingGuard guard;
    util::http::setConnectionGuard(&guard);

    HttpRequest request;
    request.setUrl(server.url("/g")).setTimeout(10'000'000);
    EXPECT_EQ(bodyOf(HttpResponse(stop, request)), "guarded");
    EXPECT_EQ(guard.hosts, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(guard.families, std::vector<int>{AF_INET});

    guard.allowAddresses = false;
    request.setUrl(server.url("localhost", "/g")).setHeaders({"Connection: close"});
    EXPECT_THAT(transferFailure(request, stop), StartsWith("HttpResponse: Couldn't connect"));

    guard.allowHosts = false;
    guard.families.clear();
    EXPECT_EQ(transferFailure(request, stop),
              "HttpResponse: host refused by the connection guard: localhost");
    EXPECT_TRUE(guard.families.empty());
    util::http::setConnectionGuard(nullptr);
    EXPECT_EQ(server.requestCount(), 1u);
}

} // namespace utilhttpguardtest
