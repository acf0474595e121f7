/*
 * Drives the span exporter against a local test server and checks what arrives there and how
 * failures come back. A helper builds an exporter with a fixed identity, from which the
 * User-Agent, host and authorization headers are expected to be formed. Scripted replies then
 * stand for a refusing or vanishing server, and the exporter must remain usable after each of
 * them. The agent id may still be undrawn when the exporter is built, but it must exist by the
 * time of a send.
 */
#include "LogTestSupport.h"

#include <agent/communication/exporter/SpanHttpExporter.h>
#include <communication/detail/CurlException.h>
#include <communication/detail/CurlWrappers.h>
#include <communication/detail/HttpTransportException.h>
#include <util/BaseException.h>

#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace spanexportertest {

using agent::communication::AgentId64;
using agent::communication::exporter::SpanHttpExporter;
using testserver::Reply;
using testserver::TestMonitoringServer;

// The log check searches for the part after the scheme word, so the secret is found even if it is
// printed without its prefix.
constexpr const char* TOKEN = "Api-Token span-secret-42";

// The default id 0xab12 appears in the User-Agent padded to 16 hex digits. The id is taken by
// value, yet the test with a deferred id relies on the exporter seeing the caller's later
// initialization.
std::unique_ptr<SpanHttpExporter> makeExporter(const TestMonitoringServer& server, util::Log* log,
                                               AgentId64 id = AgentId64::fromValue(0xab12))
{
    communication::TransportSettings settings;
    settings.url = server.url(testserver::SPAN_EXPORT_PATH);
    SpanHttpExporter::Identity identity;
    identity.clientHost = "host-a";
    identity.authorization = TOKEN;
    identity.versionNumbers = {1, 305, 12};
    identity.versionBuild = "20261215-101500";
    identity.agentId = std::move(id);
    auto exporter = std::make_unique<SpanHttpExporter>(communication::detail::CurlShare::create(),
                                                       settings, std::move(identity), log);
    exporter->setTimeouts(2'000'000, 5'000'000);
    return exporter;
}

TEST(SpanHttpExporterTest, PostsWithItsContentTypeUserAgentAndFixedHeaders)
{
    TestMonitoringServer server;
    logtest::RecordingLog log;
    auto exporter = makeExporter(server, &log);
    // Turns on the transfer output that the loop at the end searches for the token; without it
    // that loop would prove little.
    exporter->setVerbose(true);
    const std::string first = "span export bytes";
    exporter->send(first.data(), first.size());
    // A second, much longer body through the same exporter (3000 bytes after 17) shows that
    // nothing of the first request's size or content sticks.
    const std::string second(3000, 'x');
    exporter->send(second.data(), second.size());

    const auto requests = server.requests();
    ASSERT_EQ(2U, requests.size());
    for (const auto& request : requests) {
        EXPECT_EQ("POST", request.method);
        EXPECT_EQ(testserver::SPAN_EXPORT_PATH, request.path);
        EXPECT_EQ("application/x-zq-span-export", request.header("Content-Type"));
        EXPECT_EQ("sorbanix/1.305.12.20261215-101500 0x000000000000ab12 host-a",
                  request.header("User-Agent"));
        EXPECT_EQ("host-a", request.header("X-Client-Host"));
        EXPECT_EQ(TOKEN, request.header("Authorization"));
    }
    EXPECT_EQ(first, requests[0].decodedBody);
    EXPECT_EQ(second, requests[1].decodedBody);
    // The verbose transfer output never shows the token.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.text.find("span-secret-42")) << line.text;
    }
}

TEST(SpanHttpExporterTest, FailuresComeAsTheirExceptions)
{
    TestMonitoringServer server;
    auto exporter = makeExporter(server, nullptr);
    // Four replies serve three sends. The third send meets a close on the reused connection,
    // libcurl repeats it by itself, and the repeat must meet a close as well. With a single close
    // the repeat would get the route's normal answer and the send would succeed.
    server.script(testserver::SPAN_EXPORT_PATH,
                  // libcurl tries a request again once when a reused connection closes on it.
                  {Reply::withStatus(403), Reply::withStatus(503),
                   Reply::withFault(testserver::Fault::CLOSE_WITHOUT_ANSWER),
                   Reply::withFault(testserver::Fault::CLOSE_WITHOUT_ANSWER)});
    const std::string body = "b";
    try {
        exporter->send(body.data(), body.size());
        ADD_FAILURE() << "403 accepted";
    } catch (const communication::detail::CurlException&) {
        ADD_FAILURE() << "403 as a transfer failure";
    } catch (const communication::detail::HttpTransportException& e) {
        // For curl a transfer that ends in a 403 is a success, so the failure has to come as the
        // HTTP exception with its status.
        EXPECT_EQ(403, e.getHttpStatus());
    }
    try {
        exporter->send(body.data(), body.size());
        ADD_FAILURE() << "503 accepted";
    } catch (const communication::detail::HttpTransportException& e) {
        EXPECT_EQ(503, e.getHttpStatus());
    }
    try {
        exporter->send(body.data(), body.size());
        ADD_FAILURE() << "a dropped connection accepted";
    } catch (const communication::detail::CurlException& e) {
        EXPECT_EQ(CURLE_GOT_NOTHING, e.getCode());
        // The time depends on the machine, so only its sign is checked.
        EXPECT_GE(e.getTotalTime(), 0.0);
    }
    // The exporter goes on after failures.
    const std::size_t before = server.requestCount();
    exporter->send(body.data(), body.size());
    EXPECT_EQ(before + 1, server.requestCount());
}

TEST(SpanHttpExporterTest, AnIdThatWasNeverDrawnStopsTheSendUntilItExists)
{
    TestMonitoringServer server;
    // Created without a value; it gets one only in initialize() below.
    AgentId64 deferred(true);
    auto exporter = makeExporter(server, nullptr, deferred);
    const std::string body = "b";
    try {
        exporter->send(body.data(), body.size());
        ADD_FAILURE() << "sent without an id";
    } catch (const util::BaseException& e) {
        EXPECT_EQ("Agent ID not yet initialized", e.getMessage());
    }
    // The send failed while the request was being prepared: nothing reached the server.
    EXPECT_EQ(0U, server.requestCount());
    deferred.initialize();
    exporter->send(body.data(), body.size());
    ASSERT_EQ(1U, server.requestCount());
    // The drawn value is not known beforehand, so the expected header is formatted from the id
    // itself.
    EXPECT_EQ(fmt::format("sorbanix/1.305.12.20261215-101500 0x{:016x} host-a", deferred.get()),
              server.requests()[0].header("User-Agent"));
}

// The numbers are joined by dots and a non-empty build is appended. An empty build adds no
// trailing dot ({7} with "" gives "7"), a first number of -5 is written as -1, and an empty list
// also gives "-1".
TEST(SpanHttpExporterTest, VersionTextJoinsWhatIsPresent)
{
    struct Case {
        std::vector<std::int64_t> numbers;
        std::optional<std::string> build;
        std::string text;
    };
    const std::vector<Case> cases{{{1, 2, 3}, "b", "1.2.3.b"},
                                  {{1, 2, 3}, std::nullopt, "1.2.3"},
                                  {{-5, 2}, std::nullopt, "-1.2"},
                                  {{7}, "", "7"},
                                  {{}, std::nullopt, "-1"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, SpanHttpExporter::versionText(c.numbers, c.build));
    }
}

} // namespace spanexportertest
