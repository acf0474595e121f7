#include <virtualization/PlatformEndpoints.h>
#include <virtualization/RestAPIHttpRequest.h>

#include <util/BaseException.h>
#include <util/DebugLog.h>
#include <util/RuntimeConfig.h>

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <LoopbackGuard.h>
#include <PathTestSupport.h>
#include <monitoringserver/PlatformStandIn.h>
#include <monitoringserver/TestCertificates.h>

#include <ForkedChildren.h>

#include <gmock/gmock-matchers.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace restapitest {

using testing::HasSubstr;
using testing::StartsWith;
using testserver::Reply;
using testserver::platform::Match;
using testserver::platform::PlatformStandIn;
using virtualization::RestAPIHttpRequest;
using virtualization::RestResult;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every test of this binary runs with the loopback guard.
[[maybe_unused]] testing::Environment* const loopbackGuard =
    testing::AddGlobalTestEnvironment(new testsupport::LoopbackGuardEnvironment);

constexpr std::int64_t TIMEOUT_MS = 5000;

/// The message of the exception the request throws; fails the test when it throws none.
std::string failureOf(virtualization::RestAPI& api, const std::atomic_bool& abort,
                      const std::string& url)
{
    try {
        const RestResult result = api.request(abort, nullptr, 0, url);
        // ADD_FAILURE records a failure without leaving the function, so control falls through to
        // the empty string at the end, which matches none of the messages the callers expect.
        ADD_FAILURE() << "request succeeded with status " << result.status;
    } catch (const util::BaseException& e) {
        // Only util::BaseException becomes a message; an exception of another type leaves the
        // function and GoogleTest reports it.
        return e.getMessage();
    }
    return {};
}

// GoogleTest builds a new fixture object for each test, so scripted answers, recorded requests and
// a raised abort flag do not carry over to the next one.
class RestAPITest : public testing::Test {
protected:
    PlatformStandIn standIn;
    // Requests take it by reference and watch it during the transfer. It is atomic because a test
    // raises it from a second thread.
    std::atomic_bool abort{false};
};

TEST_F(RestAPITest, ReadsStatusBodyAndContentTypeWithEveryMethod)
{
    // The empty condition {} matches whatever the method, so this one rule serves all four cases.
    standIn.answer("/m", {}, PlatformStandIn::json("{}"));
    // HEAD expects the same status and content type as GET but an empty body: HTTP sends no body
    // in answer to HEAD, even though the rule carries "{}".
    const struct {
        int method;
        const char* name;
        const char* body;
    } cases[] = {
        {RestAPIHttpRequest::GET, "GET", "{}"},
        {RestAPIHttpRequest::HEAD, "HEAD", ""},
        {RestAPIHttpRequest::POST, "POST", "{}"},
        {RestAPIHttpRequest::PUT, "PUT", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestAPIHttpRequest api(c.method, TIMEOUT_MS);
        const RestResult result = api.request(abort, nullptr, 0, standIn.url("/m"));
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, c.body);
        EXPECT_EQ(result.contentType, "application/json");
        // The request has finished by now, so the last recorded entry belongs to this case. It
        // shows the method that really went over the wire.
        EXPECT_EQ(standIn.requests().back().method, c.name);
    }
}

TEST_F(RestAPITest, AnswersByMethodAndHeadersAndReusesHeadersOnTheSameObject)
{
    // The empty header value in the rule accepts whatever value is sent: the PUT below sends 60
    // and still gets "tok".
    standIn.answer("/token", {"PUT", {{"X-aws-ec2-metadata-token-ttl-seconds", ""}}},
                   PlatformStandIn::text("tok"));
    standIn.answer("/item", {"GET", {{"X-aws-ec2-metadata-token", "tok"}}},
                   PlatformStandIn::text("value"));
    // Fallback for /item when the token header is absent or different, so a 401 below proves that
    // the token was not sent.
    standIn.answer("/item", {}, Reply::withStatus(401));

    // One object makes all four /item requests, because the remembered header lines are state of
    // the object.
    RestAPIHttpRequest api(RestAPIHttpRequest::GET, TIMEOUT_MS);
    const std::string token = "X-aws-ec2-metadata-token: tok";
    EXPECT_EQ(api.request(abort, &token, 1, standIn.url("/item")).body, "value");
    // No header lines: the previous request's are sent again.
    EXPECT_EQ(api.request(abort, nullptr, 0, standIn.url("/item")).body, "value");
    // New lines replace them; only empty lines remove them.
    const std::string other[] = {"Accept: */*", ""};
    // The count of 2 includes the empty entry. The Accept line arrives, the token of the earlier
    // requests is gone, and the fallback answers 401.
    EXPECT_EQ(api.request(abort, other, 2, standIn.url("/item")).status, 401);
    const std::string empty[] = {""};
    EXPECT_EQ(api.request(abort, empty, 1, standIn.url("/item")).status, 401);
    const auto requests = standIn.requests();
    // ASSERT rather than EXPECT: with fewer entries the indexing below would run past the end.
    // Indexes 0 to 3 follow the order of sending.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].header("X-aws-ec2-metadata-token"), "tok");
    EXPECT_EQ(requests[2].header("Accept"), "*/*");
    EXPECT_FALSE(requests[3].header("X-aws-ec2-metadata-token").has_value());

    RestAPIHttpRequest put(RestAPIHttpRequest::PUT, TIMEOUT_MS);
    const std::string ttl = "X-aws-ec2-metadata-token-ttl-seconds: 60";
    EXPECT_EQ(put.request(abort, &ttl, 1, standIn.url("/token")).body, "tok");
    EXPECT_EQ(put.request(abort, empty, 1, standIn.url("/token")).status, 404);
}

TEST_F(RestAPITest, GetResponseBodyChecksStatusAndContentType)
{
    standIn.get("/json", PlatformStandIn::json("j"));
    const Reply charset = Reply::text("t", "text/plain; charset=utf-8");
    standIn.get("/charset", charset);
    // A reply built without a content type. The request reports its type as an empty string, which
    // passes the check below only where the accepted list contains "".
    Reply bare;
    bare.body = "b";
    standIn.get("/bare", bare);
    Reply missing = PlatformStandIn::text("gone");
    missing.status = 404;
    standIn.get("/missing", missing);

    // An empty accepted list skips the type check, and parameters after the semicolon are ignored:
    // "text/plain" accepts "text/plain; charset=utf-8". Status and type are checked separately, so
    // a 404 of an unwanted type calls the handler twice, giving {404, 404}, and returns no body. A
    // 404 of an accepted type calls it once and still returns "gone".
    const struct {
        const char* path;
        std::vector<std::string> accepted;
        const char* body;
        std::vector<std::int64_t> handled; // statuses the error handler saw, in order
        const char* handledType;
    } cases[] = {
        {"/json", {}, "j", {}, ""},
        {"/json", {"text/plain", "application/json"}, "j", {}, ""},
        {"/charset", {"text/plain"}, "t", {}, ""},
        {"/charset", {"Text/Plain"}, "", {200}, "text/plain; charset=utf-8"}, // case-sensitive
        {"/bare", {"application/json"}, "", {200}, ""},
        {"/bare", {"application/json", ""}, "b", {}, ""},
        {"/missing", {"text/plain"}, "gone", {404}, "text/plain"},
        {"/missing", {"application/json"}, "", {404, 404}, "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " accepting " + testing::PrintToString(c.accepted));
        RestAPIHttpRequest api(RestAPIHttpRequest::GET, TIMEOUT_MS);
        std::vector<std::int64_t> handled;
        std::string handledType;
        // This handler records and returns normally, so getResponseBody goes on after the call;
        // that makes a second call and the returned body visible.
        const std::string body = virtualization::getResponseBody(
            abort, api, nullptr, 0, standIn.url(c.path), c.accepted, [&](const RestResult& result) {
                handled.push_back(result.status);
                handledType = result.contentType;
            });
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(handledType, c.handledType);
    }

    // Most handlers throw: the exception reaches the caller.
    RestAPIHttpRequest api(RestAPIHttpRequest::GET, TIMEOUT_MS);
    // The accepted list is empty, so the 404 status is the only reason for the handler to run.
    EXPECT_THROW(virtualization::getResponseBody(
                     abort, api, nullptr, 0, standIn.url("/missing"), {},
                     [](const RestResult&) { throw std::runtime_error("status"); }),
                 std::runtime_error);
}

TEST_F(RestAPITest, AbortEndsTheTransferWithinAPoll)
{
    // The server never answers and the request's own limit is 60 s, so within the one second
    // allowed below only the abort flag can end the transfer.
    standIn.setSilent(true);
    RestAPIHttpRequest api(RestAPIHttpRequest::GET, 60'000);

    // A flag that is raised before the call must stop the request too, with the same message as an
    // abort in mid-transfer.
    std::atomic_bool already{true};
    auto start = Clock::now();
    EXPECT_EQ(failureOf(api, already, standIn.url("/x")), "HttpResponse: Stopped HTTP transfer");
    EXPECT_LT(Clock::now() - start, 1s); // one poll is 100 ms; the slack is for loaded machines

    Clock::time_point abortedAt;
    std::thread aborter([&] {
        // Lets the transfer get under way first, so this part covers an abort during the wait for
        // an answer.
        std::this_thread::sleep_for(300ms);
        // Taken before the flag is raised: the measured span then covers the whole reaction, and
        // the value is already written when the request sees the flag.
        abortedAt = Clock::now();
        abort = true;
    });
    const std::string message = failureOf(api, abort, standIn.url("/x"));
    const auto afterAbort = Clock::now() - abortedAt;
    // The thread uses local variables by reference and must end before they do; destroying a
    // joinable std::thread would also terminate the process.
    aborter.join();
    EXPECT_EQ(message, "HttpResponse: Stopped HTTP transfer");
    EXPECT_LT(afterAbort, 1s);
}

TEST_F(RestAPITest, TimeOutEndsSilentSlowAndDelayedAnswers)
{
    // Three ways to miss a limit of 300 ms: a body that arrives slowly, an answer that starts
    // after 3 s, and no answer at all.
    standIn.get("/slow", PlatformStandIn::slow(std::string(100, 's'), 50ms));
    standIn.get("/delayed", PlatformStandIn::delayed(PlatformStandIn::text("late"), 3s));
    standIn.get("/silent", PlatformStandIn::text("never"));
    for (const char* path : {"/slow", "/delayed", "/silent"}) {
        SCOPED_TRACE(path);
        // Silence applies to the whole server, not to one path, so it is switched on for the last
        // case only.
        standIn.setSilent(std::string(path) == "/silent");
        RestAPIHttpRequest api(RestAPIHttpRequest::GET, 300);
        const auto start = Clock::now();
        EXPECT_THAT(failureOf(api, abort, standIn.url(path)), StartsWith("HttpResponse: Timeout"));
        // The bound lies below the 3 s delay of /delayed, so passing it means that the time-out
        // ended the request and not the late answer.
        EXPECT_LT(Clock::now() - start, 2500ms);
    }
    standIn.setSilent(false);

    // No request goes without a time-out: 0 becomes the default, not libcurl's "none".
    standIn.get("/quick", PlatformStandIn::delayed(PlatformStandIn::text("ok"), 200ms));
    // The answer takes 200 ms, so receiving it also shows that 0 is not treated as a limit that
    // has already expired.
    RestAPIHttpRequest api(RestAPIHttpRequest::GET, 0);
    EXPECT_EQ(api.request(abort, nullptr, 0, standIn.url("/quick")).body, "ok");
}

TEST_F(RestAPITest, OversizeBodiesBrokenBodiesRedirectsAndForeignSchemesFail)
{
    // The limit is inclusive: 4096 bytes pass with maxBodyBytes = 4096 and 4097 fail. The third
    // body has 3 * 1024 * 1024 = 3145728 bytes, well above the default of 1048576.
    standIn.get("/limit", PlatformStandIn::oversize(4096));
    standIn.get("/big", PlatformStandIn::oversize(4097));
    standIn.get("/huge", PlatformStandIn::oversize(3 * 1024 * 1024));
    standIn.get("/broken", PlatformStandIn::closeMidBody(std::string(1000, 'b')));
    standIn.get("/moved", PlatformStandIn::redirect(standIn.url("/target")));
    standIn.get("/target", PlatformStandIn::text("followed"));

    RestAPIHttpRequest::Options small;
    small.maxBodyBytes = 4096;
    RestAPIHttpRequest api(RestAPIHttpRequest::GET, TIMEOUT_MS, small);
    EXPECT_EQ(api.request(abort, nullptr, 0, standIn.url("/limit")).body.size(), 4096u);
    EXPECT_EQ(failureOf(api, abort, standIn.url("/big")),
              "HttpResponse: response body larger than 4096 bytes");
    RestAPIHttpRequest byDefault(RestAPIHttpRequest::GET, TIMEOUT_MS);
    EXPECT_EQ(failureOf(byDefault, abort, standIn.url("/huge")),
              "HttpResponse: response body larger than 1048576 bytes");
    // A connection closed in mid-body must end in an exception; the part received so far is not
    // passed off as a complete body.
    EXPECT_THAT(failureOf(byDefault, abort, standIn.url("/broken")), StartsWith("HttpResponse: "));

    // A redirect is an answer of its own; its target is never asked.
    const RestResult moved = byDefault.request(abort, nullptr, 0, standIn.url("/moved"));
    EXPECT_EQ(moved.status, 302);
    // This check has to come before the last request of the test, which asks for /target on
    // purpose.
    for (const auto& request : standIn.requests()) {
        EXPECT_NE(request.path, "/target");
    }
    // Only http and https.
    EXPECT_EQ(failureOf(byDefault, abort, "file:///etc/hostname"),
              "HttpResponse: Unsupported protocol");
    // The object stays usable after every failure.
    EXPECT_EQ(byDefault.request(abort, nullptr, 0, standIn.url("/target")).body, "followed");
}

TEST_F(RestAPITest, NeverUsesAProxyFromTheEnvironment)
{
    standIn.get("/direct", PlatformStandIn::text("direct"));
    const testserver::ClosedPort proxy;
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    envtest::ScopedVariables variables;
    variables.set("http_proxy", proxyUrl.c_str())
        .set("HTTPS_PROXY", proxyUrl.c_str())
        .set("ALL_PROXY", proxyUrl.c_str())
        .set("no_proxy", nullptr)
        .set("NO_PROXY", nullptr);
    RestAPIHttpRequest api(RestAPIHttpRequest::GET, TIMEOUT_MS);
    EXPECT_EQ(api.request(abort, nullptr, 0, standIn.url("/direct")).body, "direct");
}

TEST_F(RestAPITest, DebugTraceNeverShowsTokens)
{
    standIn.answer("/t", {}, PlatformStandIn::text("ok"));
    // Three headers carry credentials and the fourth is harmless. Each credential has its own
    // text, so a failure tells which one reached the log.
    const std::string headers[] = {"X-aws-ec2-metadata-token: imds-secret-1",
                                   "Authorization: Bearer bearer-secret-2",
                                   "Lambda-Extension-Identifier: ext-secret-3", "Metadata: true"};
    logtest::RecordingLog log;
    RestAPIHttpRequest api(&log, RestAPIHttpRequest::PUT, TIMEOUT_MS);
    EXPECT_EQ(api.request(abort, headers, 4, standIn.url("/t")).status, 200);
    // Sends no lines of its own, so the remembered headers go out again. They must be masked on
    // this path too, hence the two <hidden> lines expected below.
    EXPECT_EQ(api.request(abort, nullptr, 0, standIn.url("/t")).status, 200);

    // Proves that tracing took place; on an empty log the searches for the credentials would pass
    // without meaning anything.
    EXPECT_FALSE(log.containing("[cURL] > PUT /t").empty());
    EXPECT_EQ(log.containing("X-aws-ec2-metadata-token: <hidden>").size(), 2u);
    for (const char* secret : {"imds-secret-1", "bearer-secret-2", "ext-secret-3"}) {
        EXPECT_TRUE(log.containing(secret).empty()) << secret;
    }
    // Masking concerns the log alone: the server still receives the real value.
    ASSERT_EQ(standIn.requests().back().header("Authorization"), "Bearer bearer-secret-2");

    // A debug log traces only while its switch is on and its log writes debug lines.
    util::RuntimeConfig runtime;
    const auto& debugSwitch = runtime.registerBoolean("debugTestRestApi", false);
    const struct {
        bool on;
        int level;
        bool traced;
    } cases[] = {{false, util::Log::LEVEL_FINEST, false},
                 {true, util::Log::LEVEL_DEBUG, true},
                 {true, util::Log::LEVEL_NONE, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.on) + " " + std::to_string(c.level));
        logtest::RecordingLog debugLines(c.level);
        util::DebugLog debugLog(&debugLines, util::RuntimeBooleanProperty(debugSwitch));
        // The switch is set after the debug log was built, so the second case passes only if the
        // log reads the current value through its property and not a copy from construction.
        runtime.setBoolean("debugTestRestApi", c.on, 100, false);
        RestAPIHttpRequest traced(&debugLog, RestAPIHttpRequest::GET, TIMEOUT_MS);
        traced.request(abort, headers, 4, standIn.url("/t"));
        EXPECT_EQ(!debugLines.containing("[cURL]").empty(), c.traced);
        // All three credentials contain the word "secret", so one search covers them.
        EXPECT_TRUE(debugLines.containing("secret").empty());
    }
}

TEST(RestAPITls, VerifiesAgainstTheGivenCaFileOnly)
{
    pathtest::ScratchDirectory directory;
    // The certificate files live in the scratch directory, which is declared first and therefore
    // removed last.
    const testserver::TestCertificates certificates(directory.path().string());
    testserver::TestMonitoringServer::Options options;
    options.transport = testserver::TestMonitoringServer::Transport::TLS;
    // The options hold only a pointer. The certificates are declared before the server and so
    // outlive it.
    options.certificates = &certificates;
    PlatformStandIn standIn(options);
    standIn.get("/api", PlatformStandIn::json("{\"kind\":\"Pod\"}"));
    std::atomic_bool abort{false};

    RestAPIHttpRequest::Options trusted;
    trusted.caFile = certificates.caFile();
    RestAPIHttpRequest verified(RestAPIHttpRequest::GET, TIMEOUT_MS, trusted);
    EXPECT_EQ(verified.request(abort, nullptr, 0, standIn.url("/api")).status, 200);
    // The certificate has to match the name localhost as well as the host that url() uses by
    // default.
    EXPECT_EQ(verified.request(abort, nullptr, 0, standIn.url("localhost", "/api")).status, 200);

    // A CA that did not issue the server's certificate. Without this refusal, the successes above
    // could also come from a client that checks nothing.
    RestAPIHttpRequest::Options foreign;
    foreign.caFile = certificates.foreignCaFile();
    RestAPIHttpRequest refused(RestAPIHttpRequest::GET, TIMEOUT_MS, foreign);
    EXPECT_THAT(failureOf(refused, abort, standIn.url("/api")), StartsWith("HttpResponse: "));

    // Link-local metadata services: no verification.
    RestAPIHttpRequest unverified(RestAPIHttpRequest::GET, TIMEOUT_MS);
    EXPECT_EQ(unverified.request(abort, nullptr, 0, standIn.url("/api")).status, 200);
}

TEST(PlatformEndpoints, DefaultsAreTheRealPlacesAndTextsChangeThem)
{
    const virtualization::PlatformEndpoints defaults;
    EXPECT_EQ(defaults.ec2InstanceMetadata, "http://169.254.169.254");
    EXPECT_EQ(defaults.azureInstanceMetadata, "http://169.254.169.254");
    EXPECT_EQ(defaults.gceMetadata, "http://metadata.google.internal");
    EXPECT_EQ(defaults.ecsTaskMetadata, "http://169.254.170.2");
    EXPECT_EQ(defaults.kubernetesApi, "https://kubernetes.default.svc");
    EXPECT_EQ(defaults.serviceAccountDirectory, "/var/run/secrets/kubernetes.io/serviceaccount");
    // With the default root, file() returns the path unchanged.
    EXPECT_EQ(defaults.file("/proc/1/cgroup"), "/proc/1/cgroup");

    // Entries are separated by semicolons. An unknown key and an entry without "=" are skipped
    // without disturbing their neighbours, an empty value replaces the default, and keys that are
    // not named keep theirs.
    const auto parsed = virtualization::PlatformEndpoints::parse(
        "ec2InstanceMetadata=http://127.0.0.1:1;fileSystemRoot=/tmp/root/;unknown=x;noequals;"
        "gceMetadata=");
    EXPECT_EQ(parsed.ec2InstanceMetadata, "http://127.0.0.1:1");
    EXPECT_EQ(parsed.gceMetadata, "");
    EXPECT_EQ(parsed.azureInstanceMetadata, defaults.azureInstanceMetadata);
    // The root ends in a slash and the path begins with one, yet the result has a single slash
    // between them.
    EXPECT_EQ(parsed.file("/sys/class/dmi/id/sys_vendor"), "/tmp/root/sys/class/dmi/id/sys_vendor");

    // A copy of the process-wide settings, put back below so that later tests do not see the
    // parsed ones.
    const auto before = virtualization::PlatformEndpoints::current();
    virtualization::PlatformEndpoints::set(parsed);
    EXPECT_EQ(virtualization::PlatformEndpoints::current().fileSystemRoot, "/tmp/root/");
    virtualization::PlatformEndpoints::set(before);
}

TEST(PlatformEndpoints, AForgottenEndpointFailsTheTestInsteadOfReachingTheNetwork)
{
    const virtualization::PlatformEndpoints defaults;
    std::atomic_bool abort{false};
    for (const std::string& url :
         {defaults.ec2InstanceMetadata + "/latest/meta-data/",
          defaults.gceMetadata + "/computeMetadata/v1/", defaults.kubernetesApi + "/api"}) {
        SCOPED_TRACE(url);
        RestAPIHttpRequest api(RestAPIHttpRequest::GET, 1000);
        std::string message;
        // The guard itself reports a test failure. The macro expects exactly one, containing this
        // text, and keeps it from failing this test; a request that succeeded would bring a
        // different failure from failureOf.
        EXPECT_NONFATAL_FAILURE(message = failureOf(api, abort, url), "non-loopback host");
        EXPECT_THAT(message, HasSubstr("refused by the connection guard"));
    }
    // A loopback name passes the host check, and its addresses the socket check.
    EXPECT_TRUE(testsupport::LoopbackGuard::isLoopbackHost("localhost"));
    EXPECT_TRUE(testsupport::LoopbackGuard::isLoopbackHost("127.0.0.2"));
    EXPECT_FALSE(testsupport::LoopbackGuard::isLoopbackHost("128.0.0.1"));
    EXPECT_FALSE(testsupport::LoopbackGuard::isLoopbackHost("localhost.example"));
}

/// Runs EnvironmentChild in a fresh process of this binary (the settings are read once per
/// process) with the endpoint variable set to the text; its exit status.
int runEnvironmentChild(const std::string& text)
{
    // A fork alone would inherit settings that this process may already have read; execv replaces
    // the copy, so the child reads the variable anew.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(virtualization::PlatformEndpoints::ENVIRONMENT_VARIABLE, text.c_str(), 1);
        // The filter selects a single test, whose outcome becomes the exit status. The binary is
        // found through /proc/self/exe, so argv[0] is just a label. execv returns only on failure,
        // and then 127 reports it.
        const char* argv[] = {"platform_tests", "--gtest_filter=PlatformEndpoints.EnvironmentChild",
                              nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    if (!testsupport::reaped(pid, status)) {
        return -1;
    }
    // WEXITSTATUS has a meaning only after a normal exit. A child killed by a signal gives -1,
    // which cannot be mistaken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformEndpoints, BlackBoxTestsSetThemThroughOneVariableReadOnce)
{
    PlatformStandIn standIn;
    standIn.get("/latest/meta-data/instance-id", PlatformStandIn::text("i-123"));
    EXPECT_EQ(
        runEnvironmentChild("ec2InstanceMetadata=" + standIn.base() + ";fileSystemRoot=/scratch"),
        0);
    // Needed beside the exit status: a skipped test also exits with 0, whereas a recorded request
    // proves that the child read the variable and connected here.
    ASSERT_EQ(standIn.requests().size(), 1u);
    EXPECT_EQ(standIn.requests()[0].path, "/latest/meta-data/instance-id");
}

TEST(PlatformEndpoints, EnvironmentChild)
{
    // In an ordinary run the variable is not set, and the values expected below exist only when
    // the parent test supplies them.
    if (std::getenv(virtualization::PlatformEndpoints::ENVIRONMENT_VARIABLE) == nullptr) {
        GTEST_SKIP() << "runs in the child of BlackBoxTestsSetThemThroughOneVariableReadOnce";
    }
    const auto endpoints = virtualization::PlatformEndpoints::current();
    EXPECT_EQ(endpoints.file("/proc/1/cgroup"), "/scratch/proc/1/cgroup");
    // The parent's text does not name this endpoint, so it must still have its default.
    EXPECT_EQ(endpoints.gceMetadata, virtualization::PlatformEndpoints().gceMetadata);
    std::atomic_bool abort{false};
    RestAPIHttpRequest api(RestAPIHttpRequest::GET, TIMEOUT_MS);
    EXPECT_EQ(api.request(abort, nullptr, 0,
                          endpoints.ec2InstanceMetadata + "/latest/meta-data/instance-id")
                  .body,
              "i-123");

    // Read once: a later change of the variable changes nothing.
    envtest::ScopedVariables variables;
    variables.set(virtualization::PlatformEndpoints::ENVIRONMENT_VARIABLE, "fileSystemRoot=/other");
    EXPECT_EQ(virtualization::PlatformEndpoints::current().fileSystemRoot, "/scratch");
}

} // namespace restapitest
