/*
 * Drives a CoreDispatcher against small local HTTP servers to check which URL it settles on at the
 * first connect, on later switches and when a certificate cannot be verified, and how settings
 * reach its connections. Apart from the check of the endpoint limit, each test calls build() and
 * then initialize(), and some go on to feed new server groups and ask for a switch. Results are
 * read from the returned status, the current URL, the captured log and the request counts of the
 * servers. GoogleTest makes a new fixture for each test, so logs and counts start empty and no
 * test depends on another.
 */
#include "CoreDispatcherTestSupport.h"

#include <agent/communication/dispatcher/ConnectionList.h>
#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace coredispatchertest {

using agent::communication::dispatcher::CoreDispatcher;
using agent::communication::dispatcher::SwitchUrlReason;
using testserver::ClosedPort;
using testserver::Reply;
using testserver::TestMonitoringServer;
using namespace std::chrono_literals;

/// Three servers at once: one down, one answering 503, one that works.
class CoreDispatcherSwitchTest : public ::testing::Test {
protected:
    CoreDispatcherSwitchTest()
    {
        // Set before any test connects, so even the first request gets the 503. This server
        // accepts the connection and fails at HTTP level, which the dispatcher reports as status
        // 2, while the closed port gives status 3.
        unavailable.route(testserver::COMMUNICATION_PATH, [](const testserver::RecordedRequest&) {
            return Reply::withStatus(503);
        });
    }

    std::string downUrl() const
    {
        return "http://127.0.0.1:" + std::to_string(closed.port()) + "/communication";
    }
    std::string unavailableUrl() const { return unavailable.url(testserver::COMMUNICATION_PATH); }
    std::string okUrl() const { return ok.url(testserver::COMMUNICATION_PATH); }
    /// A TLS server that shows a certificate of the second (fallback) CA.
    static TestMonitoringServer::Options secondCaOptions()
    {
        // caConfig() names the test CA first, so a handshake with this server can only succeed
        // through the fallback file.
        TestMonitoringServer::Options options;
        options.transport = TestMonitoringServer::Transport::TLS;
        options.certificates = &certificates();
        options.useFallbackCertificate = true;
        return options;
    }
    /// The test CA first, then the given fallback file.
    static agent::CAInfoConfig caConfig(const std::string& fallback)
    {
        agent::CAInfoConfig ca;
        ca.defaultServerCAInfo = certificates().caFile();
        ca.fallbackServerCAInfo = fallback;
        return ca;
    }
    // The placeholder matches no URL, so a missing current URL shows up as a readable mismatch
    // instead of an exception.
    std::string currentUrl() { return harness.dispatcher->getCurrentUrl().value_or("<none>"); }

    ClosedPort closed;
    TestMonitoringServer unavailable;
    TestMonitoringServer ok;
    // Declared after the servers, so it is destroyed before them.
    DispatcherHarness harness;
    // Handed to regularSwitchUrl() and left false throughout, so no switch here is asked to stop
    // early.
    std::atomic<bool> stop{false};
};

TEST_F(CoreDispatcherSwitchTest, LimitingTheInitialEndpointsTakesTheFirstUrlAlone)
{
    using Groups = agent::InitialPrioUrisT;
    const Groups initial = {{"a", "b", "c"}, {"d"}};
    // With a limit of 3, "a" becomes a group of its own, "b" and "c" use up the other two places,
    // and "d" is dropped.
    EXPECT_EQ(CoreDispatcher::limitInitialEndpoints(3, initial), (Groups{{"a"}, {"b", "c"}}));
    EXPECT_EQ(CoreDispatcher::limitInitialEndpoints(1, initial), (Groups{{"a"}}));
    // The empty leading group is skipped, so "a" is still the one split off. The limit of 10
    // exceeds the four URLs, so none is lost.
    EXPECT_EQ(CoreDispatcher::limitInitialEndpoints(10, {{}, {"a", "b"}, {"c", "d"}}),
              (Groups{{"a"}, {"b"}, {"c", "d"}}));
    EXPECT_TRUE(CoreDispatcher::limitInitialEndpoints(0, initial).empty());
}

TEST_F(CoreDispatcherSwitchTest, InitializePicksTheFirstReachableUrl)
{
    harness.build();
    // The rejected empty list leaves the dispatcher uninitialized, so the next call on the same
    // object may still succeed.
    EXPECT_THROW(harness.initialize({}), util::IllegalArgumentException);
    // A time-out of 0 ms still allows one full pass: refused, then 503, then the working server.
    const auto result = harness.initialize({{downUrl()}, {unavailableUrl()}, {okUrl()}}, 10, 0ms);
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(currentUrl(), okUrl());
    EXPECT_TRUE(harness.log.contains("Connected to " + okUrl(), util::Log::LEVEL_INFO));
    // After a successful connect a second initialize() is a usage error, even with a URL that
    // works.
    EXPECT_THROW(harness.initialize({{okUrl()}}), util::AssertionErrorException);
}

TEST_F(CoreDispatcherSwitchTest, InitializeRetriesOnlyAfterAConnectionFailure)
{
    // An HTTP status error ends the connect after one pass, time left or not.
    harness.build();
    // The limit of 1 cuts off the working URL, so only the 503 is left to decide the result.
    auto result = harness.initialize({{unavailableUrl()}, {okUrl()}}, 1, 5000ms);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.message, "http status: 503");
    EXPECT_TRUE(harness.log.contains("Initial connect: using limited set of 1 initial URLs",
                                     util::Log::LEVEL_INFO));
    // Both counts being 1 means the only such message is the "->" form, so the time-out message,
    // which also ends in "giving up", was not logged.
    EXPECT_EQ(harness.log.containing("giving up").size(), 1u);
    EXPECT_EQ(harness.log.containing("-> giving up").size(), 1u);
    EXPECT_EQ(currentUrl(), unavailableUrl()); // the first initial URL, for later switches

    // A connection failure retries every 0.5 s until the time-out.
    DispatcherHarness second;
    second.build();
    // Attempts fall at about 0, 0.5 and 1.0 s, so at least two waits fit into 1.2 s.
    result = second.initialize({{downUrl()}}, 10, 1200ms);
    EXPECT_EQ(result.status, 3);
    EXPECT_GE(second.log.containing("retrying after 0.5s").size(), 2u);
    EXPECT_TRUE(second.log.contains("Initial connect: not successful within 1.2s - giving up",
                                    util::Log::LEVEL_INFO));

    DispatcherHarness none;
    none.build();
    // The URL works, so the failure comes from the limit of 0 alone, which leaves an empty list.
    result = none.initialize({{okUrl()}}, 0, 1000ms);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.message, "no endpoint to connect to");
    EXPECT_TRUE(
        none.log.contains("Initial connect: limitInitialEndpoints = 0", util::Log::LEVEL_INFO));
}

TEST_F(CoreDispatcherSwitchTest, RegularSwitchHonoursPrioritiesAndPinnedConnections)
{
    harness.build();
    ASSERT_EQ(harness.initialize({{unavailableUrl()}, {okUrl()}}).status, 0);
    // Pinned to the URL that is also current, so the two connections differ only once the switch
    // has happened.
    std::unique_ptr<agent::communication::dispatcher::ISyncConnection> pinned =
        harness.dispatcher->createPinnedSyncConnection(okUrl());
    std::unique_ptr<agent::communication::dispatcher::ISyncConnection> following =
        harness.dispatcher->createSyncConnection();
    TestMonitoringServer preferred;
    // The higher key is tried first: group 5 fails on the closed port, then succeeds on its second
    // entry, before group 1 gets a turn.
    harness.dispatcher->updateServerUris(std::map<std::int32_t, CoreDispatcher::PrioritizedUris>{
        {1, {{unavailableUrl()}}}, {5, {{downUrl()}, {preferred.url("/communication")}}}});
    EXPECT_TRUE(harness.dispatcher->isSwitchUrlRequested());
    const auto result =
        harness.dispatcher->regularSwitchUrl(SwitchUrlReason::PERIODIC_SWITCH, stop);
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_FALSE(harness.dispatcher->isSwitchUrlRequested());
    EXPECT_EQ(currentUrl(), preferred.url("/communication"));
    EXPECT_EQ(following->getConnection().getTransport()->getUrl(), preferred.url("/communication"));
    EXPECT_EQ(pinned->getConnection().getTransport()->getUrl(), okUrl());
    // The priority-1 group was never needed.
    EXPECT_EQ(unavailable.requestCount(), 1u); // the initial check only

    // The same groups again request no switch.
    harness.dispatcher->updateServerUris(std::map<std::int32_t, CoreDispatcher::PrioritizedUris>{
        {1, {{unavailableUrl()}}}, {5, {{downUrl()}, {preferred.url("/communication")}}}});
    EXPECT_FALSE(harness.dispatcher->isSwitchUrlRequested());
}

TEST_F(CoreDispatcherSwitchTest, CompressionChangesReachEveryConnectionPinnedOnesIncluded)
{
    harness.build();
    ASSERT_EQ(harness.initialize({{okUrl()}}).status, 0);
    auto pinned = harness.dispatcher->createPinnedSyncConnection(okUrl());
    // Changed after the connections exist, so the checks below show that existing ones pick up the
    // new value.
    harness.agent.runtime.registerString("communication.compression.up", "none")
        .cell()
        ->set("ZSTD");
    harness.dispatcher->updateCompressionSettings();
    EXPECT_EQ(pinned->getConnection().getTransport()->getSettings().compression.up,
              communication::COMPRESSION_ZSTD);
    std::size_t compressed = 0;
    for (agent::communication::dispatcher::Connection* c : harness.connections.connections) {
        // Each match adds 1. A connection without a transport adds 0, so the final comparison also
        // requires every connection to have one.
        compressed +=
            c->getTransport() != nullptr &&
            c->getTransport()->getSettings().compression.up == communication::COMPRESSION_ZSTD;
    }
    EXPECT_EQ(compressed, harness.connections.connections.size()); // the sender's as well
}

// An answer is unpacked into the dispatcher's allocator: every transport, the senders' and a
// pinned one included, takes answers up to that allocator's limit and no further.
TEST_F(CoreDispatcherSwitchTest, EveryTransportTakesAnswersUpToTheAllocatorsLimit)
{
    harness.build();
    ASSERT_EQ(harness.initialize({{okUrl()}}).status, 0);
    auto pinned = harness.dispatcher->createPinnedSyncConnection(okUrl());
    const std::uint64_t limit = harness.allocator.getMaxSize();
    // Checked apart from the loop, which skips connections without a transport and could otherwise
    // pass without comparing anything.
    EXPECT_EQ(pinned->getConnection().getTransport()->getSettings().maxResponseSize, limit);
    for (agent::communication::dispatcher::Connection* c : harness.connections.connections) {
        if (c->getTransport() != nullptr) {
            EXPECT_EQ(c->getTransport()->getSettings().maxResponseSize, limit);
        }
    }
}

TEST_F(CoreDispatcherSwitchTest, NothingWorkingFallsBackAndTheStrictZoneToTheUnreachableUrl)
{
    harness.build();
    ASSERT_EQ(harness.initialize({{okUrl()}, {unavailableUrl()}}).status, 0);
    // Replaces the working answer only after the connect, so now the collector and both initial
    // URLs fail.
    ok.route(testserver::COMMUNICATION_PATH,
             [](const testserver::RecordedRequest&) { return Reply::withStatus(500); });
    harness.dispatcher->updateServerUris({{downUrl()}});
    auto result = harness.dispatcher->regularSwitchUrl(SwitchUrlReason::HEARTBEAT_FAILED, stop);
    EXPECT_NE(result.status, 0);
    // The fallback is chosen by position, not by health: this URL is answering 500 at this point.
    EXPECT_EQ(currentUrl(), okUrl()); // the first initial URL
    EXPECT_EQ(harness.log.containing("Connection to all gateways failed").size(), 1u);
    EXPECT_EQ(harness.log.containing("URL " + downUrl() + " not working").size(), 1u);

    // In the strict network zone without collectors nothing reachable is left.
    harness.dispatcher->updateServerUris(CoreDispatcher::PrioritizedUris{});
    // With the collector list empty and the initial endpoints ignored, there is no candidate left,
    // hence status 3 and the placeholder URL.
    harness.dispatcher->setIgnoreInitialEndpoints(true);
    EXPECT_TRUE(harness.dispatcher->isSwitchUrlRequested());
    result = harness.dispatcher->regularSwitchUrl(SwitchUrlReason::PERIODIC_SWITCH, stop);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(currentUrl(), CoreDispatcher::UNREACHABLE_URL);
    EXPECT_TRUE(
        harness.log.contains("Strict networkzone mode active without any collector URLs set.",
                             util::Log::LEVEL_WARNING));
    // Taken after the earlier switches, so an unchanged count shows that this further switch sent
    // nothing to the initial server.
    const std::size_t before = ok.requestCount();
    harness.dispatcher->regularSwitchUrl(SwitchUrlReason::PERIODIC_SWITCH, stop);
    EXPECT_EQ(ok.requestCount(), before); // initial endpoints are ignored
}

TEST_F(CoreDispatcherSwitchTest, CertificateFailureSwitchesToTheFallbackCa)
{
    TestMonitoringServer secondCa(secondCaOptions());
    harness.build();
    // With 0 ms there is no time for a timed retry, so the change to the fallback CA and the
    // second try at the same URL must happen within the one pass.
    const auto result = harness.initialize({{secondCa.url("/communication")}}, 10, 0ms,
                                           caConfig(certificates().fallbackCaFile()));
    EXPECT_EQ(result.status, 0) << result.message;
    EXPECT_EQ(harness.log.containing("Certificate check failed with cainfo from").size(), 1u);
    EXPECT_EQ(harness.log.containing("Switching cainfo to: ").size(), 1u);
    EXPECT_EQ(currentUrl(), secondCa.url("/communication"));
}

TEST_F(CoreDispatcherSwitchTest, APeerNoConfiguredCaVerifiesIsNeverChosen)
{
    TestMonitoringServer unknownPeer(secondCaOptions());
    harness.build();
    // The server's certificate comes from the second CA, while the files given are the test CA and
    // a foreign one. Both fail, and the dispatcher must move on to the next group.
    const auto result = harness.initialize({{unknownPeer.url("/communication")}, {okUrl()}}, 10,
                                           0ms, caConfig(certificates().foreignCaFile()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(currentUrl(), okUrl());
    // Reaching okUrl() is not enough: any request recorded here would mean data was sent despite
    // the failed check. An empty list passes.
    for (const auto& request : unknownPeer.requests()) {
        ADD_FAILURE() << "the unverified peer saw a " << request.method;
    }
}

} // namespace coredispatchertest
