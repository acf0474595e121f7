#include <agent/SpanExportBackoffController.h>
#include <agent/SpanMessageProcessor.h>
#include <agent/communication/exporter/HttpExporter.h>
#include <agent/communication/exporter/SpanHttpExporter.h>
#include <communication/detail/CurlException.h>
#include <communication/detail/CurlWrappers.h>
#include <communication/detail/HttpTransportException.h>

#include <AgentLogTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace spanprocessortest {

using agent::SpanExportBackoffController;
using agent::SpanMessageProcessor;
using agent::communication::MessageAllocator;
using communication::detail::CurlException;
using communication::detail::HttpTransportException;
using Decision = SpanMessageProcessor::RetryDecision;

constexpr std::int64_t MS = 1'000'000;

/// Answers each send with the next scripted failure; without one the send succeeds.
class ScriptedExporter final : public agent::communication::exporter::HttpExporter {
public:
    void setVerbose(bool value) override { verbose = value; }
    void setConnectTimeout(apr_interval_time_t) override {}
    void setTimeout(apr_interval_time_t) override {}
    void setTimeouts(apr_interval_time_t, apr_interval_time_t) override {}
    void send(const void*, std::size_t size) override
    {
        sizes.push_back(size);
        if (!script.empty()) {
            std::function<void()> next = std::move(script.front());
            script.pop_front();
            next();
        }
    }

    /// A failed transfer with its curl code and total time in seconds.
    void failTransfer(CURLcode code, double seconds, int times = 1)
    {
        for (int i = 0; i < times; ++i) {
            script.push_back([=] { throw CurlException(code, "transfer failed", {}, seconds); });
        }
    }
    void failStatus(std::int64_t status)
    {
        script.push_back([=] { throw HttpTransportException("status", status); });
    }

    bool verbose = false;
    std::vector<std::size_t> sizes;
    std::deque<std::function<void()>> script;
};

agent::SpanExportSettings testSettings()
{
    agent::SpanExportSettings s;
    s.spanExportTimeoutMs = 60000;
    s.connectionBackoffFailureThreshold = 3;
    s.connectionBackoffDurationMs = std::chrono::milliseconds(1000);
    s.spanExportBackoffJitterMs = 0;
    s.spanExportMaxRetries = 2;
    s.spanExportFirstRetryDelayMs = 100;
    s.spanExportFirstRetryJitterMs = 0;
    s.spanExportSecondRetryDelayMs = 300;
    s.spanExportSecondRetryJitterMs = 0;
    s.spanExportRetryQueueLimit = 20;
    s.spanExportQuickRetryWindowMs = 300;
    return s;
}

class SpanMessageProcessorTest : public ::testing::Test {
protected:
    void build(const agent::SpanExportSettings& settings = testSettings(),
               std::shared_ptr<agent::communication::exporter::HttpExporter> exporter = nullptr)
    {
        auto clock = [this] { return m_now; };
        auto controller = std::make_unique<SpanExportBackoffController>(
            &m_log, static_cast<std::int64_t>(settings.connectionBackoffFailureThreshold),
            settings.connectionBackoffDurationMs.count(), settings.spanExportBackoffJitterMs,
            clock);
        m_controller = controller.get();
        m_processor = std::make_unique<SpanMessageProcessor>(
            &m_allocator, exporter != nullptr ? exporter : m_exporter, std::move(controller), true,
            &m_log, settings, clock);
    }

    SpanMessageProcessor::SharedMessage message(std::size_t size)
    {
        return std::make_shared<MessageAllocator::AutoPointer>(&m_allocator,
                                                               m_allocator.alloc(size), size);
    }

    MessageAllocator m_allocator{1 << 20};
    logtest::KeepingAgentLog m_log;
    std::shared_ptr<ScriptedExporter> m_exporter = std::make_shared<ScriptedExporter>();
    std::int64_t m_now = 1'000'000'000;
    SpanExportBackoffController* m_controller = nullptr;
    std::unique_ptr<SpanMessageProcessor> m_processor;
};

TEST_F(SpanMessageProcessorTest, TheBackoffStartsAtTheThresholdAndEndsWithItsCount)
{
    SpanExportBackoffController controller(&m_log, 3, 1000, 0, [this] { return m_now; });
    EXPECT_FALSE(controller.recordFailure());
    EXPECT_FALSE(controller.recordFailure());
    // A success between failures: they are not consecutive.
    controller.recordSuccess();
    EXPECT_FALSE(controller.recordFailure());
    EXPECT_FALSE(controller.recordFailure());
    EXPECT_FALSE(controller.isInBackoff());
    EXPECT_TRUE(controller.recordFailure());
    EXPECT_EQ(1U, m_log
                      .containing("SpanExportBackoffController: 3 consecutive failed exports, "
                                  "starting backoff for 1000ms")
                      .size());
    EXPECT_TRUE(controller.recordFailure());
    controller.recordDropped();
    controller.recordDropped();
    m_now += 999 * MS;
    EXPECT_TRUE(controller.isInBackoff());
    m_now += MS;
    EXPECT_FALSE(controller.isInBackoff());
    EXPECT_EQ(1U, m_log
                      .containing("SpanExportBackoffController: Backoff ended, 2 messages "
                                  "dropped during backoff")
                      .size());
    EXPECT_EQ(0, controller.getConsecutiveFailures());
    EXPECT_EQ(0, controller.getDroppedDuringBackoff());
    EXPECT_FALSE(controller.recordFailure());
}

// Failures while a back-off runs neither count nor push its end further out.
TEST_F(SpanMessageProcessorTest, FailuresDuringABackoffDoNotRestartIt)
{
    SpanExportBackoffController controller(&m_log, 3, 1000, 0, [this] { return m_now; });
    for (int i = 0; i < 3; ++i) {
        controller.recordFailure();
    }
    m_now += 600 * MS;
    EXPECT_TRUE(controller.recordFailure());
    EXPECT_TRUE(controller.recordFailure());
    EXPECT_EQ(3, controller.getConsecutiveFailures());
    m_now += 400 * MS;
    EXPECT_FALSE(controller.isInBackoff()) << "over 1000 ms after its start";
    EXPECT_EQ(1U, m_log.containing("consecutive failed exports, starting backoff").size());
}

// A back-off lasts its duration plus a random part of the jitter: the logged length, which the
// back-off keeps to the millisecond, differs from one back-off to the next.
TEST_F(SpanMessageProcessorTest, TheJitterLengthensEachBackoffByARandomPart)
{
    constexpr std::int64_t DURATION = 1000;
    constexpr std::int64_t JITTER = 1'000'000;
    const std::string starting = "starting backoff for ";
    std::vector<std::int64_t> lengths;
    for (int i = 0; i < 3; ++i) {
        m_log.clear();
        SpanExportBackoffController controller(&m_log, 1, DURATION, JITTER,
                                               [this] { return m_now; });
        const std::int64_t start = m_now;
        ASSERT_TRUE(controller.recordFailure());
        const std::vector<std::string> lines = m_log.containing(starting);
        ASSERT_EQ(1U, lines.size());
        const std::int64_t length =
            std::stoll(lines.front().substr(lines.front().find(starting) + starting.size()));
        EXPECT_GE(length, DURATION);
        EXPECT_LT(length, DURATION + JITTER);
        m_now = start + (length - 1) * MS;
        EXPECT_TRUE(controller.isInBackoff()) << length;
        m_now = start + length * MS;
        EXPECT_FALSE(controller.isInBackoff()) << length;
        lengths.push_back(length);
    }
    // Each length is 1000 with a chance of one in a million.
    EXPECT_TRUE(std::any_of(lengths.begin(), lengths.end(), [](std::int64_t length) {
        return length != DURATION;
    })) << lengths[0];
}

TEST_F(SpanMessageProcessorTest, VeryLongDurationsHoldAtTheClocksEndInsteadOfWrapping)
{
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t durationMs;
        std::int64_t jitterMs;
    };
    // Each product with a million, or the sum with the clock, passes the int64 range.
    for (const Case& c : {Case{MAX / 1'000'000 + 1, 0}, Case{MAX, 0}, Case{MAX, MAX},
                          Case{MAX / 1'000'000 - 1, 0}}) {
        SCOPED_TRACE(c.durationMs);
        SpanExportBackoffController controller(&m_log, 1, c.durationMs, c.jitterMs,
                                               [this] { return m_now; });
        EXPECT_TRUE(controller.recordFailure());
        EXPECT_TRUE(controller.isInBackoff());
        m_now += 1000LL * 3600 * 24 * 365 * MS;
        EXPECT_TRUE(controller.isInBackoff()) << "a year later";
        m_now = 1'000'000'000;
    }
    EXPECT_EQ(agent::nanosAfter(-5, -MAX), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(agent::nanosAfter(5, 7), 7'000'005);

    // A scheduled retry far away stays in the future as well.
    agent::SpanExportSettings settings = testSettings();
    settings.spanExportFirstRetryDelayMs = MAX;
    build(settings);
    m_exporter->failTransfer(CURLE_COULDNT_CONNECT, 0.05);
    m_processor->processMessage(message(10));
    m_now += 1000LL * 3600 * 24 * 365 * MS;
    m_processor->processMessage(message(20));
    EXPECT_EQ((std::vector<std::size_t>{10, 20}), m_exporter->sizes);
    EXPECT_EQ(1U, m_processor->getRetryQueueSize());
}

TEST_F(SpanMessageProcessorTest, ANegativeRetryQueueLimitFallsBackToTheDefaultWithAWarning)
{
    agent::SpanExportSettings settings = testSettings();
    settings.spanExportRetryQueueLimit = -1;
    build(settings);
    EXPECT_EQ(1U,
              m_log.containing("Span export retry queue limit -1 is negative, using 20").size());
    for (int i = 0; i < 25; ++i) {
        m_exporter->failTransfer(CURLE_COULDNT_CONNECT, 0.05);
        m_controller->recordSuccess(); // no back-off: only the queue limit drops
        m_processor->processMessage(message(10 + static_cast<std::size_t>(i)));
    }
    EXPECT_EQ(20U, m_processor->getRetryQueueSize());
    EXPECT_EQ(5U, m_log.containing("Span export retry queue full, dropping oldest message").size());
}

TEST_F(SpanMessageProcessorTest, ARetryQueueLimitOfZeroKeepsNoFailedMessage)
{
    // Zero is a limit, not a fault: nothing is kept for a retry, and nothing is warned about.
    agent::SpanExportSettings settings = testSettings();
    settings.spanExportRetryQueueLimit = 0;
    settings.connectionBackoffFailureThreshold = 100;
    build(settings);
    for (int i = 0; i < 3; ++i) {
        m_exporter->failTransfer(CURLE_COULDNT_CONNECT, 0.05);
        m_processor->processMessage(message(10 + static_cast<std::size_t>(i)));
        EXPECT_EQ(0U, m_processor->getRetryQueueSize());
    }
    EXPECT_TRUE(m_log.containing("is negative").empty());
    m_exporter->sizes.clear();
    m_now += 1000 * MS;
    m_processor->processMessage(message(20));
    EXPECT_EQ((std::vector<std::size_t>{20}), m_exporter->sizes) << "no retry was kept";
}

TEST(SpanExportBackoff, AJitteredDurationThatOverflowsHoldsAtTheLongest)
{
    // Half of the sums overflow: each of those must be the longest duration, never the
    // unjittered one (which a short base would make a short back-off).
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t base = MAX / 2 + 1;
    int longest = 0;
    for (int i = 0; i < 64; ++i) {
        const std::int64_t millis = agent::jitteredMillis(base, MAX);
        EXPECT_GT(millis, base);
        longest += millis == MAX ? 1 : 0;
    }
    EXPECT_GT(longest, 0);
    EXPECT_EQ(MAX, agent::nanosAfter(1, agent::jitteredMillis(MAX, 10)));
}

TEST_F(SpanMessageProcessorTest, RetryRuleByCodeTimeAndAttempts)
{
    struct Case {
        int code;
        double seconds;
        std::int64_t attempts;
        Decision decision;
    };
    const std::vector<Case> cases{
        {56, 0.2, 0, Decision::RETRY_NOW},      {55, 0.3, 0, Decision::RETRY_NOW},
        {56, 0.4, 0, Decision::SCHEDULE_RETRY}, {56, 0.2, 1, Decision::SCHEDULE_RETRY},
        {7, 0.1, 0, Decision::SCHEDULE_RETRY},  {52, 59.0, 1, Decision::SCHEDULE_RETRY},
        {95, 1.0, 1, Decision::SCHEDULE_RETRY}, {7, 61.0, 0, Decision::DISCARD},
        {7, 0.1, 2, Decision::DISCARD},         {28, 0.1, 0, Decision::DISCARD},
        {56, -1.0, 0, Decision::DISCARD},       {60, 0.1, 0, Decision::DISCARD}};
    const agent::SpanExportSettings settings = testSettings();
    for (const Case& c : cases) {
        EXPECT_EQ(c.decision,
                  SpanMessageProcessor::decideRetry(settings, c.code, c.seconds, c.attempts))
            << c.code << " " << c.seconds << " " << c.attempts;
    }
}

TEST_F(SpanMessageProcessorTest, AQuickReceiveErrorIsRetriedAtOnceThenScheduled)
{
    build();
    EXPECT_TRUE(m_exporter->verbose);
    m_exporter->failTransfer(CURLE_RECV_ERROR, 0.05);
    m_processor->processMessage(message(10));
    // Sent twice in the same pass; the second went through.
    EXPECT_EQ((std::vector<std::size_t>{10, 10}), m_exporter->sizes);
    EXPECT_EQ(0U, m_processor->getRetryQueueSize());
    EXPECT_EQ(1U, m_log
                      .containing("HttpExporter: Failed to send SpanExport message of 10 bytes, "
                                  "retrying now")
                      .size());

    // Failing twice: at once, then with the second delay (the attempts are 1 by then).
    m_exporter->failTransfer(CURLE_RECV_ERROR, 0.05, 2);
    m_processor->processMessage(message(20));
    EXPECT_EQ(1U, m_processor->getRetryQueueSize());
    EXPECT_EQ(1U, m_log
                      .containing("HttpExporter: Sending SpanExport message of 20 bytes (attempt "
                                  "#2)")
                      .size());
    m_exporter->sizes.clear();
    m_now += 299 * MS;
    m_processor->processMessage(message(30));
    EXPECT_EQ((std::vector<std::size_t>{30}), m_exporter->sizes);
    m_now += MS;
    m_processor->processMessage(message(40));
    EXPECT_EQ((std::vector<std::size_t>{30, 20, 40}), m_exporter->sizes);
    EXPECT_EQ(0U, m_processor->getRetryQueueSize());
}

TEST_F(SpanMessageProcessorTest, ALongFailedTransferIsDiscardedEvenForARetryableCode)
{
    build();
    m_exporter->failTransfer(CURLE_COULDNT_CONNECT, 61.0);
    m_processor->processMessage(message(10));
    EXPECT_EQ(0U, m_processor->getRetryQueueSize());
    EXPECT_EQ(1U, m_log
                      .containing("HttpExporter: Failed to send SpanExport message of 10 bytes, "
                                  "discarding")
                      .size());
}

TEST_F(SpanMessageProcessorTest, ARefusedTokenEndsExportingForGood)
{
    build();
    m_exporter->failTransfer(CURLE_COULDNT_CONNECT, 0.1);
    m_processor->processMessage(message(10));
    ASSERT_EQ(1U, m_processor->getRetryQueueSize());
    m_exporter->failStatus(403);
    m_processor->processMessage(message(20));
    EXPECT_TRUE(m_processor->isAuthRejected());
    EXPECT_EQ(0U, m_processor->getRetryQueueSize());
    m_now += 10'000 * MS;
    m_processor->processMessage(message(30));
    m_processor->processMessage(message(40));
    EXPECT_EQ((std::vector<std::size_t>{10, 20}), m_exporter->sizes);
    EXPECT_EQ(1U, m_log
                      .containing("HttpExporter: BREV auth token rejected by cluster (HTTP 403), "
                                  "agent won't export any more")
                      .size());
}

TEST_F(SpanMessageProcessorTest, AFullRetryQueueDropsTheOldest)
{
    agent::SpanExportSettings settings = testSettings();
    settings.spanExportRetryQueueLimit = 2;
    settings.connectionBackoffFailureThreshold = 100;
    build(settings);
    for (std::size_t size = 10; size < 15; ++size) {
        m_exporter->failTransfer(CURLE_COULDNT_CONNECT, 0.1);
        m_processor->processMessage(message(size));
    }
    EXPECT_EQ(2U, m_processor->getRetryQueueSize());
    EXPECT_EQ(3U, m_log.containing("Span export retry queue full, dropping oldest message").size());
    // The two newest are what is left.
    m_exporter->sizes.clear();
    m_now += 100 * MS;
    m_processor->processMessage(message(15));
    EXPECT_EQ((std::vector<std::size_t>{13, 14, 15}), m_exporter->sizes);
}

TEST_F(SpanMessageProcessorTest, FailuresStartABackoffThatDropsAndCountsNewMessages)
{
    build();
    for (int i = 0; i < 3; ++i) {
        m_exporter->failStatus(503);
        m_processor->processMessage(message(10));
    }
    EXPECT_EQ(3U, m_log.containing("discarding. Reason: status").size());
    EXPECT_TRUE(m_controller->isInBackoff());
    m_processor->processMessage(message(20));
    m_processor->processMessage(message(30));
    EXPECT_EQ(3U, m_exporter->sizes.size());
    EXPECT_EQ(2, m_controller->getDroppedDuringBackoff());
    m_now += 1000 * MS;
    m_processor->processMessage(message(40));
    EXPECT_EQ(40U, m_exporter->sizes.back());
    EXPECT_EQ(1U, m_log.containing("Backoff ended, 2 messages dropped during backoff").size());
    // The allocator has every dropped message back.
    EXPECT_EQ(0U, m_allocator.getAllocatedSize());
}

TEST_F(SpanMessageProcessorTest, AgainstTheServerAServerErrorDiscardsAndAForbiddenAnswerStops)
{
    testserver::TestMonitoringServer server;
    server.script(testserver::SPAN_EXPORT_PATH,
                  {testserver::Reply::withStatus(500), testserver::Reply::withStatus(403)});
    communication::TransportSettings transport;
    transport.url = server.url(testserver::SPAN_EXPORT_PATH);
    agent::communication::exporter::SpanHttpExporter::Identity identity;
    identity.clientHost = "h";
    identity.authorization = "Api-Token t";
    identity.versionNumbers = {1, 2, 3};
    identity.agentId = agent::communication::AgentId64::fromValue(7);
    auto exporter = std::make_shared<agent::communication::exporter::SpanHttpExporter>(
        communication::detail::CurlShare::create(), transport, std::move(identity), &m_log);
    exporter->setTimeouts(2'000'000, 5'000'000);
    build(testSettings(), exporter);
    m_processor->processMessage(message(10));
    EXPECT_FALSE(m_processor->isAuthRejected());
    EXPECT_EQ(1U, m_log.containing("discarding. Reason: non-success http response: 500").size());
    m_processor->processMessage(message(20));
    EXPECT_TRUE(m_processor->isAuthRejected());
    m_processor->processMessage(message(30));
    EXPECT_EQ(2U, server.requestCount());
    EXPECT_EQ("application/x-zq-span-export", server.requests()[1].header("Content-Type"));
}

} // namespace spanprocessortest
