// The HTTP transport against the test monitoring server: the request as it goes on the wire,
// compression both ways, the failure outcomes over HTTP/1.1 and h2, interrupts and time-outs.

#include "CurlTestSupport.h"
#include "LogTestSupport.h"

#include <communication/CompressionStats.h>
#include <communication/HttpTransportResourceContainer.h>
#include <communication/detail/HttpTransport.h>
#include <util/IllegalArgumentException.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using communication::CompressionSettings;
using communication::TransportException;
using communication::TransportSettings;
using communication::detail::CurlException;
using communication::detail::CurlShare;
using communication::detail::HttpTransport;
using communication::detail::HttpTransportException;
using testserver::Encoding;
using testserver::Fault;
using testserver::Reply;
using testserver::TestMonitoringServer;
using namespace std::chrono_literals;

// makeTransport sets this on each transport it builds, and the wire test compares the received
// User-Agent header with the whole string, spaces included.
constexpr const char* TRANSPORT_USER_AGENT = "zembo/1.289.0.T 0x0000000000001a2b tenant-u";

// An empty caPem leaves caInfo as the settings' constructor made it, which is what the cleartext
// tests use. TLS tests pass a PEM text, and the second member of the blob stays empty.
TransportSettings transportSettingsFor(const std::string& url, const std::string& caPem = {})
{
    TransportSettings settings;
    settings.url = url;
    if (!caPem.empty()) {
        settings.caInfo.serverCAInfo =
            std::make_shared<const communication::CAInfoBlob>(communication::CAInfoBlob{caPem, {}});
    }
    return settings;
}

// The defaults shared by the tests: time-outs are in microseconds, so 3000000 and 10000000 are 3 s
// and 10 s. The extra headers are given with X-Client-Host first, yet the wire test expects
// authorization, content-type, x-client-host, so the order of this list is not the order sent. A
// test that needs another time-out sets it afterwards.
std::unique_ptr<HttpTransport> makeTransport(const TransportSettings& settings,
                                             util::Log* log = nullptr)
{
    auto transport = std::make_unique<HttpTransport>(CurlShare::create(), settings, log);
    transport->setTimeouts(3000000, 10000000);
    transport->setUserAgent(TRANSPORT_USER_AGENT);
    transport->setHeaders({{"X-Client-Host", "test-host"}, {"Authorization", "Api-Token secret"}});
    return transport;
}

// Copies the answer into a string that owns its bytes, so it does not depend on the buffer behind
// the pair. A null pointer becomes an empty string; this relies on its size being 0, because the
// constructor reads as many bytes as the size says.
std::string sent(const std::pair<const char*, std::size_t>& answer)
{
    return std::string(answer.first == nullptr ? "" : answer.first, answer.second);
}

// Builds a body that depends on the size alone, so the expected text can be made again for a
// comparison. The 14-letter text repeats, shifted up by one character for each block of 997 bytes:
// byte 0 is 'e', byte 997 has index 3, again 'e', plus 1, so 'f'. The pattern starts over after
// 13958 bytes, so lost or swapped pieces tend to show while the body still compresses well. The
// highest value, 'y' + 6, is 127 and fits a signed char.
std::string patterned(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>("envelope-body-"[i % 14] + (i / 997) % 7);
    }
    return body;
}

// The request headers the server recorded, pseudo-headers left out, names in lower case.
std::vector<std::string> transportHeaderNames(const testserver::RecordedRequest& request)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        // In HTTP/2 the method, path and the like travel as names starting with a colon; dropping
        // them lets one expected list serve both protocols. The check for an empty name comes
        // first because name[0] is read next.
        if (!name.empty() && name[0] != ':') {
            std::string lower = name;
            for (char& c : lower) {
                // std::tolower is undefined for negative values other than EOF, so a char is made
                // unsigned before the call.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            names.push_back(lower);
        }
    }
    return names;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The request on the wire

TEST(HttpTransportTest, PostsWithTheHeadersInTheirOrderAndTheUserAgent)
{
    TestMonitoringServer server;
    auto settings = transportSettingsFor(server.url(testserver::COMMUNICATION_PATH));
    // The members are the upload kind, the size from which bodies are compressed, and the text for
    // Accept-Encoding. With 2048, the 10-byte body below goes out plain and the 4096-byte one
    // compressed, so a single transport shows both header lists.
    settings.compression = {communication::COMPRESSION_ZSTD, 2048, "zstd"};
    auto transport = makeTransport(settings);

    const std::string small = "small body";
    transport->send(small.data(), small.size());
    const std::string large = patterned(4096);
    transport->send(large.data(), large.size());

    const auto requests = server.requests();
    // A fatal check, because the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, testserver::COMMUNICATION_PATH);
    // Comparing whole vectors checks the order and also that no further header was sent. The
    // second list differs by content-encoding alone, which sits between the custom headers and
    // content-length.
    EXPECT_EQ(transportHeaderNames(requests[0]),
              (std::vector<std::string>{"host", "user-agent", "accept-encoding", "authorization",
                                        "content-type", "x-client-host", "content-length"}));
    EXPECT_EQ(transportHeaderNames(requests[1]),
              (std::vector<std::string>{"host", "user-agent", "accept-encoding", "authorization",
                                        "content-type", "x-client-host", "content-encoding",
                                        "content-length"}));
    EXPECT_EQ(requests[0].header("User-Agent"), TRANSPORT_USER_AGENT);
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "zstd");
    EXPECT_EQ(requests[0].header("Authorization"), "Api-Token secret");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/bin");
    EXPECT_EQ(requests[0].header("X-Client-Host"), "test-host");
    EXPECT_EQ(requests[0].header("Accept"), std::nullopt) << "the empty Accept removes libcurl's";
    EXPECT_EQ(requests[1].header("Content-Encoding"), "zstd");
    EXPECT_EQ(requests[1].decodedBody, large);

    // Without a download compression there is no Accept-Encoding at all.
    transport->setCompression({communication::COMPRESSION_NONE, 2048, ""});
    transport->send(small.data(), small.size());
    // The server still holds the first two requests, so this send is at index 2; at() throws if it
    // did not arrive.
    EXPECT_EQ(server.requests().at(2).header("Accept-Encoding"), std::nullopt);
}

// One transport goes through all cases, with setCompression called before each send, so a setting
// left over from the previous case would show up as a wrong header.
TEST(HttpTransportTest, CompressesBodiesFromTheThresholdOn)
{
    struct Case {
        int up;
        std::int32_t threshold;
        std::size_t size;
        const char* encoding; // null: sent plain
    };
    // The threshold is inclusive: with 2048, a body of 2047 bytes stays plain and one of 2048 is
    // compressed. A threshold of -1 compresses even an empty body, and COMPRESSION_NONE wins over
    // any threshold, as the 70000-byte case shows.
    const Case cases[] = {
        {communication::COMPRESSION_ZSTD, 2048, 2047, nullptr},
        {communication::COMPRESSION_ZSTD, 2048, 2048, "zstd"},
        {communication::COMPRESSION_ZSTD, 2048, 2049, "zstd"},
        {communication::COMPRESSION_SNAPPY, 2048, 2047, nullptr},
        {communication::COMPRESSION_SNAPPY, 2048, 2048, "snappy"},
        {communication::COMPRESSION_SNAPPY, -1, 0, "snappy"},
        {communication::COMPRESSION_ZSTD, -1, 0, "zstd"},
        {communication::COMPRESSION_ZSTD, -1, 1, "zstd"},
        {communication::COMPRESSION_NONE, -1, 70000, nullptr},
    };
    TestMonitoringServer server;
    auto transport =
        makeTransport(transportSettingsFor(server.url(testserver::COMMUNICATION_PATH)));
    // The statistics object gets a null log, so the sends run with statistics attached but with
    // nowhere to write a line.
    auto stats = std::make_shared<communication::CompressionStats>(nullptr, "SYNC");
    transport->setCompressionStats(stats);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "kind " << c.up << " threshold " << c.threshold << " size " << c.size);
        // Forgetting the earlier requests makes index 0 the request of this case.
        server.clearRequests();
        transport->setCompression({c.up, c.threshold, ""});
        const std::string body = patterned(c.size);
        transport->send(body.data(), body.size());
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // std::nullopt means that the header is absent, which differs from a header with an empty
        // value.
        EXPECT_EQ(requests[0].header("Content-Encoding"),
                  c.encoding == nullptr ? std::nullopt : std::optional<std::string>(c.encoding));
        // decodedBody is the content after the server has undone the encoding; body, used below,
        // holds the bytes as they were received.
        EXPECT_EQ(requests[0].decodedBody, body);
        if (c.encoding != nullptr) {
            // The last name is content-length, so the second from the end is the last of the
            // headers before it.
            EXPECT_EQ(transportHeaderNames(requests[0]).rbegin()[1], "content-encoding")
                << "Content-Encoding follows the other custom headers";
            // Compression adds framing, so a body of 0 or 1 byte gets larger. A gain is expected
            // just for the cases of 2048 bytes and more.
            if (c.size > 2000) {
                EXPECT_LT(requests[0].body.size(), body.size());
            }
        } else {
            EXPECT_EQ(requests[0].body, body);
        }
    }
}

TEST(HttpTransportTest, DecompressesAnswersByTheirContentEncodingInAnyCase)
{
    const std::string content = patterned(50000);
    struct Case {
        const char* name;
        Reply reply;
    };
    // Compressed by hand, with the header added as plain text, so that the test decides its exact
    // spelling: the name in capitals, and a value in capitals with a space before and a tab after
    // it.
    Reply capitals;
    capitals.body = testserver::compress(Encoding::ZSTD, content);
    capitals.headers.emplace_back("CONTENT-ENCODING", " ZSTD\t");
    // An encoding that is neither zstd nor snappy has to leave the body as it came, without an
    // error.
    Reply unknown;
    unknown.body = content;
    unknown.headers.emplace_back("Content-Encoding", "identity");
    Reply snappy;
    snappy.body = content;
    snappy.encoding = Encoding::SNAPPY;
    Reply zstd;
    zstd.body = content;
    zstd.encoding = Encoding::ZSTD;
    // A stream may hold several frames one after the other; the answer is all of them.
    Reply frames;
    // The pieces are 20000, 1 and 29999 bytes, together the 50000 of content. A decoder that stops
    // after the first frame would return 20000 bytes.
    frames.body = testserver::compress(Encoding::ZSTD, content.substr(0, 20000)) +
                  testserver::compress(Encoding::ZSTD, content.substr(20000, 1)) +
                  testserver::compress(Encoding::ZSTD, content.substr(20001));
    frames.headers.emplace_back("Content-Encoding", "zstd");
    const Case cases[] = {{"snappy", snappy},
                          {"zstd", zstd},
                          {"zstd frames", frames},
                          {"capitals", capitals},
                          {"unknown encoding", unknown},
                          {"plain", Reply::text(content)}};

    TestMonitoringServer server;
    auto settings = transportSettingsFor(server.url(testserver::COMMUNICATION_PATH));
    settings.compression.down = "zstd, snappy";
    auto transport = makeTransport(settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply is scripted for the one send that follows, so replies and cases stay in step.
        server.script(testserver::COMMUNICATION_PATH, {c.reply});
        EXPECT_EQ(sent(transport->send("x", 1)), content);
    }
    server.script(testserver::COMMUNICATION_PATH, {Reply::withStatus(204)});
    // The answer before this one had 50000 bytes, so a size of 0 also shows that nothing of it is
    // left over. The pointer is not checked.
    EXPECT_EQ(transport->send("x", 1).second, 0u);
}

// ---------------------------------------------------------------------------------------------
// Outcomes, over HTTP/1.1 and h2 (both over TLS)

namespace {

// The parameter of the suite; name becomes the last part of the test's name, so it has to be
// unique and valid there.
struct TransportOutcomeProtocol {
    bool h2;
    const char* name;
};

// The kinds are nested. HTTP and CURL both expect an HttpTransportException, CURL expects it to be
// a CurlException as well, and TRANSPORT expects a TransportException that is neither of the two.
enum class Thrown { NONE, TRANSPORT, HTTP, CURL };

// One row of the table below. Rows are filled by position, so the order of the fields matters: a
// new field belongs at the end, with a default, or the existing rows shift.
struct TransportOutcome {
    const char* name;
    std::function<Reply()> reply; // null: nothing scripted
    Thrown thrown;
    std::int64_t httpStatus = 0;
    // Expected of the 403 row and of no other; 404 and 503 expect false.
    bool clientError = false;
    bool certificateFailure = false;
    // 0 means that any libcurl code is accepted, as in the row that closes in mid-answer.
    long curlCode = 0;
    std::string message = {};   // expected text (HTTP/1.1); empty: not checked
    // HTTP/2 carries no reason phrase, so "404 Not Found" becomes just "404". When this is empty,
    // message is expected over both protocols.
    std::string messageH2 = {}; // expected text over h2 when it differs
    bool foreignCa = false;
    bool refusedPort = false;
    std::size_t maxResponseSize = 0; // 0: the default
    // In microseconds, so 10 s. The silent server row lowers it to 400000, 0.4 s, to end soon.
    apr_interval_time_t timeout = 10000000;
};

class HttpTransportOutcomes : public testing::TestWithParam<TransportOutcomeProtocol> {};

} // namespace

// Each row gets a new transport, while the server is shared by all rows of a run. The exception is
// first caught and kept, then thrown again for the checks, and after most failures the same
// transport has to manage a second send.
TEST_P(HttpTransportOutcomes, EachOutcomeGivesItsExceptionAndTheTransportStaysUsable)
{
    const bool h2 = GetParam().h2;
    TestMonitoringServer::Options options;
    options.transport = TestMonitoringServer::Transport::TLS;
    options.certificates = &curltest::certificates();
    options.offerH2 = h2;
    TestMonitoringServer server(options);

    // Returns a function that makes the reply when its row is run. The inner lambda copies code,
    // because the parameter is gone once the outer call returns.
    const auto status = [](int code) { return [code] { return Reply::withStatus(code); }; };
    const auto zstdOf = [](std::size_t size) {
        return [size] {
            Reply reply;
            reply.body = patterned(size);
            reply.encoding = Encoding::ZSTD;
            return reply;
        };
    };
    // With a cap of 4096, the compressed rows fail on the size they declare and give a plain
    // TransportException, while the uncompressed one is cut off during the transfer and gives
    // CURLE_WRITE_ERROR.
    const std::vector<TransportOutcome> outcomes = {
        {"ok", nullptr, Thrown::NONE},
        {"204", status(204), Thrown::NONE},
        {"404", status(404), Thrown::HTTP, 404, false, false, 0,
         "non-success http response: 404 Not Found", "non-success http response: 404"},
        {"403", status(403), Thrown::HTTP, 403, true, false, 0,
         "non-success http response: 403 Forbidden", "non-success http response: 403"},
        {"503", status(503), Thrown::HTTP, 503, false},
        {"refused port", nullptr, Thrown::CURL, 0, false, false, CURLE_COULDNT_CONNECT, "", "",
         false, true},
        {"foreign CA", nullptr, Thrown::CURL, 0, false, true, CURLE_PEER_FAILED_VERIFICATION, "",
         "", true},
        {"close in mid-answer",
         [] {
             Reply reply = Reply::withFault(Fault::RESET_IN_BODY);
             reply.body = patterned(100000);
             return reply;
         },
         Thrown::CURL},
        {"garbage compressed answer",
         [] {
             // The header promises zstd but the body is plain text, so the transfer itself
             // succeeds and the decoder fails. That is why a TRANSPORT outcome and not a CURL one
             // is expected.
             Reply reply = Reply::text("definitely not zstd");
             reply.headers.emplace_back("Content-Encoding", "zstd");
             return reply;
         },
         Thrown::TRANSPORT, 0, false, false, 0, "zstd parsing error"},
        {"lying snappy size",
         [] {
             Reply reply = Reply::withFault(Fault::LYING_COMPRESSED_SIZE);
             reply.body = patterned(3000);
             return reply;
         },
         Thrown::TRANSPORT, 0, false, false, 0, "snappy parsing error"},
        {"declared size over the cap", zstdOf(5000), Thrown::TRANSPORT, 0, false, false, 0,
         "declared uncompressed response size 5000 exceeds the limit of 4096 bytes", "", false,
         false, 4096},
        {"frames together over the cap",
         [] {
             // Each frame declares 3000 bytes and would fit the cap of 4096 by itself. Their sum
             // of 6000 does not, so the limit has to be applied to all frames together.
             Reply reply = Reply::text(testserver::compress(Encoding::ZSTD, patterned(3000)) +
                                       testserver::compress(Encoding::ZSTD, patterned(3000)));
             reply.headers.emplace_back("Content-Encoding", "zstd");
             return reply;
         },
         Thrown::TRANSPORT, 0, false, false, 0,
         "declared uncompressed response size 6000 exceeds the limit of 4096 bytes", "", false,
         false, 4096},
        {"plain answer over the cap",
         [] {
             Reply reply;
             reply.body = patterned(100000);
             return reply;
         },
         Thrown::CURL, 0, false, false, CURLE_WRITE_ERROR, "", "", false, false, 4096},
        {"silent server", [] { return Reply::withFault(Fault::NEVER_ANSWER); }, Thrown::CURL, 0,
         false, false, CURLE_OPERATION_TIMEDOUT, "", "", false, false, 0, 400000},
    };

    for (const TransportOutcome& o : outcomes) {
        SCOPED_TRACE(o.name);
        // Declared in the loop body, so it exists until the end of the round; its port number goes
        // into the URL of the refused port row.
        const testserver::ClosedPort closed;
        const std::string url = o.refusedPort
                                    ? "https://127.0.0.1:" + std::to_string(closed.port()) +
                                          testserver::COMMUNICATION_PATH
                                    : server.url(testserver::COMMUNICATION_PATH);
        const auto& certificates = curltest::certificates();
        // The foreign CA did not issue the server's certificate, so the handshake has to fail with
        // CURLE_PEER_FAILED_VERIFICATION. The other rows get the matching CA.
        auto transport = makeTransport(transportSettingsFor(
            url, o.foreignCa ? certificates.foreignCaPem() : certificates.caPem()));
        transport->setTimeout(o.timeout);
        if (o.maxResponseSize != 0) {
            transport->setMaxResponseSize(o.maxResponseSize);
        }
        if (o.reply) {
            server.script(testserver::COMMUNICATION_PATH, {o.reply()});
        }
        const std::string body = "request body";
        // Stays null when send returns normally, which is how the success rows are told from the
        // failures below.
        std::exception_ptr thrown;
        try {
            transport->send(body.data(), body.size());
        } catch (...) {
            thrown = std::current_exception();
        }
        if (o.thrown == Thrown::NONE) {
            EXPECT_FALSE(thrown);
            // Rows that succeed end here, so the second send further down runs after failures
            // only.
            continue;
        }
        // Rethrowing a null exception_ptr is undefined, so the test has to stop here if nothing
        // was thrown. As a fatal check it also skips the remaining rows.
        ASSERT_TRUE(thrown);
        try {
            std::rethrow_exception(thrown);
        } catch (const TransportException& e) {
            // The casts look at the dynamic type. For 404, http is set and curl null; for a
            // time-out both are set; for a zstd parsing error both are null.
            const auto* http = dynamic_cast<const HttpTransportException*>(&e);
            const auto* curl = dynamic_cast<const CurlException*>(&e);
            EXPECT_EQ(http != nullptr, o.thrown == Thrown::HTTP || o.thrown == Thrown::CURL)
                << e.what();
            EXPECT_EQ(curl != nullptr, o.thrown == Thrown::CURL) << e.what();
            EXPECT_EQ(e.isClientError(), o.clientError);
            EXPECT_EQ(e.isCertificateFailure(), o.certificateFailure) << e.what();
            if (http != nullptr) {
                EXPECT_EQ(http->getHttpStatus(), o.httpStatus);
            }
            if (curl != nullptr) {
                EXPECT_THAT(e.what(), testing::StartsWith(
                                          "unable to perform request using https://127.0.0.1:"));
                EXPECT_THAT(e.what(), testing::HasSubstr("Totaltime: "));
                if (o.curlCode != 0) {
                    EXPECT_EQ(curl->getCode(), o.curlCode) << e.what();
                }
            }
            if (!o.message.empty()) {
                // For the 404 row, h2 compares with "non-success http response: 404" and HTTP/1.1
                // with the text ending in "Not Found".
                EXPECT_EQ(e.what(), h2 && !o.messageH2.empty() ? o.messageH2 : o.message);
            }
        } catch (...) {
            ADD_FAILURE() << "not a TransportException";
        }
        // With a closed port or the wrong CA a second send would fail again for the same reason,
        // so those rows are left out. The time-out is put back to 10 s first, since the silent
        // server row had 0.4 s; a lowered response cap stays in force.
        if (!o.refusedPort && !o.foreignCa) {
            // The same transport goes on: fresh buffers, and a fresh multi handle if needed.
            transport->setTimeout(10000000);
            const std::string again = "again";
            EXPECT_NO_THROW(transport->send(again.data(), again.size()));
        }
    }
}

namespace {

// An empty message selects the check for a CurlException with CURLE_WRITE_ERROR, a filled one the
// check for the text of a TransportException.
struct HostileAnswer {
    const char* name;
    std::function<Reply()> reply;
    std::size_t maxResponseSize; // 0: the transport's default
    std::string message;         // start of the expected text; empty: a libcurl write error
};

} // namespace

// An answer without end or one that expands past the limit fails its exchange, the response
// buffer never grows past the limit, and what it took is given back afterwards.
TEST_P(HttpTransportOutcomes, HostileAnswersFailAndGiveTheirMemoryBack)
{
    TestMonitoringServer::Options options;
    options.transport = TestMonitoringServer::Transport::TLS;
    options.certificates = &curltest::certificates();
    options.offerH2 = GetParam().h2;
    TestMonitoringServer server(options);

    // 64 bits wide, so the products below are computed in that width: 399 * MiB is 418381824 and
    // 64 * MiB is 67108864, the numbers in the expected texts. The default limit named there,
    // 25165824, is 24 * MiB.
    constexpr std::uint64_t MiB = 1024 * 1024;
    // Endless bodies are stopped while they arrive, the inflating ones by the size they declare.
    // In the last row 99000 is below 100000, but more than 1000 compressed bytes lie beside it;
    // the expected text ends before their count, which depends on the compressor.
    const std::vector<HostileAnswer> answers = {
        {"endless chunked body", [] { return Reply::withFault(Fault::ENDLESS_BODY); }, 4 * MiB, ""},
        {"endless chunked body, default limit",
         [] { return Reply::withFault(Fault::ENDLESS_BODY); }, 0, ""},
        // About 19 MiB on the wire: below the default limit, its expansion far above.
        {"399 MiB snappy answer", [] { return Reply::inflating(Encoding::SNAPPY, 399 * MiB); }, 0,
         "declared uncompressed response size 418381824 exceeds the limit of 25165824 bytes"},
        {"64 MiB zstd answer", [] { return Reply::inflating(Encoding::ZSTD, 64 * MiB); }, 0,
         "declared uncompressed response size 67108864 exceeds the limit of 25165824 bytes"},
        // The expansion alone fits; with the compressed bytes beside it, it does not.
        {"snappy answer just below the limit",
         [] { return Reply::inflating(Encoding::SNAPPY, 99000); }, 100000,
         "declared uncompressed response size 99000 and the "},
    };
    for (const HostileAnswer& a : answers) {
        SCOPED_TRACE(a.name);
        TransportSettings settings = transportSettingsFor(
            server.url(testserver::COMMUNICATION_PATH), curltest::certificates().caPem());
        if (a.maxResponseSize != 0) {
            // Here the limit comes in through the settings, before the transport is built; the
            // outcomes test uses setMaxResponseSize on a finished one. Without either, the default
            // applies.
            settings.maxResponseSize = a.maxResponseSize;
        }
        auto transport = makeTransport(settings);
        // The bound, not the time-out, must end the exchange: tens of MiB over TLS take long
        // on a busy sanitized run.
        transport->setTimeout(120000000);
        // Taken before the first send, as the measure for what has to be given back after the
        // failure.
        const std::size_t startCapacity = transport->responseCapacity();
        server.script(testserver::COMMUNICATION_PATH, {a.reply()});
        try {
            transport->send("body", 4);
            ADD_FAILURE() << "the answer was taken";
        } catch (const CurlException& e) {
            // The handler for CurlException has to stand before the one for its base
            // TransportException, which would otherwise take both kinds.
            EXPECT_TRUE(a.message.empty()) << e.what();
            EXPECT_EQ(e.getCode(), CURLE_WRITE_ERROR) << e.what();
        } catch (const TransportException& e) {
            EXPECT_THAT(e.what(), testing::StartsWith(a.message));
            // StartsWith with an empty text matches everything, so the check above cannot notice a
            // decoding error where a write error was expected; this one does.
            EXPECT_FALSE(a.message.empty()) << e.what();
        }
        // Capacity and not size is compared: clearing the buffer would leave its memory in place
        // and fail here if it had grown.
        EXPECT_LE(transport->responseCapacity(), startCapacity);
        // The one scripted reply is used up, so this send gets the server's unscripted answer,
        // which has an empty body. Any text here would be left over from the failed exchange.
        EXPECT_EQ(sent(transport->send("again", 5)), "") << "the transport stays usable";
    }
}

// The largest answer the limit allows arrives whole, in many pieces, and the buffer holding it
// stays within the limit; a compressed one whose bytes and expansion fit is taken too.
TEST_P(HttpTransportOutcomes, AnswersUpToTheLimitArriveWholeWithinIt)
{
    TestMonitoringServer::Options options;
    options.transport = TestMonitoringServer::Transport::TLS;
    options.certificates = &curltest::certificates();
    options.offerH2 = GetParam().h2;
    TestMonitoringServer server(options);
    TransportSettings settings = transportSettingsFor(server.url(testserver::COMMUNICATION_PATH),
                                                      curltest::certificates().caPem());
    // The limit is inclusive: the first answer has exactly 100000 bytes and is accepted. For the
    // second, the 90000 bytes of expansion leave at most 10000 for the compressed ones.
    settings.maxResponseSize = 100000;
    auto transport = makeTransport(settings);

    const std::string full = patterned(100000);
    server.script(testserver::COMMUNICATION_PATH,
                  {Reply::text(full), Reply::inflating(Encoding::ZSTD, 90000)});
    EXPECT_EQ(sent(transport->send("body", 4)), full);
    // A buffer that simply doubled would pass the limit, going from 65536 to 131072 for this
    // answer, so its growth has to be capped as well.
    EXPECT_LE(transport->responseCapacity(), 100000u);
    // An inflating reply expands to zero bytes, so the expected string is built with an explicit
    // length.
    EXPECT_EQ(sent(transport->send("body", 4)), std::string(90000, '\0'));
    EXPECT_LE(transport->responseCapacity(), 100000u);
}

// Runs each TEST_P of the suite once per protocol. The lambda replaces the default numbering, so a
// failure ends in /Http1Tls or /H2Tls.
INSTANTIATE_TEST_SUITE_P(Protocols, HttpTransportOutcomes,
                         testing::Values(TransportOutcomeProtocol{false, "Http1Tls"},
                                         TransportOutcomeProtocol{true, "H2Tls"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Interrupts, time-outs, connections, redirects, statistics

namespace {

// A transport with a long time-out to a server that never answers.
std::unique_ptr<HttpTransport> silentExchange(TestMonitoringServer& server)
{
    // A route answers each request to the path until it is replaced, unlike a script, whose
    // replies are used one by one.
    server.route(testserver::COMMUNICATION_PATH,
                 [](const auto&) { return Reply::withFault(Fault::NEVER_ANSWER); });
    auto transport =
        makeTransport(transportSettingsFor(server.url(testserver::COMMUNICATION_PATH)));
    // 30 s, far above the 5 s and 10 s the callers allow, so an exchange that ends in time was
    // ended by what the test did and not by this time-out.
    transport->setTimeout(30000000);
    return transport;
}

} // namespace

TEST(HttpTransportTest, InterruptEndsASilentExchangeWithAnExceptionAndHoldsUntilReset)
{
    TestMonitoringServer server;
    auto transport = silentExchange(server);

    // send blocks this thread, so the interrupt has to come from another one. It waits until the
    // server has seen the request, then 100 ms more, so that send is already waiting for the
    // answer. The future of std::async joins in its destructor, so the captured references stay
    // valid for the task.
    auto interrupter = std::async(std::launch::async, [&] {
        server.waitForRequests(1, 5s);
        std::this_thread::sleep_for(100ms);
        return transport->interrupt();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(transport->send("body", 4), TransportException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s)
        << "ended by the wake-up, not the time-out";
    EXPECT_EQ(interrupter.get(), CURLM_OK);

    // Later sends fail at once without reaching the server, until the interrupt is reset.
    const std::size_t seen = server.requestCount();
    EXPECT_THROW(transport->send("body", 4), TransportException);
    // An unchanged count proves that the send failed before any request went out.
    EXPECT_EQ(server.requestCount(), seen);

    // The route is changed before the reset, or the next send would wait for the silent server
    // again.
    server.route(testserver::COMMUNICATION_PATH, [](const auto&) { return Reply::text("fine"); });
    transport->resetInterrupt();
    EXPECT_EQ(sent(transport->send("body", 4)), "fine");
}

TEST(HttpTransportTest, ANewTimeoutReachesTheRunningExchange)
{
    TestMonitoringServer server;
    auto transport = silentExchange(server);

    // Negative values are refused by both setters. The time-out of 30 s has to survive these
    // calls, otherwise the test below would not show the effect of the new one.
    EXPECT_THROW(transport->setTimeout(-1), util::IllegalArgumentException);
    EXPECT_THROW(transport->setTimeouts(-1, 1000), util::IllegalArgumentException);

    auto shortener = std::async(std::launch::async, [&] {
        server.waitForRequests(1, 5s);
        // 300000 microseconds, 0.3 s, set while send is already waiting in the other thread. The
        // exchange has to end with the libcurl time-out well before the original 30 s.
        transport->setTimeout(300000);
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        transport->send("body", 4);
        ADD_FAILURE() << "no time-out";
    } catch (const CurlException& e) {
        EXPECT_EQ(e.getCode(), CURLE_OPERATION_TIMEDOUT) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // get() also rethrows anything the task threw, so a failing setTimeout is not lost.
    shortener.get();
}

TEST(HttpTransportTest, ManySendsShareOneConnection)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "h2 over TLS" : "HTTP/1.1");
        // offerH2 is not set here; the TLS run relies on its default, as it expects HTTP/2 below.
        TestMonitoringServer::Options options;
        if (tls) {
            options.transport = TestMonitoringServer::Transport::TLS;
            options.certificates = &curltest::certificates();
        }
        TestMonitoringServer server(options);
        auto transport =
            makeTransport(transportSettingsFor(server.url(testserver::COMMUNICATION_PATH),
                                               tls ? curltest::certificates().caPem() : ""));
        for (int i = 0; i < 5; ++i) {
            // The sizes run from 3000 to 3004, so the sum expected below is 5 * 3000 + (0 + 1 + 2
            // + 3 + 4) = 15010, with 3000 as the smallest.
            const std::string body = patterned(3000 + i);
            transport->send(body.data(), body.size());
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 5u);
        EXPECT_EQ(server.connectionCount(), 1);
        EXPECT_EQ(requests.back().protocol, tls ? "HTTP/2" : "HTTP/1.1");

        const auto statistics = transport->takeTransferStatistics();
        EXPECT_EQ(statistics.transferTimeMs.count, 5u);
        EXPECT_EQ(statistics.uploadedBytes.sum, 5 * 3000 + 10);
        EXPECT_EQ(statistics.uploadedBytes.min, 3000);
        // Taking the statistics also empties them, so a second call at once finds no entries.
        EXPECT_EQ(transport->takeTransferStatistics().uploadedBytes.count, 0u);
    }
}

TEST(HttpTransportTest, AnAvailabilityCheckConnectionIsReused)
{
    TestMonitoringServer server;
    const std::string url = server.url(testserver::COMMUNICATION_PATH);
    // The easy handle writes into this object, so it is declared first and destroyed after the
    // handle.
    curltest::Received received;
    auto check = curltest::makeEasy(url, received);
    check->setMethodHead();
    auto multi = std::make_unique<communication::detail::CurlMulti>(
        communication::detail::CurlMulti::BaseCtorTag{});
    multi->add(check);
    // perform returns true as long as the transfer is running; the result is read once it has
    // returned false.
    while (multi->perform(100ms)) {
    }
    ASSERT_EQ(check->getResult(), CURLE_OK);
    // The multi handle is reset before it is passed on, and the count at the end shows that the
    // open connection survives this. Ownership then moves into the container.
    multi->reset();
    auto resources =
        std::make_shared<communication::HttpTransportResourceContainer>(std::move(multi));

    // This first URL is a placeholder to which nothing is sent; setUrl replaces it and brings in
    // the resources of the check.
    auto transport = makeTransport(transportSettingsFor("http://127.0.0.1:1/none"));
    transport->setUrl(url, {}, {}, resources);
    transport->send("body", 4);
    EXPECT_EQ(transport->getUrl(), url);
    // The HEAD request of the check and the POST of the transport together opened one connection.
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST(HttpTransportTest, RedirectsRepostButNeverFromHttpsToCleartext)
{
    TestMonitoringServer plain;
    plain.route("/moved", [](const auto&) { return Reply::text("moved here"); });
    // For a 302 libcurl by default turns a POST into a GET without a body, so the checks on method
    // and body below show that the transport asks it to repost.
    plain.script(testserver::COMMUNICATION_PATH, {Reply::redirect(plain.url("/moved"), 302)});
    auto transport = makeTransport(transportSettingsFor(plain.url(testserver::COMMUNICATION_PATH)));
    EXPECT_EQ(sent(transport->send("body", 4)), "moved here");
    const auto requests = plain.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].decodedBody, "body");

    TestMonitoringServer::Options options;
    options.transport = TestMonitoringServer::Transport::TLS;
    options.certificates = &curltest::certificates();
    TestMonitoringServer secure(options);
    secure.script(testserver::COMMUNICATION_PATH, {Reply::redirect(plain.url("/moved"), 302)});
    // Forgets the two requests of the first half, so that the count of 0 at the end speaks for the
    // redirect from TLS alone.
    plain.clearRequests();
    auto tlsTransport = makeTransport(transportSettingsFor(
        secure.url(testserver::COMMUNICATION_PATH), curltest::certificates().caPem()));
    try {
        tlsTransport->send("body", 4);
        ADD_FAILURE() << "followed to cleartext";
    } catch (const CurlException& e) {
        // libcurl gives this code when a redirect leads to a scheme that is not allowed, before it
        // connects to the target.
        EXPECT_EQ(e.getCode(), CURLE_UNSUPPORTED_PROTOCOL) << e.what();
    }
    EXPECT_EQ(plain.requestCount(), 0u);
}

TEST(HttpTransportTest, RecordsEveryBodyInTheCompressionStatistics)
{
    TestMonitoringServer server;
    auto settings = transportSettingsFor(server.url(testserver::COMMUNICATION_PATH));
    settings.compression = {communication::COMPRESSION_ZSTD, 2048, ""};
    logtest::RecordingLog log;
    std::int64_t now = 0;
    // The clock is a lambda that reads now by reference, so the test moves time by assigning to
    // it. The log and now are declared before the statistics that use them and so outlive them.
    auto stats =
        std::make_shared<communication::CompressionStats>(&log, "ASYNC", [&now] { return now; });
    auto transport = makeTransport(settings);
    transport->setCompressionStats(stats);
    transport->setDebugCompression(true);
    // 100 bytes are below the threshold of 2048 and go out plain, yet the body has to be counted:
    // the line below says Msgs(2).
    const std::string small(100, 'a');
    transport->send(small.data(), small.size());
    const std::string large(1 << 20, 'b');
    // Time jumps before the second send, so the interval is over by then and one line, covering
    // both bodies, is written.
    now = 60000000000;
    transport->send(large.data(), large.size());
    const auto lines = log.containing("[compression]");
    ASSERT_EQ(lines.size(), 1u);
    // Both bodies together are 100 + 1048576 bytes, which prints as 1.00 MiB. The expected text
    // stops before the compressed size, since that depends on the zstd library.
    EXPECT_THAT(lines[0], testing::StartsWith("[compression] ASYNC: 'zstd', Interval[Msgs(2), "
                                              "Size(1.00 MiB => "));
}
