/*
 * Tests the cluster time provider, the container of its reference pair and the trusted system time
 * clock. Most cases set manual clocks by hand and pass a request and its response through the
 * provider, so the expected times are exact to the nanosecond. The reference pairs a local time
 * with a cluster time, and a reading projects the cluster time from it by the local time passed
 * since. The last cases use real threads and forked children, with a helper that stops one thread
 * inside a clock while others try to read it.
 */
#include <agent/ClusterTimeProvider.h>
#include <agent/DefaultClusterTimeContainer.h>
#include <agent/TrustedSystemTimeClock.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <util/BaseException.h>
#include <util/IllegalStateException.h>
#include <util/RuntimeConfig.h>

#include <CannedSyncDispatcher.h>
#include <ForkedChildren.h>
#include <LogTestSupport.h>
#include <ManualOsClock.h>

#include <protocols/messages/shared/ClusterTimeRequest.pb-c.h>
#include <protocols/messages/shared/ClusterTimeResponse.pb-c.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace clustertimetest {

using agent::ClusterTimeProvider;
using agent::communication::MessageAllocator;
using ::testing::HasSubstr;

// Times here are in nanoseconds unless a name ends in MS or Ms; the wire format carries
// milliseconds.
constexpr std::int64_t MS = 1000000;
constexpr std::int64_t SECOND = 1000 * MS;
// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t SYSTEM_MS = 1700000000000;
// A hundred years of 365.2425 days: 36524.25 days of 86400 seconds.
constexpr std::int64_t HUNDRED_YEARS_MS = 3155695200000;

/// A provider over a settable local clock and a settable system clock, fed with responses in
/// their wire form.
struct ProviderRig {
    // The member initialisers have run before this body, so the clocks and the log already exist
    // when the provider takes them.
    explicit ProviderRig(std::int64_t systemNanos = SYSTEM_MS * MS)
    {
        system->set(systemNanos);
        provider = std::make_unique<ClusterTimeProvider>(
            log, clock, runtime, std::make_unique<agent::DefaultClusterTimeContainer>(), system);
    }

    /// One exchange: the request is created at local time sent, its answer with the cluster
    /// time (milliseconds) arrives rtt later.
    void exchange(std::int64_t sent, std::int64_t rtt, std::int64_t clusterMs)
    {
        clock->set(sent);
        Protocols__Messages__Shared__ClusterTimeRequest* request =
            provider->createSyncRequest(allocator);
        // The message can be freed before the answer comes: the time of sending is not read back
        // from it.
        MessageAllocator::freeMessage(&request->base, allocator);
        clock->set(sent + rtt);
        Protocols__Messages__Shared__ClusterTimeResponse response;
        protocols__messages__shared__cluster_time_response__init(&response);
        response.clustertime = clusterMs;
        provider->handleSyncResponse(testsupport::receivedMessage(allocator, response.base));
    }

    /// An exchange whose response lies the given nanoseconds after the provider's current
    /// projection of the midpoint (before it when negative).
    void exchangeWithDeviation(std::int64_t mid, std::int64_t rtt, std::int64_t deviation)
    {
        // Needs an earlier accepted response, since the deviation is measured against the present
        // reference.
        const agent::IClusterTimeContainer::Reference reference =
            provider->getContainer().getReference();
        // The response carries f + deviation, f being the projection of mid; it has whole
        // milliseconds, so the local midpoint takes the remainder.
        const std::int64_t f = mid + reference.clusterTime - reference.localTime;
        const std::int64_t clusterMs = (f + deviation) / MS;
        // For a deviation of 1 ns from a projection of whole milliseconds, the response carries
        // the projection itself and the shift is 1. The midpoint then lies 1 ns earlier, where the
        // projection is 1 ns less, so the response is again 1 ns ahead.
        const std::int64_t shift = (f + deviation) - clusterMs * MS;
        exchange(mid - shift - rtt / 2, rtt, clusterMs);
    }

    // Leaves the local clock at the given time, which later reads in a test rely on.
    std::int64_t nowAt(std::int64_t local)
    {
        clock->set(local);
        return provider->now().time_since_epoch().count();
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> texts;
        for (const auto& line : log->lines()) {
            texts.push_back(line.text);
        }
        return texts;
    }

    std::shared_ptr<logtest::RecordingLog> log = std::make_shared<logtest::RecordingLog>();
    std::shared_ptr<testsupport::ManualOsClock> clock =
        std::make_shared<testsupport::ManualOsClock>();
    std::shared_ptr<testsupport::ManualOsClock> system =
        std::make_shared<testsupport::ManualOsClock>();
    util::RuntimeConfig runtime;
    MessageAllocator allocator{1 << 20};
    // Declared last and so destroyed first, while the clocks, the runtime configuration and the
    // allocator still exist.
    std::unique_ptr<ClusterTimeProvider> provider;
};

TEST(ClusterTimeProviderTest, BeforeTheFirstResponseTimeCannotBeReadAndTheSevereLineComesFirst)
{
    ProviderRig rig;
    EXPECT_FALSE(rig.provider->isSynchronized());
    EXPECT_FALSE(rig.provider->isTimeAvailable());
    try {
        (void)rig.provider->now();
        FAIL() << "no exception";
    } catch (const util::IllegalStateException& exception) {
        EXPECT_EQ("Cluster time is not available yet.", exception.getMessage());
    }
    // Compares the whole log, so a second line from the same failed read would also fail the test.
    EXPECT_EQ(rig.log->lines(),
              (std::vector<logtest::RecordingLog::Line>{
                  {"Cluster time is not available yet.", util::Log::LEVEL_SEVERE}}));
    EXPECT_THROW((void)rig.provider->nowMillis(), util::IllegalStateException);
}

// Two functions are registered before any response to show that they run in order of registration,
// and a third after it to show that it doesn't wait for a signal.
TEST(ClusterTimeProviderTest, FirstResponseSetsTheReferenceAtTheMidpointAndFiresTheSignalOnce)
{
    ProviderRig rig;
    std::vector<int> calls;
    rig.provider->onTimeAvailable([&] { calls.push_back(1); });
    rig.provider->onTimeAvailable([&] { calls.push_back(2); });

    rig.exchange(10 * SECOND, 4 * MS + 1, SYSTEM_MS);
    // rtt / 2 truncates: the midpoint is 2 ms after sending.
    const auto reference = rig.provider->getContainer().getReference();
    EXPECT_EQ(10 * SECOND + 2 * MS, reference.localTime);
    EXPECT_EQ(SYSTEM_MS * MS, reference.clusterTime);
    // The offset is local time minus cluster time, hence far below zero here.
    EXPECT_EQ(10 * SECOND + 2 * MS - SYSTEM_MS * MS, rig.provider->getLastOffset());
    EXPECT_TRUE(rig.provider->isSynchronized());
    EXPECT_EQ((std::vector<int>{1, 2}), calls);
    EXPECT_TRUE(rig.log->lines().empty());

    EXPECT_EQ(SYSTEM_MS * MS, rig.nowAt(10 * SECOND + 2 * MS));
    EXPECT_EQ(SYSTEM_MS * MS + SECOND, rig.nowAt(11 * SECOND + 2 * MS));
    // The local clock still stands where the line above left it, one second after the midpoint.
    EXPECT_EQ(SYSTEM_MS + 1000, rig.provider->nowMillis());

    // Afterwards a function runs at once on this thread, and a later move fires nothing.
    const boost::signals2::connection late =
        rig.provider->onTimeAvailable([&] { calls.push_back(3); });
    // The function has already run, so there is nothing left to connect.
    EXPECT_FALSE(late.connected());
    // With no round trip there is no tolerance, so these 30 ms surely move the reference; the
    // signal must stay silent all the same.
    rig.exchangeWithDeviation(20 * SECOND, 0, 30 * MS);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), calls);
    EXPECT_THROW(rig.provider->onTimeAvailable({}), boost::bad_function_call);
}

// The tolerance is half the round trip, the bound included: with 4 ms a deviation of 2 ms changes
// nothing and 1 ns more moves the reference. An odd duration rounds the half up, so 4000001 ns
// still tolerates 2000001 ns. With no round trip a single nanosecond counts.
TEST(ClusterTimeProviderTest, ResponsesWithinHalfTheRequestDurationChangeNothing)
{
    struct Case {
        std::int64_t rtt;
        std::int64_t deviation;
        bool moves;
    };
    const Case cases[] = {
        {4 * MS, 2 * MS, false},
        {4 * MS, -2 * MS, false},
        {4 * MS, 2 * MS + 1, true},
        {4 * MS + 1, 2 * MS + 1, false},
        {0, 0, false},
        {0, 1, true},
        {0, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rtt " << c.rtt << " deviation " << c.deviation);
        // A new provider for each case, because a move would shift the projection on which the
        // next deviation is based.
        ProviderRig rig;
        rig.exchange(10 * SECOND, 2 * MS, SYSTEM_MS);
        const auto before = rig.provider->getContainer().getReference();
        const std::int64_t offset = rig.provider->getLastOffset();

        rig.exchangeWithDeviation(30 * SECOND, c.rtt, c.deviation);
        const auto after = rig.provider->getContainer().getReference();
        if (c.moves) {
            // Compares the distance between the two times, which must change by exactly the
            // deviation whatever midpoint the new reference has.
            EXPECT_EQ(after.clusterTime - after.localTime,
                      before.clusterTime - before.localTime + c.deviation);
        } else {
            EXPECT_EQ(before.localTime, after.localTime);
            EXPECT_EQ(before.clusterTime, after.clusterTime);
        }
        // Drifts this small are never reported and leave the offset.
        EXPECT_EQ(offset, rig.provider->getLastOffset());
        EXPECT_TRUE(rig.log->lines().empty());
    }
}

// The reference may move back but readings may not: they stay at the last value until the
// projection has caught up. Small moves are not reported one by one; they add up until the sum
// since the last report exceeds 100 ms.
TEST(ClusterTimeProviderTest, ReferenceMovedBackRepeatsTheLastValueAndDriftIsReportedWhole)
{
    ProviderRig rig;
    rig.exchange(10 * SECOND, 0, SYSTEM_MS);
    const std::int64_t firstOffset = rig.provider->getLastOffset();
    // This reading sets the value below which later ones must not fall.
    const std::int64_t last = rig.nowAt(20 * SECOND);

    // The cluster is 50 ms behind the projection: the reference moves back.
    rig.exchangeWithDeviation(20 * SECOND, 0, -50 * MS);
    EXPECT_EQ(firstOffset, rig.provider->getLastOffset());
    EXPECT_TRUE(rig.log->containing("offset larger").empty());
    // The new projection is 50 ms behind the last reading here, so that reading is repeated until
    // the local clock has advanced by 50 ms. At 60 ms the projection is 10 ms past it.
    EXPECT_EQ(last, rig.nowAt(20 * SECOND));
    EXPECT_EQ(last, rig.nowAt(20 * SECOND + 30 * MS));
    EXPECT_EQ(last, rig.nowAt(20 * SECOND + 50 * MS));
    EXPECT_EQ(last + 10 * MS, rig.nowAt(20 * SECOND + 60 * MS));

    // Another 60 ms back: 110 ms since the last report, which names the whole drift.
    rig.exchangeWithDeviation(21 * SECOND, 0, -60 * MS);
    const std::vector<std::string> reports = rig.log->containing("offset larger than 100ms");
    ASSERT_EQ(1U, reports.size());
    EXPECT_THAT(reports[0], HasSubstr("offset larger than 100ms: -110.000ms"));
    EXPECT_THAT(reports[0], HasSubstr(" | projected="));
    // The cluster fell back by 50 and then 60 ms, so local minus cluster grows by their sum,
    // although the log shows the drift as negative.
    EXPECT_EQ(firstOffset + 110 * MS, rig.provider->getLastOffset());
}

// Unlike a moved reference, a local clock set back shows in the result: 3 ms back gives a reading
// 3 ms lower. The second step is measured from the reading at 20 s, not from the lowered one,
// which shows that a backward read is not remembered.
TEST(ClusterTimeProviderTest, LocalClockGoingBackGivesTheLastValueMinusTheStepAndKeepsTheState)
{
    ProviderRig rig;
    rig.exchange(10 * SECOND, 0, SYSTEM_MS);
    const std::int64_t last = rig.nowAt(20 * SECOND);
    EXPECT_EQ(last - 3 * MS, rig.nowAt(20 * SECOND - 3 * MS));
    EXPECT_EQ(last - 1 * MS, rig.nowAt(20 * SECOND - 1 * MS));
    EXPECT_EQ(last, rig.nowAt(20 * SECOND));
    EXPECT_EQ(last + MS, rig.nowAt(20 * SECOND + MS));
}

TEST(ClusterTimeProviderTest, ImplausibleClusterTimesAreTracedAndIgnored)
{
    struct Case {
        const char* name;
        std::int64_t systemNanos;
        std::int64_t clusterMs;
        bool accepted;
    };
    const std::int64_t topMs = ClusterTimeProvider::MAX_CLUSTER_TIME_MS;
    // The limits are tested on both sides: the top of the range and exactly one hundred years
    // ahead of the system clock are accepted, one millisecond more is not. There is no matching
    // limit for the past, so 1 ms is accepted although the system clock is decades later. For the
    // two cases at the top the system clock is set just as high, so that the hundred-year limit
    // cannot be what rejects the value.
    const Case cases[] = {
        // 0 would be stored as "no reference" after the signal fired.
        {"zero", SYSTEM_MS * MS, 0, false},
        {"negative", SYSTEM_MS * MS, -1, false},
        {"top of range", topMs * MS, topMs, true},
        {"above range", std::numeric_limits<std::int64_t>::max(), topMs + 1, false},
        {"100 years ahead", SYSTEM_MS * MS, SYSTEM_MS + HUNDRED_YEARS_MS, true},
        {"beyond 100 years ahead", SYSTEM_MS * MS, SYSTEM_MS + HUNDRED_YEARS_MS + 1, false},
        {"1 ms", SYSTEM_MS * MS, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderRig rig(c.systemNanos);
        bool fired = false;
        rig.provider->onTimeAvailable([&] { fired = true; });
        rig.exchange(10 * SECOND, 2 * MS, c.clusterMs);
        EXPECT_EQ(c.accepted, rig.provider->isSynchronized());
        // A rejected response must not fire the signal, or listeners would read a time that is not
        // there.
        EXPECT_EQ(c.accepted, fired);
        EXPECT_EQ(c.accepted ? 0U : 1U,
                  rig.log->containing("corrupt cluster time received").size());
        if (c.accepted) {
            // The round trip is 2 ms, so one millisecond after sending is the midpoint, where the
            // reading equals the cluster time itself.
            EXPECT_EQ(c.clusterMs * MS, rig.nowAt(10 * SECOND + MS));
        }
    }
}

TEST(ClusterTimeProviderTest, TraceLinesShowTheExchange)
{
    ProviderRig rig;
    rig.exchange(10 * SECOND, 4 * MS, -5);
    rig.exchange(10 * SECOND, 4 * MS, SYSTEM_MS + HUNDRED_YEARS_MS + 1);
    // The local time shown is the midpoint, 10 s plus 2 ms. The negative time has "overflow" in
    // place of a date and no differences; the second line has both. Its last difference is the
    // system time minus the cluster time, one hundred years and 1 ms below zero.
    EXPECT_EQ(rig.texts(),
              (std::vector<std::string>{
                  "ClusterTimeProvider: corrupt cluster time received | sender='server "
                  "0x00000007', requestDuration=4.000ms. timeprovider=10002000000, "
                  "clusterTime=-5/overflow, localSystemTime=1700000000000000000/2023-11-14 "
                  "22:13:20.000 UTC",
                  "ClusterTimeProvider: corrupt cluster time received | sender='server "
                  "0x00000007', requestDuration=4.000ms. timeprovider=10002000000, "
                  "clusterTime=4855695200001/2123-11-15 04:13:20.001 UTC, "
                  "localSystemTime=1700000000000000000/2023-11-14 22:13:20.000 UTC | "
                  "timeprovider-cluster=-4855695189999000000, "
                  "local-cluster=-3155695200001000000"}));
    EXPECT_EQ(util::Log::LEVEL_WARNING, rig.log->lines()[0].level);

    // With the debug switch the evaluation of a later response is traced with its projection.
    rig.runtime.setBoolean("debugClusterTimeNative", true, 10000, false);
    // The first accepted response only sets the reference; the two after it are the ones evaluated
    // against a projection.
    rig.exchange(10 * SECOND, 0, SYSTEM_MS);
    rig.exchangeWithDeviation(20 * SECOND, 2 * MS, 0);
    rig.exchangeWithDeviation(30 * SECOND, 2 * MS, 5 * MS);
    EXPECT_EQ(1U, rig.log->containing("within confidence interval    | ").size());
    const auto adjusting = rig.log->containing("offset too large, adjusting");
    ASSERT_EQ(1U, adjusting.size());
    // The value is projection minus cluster, so a cluster 5 ms ahead appears with a minus sign.
    // The tolerance was 1 ms, half of the 2 ms round trip.
    EXPECT_THAT(adjusting[0], HasSubstr(", projected-cluster=-5000000)"));
}

// Each outcome of the dispatcher must end in one log line and no exception, and only an answer may
// synchronise the provider. The durations read 0ms because the manual clock stands still during
// the call.
TEST(ClusterTimeProviderTest, InitialRequestGoesToAnyServerWithHighPriorityAndLogsItsOutcome)
{
    struct Case {
        const char* name;
        std::function<void(testsupport::CannedSyncDispatcher&)> script;
        const char* line;
        bool synchronized;
    };
    // Lives outside the table because the first script refers to it when it runs.
    Protocols__Messages__Shared__ClusterTimeResponse answer;
    protocols__messages__shared__cluster_time_response__init(&answer);
    answer.clustertime = SYSTEM_MS;
    const Case cases[] = {
        {"answered", [&](auto& d) { d.answerWith(answer.base); },
         "Successfully sent initial cluster time request (0ms)", true},
        {"no answer", [](auto& d) { d.answerNothing(); }, "Got no response", false},
        {"failure", [](auto& d) { d.failWith("connection refused"); },
         "Unable to send/handle initial cluster time request: connection refused (0ms)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderRig rig;
        testsupport::CannedSyncDispatcher dispatcher;
        c.script(dispatcher);
        rig.provider->sendInitialSyncRequest(dispatcher);
        const std::vector<std::string> texts = rig.texts();
        // Matches the complete line and counts it, so a repeated or longer message fails.
        EXPECT_EQ(1, std::count(texts.begin(), texts.end(), c.line));
        EXPECT_EQ(c.synchronized, rig.provider->isSynchronized());
        const auto requests = dispatcher.requests();
        // Exactly one request also after a failure: the initial request is not repeated.
        ASSERT_EQ(1U, requests.size());
        EXPECT_EQ("protocols.messages.shared.ClusterTimeRequest", requests[0].messageType);
        EXPECT_EQ(PROTOCOLS__DISPATCHING__CONTENT__TYPE__CLUSTER_TIME, requests[0].contentType);
        EXPECT_EQ(3, requests[0].context.target.type);
        EXPECT_EQ(0, requests[0].context.target.id);
        EXPECT_EQ(3, requests[0].context.priority);
        EXPECT_TRUE(requests[0].context.attributes.empty());
    }

    // An exhausted allocator is a logged failure as well.
    ProviderRig rig;
    testsupport::CannedSyncDispatcher tiny(16);
    // Here the exception for missing buffers is caught and logged; the factory of the periodic
    // request lets the same kind of failure out to its caller.
    rig.provider->sendInitialSyncRequest(tiny);
    EXPECT_EQ(1U, rig.log
                      ->containing("Unable to send/handle initial cluster time request: out of "
                                   "message buffers for ")
                      .size());
}

/// Keeps the periodic request the provider registers.
class RecordingCenter : public agent::communication::NoopPeriodicMessageCenter {
public:
    void registerPeriodicRequest(agent::communication::ContentType type, MessageFunction request,
                                 AnswerFunction answer,
                                 const ProtobufCMessageDescriptor* answerDescriptor,
                                 const RequestOptions& options, SimpleFunction) override
    {
        contentType = type;
        factory = std::move(request);
        handler = std::move(answer);
        descriptor = answerDescriptor;
        // Kept as a string of its own, so it can be read after the options are gone.
        name = options.name;
        ++registrations;
    }

    agent::communication::ContentType contentType{};
    MessageFunction factory;
    AnswerFunction handler;
    const ProtobufCMessageDescriptor* descriptor = nullptr;
    std::string name;
    int registrations = 0;
};

TEST(ClusterTimeProviderTest, PeriodicExchangeIsRegisteredUnderTheRequestTypeAndSynchronises)
{
    ProviderRig rig;
    RecordingCenter center;
    rig.provider->registerPeriodicSyncRequests(center);
    ASSERT_EQ(1, center.registrations);
    EXPECT_EQ(PROTOCOLS__DISPATCHING__CONTENT__TYPE__CLUSTER_TIME, center.contentType);
    EXPECT_EQ("protocols.messages.shared.ClusterTimeRequest", center.name);
    // Descriptors are compared by address, as there is one object per message type.
    EXPECT_EQ(&protocols__messages__shared__cluster_time_response__descriptor, center.descriptor);

    rig.clock->set(5 * SECOND);
    ProtobufCMessage* request = center.factory(rig.allocator);
    ASSERT_NE(nullptr, request);
    EXPECT_EQ(&protocols__messages__shared__cluster_time_request__descriptor, request->descriptor);
    MessageAllocator::freeMessage(request, rig.allocator);
    rig.clock->set(5 * SECOND + 2 * MS);
    Protocols__Messages__Shared__ClusterTimeResponse response;
    protocols__messages__shared__cluster_time_response__init(&response);
    response.clustertime = SYSTEM_MS;
    center.handler(testsupport::receivedMessage(rig.allocator, response.base));
    // Sent at 5 s and answered 2 ms later, so the midpoint is at 5 s plus 1 ms, just as with the
    // direct exchange.
    EXPECT_EQ(5 * SECOND + MS, rig.provider->getContainer().getReference().localTime);

    // The request factory refuses an exhausted allocator.
    MessageAllocator tiny(16);
    EXPECT_THROW(center.factory(tiny), agent::communication::OutOfMessageBuffersException);
}

TEST(ClusterTimeProviderTest, ConcurrentReadersNeverSeeTimeGoBackWhileTheReferenceMoves)
{
    ProviderRig rig;
    // Must come before the reader starts, since reading without a reference throws.
    rig.exchange(0, 0, SYSTEM_MS);
    std::atomic<bool> stop{false};
    std::atomic<int> regressions{0};
    // One reader: readers that race each other may see the clock "go back" between their
    // reading of the local clock and their turn at the lock, as the algorithm allows.
    std::thread reader([&] {
        // The lowest value possible, so the first reading cannot count as a step back.
        std::int64_t previous = std::numeric_limits<std::int64_t>::min();
        while (!stop.load()) {
            const std::int64_t value = rig.provider->now().time_since_epoch().count();
            if (value < previous) {
                ++regressions;
            }
            previous = value;
        }
    });
    // The local clock only moves forward; the reference jumps back and forth by 200 ms.
    for (int i = 1; i <= 200; ++i) {
        rig.clock->advance(std::chrono::milliseconds(1));
        const std::int64_t local = rig.clock->now().time_since_epoch().count();
        // The clock doesn't move between request and answer. That leaves no tolerance, and every
        // response of the loop moves the reference.
        MessageAllocator::freeMessage(&rig.provider->createSyncRequest(rig.allocator)->base,
                                      rig.allocator);
        Protocols__Messages__Shared__ClusterTimeResponse response;
        protocols__messages__shared__cluster_time_response__init(&response);
        // Odd rounds put the cluster 200 ms ahead of the steady line and even ones 200 ms behind
        // it. After the first round each move is therefore 400 ms, and in the even rounds the
        // projection falls below what the reader may have seen.
        response.clustertime = SYSTEM_MS + local / MS + ((i % 2) != 0 ? 200 : -200);
        rig.provider->handleSyncResponse(
            testsupport::receivedMessage(rig.allocator, response.base));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(0, regressions.load());
}

// Every write keeps the cluster time at three times the local time, so a pair mixed from two
// writes gives itself away: 5 with 18 would come from the fifth and sixth write.
TEST(DefaultClusterTimeContainerTest, ReadersAlwaysGetThePairOfOneWrite)
{
    agent::DefaultClusterTimeContainer container;
    EXPECT_FALSE(container.hasReference());
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto reference = container.getReference();
            // A zero cluster time is left out, since the reader may run before the first write.
            if (reference.clusterTime != 0 && reference.clusterTime != reference.localTime * 3) {
                ++torn;
            }
        }
    });
    for (std::int64_t i = 1; i <= 20000; ++i) {
        container.setReference(i, i * 3);
    }
    // The reader loops until told to stop, so the flag has to be set before the join.
    stop = true;
    reader.join();
    EXPECT_EQ(0, torn.load());
    EXPECT_TRUE(container.hasReference());
    EXPECT_EQ(60000, container.getReference().clusterTime);
}

// A fork while another thread writes the pair: the child reads a whole pair instead of
// retrying for ever on a write that no thread of its own will finish.
TEST(DefaultClusterTimeContainerTest, AChildForkedDuringAWriteReadsThePair)
{
    agent::DefaultClusterTimeContainer container;
    std::int64_t i = 0;
    // The first function is the change going on in the parent, the second the check in a child.
    // The factor of three again shows whether both numbers come from one write.
    const int failing = testsupport::childrenFailingWhileChanging(
        [&] {
            ++i;
            container.setReference(i, i * 3);
        },
        [&] {
            const auto reference = container.getReference();
            return reference.clusterTime == reference.localTime * 3;
        });
    EXPECT_EQ(0, failing) << "a child waited on a write its parent's thread was making";
}

// While the system clock is behind the highest time already given, that time is repeated; once it
// has passed it, even by 7 ns, the clock follows again.
TEST(TrustedSystemTimeClockTest, StandsStillWhileTheSystemClockIsSetBackThenContinues)
{
    auto base = std::make_shared<testsupport::ManualOsClock>(5 * SECOND);
    auto system = std::make_shared<testsupport::ManualOsClock>(SYSTEM_MS * MS);
    agent::TrustedSystemTimeClock clock(base, system);
    EXPECT_TRUE(clock.isSynchronized());
    EXPECT_TRUE(clock.isTimeAvailable());
    EXPECT_EQ(SYSTEM_MS * MS, clock.now().time_since_epoch().count());

    system->set(SYSTEM_MS * MS - 60 * SECOND);
    EXPECT_EQ(SYSTEM_MS * MS, clock.now().time_since_epoch().count());
    // One nanosecond short of the earlier time is still behind it, so the value stands.
    system->set(SYSTEM_MS * MS - 1);
    EXPECT_EQ(SYSTEM_MS * MS, clock.now().time_since_epoch().count());
    system->set(SYSTEM_MS * MS + 7);
    EXPECT_EQ(SYSTEM_MS * MS + 7, clock.now().time_since_epoch().count());
    // The 7 ns are cut off in whole milliseconds.
    EXPECT_EQ(SYSTEM_MS + 0, clock.nowMillis());

    // A base time point maps through the last refresh; the base's own now maps onto now.
    base->set(9 * SECOND);
    EXPECT_EQ(clock.now(), clock.interpolate(util::IClockProvider::os_time_point(
                               std::chrono::nanoseconds(9 * SECOND))));
    // The pair in use joins base time 9 s with the system time plus 7 ns, so a base time one
    // second earlier gives a result one second earlier.
    EXPECT_EQ(
        SYSTEM_MS * MS + 7 - SECOND,
        clock.interpolate(util::IClockProvider::os_time_point(std::chrono::nanoseconds(8 * SECOND)))
            .time_since_epoch()
            .count());
}

TEST(TrustedSystemTimeClockTest, TimeIsAvailableAtOnce)
{
    const auto clock =
        agent::makeTrustedSystemTimeClock(std::make_shared<testsupport::ManualOsClock>());
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ranOn;
    const boost::signals2::connection connection =
        clock->onTimeAvailable([&] { ranOn = std::this_thread::get_id(); });
    // The function has run inside the call itself, on the calling thread, and not later on another
    // one.
    EXPECT_EQ(caller, ranOn);
    EXPECT_FALSE(connection.connected());
    EXPECT_THROW(clock->onTimeAvailable({}), boost::bad_function_call);
    // Only the base clock is manual here; the system time is the machine's own and has to be later
    // than November 2023.
    EXPECT_GT(clock->now().time_since_epoch().count(), SYSTEM_MS * MS);
}

/// Keeps one thread inside a clock's word: the armed thread's next pass waits there until
/// released; every other thread (a forked child's too) passes at once.
class Hold {
public:
    // Has to be called on the thread that is to wait, since it takes the caller's identity.
    void arm() { m_holder = std::this_thread::get_id(); }
    void pass()
    {
        // Decided before the mutex is touched, so a forked child passes even if its copy of the
        // mutex is locked. Before arm the holder is the identity of no thread, and everyone
        // passes.
        if (std::this_thread::get_id() != m_holder.load()) {
            return;
        }
        std::unique_lock lock(m_mutex);
        m_inside = true;
        // Both waits share one condition variable, so all waiters are woken and each tests its own
        // flag.
        m_changed.notify_all();
        // The limit lets a failed test end instead of hanging. The flag is never reset: after a
        // release the armed thread no longer waits, so every case needs a Hold of its own.
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_released; });
    }
    bool awaitInside()
    {
        std::unique_lock lock(m_mutex);
        // True once the armed thread is known to be waiting, false if it didn't arrive in 30
        // seconds.
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_inside; });
    }
    void release()
    {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::atomic<std::thread::id> m_holder{};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_released = false;
};

/// A system clock read inside the trusted clock's word.
class HeldOsClock final : public osapi::IClock {
public:
    // Keeps only a reference, so the Hold must outlive the clock; the tests declare it first.
    explicit HeldOsClock(Hold& hold) : m_hold(hold) {}
    time_point now() const override
    {
        m_hold.pass();
        // A fixed time, the same for the held thread and for those that pass.
        return time_point(duration(SYSTEM_MS * MS));
    }
    bool isSteady() const override { return false; }
    bool isMonotonic() const override { return false; }
    osapi::clocks::Type type() const override { return osapi::clocks::Type::STD_CHRONO_SYSTEM; }

private:
    Hold& m_hold;
};

/// A reference pair read inside the cluster time provider's word; with `holdWrites`, its
/// writes wait instead (a shared record's writer waiting for another process).
class HeldContainer final : public agent::IClusterTimeContainer {
public:
    // The flag chooses one waiting point: a held read stops in hasReference, a held write in
    // setReference, never both.
    explicit HeldContainer(Hold& hold, bool holdWrites = false)
        : m_hold(hold), m_holdWrites(holdWrites)
    {
    }
    bool hasReference() const override
    {
        if (!m_holdWrites) {
            m_hold.pass();
        }
        // The provider finds a reference from the start, so these tests need no first exchange
        // before reading the time.
        return true;
    }
    // The values are dropped; getReference gives the same pair whatever was written.
    void setReference(std::int64_t, std::int64_t) override
    {
        if (m_holdWrites) {
            m_hold.pass();
        }
    }
    Reference getReference() const override { return {0, SYSTEM_MS * MS}; }

private:
    Hold& m_hold;
    bool m_holdWrites;
};

// A new reference whose container waits to store it (a shared record whose other writer is
// stopped: up to a second) holds up no time stamp of the process meanwhile.
TEST(ClusterTimeProviderTest, TimeStampsDoNotWaitForAReferenceBeingStored)
{
    Hold hold;
    util::RuntimeConfig runtime;
    const auto clock = std::make_shared<testsupport::ManualOsClock>(SECOND);
    ClusterTimeProvider provider(std::make_shared<logtest::RecordingLog>(), clock, runtime,
                                 std::make_unique<HeldContainer>(hold, true),
                                 std::make_shared<testsupport::ManualOsClock>(SYSTEM_MS * MS));
    MessageAllocator allocator{1 << 20};
    // The request is made before the writer starts, because the response is measured from the time
    // of sending.
    Protocols__Messages__Shared__ClusterTimeRequest* request =
        provider.createSyncRequest(allocator);
    MessageAllocator::freeMessage(&request->base, allocator);
    std::thread writer([&] {
        // Armed on the writer's own thread, so the time stamp taken on another thread passes
        // freely.
        hold.arm();
        Protocols__Messages__Shared__ClusterTimeResponse response;
        protocols__messages__shared__cluster_time_response__init(&response);
        // Seconds away from the projection: the reference moves.
        response.clustertime = SYSTEM_MS + 5000;
        provider.handleSyncResponse(testsupport::receivedMessage(allocator, response.base));
    });
    // Only now is it certain that the store is in progress; an earlier stamp would prove nothing.
    ASSERT_TRUE(hold.awaitInside());
    auto stamp = std::async(std::launch::async, [&] { return provider.now(); });
    // The outcome is saved before the release, which would let even a blocked stamp finish. The
    // release in turn comes before the checks, so that the join and stamp.get() can return in
    // either case.
    const bool stamped = stamp.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    hold.release();
    writer.join();
    EXPECT_TRUE(stamped) << "a time stamp waited for the reference's store";
    EXPECT_GE(stamp.get().time_since_epoch().count(), SYSTEM_MS * MS);
}

// A process forked while another thread reads the clock inherits the clock's word held, with
// no thread left to free it: after its reset the child reads the time, and so does the parent
// once its reader is through.
TEST(SynchronizedClockForkTest, AChildForkedWhileAThreadReadsTheClockReadsItAfterTheReset)
{
    // Each case builds a clock that calls into the Hold while it is being read: one through its
    // system clock, the other through its container.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<agent::ISynchronizedClock>(Hold&)> make;
    };
    util::RuntimeConfig runtime;
    const auto log = std::make_shared<logtest::RecordingLog>();
    const std::vector<Case> cases = {
        {"trusted system time",
         [](Hold& hold) {
             return std::make_unique<agent::TrustedSystemTimeClock>(
                 std::make_shared<testsupport::ManualOsClock>(),
                 std::make_shared<HeldOsClock>(hold));
         }},
        {"cluster time",
         [&](Hold& hold) {
             return std::make_unique<ClusterTimeProvider>(
                 log, std::make_shared<testsupport::ManualOsClock>(SECOND), runtime,
                 std::make_unique<HeldContainer>(hold),
                 std::make_shared<testsupport::ManualOsClock>(SYSTEM_MS * MS));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hold hold;
        const std::unique_ptr<agent::ISynchronizedClock> clock = c.make(hold);
        // The reader arms the Hold and then stops in the middle of now; building the clock
        // beforehand was not held up, as no thread was armed.
        std::thread reader([&] {
            hold.arm();
            (void)clock->now();
        });
        ASSERT_TRUE(hold.awaitInside());
        // The child has only a copy of the forking thread. The reader doesn't exist there, but the
        // state it left in the clock does.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The reset has to come before the first read. The child leaves through _exit, which
            // skips the exit handlers and stream flushing inherited from the parent; 0 means a
            // plausible time and 10 one that is too early.
            clock->resetLocksAfterFork();
            ::_exit(clock->now().time_since_epoch().count() >= SYSTEM_MS * MS ? 0 : 10);
        }
        // Release and join come before the check of pid, so that a failed fork doesn't leave the
        // function with the reader still running.
        hold.release();
        reader.join();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(testsupport::exitCodeOf(pid, std::chrono::seconds(20)), 0)
            << "-1: the child spun on the word its parent's reader held";
        // The parent calls no reset: its reader has finished normally and the clock must be
        // readable again.
        EXPECT_GE(clock->now().time_since_epoch().count(), SYSTEM_MS * MS);
    }
}

} // namespace clustertimetest
