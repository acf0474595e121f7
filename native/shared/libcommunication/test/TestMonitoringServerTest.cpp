// The test monitoring server's own checks, through the curl wrappers: what it records, how it
// answers by script, and each kind of fault.

#include "CurlTestSupport.h"

#include <ForkedChildren.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace {

using communication::detail::CurlEasy;
using communication::detail::CurlStringListBuilder;
using curltest::Received;
using testserver::Fault;
using testserver::Reply;
using testserver::TestMonitoringServer;
using namespace std::chrono_literals;

// Runs each test once per protocol: with false the client speaks HTTP/1.1, with true it starts
// straight in cleartext HTTP/2 by prior knowledge. The server accepts both on the same port.
class MonitoringServerPeer : public testing::TestWithParam<bool> {
protected:
    // Every handle made here writes into the same m_received, so a test that performs several
    // transfers clears it in between.
    std::shared_ptr<CurlEasy> easy(const std::string& path)
    {
        auto easy = curltest::makeEasy(m_server.url(path), m_received);
        if (GetParam()) {
            curltest::usePriorKnowledge(*easy);
        }
        return easy;
    }

    TestMonitoringServer m_server;
    Received m_received;
};

TEST_P(MonitoringServerPeer, AnswersByScriptInOrderThenByRoute)
{
    // A route stays and answers whenever no script applies, while scripted replies are used up one
    // per request. Two scripted replies and three requests thus give 503, 401 and then the route's
    // 200.
    m_server.route("/credentials", [](const testserver::RecordedRequest& request) {
        return Reply::text("{\"method\":\"" + request.method + "\"}", "application/json");
    });
    m_server.script("/credentials", {Reply::withStatus(503, "Busy"), Reply::withStatus(401)});
    const long expected[] = {503, 401, 200};
    for (const long status : expected) {
        // Cleared in each round so that the body checked after the loop is the last answer's
        // alone.
        m_received.clear();
        // A handle each: libcurl 7.88 fails to reuse a cleartext HTTP/2 connection.
        auto easy = this->easy("/credentials");
        ASSERT_EQ(easy->perform(), CURLE_OK);
        EXPECT_EQ(easy->getResponseCode(), status);
    }
    EXPECT_EQ(m_received.body, "{\"method\":\"GET\"}");
    // Only HTTP/1.1 has a request line as text; HTTP/2 sends its head as compressed binary fields.
    if (!GetParam()) {
        EXPECT_THAT(m_server.requests()[0].rawHead,
                    testing::StartsWith("GET /credentials HTTP/1.1\r\n"));
    }

    // Unknown routes are 404; a redirect leads to another route when followed.
    auto lost = this->easy("/nothing-here");
    ASSERT_EQ(lost->perform(), CURLE_OK);
    EXPECT_EQ(lost->getResponseCode(), 404);
    m_server.script("/secrets", {Reply::redirect(m_server.url("/credentials"))});
    auto redirected = this->easy("/secrets");
    // Following needs the connection again (see above): over HTTP/2 only the 302 is checked.
    redirected->setFollowLocation(!GetParam());
    ASSERT_EQ(redirected->perform(), CURLE_OK);
    if (GetParam()) {
        EXPECT_EQ(redirected->getResponseCode(), 302);
    } else {
        EXPECT_EQ(redirected->getResponseCode(), 200);
        // The effective URL is the one reached last, which proves that the redirect was followed
        // and not just answered with a 200.
        EXPECT_EQ(redirected->getEffectiveUrl(), m_server.url("/credentials"));
    }
}

// Covers both directions: request bodies that the server must decompress and unpack into
// envelopes, then an answer that it compresses itself.
TEST_P(MonitoringServerPeer, DecodesCompressedEnvelopesAndCompressesAnswers)
{
    testserver::Envelope envelope;
    envelope.tenantUUID = "t";
    testserver::EnvelopeMessage message;
    message.mepType = 2;
    message.messageId = 41;
    message.content = std::string(1000, 'z');
    envelope.messages.push_back(message);
    const std::string plain = testserver::packEnvelopes({envelope});
    for (const auto& [encoding, name] : {std::pair{testserver::Encoding::ZSTD, "zstd"},
                                         std::pair{testserver::Encoding::SNAPPY, "snappy"}}) {
        SCOPED_TRACE(name);
        // Without this the second encoding would find two requests and fail the count below.
        m_server.clearRequests();
        const std::string body = testserver::compress(encoding, plain);
        auto easy = this->easy("/communication");
        easy->setHttpHeaders(CurlStringListBuilder()
                                 .append((std::string("Content-Encoding: ") + name).c_str())
                                 .build());
        // curl reads straight from this buffer, so the string must stay alive and unchanged until
        // perform() returns.
        easy->setMethodPostNoCopy(body.data(), body.size());
        ASSERT_EQ(easy->perform(), CURLE_OK);
        const auto requests = m_server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The server keeps the bytes as they came as well as the decoded form; an empty decode
        // error marks success.
        EXPECT_EQ(requests[0].body, body);
        EXPECT_EQ(requests[0].decodedBody, plain);
        EXPECT_EQ(requests[0].decodeError, "");
        ASSERT_TRUE(requests[0].envelopes.has_value());
        EXPECT_EQ(requests[0].envelopes->at(0).messages.at(0).messageId, 41u);
    }

    // A compressed answer, and server-to-agent requests in an envelope.
    Reply answer = Reply::serverRequests({{5, 30, "do-this"}});
    answer.encoding = testserver::Encoding::ZSTD;
    // The reply holds the plain envelope and is compressed only on its way out, so this is what
    // decompressing must give back.
    const std::string answerPlain = answer.body;
    m_server.script("/communication", {answer});
    m_received.clear();
    auto easy = this->easy("/communication");
    ASSERT_EQ(easy->perform(), CURLE_OK);
    // Sized from the length stated in the zstd frame header. No content decoding was requested of
    // curl, so the received body is still compressed.
    std::string decoded(ZSTD_getFrameContentSize(m_received.body.data(), m_received.body.size()),
                        '\0');
    ZSTD_decompress(decoded.data(), decoded.size(), m_received.body.data(), m_received.body.size());
    EXPECT_EQ(decoded, answerPlain);
    const auto envelopes = testserver::unpackEnvelopes(decoded);
    ASSERT_TRUE(envelopes.has_value());
    EXPECT_EQ(envelopes->at(0).messages.at(0).content, "do-this");
    EXPECT_EQ(envelopes->at(0).messages.at(0).mepType, 2);
}

TEST_P(MonitoringServerPeer, ADiscardingServerAnswersAsUsualAndKeepsNothing)
{
    // Discarding is chosen at construction, so the test needs a server of its own. The fixture's
    // helper is tied to m_server, which is why the lambda below repeats its steps.
    TestMonitoringServer server(TestMonitoringServer::Options{.discard = true});
    testserver::Envelope envelope;
    envelope.tenantUUID = "t";
    testserver::EnvelopeMessage request;
    request.mepType = 2;
    request.messageId = 41;
    request.contentType = 7;
    request.content = std::string(1000, 'z');
    envelope.messages.push_back(request);
    const std::string body =
        testserver::compress(testserver::Encoding::ZSTD, testserver::packEnvelopes({envelope}));
    // Returns the status and leaves the answer's body in m_received for the caller, until the next
    // call clears it.
    const auto post = [&](const std::string& path) {
        m_received.clear();
        auto easy = curltest::makeEasy(server.url(path), m_received);
        if (GetParam()) {
            curltest::usePriorKnowledge(*easy);
        }
        easy->setHttpHeaders(CurlStringListBuilder().append("Content-Encoding: zstd").build());
        easy->setMethodPostNoCopy(body.data(), body.size());
        EXPECT_EQ(easy->perform(), CURLE_OK);
        return easy->getResponseCode();
    };

    // The standard route answers the compressed request by its message id: the answer reads
    // the envelopes the server did not decode on arrival.
    EXPECT_EQ(post("/communication"), 200);
    const auto answer = testserver::unpackEnvelopes(m_received.body);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 1u);
    ASSERT_EQ(answer->at(0).messages.size(), 1u);
    EXPECT_EQ(answer->at(0).messages[0].messageId, 41u);
    EXPECT_EQ(answer->at(0).messages[0].contentType, 7);
    // The answer carries the request's message id and content type, but type 3 where the request
    // had type 2.
    EXPECT_EQ(answer->at(0).messages[0].mepType, 3);

    // Scripts and faults still apply.
    server.script("/spanexport", {Reply::withStatus(503)});
    // The one scripted reply is used up here; the next post gets the route's ordinary answer.
    EXPECT_EQ(post("/spanexport"), 503);
    EXPECT_EQ(post("/spanexport"), 200);

    // Three requests were answered, yet none is counted or kept.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

// Plays each fault once and checks the kind of failure the client reports, how fast it does so,
// and whether part of the body had arrived.
TEST_P(MonitoringServerPeer, FaultsReachTheClient)
{
    const std::string body(4000, 'b');
    // Where a time-out is expected, the client's limit is far below the server's 3 s delay. The
    // other faults get 5 s, so that the fault itself and not the limit ends the transfer.
    const struct {
        Reply reply;
        long timeoutMs;
        bool failsAsTimeOut;
        bool partial;
        const char* what;
    } cases[] = {
        {Reply::withFault(Fault::DELAY_BEFORE_HEADERS, 3s), 300, true, false, "late headers"},
        {[&] {
             Reply r = Reply::withFault(Fault::DELAY_IN_BODY, 3s);
             r.body = body;
             return r;
         }(),
         500, true, true, "late in mid-body"},
        {Reply::withFault(Fault::NEVER_ANSWER), 300, true, false, "never answers"},
        {Reply::withFault(Fault::GARBAGE), 5000, false, false, "garbage"},
        {Reply::withFault(Fault::CLOSE_WITHOUT_ANSWER), 5000, false, false, "closes"},
        {[&] {
             Reply r = Reply::withFault(Fault::RESET_IN_BODY);
             r.body = body;
             return r;
         }(),
         5000, false, true, "reset in mid-body"},
    };
    // A new handle per case keeps a connection broken by one fault from influencing the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_received.clear();
        m_server.script("/communication", {c.reply});
        auto easy = this->easy("/communication");
        easy->setTimeoutMs(c.timeoutMs);
        const auto start = std::chrono::steady_clock::now();
        const CURLcode code = easy->perform();
        // Below both the server's 3 s delay and the 5 s limit, so neither sitting out the delay
        // nor running into the long limit can pass as the expected failure.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        if (c.failsAsTimeOut) {
            EXPECT_EQ(code, CURLE_OPERATION_TIMEDOUT);
        } else {
            // Which error results depends on the protocol and the fault, so any failure is
            // accepted.
            EXPECT_NE(code, CURLE_OK);
        }
        // Over HTTP/2 libcurl drops the data of a stream that is reset.
        if (c.partial && !(GetParam() && c.reply.fault == Fault::RESET_IN_BODY)) {
            EXPECT_FALSE(m_received.body.empty());
            // Some of the 4000 bytes must have come through, but not all of them.
            EXPECT_LT(m_received.body.size(), body.size());
        }
    }

    // A compressed body whose header promises more than the data holds.
    for (const auto encoding : {testserver::Encoding::ZSTD, testserver::Encoding::SNAPPY}) {
        m_received.clear();
        // The transfer itself is complete and correct, hence CURLE_OK below; only decompressing
        // would reveal the wrong size.
        Reply lying = Reply::withFault(Fault::LYING_COMPRESSED_SIZE);
        lying.encoding = encoding;
        lying.body = "the real content";
        m_server.script("/communication", {lying});
        auto easy = this->easy("/communication");
        ASSERT_EQ(easy->perform(), CURLE_OK);
        if (encoding == testserver::Encoding::ZSTD) {
            // The 16 bytes of content are announced as 17.
            EXPECT_EQ(ZSTD_getFrameContentSize(m_received.body.data(), m_received.body.size()),
                      lying.body.size() + 1);
        } else {
            // For snappy it is only checked that the bytes differ from an honest compression of
            // the same text.
            EXPECT_NE(m_received.body, testserver::compress(encoding, lying.body));
        }
    }

    // Holds a port on which nothing listens, so that the connection is refused at once instead of
    // timing out.
    const testserver::ClosedPort closed;
    Received nothing;
    auto refused =
        curltest::makeEasy("http://127.0.0.1:" + std::to_string(closed.port()) + "/", nothing);
    EXPECT_EQ(refused->perform(), CURLE_COULDNT_CONNECT);
}

// The generated names end in Http1 or H2c, so a failure shows its protocol.
INSTANTIATE_TEST_SUITE_P(Protocols, MonitoringServerPeer, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "H2c" : "Http1";
                         });

// Kept out of the two-protocol fixture because chunked transfer coding belongs to HTTP/1.1; HTTP/2
// frames its bodies itself.
TEST(MonitoringServerHttp1, HonoursExpectContinueAndChunkedBodies)
{
    TestMonitoringServer server;
    Received received;
    auto easy = curltest::makeEasy(server.url("/spanexport"), received);
    // Both headers are set by hand, since curl would not use them by itself for a body this short
    // whose size is known.
    easy->setHttpHeaders(CurlStringListBuilder()
                             .append("Expect: 100-continue")
                             .append("Transfer-Encoding: chunked")
                             .build());
    const std::string body = "chunked span export";
    easy->setMethodPostNoCopy(body.data(), body.size());
    ASSERT_EQ(easy->perform(), CURLE_OK);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].expectedContinue);
    EXPECT_TRUE(requests[0].chunked);
    // The recorded body is free of the chunk sizes and line ends it travelled with.
    EXPECT_EQ(requests[0].body, body);
}

TEST(MonitoringServerHttp1, ClientsThatLeaveAreCounted)
{
    TestMonitoringServer server;
    // The 50 bytes go out with 20 ms pauses, so the answer is still under way when the client
    // gives up after 200 ms.
    Reply slow = Reply::text(std::string(50, 's'));
    slow.trickle = 20ms;
    server.script("/spanexport", {slow});
    Received received;
    auto easy = curltest::makeEasy(server.url("/spanexport"), received);
    easy->setTimeoutMs(200);
    EXPECT_EQ(easy->perform(), CURLE_OPERATION_TIMEDOUT);
    // Destroying the handle closes any connection it still holds, and the server can then notice
    // that its client is gone.
    easy.reset();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The server notices this in its own time, so the counter is polled. The deadline turns a
    // missing count into a failed check instead of a hang.
    while (server.abortedAnswers() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.abortedAnswers(), 1);
}

TEST(MonitoringServerHttp1, TheSlowModeSendsHeadAndBodyAByteAtATime)
{
    TestMonitoringServer server;
    server.setSlow(10ms);
    const std::string body(50, 's');
    server.script("/spanexport", {Reply::text(body)});
    Received received;
    auto easy = curltest::makeEasy(server.url("/spanexport"), received);
    // Far above the expected duration, so that a loaded machine does not cut the transfer short.
    easy->setTimeoutMs(20000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(easy->perform(), CURLE_OK);
    EXPECT_EQ(received.body, body);
    // More than 60 bytes of head and 50 of body, each after its pause: the body alone would
    // take half a second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
}

} // namespace

namespace {

/// The server's program in the build tree: native/shared/testsupport beside this binary's
/// native/shared/libcommunication.
std::string serverProgram()
{
    char self[4096] = {};
    // readlink does not terminate its result, so the length comes from the return value.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Cuts off the last slash and the binary's name, leaving its directory.
    path.resize(path.rfind('/'));
    return path + "/../testsupport/zq_test_monitoring_server";
}

TEST(MonitoringServerProgram, ServesAsAChildUntilKilled)
{
    const pathtest::ScratchDirectory directory;
    const std::string portFile = directory / "port";
    const std::string certDir = directory / "certs";
    // Built before the fork: between fork and exec the child should allocate nothing, as another
    // thread might have held the allocator's lock at that moment.
    const std::string program = serverProgram();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Silences the server's standard output but leaves its error output visible. The
        // close-on-exec flag drops the original descriptor at exec, while the copy made by dup2
        // does not inherit the flag and stays open. If exec fails, _exit ends the child without
        // running the test program's exit handlers.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::execl(program.c_str(), program.c_str(), "--tls", "--cert-dir", certDir.c_str(),
                "--port-file", portFile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string port;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The port file tells the parent where the server listens. While it is missing or empty the
    // read leaves the string empty and the loop goes on, for at most 20 s.
    while (port.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        std::ifstream(portFile) >> port;
    }
    if (!port.empty()) {
        std::string ca;
        // A PEM file contains no zero byte, so reading up to one fetches the whole file.
        std::getline(std::ifstream(certDir + "/ca.pem"), ca, '\0');
        Received received;
        // Uses the name and not the address, because TLS checks the certificate against the host
        // in the URL. The CA that the child wrote to its directory is the one the client is told
        // to accept.
        auto easy = curltest::makeEasy("https://localhost:" + port + "/communication", received);
        easy->setCAInfoBlob(curltest::blobOf(ca));
        easy->setMethodHead();
        EXPECT_EQ(easy->perform(), CURLE_OK) << easy->getErrorMessage();
        EXPECT_EQ(easy->getResponseCode(), 200);
    } else {
        // Records the failure without leaving the test, so the child is still signalled and reaped
        // below.
        ADD_FAILURE() << "the server did not start: " << program;
    }
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    // Exit code 0 requires the server to handle SIGTERM and finish by itself; a process killed by
    // the signal would not count as having exited.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
