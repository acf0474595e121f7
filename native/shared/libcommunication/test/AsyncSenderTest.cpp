#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/Connection.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>
#include <communication/TransportException.h>
#include <communication/detail/CurlWrappers.h>
#include <communication/detail/HttpTransport.h>
#include <util/AprInitializer.h>
#include <util/AssertionErrorException.h>
#include <util/ManualClockProvider.h>
#include <util/thread/ThreadName.h>

#include <LogTestSupport.h>
#include <SpareMessageRuns.h>
#include <WaitUntil.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent::communication::DispatcherStatistics;
using agent::communication::MessageAllocator;
using agent::communication::OutOfMessageBuffersException;
using agent::communication::SendContext;
using agent::communication::SerializedUniqueMessage;
using agent::communication::dispatcher::AsyncSender;
using namespace std::chrono_literals;
using testserver::Envelope;
using testserver::EnvelopeMessage;
using testserver::Reply;
using testserver::TestMonitoringServer;

constexpr std::uint64_t AGENT_ID = 0x1122334455667788;
constexpr std::int64_t CLUSTER_NANOS = 1'765'000'000'123'456'789;

class AsyncSenderTest : public ::testing::Test {
protected:
    AsyncSenderTest()
    {
        info.tenantUUID = "tenant-a";
        info.tenantToken = "token-a";
        info.version = {1, 300, 2, "20261215-0400"};
    }

    AsyncSender::Settings settings(std::uint64_t capacity = 1 << 20)
    {
        AsyncSender::Settings s;
        s.log = &log;
        s.clusterClock = &clusterClock;
        s.agentId = agent::communication::AgentId64::fromValue(AGENT_ID);
        s.capacity = capacity;
        s.backupQueueLimit = 1 << 20;
        s.payloadLimit.cell()->set(524288);
        s.signalThresholdPercent.cell()->set(100);
        s.waitIntervalUs = 10'000'000;
        s.monotonicClock = &monotonicClock;
        return s;
    }

    std::unique_ptr<AsyncSender> makeSender(AsyncSender::Settings s)
    {
        return std::make_unique<AsyncSender>(connections, allocator, info, statistics, ids,
                                             std::move(s));
    }

    std::unique_ptr<communication::Transport> transport(std::chrono::milliseconds timeout = 3000ms,
                                                        const TestMonitoringServer* to = nullptr)
    {
        communication::TransportSettings transportSettings;
        transportSettings.url = (to != nullptr ? *to : server).url(testserver::COMMUNICATION_PATH);
        auto http = std::make_unique<communication::detail::HttpTransport>(
            communication::detail::CurlShare::create(), transportSettings, nullptr);
        http->setTimeouts(2'000'000, std::chrono::microseconds(timeout).count());
        return http;
    }

    /// size bytes of `fill` from the allocator.
    SerializedUniqueMessage message(std::size_t size, std::int32_t contentType, char fill = 'x')
    {
        void* data = allocator.alloc(size);
        std::memset(data, fill, size);
        return SerializedUniqueMessage(&allocator, data, size, contentType);
    }

    /// The messages of every recorded POST, one vector per POST.
    std::vector<std::vector<EnvelopeMessage>> posts()
    {
        std::vector<std::vector<EnvelopeMessage>> result;
        for (const testserver::RecordedRequest& request : server.requests()) {
            if (request.method != "POST") {
                continue;
            }
            EXPECT_TRUE(request.envelopes.has_value());
            if (request.envelopes && request.envelopes->size() == 1) {
                EXPECT_EQ(request.envelopes->front().tenantUUID, "tenant-a");
                result.push_back(request.envelopes->front().messages);
            }
        }
        return result;
    }

    static std::string contents(const std::vector<EnvelopeMessage>& messages)
    {
        std::string all;
        for (const EnvelopeMessage& m : messages) {
            all += m.content.substr(0, 1);
        }
        return all;
    }

    util::AprInitializer apr;
    TestMonitoringServer server;
    logtest::RecordingLog log;
    util::ManualClockProvider clusterClock{CLUSTER_NANOS, true};
    util::ManualClockProvider monotonicClock{1'000'000'000};
    MessageAllocator allocator{256 << 20};
    agent::communication::dispatcher::ConnectionList connections;
    DispatcherStatistics statistics;
    agent::communication::dispatcher::MessageIdCounter ids;
    agent::communication::dispatcher::AgentInformation info;

    /// Whether the started sender's worker reached its idle wait (the condition's futex).
    static bool workerIdles()
    {
        return testsupport::waitUntil(
            [] {
                const pid_t worker = testsupport::threadNamed(
                    util::thread::kernelThreadName(AsyncSender::Settings{}.threadName));
                return worker != 0 && testsupport::blockedSyscallOf(worker) == SYS_futex;
            },
            "the sender's worker to reach its idle wait");
    }
};

TEST_F(AsyncSenderTest, SmallMessagesTravelInOneEnvelopeWithTheirHeaderFields)
{
    auto sender = makeSender(settings());
    sender->start(transport(), nullptr);
    // A worker still in its first pass could send the first message alone.
    ASSERT_TRUE(workerIdles());
    SendContext own;
    SendContext fromOther;
    fromOther.senderId = 77;
    fromOther.target = {2, 4294967297}; // 2^32 + 1
    fromOther.attributes.push_back({SendContext::EnumKey{1}, SendContext::Bytes{9}});
    sender->sendAsyncGeneric(message(5, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH, 'a'), own,
                             0);
    sender->sendAsyncGeneric(message(5, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH, 'b'),
                             fromOther, 0);
    sender->sendAsyncGeneric(message(5, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH, 'c'), own,
                             0);
    // Below the wake-up threshold nothing has gone yet: the worker waits for more.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requestCount(), 0u);
    sender->flush();

    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 3u);
    EXPECT_EQ(contents(sent[0]), "abc");
    EXPECT_EQ(sent[0][0].senderId64, static_cast<std::int64_t>(AGENT_ID));
    EXPECT_EQ(sent[0][0].target, 3);
    EXPECT_EQ(sent[0][0].targetId, 0);
    EXPECT_EQ(sent[0][0].mepType, PROTOCOLS__DISPATCHING__MEP__TYPE__ONEWAY);
    EXPECT_EQ(sent[0][0].priority, 2);
    EXPECT_EQ(sent[0][0].timestamp, CLUSTER_NANOS / 1'000'000);
    EXPECT_EQ(sent[0][1].senderId64, 77);
    EXPECT_EQ(sent[0][1].target, 2);
    EXPECT_EQ(sent[0][1].targetId, 1);
    EXPECT_EQ(sent[0][1].attributeCount, 1u);
    EXPECT_EQ(sent[0][0].messageId, 1u);
    EXPECT_EQ(sent[0][1].messageId, 2u);
    EXPECT_EQ(sent[0][2].messageId, 3u);
    EXPECT_EQ(ids.current(), 4u);
    const auto figures = statistics.cumulativeSnapshot();
    EXPECT_EQ(figures.envelopeMessageCount.sum, 3u);
    EXPECT_EQ(figures.envelopePayloadBytes.sum, 15u);
    sender->stop();
}

TEST_F(AsyncSenderTest, PriorityLaneGoesFirstAndThePayloadLimitSplitsEnvelopes)
{
    auto s = settings();
    s.payloadLimit.cell()->set(100);
    auto sender = makeSender(std::move(s));
    sender->sendAsyncGeneric(message(60, 36, 'A'), SendContext{}, 0);
    sender->sendAsyncGeneric(message(60, 36, 'B'), SendContext{}, 0);
    sender->sendAsyncGeneric(message(10, 36, 'C'), SendContext{}, 500);
    sender->start(transport(), nullptr);
    sender->flush();

    const auto sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(contents(sent[0]), "CA");
    EXPECT_EQ(contents(sent[1]), "B");
    EXPECT_EQ(sent[0][0].mepType, PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE);
    EXPECT_EQ(sent[0][0].messageId, 500u);
}

// The queue goes out in bursts of large envelopes: each after the first is packed into the
// buffer the one before it left, without mapping and faulting in its pages anew; the first
// small envelope lets the buffer go.
TEST_F(AsyncSenderTest, ABurstOfLargeEnvelopesIsPackedIntoOneBuffer)
{
    auto sender = makeSender(settings());
    sender->start(transport(), nullptr);
    // Read between passes: flush returns once the worker has found its queue empty, and it
    // touches the buffer again only for the next message (its wait is ten seconds).
    const auto buffer = [&] {
        std::lock_guard<std::mutex> lock(connections.mutex);
        const util::GrowingByteBuffer& packing = connections.connections.back()->getBuffer();
        return std::pair<const void*, std::size_t>(packing.data(), packing.capacity());
    };
    sender->sendAsyncGeneric(message(5, 36, 's'), SendContext{}, 0);
    sender->flush();
    sender->sendAsyncGeneric(message(300 * 1024, 36, 'L'), SendContext{}, 0);
    sender->flush();
    const auto afterFirst = buffer();
    EXPECT_GT(afterFirst.second, 300u * 1024) << "the burst's first envelope let its buffer go";
    sender->sendAsyncGeneric(message(300 * 1024, 36, 'M'), SendContext{}, 0);
    sender->flush();
    EXPECT_EQ(buffer(), afterFirst);
    sender->sendAsyncGeneric(message(5, 36, 't'), SendContext{}, 0);
    sender->flush();
    EXPECT_LE(buffer().second, AsyncSender::KEPT_BUFFER_BYTES);
    sender->stop(1'000'000);
    EXPECT_EQ(posts().size(), 4u);
}

// The runs that a burst of messages left behind are kept for the next burst while traffic
// lasts; once the sender's passes have found nothing to send for a while (no run needed for
// IDLE_RELEASE_AFTER), all but a few are unmapped.
TEST_F(AsyncSenderTest, IdlePassesGiveBackTheSpareMessageRuns)
{
    ASSERT_TRUE(testsupport::leaveSpareMessageRuns(allocator, 10));
    ASSERT_GE(MessageAllocator::spareRuns(), 9u);
    AsyncSender::Settings s = settings();
    s.waitIntervalUs = 20'000;
    auto sender = makeSender(s);
    sender->start(transport(), nullptr);
    EXPECT_TRUE(testsupport::waitUntil([] { return MessageAllocator::spareRuns() <= 4; },
                                       "the spare runs given back"))
        << MessageAllocator::spareRuns() << " spare runs";
    sender->stop(1'000'000);
}

// A large batch is packed into a buffer of its size; once it is out, or kept for the retry,
// the buffer shrinks to the bound again, so that one burst does not hold its memory for the
// life of the process. Small batches keep their buffer.
TEST_F(AsyncSenderTest, ThePackingBufferShrinksToItsBoundAfterALargeBatch)
{
    std::atomic<bool> failing{false};
    server.route(testserver::COMMUNICATION_PATH, [&](const testserver::RecordedRequest&) {
        return failing.load() ? Reply::withStatus(503) : Reply::withStatus(200);
    });
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "kept for the retry" : "sent");
        failing = fails;
        server.clearRequests();
        auto sender = makeSender(settings());
        sender->start(transport(), nullptr);
        sender->sendAsyncGeneric(message(5, 36, 's'), SendContext{}, 0);
        sender->flush();
        sender->sendAsyncGeneric(message(200 * 1024, 36, 'L'), SendContext{}, 0);
        sender->flush();
        // Steady large batches keep the buffer while they last; the stop's last pass, with
        // nothing left to send, gives it back.
        sender->sendAsyncGeneric(message(200 * 1024, 36, 'M'), SendContext{}, 0);
        sender->flush();
        sender->sendAsyncGeneric(message(200 * 1024, 36, 'N'), SendContext{}, 0);
        sender->flush();
        sender->stop(1'000'000);
        // The worker has ended: its buffer is read without a race.
        std::size_t capacity = 0;
        {
            std::lock_guard<std::mutex> lock(connections.mutex);
            ASSERT_FALSE(connections.connections.empty());
            capacity = connections.connections.back()->getBuffer().capacity();
        }
        EXPECT_LE(capacity, AsyncSender::KEPT_BUFFER_BYTES);
        EXPECT_GT(capacity, 0u);
        if (!fails) {
            const auto sent = posts();
            ASSERT_EQ(sent.size(), 4u);
            ASSERT_EQ(sent[1].size(), 1u);
            EXPECT_EQ(sent[1][0].content, std::string(200 * 1024, 'L'));
            ASSERT_EQ(sent[3].size(), 1u);
            EXPECT_EQ(sent[3][0].content, std::string(200 * 1024, 'N'));
        }
    }
}

TEST_F(AsyncSenderTest, CapacityAndSizeCapAdmitAndDropAtTheirBoundaries)
{
    auto sender = makeSender(settings(1000));
    sender->sendAsyncGeneric(message(1000, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING), {}, 0);
    // 1000 bytes queued: still accepted.
    sender->sendAsyncGeneric(message(10, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING), {}, 0);
    EXPECT_EQ(sender->getQueueStatus().queuedBytes, 1010u);
    // The fill each path start asks for (the buffer-pressure check).
    EXPECT_DOUBLE_EQ(sender->queuedPercent(), 101.0);
    EXPECT_DOUBLE_EQ(sender->getQueueStatus().queuedPercent, 101.0);
    try {
        sender->sendAsyncGeneric(message(1, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING), {}, 0);
        FAIL() << "expected OutOfMessageBuffersException";
    } catch (const OutOfMessageBuffersException& e) {
        EXPECT_STREQ(e.what(), "sendAsyncGeneric async message queue 100% full (1010 of 1000 "
                               "bytes used). Dropping message of type PING.");
    }
    EXPECT_EQ(statistics.cumulativeSnapshot().skippedMessages.count, 1u);
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, 0u);
    // Answers to server requests bypass the capacity.
    sender->sendAsyncGeneric0(message(1, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING), {}, 9,
                              PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE);
    EXPECT_EQ(sender->getQueueStatus().queuedBytes, 1011u);
    EXPECT_THROW(sender->sendAsyncGeneric(SerializedUniqueMessage(), {}, 0),
                 util::AssertionErrorException);
    EXPECT_THROW(sender->sendAsyncGeneric0(message(1, 36), {}, 1,
                                           PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST),
                 util::AssertionErrorException);

    auto big = makeSender(settings(256 << 20));
    big->sendAsyncGeneric(message(AsyncSender::MAX_MESSAGE_SIZE, 36), {}, 0);
    EXPECT_EQ(big->getQueueStatus().queuedBytes, AsyncSender::MAX_MESSAGE_SIZE);
    big->sendAsyncGeneric(message(AsyncSender::MAX_MESSAGE_SIZE + 1, 36), {}, 0);
    EXPECT_EQ(big->getQueueStatus().queuedBytes, AsyncSender::MAX_MESSAGE_SIZE);
    EXPECT_TRUE(log.contains("Async message of type SUB_PATH has a serialized size of 66060289 "
                             "bytes. This message will be dropped.",
                             util::Log::LEVEL_WARNING));
    EXPECT_EQ(statistics.cumulativeSnapshot().skippedMessages.count, 2u);
}

TEST_F(AsyncSenderTest, OneWayMessagesWaitForClusterTimeExceptTheListedTypes)
{
    clusterClock.setSynchronized(false);
    auto sender = makeSender(settings());
    sender->sendAsyncGeneric(message(4, PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION), {},
                             0);
    for (int i = 0; i < 3; ++i) {
        sender->sendAsyncGeneric(message(4, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH), {},
                                 0);
    }
    sender->sendAsyncGeneric(message(4, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH), {}, 12);
    EXPECT_EQ(sender->getQueueStatus().queuedBytes, 8u);
    const auto reported = log.containing("Dropping async message with type SUB_PATH because "
                                         "cluster time is not yet available (this message will "
                                         "only be logged once)\n");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("  at "), std::string::npos);

    sender->start(transport(), nullptr);
    sender->flush();
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 2u);
    EXPECT_FALSE(sent[0][0].timestamp.has_value());

    // Once stopping, only answers are taken.
    sender->stop();
    sender->sendAsyncGeneric0(message(4, PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING), {}, 3,
                              PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE);
    EXPECT_EQ(sender->getQueueStatus().queuedBytes, 4u);
    sender->sendAsyncGeneric(message(4, PROTOCOLS__DISPATCHING__CONTENT__TYPE__IDENTIFICATION), {},
                             0);
    EXPECT_EQ(sender->getQueueStatus().queuedBytes, 4u);
    EXPECT_TRUE(log.contains(
        "Dropping async message with type IDENTIFICATION as we are already shutting down",
        util::Log::LEVEL_WARNING));
}

/// Cluster time whose reading throws (not a std::exception) at the calls from `first` to `last`:
/// the packing of a message fails.
class FailingClusterClock final : public util::IClockProvider {
public:
    FailingClusterClock(int first, int last) : m_first(first), m_last(last) {}
    time_point now() const override
    {
        const int call = ++m_calls;
        if (call >= m_first && call <= m_last) {
            throw 17;
        }
        return time_point(duration(CLUSTER_NANOS));
    }
    bool isSynchronized() const override { return true; }
    time_point interpolate(os_time_point osTime) const override
    {
        return time_point(osTime.time_since_epoch());
    }

private:
    int m_first;
    int m_last;
    mutable std::atomic<int> m_calls{0};
};

TEST_F(AsyncSenderTest, AMessageWhosePackingThrowsAnythingIsDroppedAndTheRestAreSent)
{
    // The second message's header throws something that is no std::exception, in its first
    // envelope and again alone in the next: it alone is dropped, the queued byte count follows,
    // and the thread sends what comes after it.
    FailingClusterClock failing(2, 3);
    auto s = settings();
    s.clusterClock = &failing;
    auto sender = makeSender(std::move(s));
    sender->sendAsyncGeneric(message(30, 36, 'a'), {}, 0);
    sender->sendAsyncGeneric(message(7, 36, 'b'), {}, 0);
    sender->sendAsyncGeneric(message(5, 36, 'c'), {}, 0);
    ASSERT_EQ(sender->getQueueStatus().queuedBytes, 42u);
    sender->start(transport(), nullptr);
    sender->flush();
    sender->sendAsyncGeneric(message(3, 36, 'd'), {}, 0);
    sender->stop();
    EXPECT_EQ(log.containing("- dropping: unknown exception").size(), 1u);
    EXPECT_TRUE(log.containing("Asynchronous sender thread terminated").empty());
    EXPECT_EQ(sender->getQueueStatus().queuedBytes, 0u);
    std::string sent;
    for (const auto& post : posts()) {
        sent += contents(post);
    }
    EXPECT_EQ(sent, "acd");
}

TEST_F(AsyncSenderTest, TimeSeriesWaitForClusterTimeBoundedOldestDroppedFirst)
{
    constexpr std::int32_t SERIES = PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3;
    constexpr std::int32_t PLUGIN = PROTOCOLS__DISPATCHING__CONTENT__TYPE__PLUGIN_TIMESERIES;
    clusterClock.setSynchronized(false);
    auto s = settings();
    s.heldTimeSeriesLimit = 10;
    auto sender = makeSender(std::move(s));
    sender->start(transport(), nullptr);
    sender->sendAsyncGeneric(message(4, SERIES, 'a'), {}, 0);
    sender->sendAsyncGeneric(message(4, PLUGIN, 'b'), {}, 0);
    sender->sendAsyncGeneric(message(4, SERIES, 'c'), {}, 0);
    sender->sendAsyncGeneric(message(4, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH, 'x'), {},
                             0);
    // Held, not queued: only the oldest went, counted and reported once.
    EXPECT_EQ(sender->getQueueStatus().queuedBytes, 0u);
    EXPECT_EQ(statistics.cumulativeSnapshot().skippedMessages.count, 1u);
    EXPECT_EQ(log.containing("Dropping held async message with type AGENT_TIMESERIES_V3 because "
                             "cluster time is not yet available and more than 10 bytes wait")
                  .size(),
              1u);
    sender->flush();
    EXPECT_EQ(server.requestCount(), 0u);

    // Once cluster time is known the worker sends them at its next pass, in their order.
    clusterClock.setSynchronized(true);
    sender->wake();
    ASSERT_TRUE(server.waitForRequests(1, 20s));
    std::string sent;
    for (const auto& post : posts()) {
        sent += contents(post);
    }
    EXPECT_EQ(sent, "bc");

    // Held ones go before a newer message, and those left at the stop count as unsent.
    clusterClock.setSynchronized(false);
    sender->sendAsyncGeneric(message(4, SERIES, 'd'), {}, 0);
    clusterClock.setSynchronized(true);
    sender->sendAsyncGeneric(message(4, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUB_PATH, 'e'), {},
                             0);
    sender->flush();
    sent.clear();
    for (const auto& post : posts()) {
        sent += contents(post);
    }
    EXPECT_EQ(sent, "bcde");
    clusterClock.setSynchronized(false);
    sender->sendAsyncGeneric(message(4, SERIES, 'f'), {}, 0);
    EXPECT_EQ(sender->stop().unsent, 1u);
}

TEST_F(AsyncSenderTest, FailedEnvelopesWaitInTheBackupQueueAndGoOutOldestFirst)
{
    std::atomic<bool> failing{true};
    server.route(testserver::COMMUNICATION_PATH, [&](const testserver::RecordedRequest&) {
        return failing.load() ? Reply::withStatus(503) : Reply::withStatus(200);
    });
    auto sender = makeSender(settings());
    sender->start(transport(), nullptr);
    sender->sendAsyncGeneric(message(3, 36, '1'), {}, 0);
    sender->flush();
    sender->sendAsyncGeneric(message(3, 36, '2'), {}, 0);
    sender->flush();
    EXPECT_EQ(log.containing("Exception sending async messages: ").size(), 1u);

    // The heartbeat failed: envelopes go straight to the backup queue, nothing is posted.
    sender->setLastHeartbeatOk(false);
    std::this_thread::sleep_for(100ms);
    const std::size_t postedWhileFailing = posts().size();
    sender->sendAsyncGeneric(message(3, 36, '3'), {}, 0);
    sender->flush();
    EXPECT_EQ(posts().size(), postedWhileFailing);
    EXPECT_EQ(sender->getQueueStatus().backupBytes > 0, true);

    failing = false;
    sender->setLastHeartbeatOk(true);
    sender->sendAsyncGeneric(message(3, 36, '4'), {}, 0);
    sender->flush();
    const auto sent = posts();
    std::string recovered;
    for (std::size_t i = postedWhileFailing; i < sent.size(); ++i) {
        recovered += contents(sent[i]);
    }
    // The new envelope goes at once; the backed-up ones follow it, oldest first (a pass with
    // nothing new may also re-send them before it).
    std::string backedUp = recovered;
    backedUp.erase(backedUp.find('4'), 1);
    EXPECT_EQ(backedUp, "123");
    EXPECT_EQ(recovered.size(), 4u);
    EXPECT_EQ(sender->getQueueStatus().backupBytes, 0);
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, 0u);
}

TEST_F(AsyncSenderTest, AnInterruptedExchangeIsNeverCountedAsDelivered)
{
    server.setSilent(true);
    auto sender = makeSender(settings());
    sender->start(transport(500ms), nullptr);
    sender->sendAsyncGeneric(message(3, 36, 'h'), {}, 0);
    sender->flush();

    server.setSilent(false);
    sender->sendAsyncGeneric(message(3, 36, 'n'), {}, 0);
    sender->flush();
    std::string order;
    for (const auto& post : posts()) {
        order += contents(post);
    }
    // The hung exchange went to the backup queue and was posted again once the server spoke.
    EXPECT_EQ(order.front(), 'h');
    EXPECT_GE(std::count(order.begin(), order.end(), 'h'), 2);
    EXPECT_EQ(std::count(order.begin(), order.end(), 'n'), 1);
    EXPECT_EQ(sender->getQueueStatus().backupBytes, 0);
}

TEST_F(AsyncSenderTest, AServerThatStopsAnsweringHoldsFlushAndStopOnlyForTheirBounds)
{
    constexpr std::chrono::milliseconds FLUSH_BOUND = 300ms;
    constexpr std::chrono::milliseconds STOP_BOUND = 500ms;
    // Generous for a loaded machine; without the bounds each call waits for the transport's
    // own 30 s time-out.
    constexpr std::chrono::milliseconds MARGIN = 3000ms;
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "one byte a second" : "silent");
        TestMonitoringServer quiet;
        if (slow) {
            quiet.setSlow(1000ms);
        } else {
            quiet.setSilent(true);
        }
        AsyncSender::Settings s = settings();
        s.monotonicClock = nullptr; // the bounds run on real time here
        auto sender = makeSender(std::move(s));
        sender->start(transport(30000ms, &quiet), nullptr);
        for (const char fill : {'a', 'b', 'c'}) {
            sender->sendAsyncGeneric(message(3, 36, fill), {}, 0);
        }
        auto start = std::chrono::steady_clock::now();
        sender->flush(std::chrono::microseconds(FLUSH_BOUND).count());
        EXPECT_LT(std::chrono::steady_clock::now() - start, FLUSH_BOUND + MARGIN);
        ASSERT_TRUE(quiet.waitForRequests(1, 20s));
        // Queued while the first envelope hangs.
        for (const char fill : {'d', 'e'}) {
            sender->sendAsyncGeneric(message(3, 36, fill), {}, 0);
        }

        start = std::chrono::steady_clock::now();
        const AsyncSender::StopCounts counts =
            sender->stop(std::chrono::microseconds(STOP_BOUND).count());
        EXPECT_LT(std::chrono::steady_clock::now() - start, STOP_BOUND + MARGIN);
        // The hung envelope went out whole: the server may have it, so it is not called unsent.
        EXPECT_EQ(counts.unanswered, 3u);
        EXPECT_EQ(counts.unsent, 2u);
        EXPECT_EQ(sender->getQueueStatus().queuedBytes, 0u);
        EXPECT_EQ(sender->getQueueStatus().backupBytes, 0);
    }
}

// Once the stop has begun, an envelope that went out whole is not sent again: neither one whose
// answer never came (the server may have it) nor one the server took with a success status
// before its answer broke off. The stop counts them as unanswered and delivered, not unsent.
TEST_F(AsyncSenderTest, OnceTheStopBeganWhatWentOutIsNotSentAgain)
{
    struct Case {
        const char* name;
        testserver::Fault fault;
        AsyncSender::StopCounts expected;
    };
    const Case cases[] = {
        {"answer held", testserver::Fault::DELAY_BEFORE_HEADERS, {0, 1, 0}},
        {"success status, then the body held", testserver::Fault::DELAY_IN_BODY, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMonitoringServer held;
        held.route(testserver::COMMUNICATION_PATH, [&c](const testserver::RecordedRequest&) {
            Reply reply = Reply::withFault(c.fault, 5000ms);
            reply.body = "held";
            return reply;
        });
        auto sender = makeSender(settings());
        sender->start(transport(300ms, &held), nullptr);
        sender->beginStop();
        sender->sendAsyncGeneric(message(3, 36, 'a'), {}, 0);
        sender->flush();
        ASSERT_TRUE(held.waitForRequests(1, 20s));
        // The drain's pass has nothing new: it would send the backup queue again.
        const AsyncSender::StopCounts counts = sender->stop(20'000'000);
        held.stop();
        std::size_t posts = 0;
        for (const testserver::RecordedRequest& request : held.requests()) {
            posts += request.method == "POST" ? 1 : 0;
        }
        EXPECT_EQ(posts, 1u);
        EXPECT_EQ(counts.sent, c.expected.sent);
        EXPECT_EQ(counts.unanswered, c.expected.unanswered);
        EXPECT_EQ(counts.unsent, c.expected.unsent);
    }
}

/// A transport whose sends fail with a plain std::exception, as a bug below it would.
class BrokenTransport final : public communication::Transport {
public:
    std::pair<const char*, std::size_t> send(const char*, std::size_t) override
    {
        ++sends;
        // Widens the moment a busy machine leaves between the count and the throw's handling.
        std::this_thread::sleep_for(20ms);
        throw std::runtime_error("broken");
    }
    int interrupt() override { return 0; }
    void resetInterrupt() override {}
    std::string getUrl() const override { return {}; }
    const char* getProxy() const override { return ""; }
    const char* getNoProxy() const override { return ""; }
    communication::CAInfoBundle getCAInfo() const override { return {}; }
    communication::TransportSettings getSettings() const override { return {}; }
    void setVerbose(bool) override {}
    void setDebugCompression(bool) override {}
    void setCompressionStats(std::shared_ptr<communication::CompressionStats>) override {}
    void setTimeout(apr_interval_time_t) override {}
    void setUrl(const std::string&, const communication::TlsVerification&,
                const communication::CompressionSettings&,
                const std::shared_ptr<communication::TransportResourceContainer>&) override
    {
    }
    void setCAInfo(const communication::CAInfoBundle&) override {}
    void setCompression(const communication::CompressionSettings&) override {}
    communication::TransferStatistics takeTransferStatistics() override { return {}; }

    std::atomic<int> sends{0};
};

TEST_F(AsyncSenderTest, AnUnexpectedFailureDuringResendKeepsTheEnvelope)
{
    auto broken = std::make_unique<BrokenTransport>();
    BrokenTransport& transportRef = *broken;
    auto sender = makeSender(settings());
    sender->setLastHeartbeatOk(false);
    sender->start(std::move(broken), nullptr);
    sender->sendAsyncGeneric(message(3, 36), {}, 0);
    sender->flush();
    const std::int64_t backedUp = sender->getQueueStatus().backupBytes;
    ASSERT_GT(backedUp, 0);

    sender->setLastHeartbeatOk(true);
    sender->wake();
    // The line comes once the envelope is back in the backup queue; until then the worker may
    // hold it between the transport's throw and its return (the send count is up already, and
    // a flush has no queue to wait for).
    const char* line = "Unexpected exception while sending backup messages: broken";
    ASSERT_TRUE(testsupport::waitUntil([&] { return !log.containing(line).empty(); },
                                       "the failed resend's line"));
    EXPECT_GE(transportRef.sends.load(), 1);
    // A later pass may be resending it again, holding it out of the queue for that while.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return sender->getQueueStatus().backupBytes == backedUp; }, "the envelope kept"))
        << "backup bytes " << sender->getQueueStatus().backupBytes << ", expected " << backedUp;
    EXPECT_EQ(statistics.cumulativeSnapshot().droppedMessageBuffers, 0u);
}

} // namespace
