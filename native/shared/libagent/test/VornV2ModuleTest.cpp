// The vorn v2 module on a settable clock with fake providers and resources: which ticks count,
// how a tick is classified against the expected distance, what the sixth tick's report holds
// (metadata once, one resource line per composed provider, accumulated from General up to the
// provider's realm) and how failures of providers and of the allocator are contained.

#include <agent/AgentCapability.h>
#include <agent/MetricsDelayer.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/vornv2/VornV2ModuleImpl.h>

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <EnvironmentTestSupport.h>
#include <ManualOsClock.h>
#include <VornV2LineReader.h>
#include <VornV2ModuleTestSupport.h>

#include <osapi/Info.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>
#include <vornv2/VornV2Options.h>

#include <protocols/messages/metrics/MetricVornV2Report.pb-c.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace vornv2moduletest {

using agent::vornv2::VornV2ModuleImpl;
using Realm = ::resourceattributes::Realm;
using namespace std::chrono_literals;

// Holds copies of the fields the tests check, because the protobuf message goes back to its
// allocator before a test sees the result.
struct SentReport {
    // Stays 0 when the message carries no timestamp, so a test that expects a real time also
    // proves that the field was set.
    std::uint64_t timestampMillis = 0;
    bool hasContentType = false;
    std::string text;
};

// ModuleRig is a base class, so what it holds is constructed before the allocator and the module
// below and destroyed after them. Each test adds its providers and resources first or after init,
// and then drives the module by hand with tick(); no timer runs here.
class VornV2ModuleTest : public testing::Test, protected ModuleRig {
protected:
    // The agent's own Host resource reports this name. Tests that compare whole resource lines
    // expect host.name=h1 even when no fake resource sets it.
    void SetUp() override { agent.hostName = "h1"; }

    // All switches go in with the same priority, so a later call for the same option is on an
    // equal footing with an earlier one.
    void set(const char* name, bool value) { runtime.setBoolean(name, value, 100, false); }
    void enable() { set("optionEnableVornV2ModuleNative", true); }

    // Hands the provider to the module and returns a plain pointer for looking at its record. The
    // module owns the object, so the pointer must not be deleted.
    FakeProvider* provider(const std::string& name, Realm realm, Dimensions own = {},
                           int metrics = 1)
    {
        auto made = std::make_unique<FakeProvider>(runtime, name, realm, std::move(own), metrics);
        // Taken before the move, because made is null afterwards.
        FakeProvider* raw = made.get();
        module.add(std::move(made));
        return raw;
    }
    // The own and the customer pairs are kept apart because they accumulate differently: an
    // accumulated own pair replaces a provider's pair of the same key, an accumulated customer
    // pair does not.
    void resource(const std::string& name, Realm realm, const Dimensions& own,
                  const Dimensions& customer = {})
    {
        module.add(std::make_unique<FakeResource>(runtime, name, realm, own, customer));
    }

    /// One run of the registered task after the OS clock moved by step.
    std::optional<SentReport> tick(std::chrono::nanoseconds step = 10s)
    {
        return tickWith(allocator, step);
    }
    // Returns nothing when the task produced no message. An exception from the task passes through
    // to the caller, which the test with the tiny allocator relies on.
    std::optional<SentReport> tickWith(agent::communication::MessageAllocator& from,
                                       std::chrono::nanoseconds step = 10s)
    {
        ProtobufCMessage* message = runTask(from, step);
        if (message == nullptr) {
            return std::nullopt;
        }
        // A message struct generated by protobuf-c starts with its ProtobufCMessage base, so the
        // base pointer is also the address of the report.
        auto* report = reinterpret_cast<VornV2ModuleImpl::Report*>(message);
        SentReport sent;
        sent.timestampMillis = report->has_timestampmillis ? report->timestampmillis : 0;
        sent.hasContentType = report->has_contenttype != 0;
        // Protobuf bytes carry a length and no terminating zero, so the text is copied by length.
        sent.text.assign(reinterpret_cast<const char*>(report->data.data), report->data.len);
        // The message must go back to the allocator the task was given, and only after the fields
        // are copied, since data points into the message.
        agent::communication::MessageAllocator::freeMessage(message, from);
        return sent;
    }
    /// Ticks until a report comes, at most n times.
    std::optional<SentReport> tickUntilReport(int n = 6)
    {
        // With the default of 6 this reaches exactly one send tick, provided that all ticks are
        // accepted. Ignored ticks use up n too, so a disabled module gives nothing.
        for (int i = 0; i < n; ++i) {
            if (auto report = tick()) {
                return report;
            }
        }
        return std::nullopt;
    }

    static std::vector<vornv2test::ReadLine> lines(const std::string& text)
    {
        vornv2test::LineReader reader;
        auto read = reader.read(text);
        // A text that breaks the grammar fails the test but does not end it, and the caller gets
        // an empty vector. Callers that index the result have to check its size first.
        EXPECT_TRUE(read.has_value()) << reader.error() << "\n" << text;
        return read.value_or(std::vector<vornv2test::ReadLine>{});
    }
    /// The values of the one metric line of a report of one provider with one metric.
    static std::vector<std::string> readings(const std::optional<SentReport>& report)
    {
        EXPECT_TRUE(report);
        // EXPECT_TRUE does not leave the function, so this return keeps the empty optional from
        // being dereferenced below.
        if (!report) {
            return {};
        }
        const auto read = lines(report->text);
        // Two lines are expected: the resource line at index 0 and the metric line at index 1.
        // More providers or metadata lines would make the result empty.
        EXPECT_EQ(read.size(), 2U) << report->text;
        return read.size() == 2 ? readingsOf(read[1].payload) : std::vector<std::string>{};
    }
    /// "gauge,V T" or "gauge,[V1 T1 V2 T2 ...]": the values.
    static std::vector<std::string> readingsOf(std::string payload)
    {
        std::vector<std::string> values;
        if (payload.rfind("gauge,", 0) != 0) {
            ADD_FAILURE() << payload;
            return values;
        }
        payload.erase(0, 6);
        if (!payload.empty() && payload.front() == '[') {
            // Drops the first and the last character; the last one is taken to be the closing
            // bracket without a check.
            payload = payload.substr(1, payload.size() - 2);
        }
        std::istringstream in(payload);
        std::string value;
        std::string time;
        // Both parts of a pair must be read for the value to count, so a trailing value without
        // its time is left out.
        while (in >> value >> time) {
            values.push_back(value);
        }
        return values;
    }
    /// The dimensions of a read line as "key=value" texts joined by blanks, in line order.
    static std::string pairs(const vornv2test::ReadLine& line)
    {
        std::string out;
        for (const auto& [key, value] : line.dimensions) {
            out += (out.empty() ? "" : " ") + key + "=" + value.text;
        }
        return out;
    }
    // Counts messages and not occurrences: a message that holds the text twice adds one. A part of
    // a message is enough for a match, so a short text may match more messages than intended.
    std::size_t logged(std::string_view part) const
    {
        std::size_t n = 0;
        for (const auto& message : log.messages()) {
            n += message.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Large enough for the reports of these tests; the test of a refused allocation passes its own
    // small allocator instead.
    agent::communication::MessageAllocator allocator{1 << 20};
    // Samples on every tick and sends on every sixth, with a tolerance of 10 s. The tick counts
    // and step widths in the tests below are worked out from these numbers.
    VornV2ModuleImpl module{0, 1, 6, 10s};
};

TEST(VornV2ModuleConstruction, RefusesIntervalsThatCannotTickAndToleranceBelowOne)
{
    struct Case {
        std::uint16_t sampling;
        std::uint16_t send;
        std::chrono::nanoseconds tolerance;
        const char* error; // null: accepted
    };
    // The send interval 0 passes with sampling 3 because 0 is a multiple of 3. The pair 0/0 must
    // fail on the sampling interval, which has to be checked before anything is divided by it. 4/6
    // is refused since 6 leaves a remainder of 2. For the tolerance 1 ns is the smallest accepted
    // value, while zero and negative ones are refused.
    const Case cases[] = {
        {1, 6, 10s, nullptr},
        {2, 6, 1ns, nullptr},
        {3, 0, 10s, nullptr},
        {0, 6, 10s, "vornv2::Module error: sampling interval must be > 0"},
        {0, 0, 10s, "vornv2::Module error: sampling interval must be > 0"},
        {4, 6, 10s, "vornv2::Module error: send interval must be multiple of sampling interval"},
        {1, 6, 0ns, "vornv2::Module error: m_absoluteIntervalTolerance must be > 0"},
        {1, 6, -5s, "vornv2::Module error: m_absoluteIntervalTolerance must be > 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.sampling << "/" << c.send << "/" << c.tolerance.count());
        if (c.error == nullptr) {
            EXPECT_NO_THROW(agent::vornv2::createVornV2Module(0, c.sampling, c.send, c.tolerance));
            continue;
        }
        // A plain try block is used because the message text is compared too, not just the
        // exception type.
        try {
            agent::vornv2::createVornV2Module(0, c.sampling, c.send, c.tolerance);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST_F(VornV2ModuleTest, InitRegistersOneTaskOnTheTimerOfItsKindAndListsWhatCameBefore)
{
    provider("early.Provider", Realm::Host);
    // Null pointers are ignored: the provider count below stays at 1.
    module.add(std::unique_ptr<agent::vornv2::Provider>());
    module.add(std::unique_ptr<agent::vornv2::Resource>());
    EXPECT_EQ(module.getProviderCount(), 1U);
    // Providers added early are only logged once init runs, and then with the word
    // "Preinitialized"; one added after init is logged at once as "Adding".
    EXPECT_EQ(0U, logged("Adding provider")) << "no log before init";
    module.init(&agent);
    provider("late.Provider", Realm::Host);

    EXPECT_EQ(module.getName(), "VornV2Module");
    EXPECT_EQ(1U, logged("agent::vornv2::VornV2ModuleImpl: Preinitialized provider "
                         "'early.Provider'"));
    EXPECT_EQ(1U, logged("agent::vornv2::VornV2ModuleImpl: Adding provider 'late.Provider'"));
    const auto events = center.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].contentType, 493);
    EXPECT_EQ(events[0].options.name, "VornV2Module");
    // The period factor follows the sampling interval: 1 for this module and 2 for the second one
    // below.
    EXPECT_EQ(events[0].options.periodFactor, 1);
    EXPECT_FALSE(events[0].options.managed);

    // A second centre keeps the registrations of the two modules apart, so each list must hold
    // exactly one event.
    agentdouble::PeriodicMessageCenterDouble managedCenter;
    agent.center = &managedCenter;
    // A first argument of 7 instead of 0 is what makes the registered task a managed one.
    VornV2ModuleImpl managed(7, 2, 6, 10s);
    managed.init(&agent);
    ASSERT_EQ(managedCenter.events().size(), 1U);
    EXPECT_TRUE(managedCenter.events()[0].options.managed);
    EXPECT_EQ(managedCenter.events()[0].options.periodFactor, 2);
}

TEST_F(VornV2ModuleTest, TicksCountOnlyWhileEnabledAndTheDelayerIsReady)
{
    FakeProvider* host = provider("host", Realm::Host);
    resource("hostIds", Realm::Host, {{"host.name", "h1"}});
    module.init(&agent);

    // Seven ticks are one more than the send interval, so if ignored ticks were counted, a report
    // would come out here.
    for (int i = 0; i < 7; ++i) {
        EXPECT_FALSE(tick()) << "disabled";
    }
    enable();
    delayer->ready = false;
    for (int i = 0; i < 7; ++i) {
        EXPECT_FALSE(tick()) << "delayer not ready";
    }
    // Neither block of seven ticks has moved the counter, so the count below starts from zero.
    EXPECT_EQ(module.getTickCounter(), 0U);
    EXPECT_EQ(host->record()->samplings, 0);

    delayer->ready = true;
    // A tick without cluster time counts but samples nothing.
    clusterClock.setSynchronized(false);
    EXPECT_FALSE(tick());
    EXPECT_EQ(module.getTickCounter(), 1U);
    EXPECT_EQ(host->record()->samplings, 0);
    clusterClock.setSynchronized(true);
    for (int i = 2; i <= 5; ++i) {
        EXPECT_FALSE(tick()) << i;
    }
    // Ticks 2 to 5 sampled; tick 1 counted but had no cluster time.
    EXPECT_EQ(host->record()->samplings, 4);
    const auto report = tick();
    ASSERT_TRUE(report) << "the sixth accepted tick sends";
    // Six ticks counted and five sampled: the send tick itself also samples before it composes.
    // The provider is cleared once the report is built, so the next report starts empty.
    EXPECT_EQ(host->record()->samplings, 5);
    EXPECT_EQ(host->record()->clears, 1);
    // The report carries the cluster time of composing and leaves the content type unset.
    EXPECT_EQ(report->timestampMillis,
              static_cast<std::uint64_t>(clusterClock.nanos() / 1'000'000));
    EXPECT_FALSE(report->hasContentType);
    // The counter runs on after a report. Ticks 7 to 11 stay silent and 12 is the next multiple of
    // 6.
    for (int i = 7; i <= 11; ++i) {
        EXPECT_FALSE(tick()) << i;
    }
    EXPECT_TRUE(tick()) << "tick 12 sends";
}

TEST_F(VornV2ModuleTest, TicksOutsideTheToleranceResetTheProvidersAndStillSample)
{
    FakeProvider* host = provider("host", Realm::Host);
    resource("hostIds", Realm::Host, {{"host.name", "h1"}});
    module.init(&agent);
    enable();
    // A reference to the live counters. The loop below therefore copies each count before the tick
    // and compares differences.
    const auto& record = *host->record();

    // The first tick is on time whatever the clock says.
    EXPECT_FALSE(tick(-1h));
    // The two counts are the increments caused by the tick distance alone; the clear that follows
    // a sent report is added in the loop.
    struct Case {
        const char* name;
        std::chrono::nanoseconds step;
        int resets;
        int clears;
    };
    // Expected 10 s, tolerance 10 s: both limits count as on time.
    const Case cases[] = {
        {"on time", 10s, 0, 0},
        {"upper limit", 20s, 0, 0},
        {"late", 20s + 1ns, 1, 0},
        {"a tick missed", 25s, 1, 0},
        {"lower limit", 0s, 0, 0},
        {"clock went back", -1ns, 1, 1},
        {"clock went far back", -1h, 1, 1},
    };
    // The rows are ticks 2 to 8, so the "lower limit" row is tick 6 and the one that sends. A
    // distance of 20 s is 10 s off the expected 10 s and still on time; one nanosecond more is
    // late. At 0 s the tick is again exactly 10 s off and on time, and -1 ns falls outside.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int resets = record.resets;
        const int clears = record.clears;
        const int samplings = record.samplings;
        const int continued = record.continuedSamplings;
        const bool sent = tick(c.step).has_value();
        // Read after the tick, when the counter already includes it.
        const bool sendTick = module.getTickCounter() % 6 == 0;
        EXPECT_EQ(sent, sendTick) << "a late or early send tick still sends";
        EXPECT_EQ(record.resets - resets, c.resets);
        // A clock that went back clears the provider at once, while a late tick only resets it. A
        // sent report adds one clear of its own.
        EXPECT_EQ(record.clears - clears, c.clears + (sendTick ? 1 : 0));
        EXPECT_EQ(record.samplings - samplings, 1) << "every tick still samples";
        EXPECT_EQ(record.continuedSamplings - continued, c.resets == 0 ? 1 : 0)
            << "a reset interval has no previous measure time";
    }
}

TEST_F(VornV2ModuleTest, TicksOffTheExpectedDistanceDropTheReadingsTakenBefore)
{
    FakeProvider* host = provider("host", Realm::Host);
    resource("hostIds", Realm::Host, {{"host.name", "h1"}});
    module.init(&agent);
    enable();
    // Ticks 1-3 on time, 4 early (the clock went back), 5-6 on time.
    tick();
    tick();
    tick();
    // A step of -3 s is 13 s away from the expected 10 s and so outside the tolerance.
    tick(-3s);
    tick();
    // The fake's values number its samplings, so they show which ticks survived: 1 to 3 were
    // dropped at tick 4, and tick 4 itself was kept.
    EXPECT_EQ(readings(tick()), (std::vector<std::string>{"4", "5", "6"}));

    // Ticks 7-9 on time, 10 late (a tick missed), 11-12 on time: the new baseline drops 7-9.
    tick();
    tick();
    tick();
    // 30 s is 20 s more than expected, twice the tolerance.
    tick(30s);
    tick();
    EXPECT_EQ(readings(tick()), (std::vector<std::string>{"10", "11", "12"}));
    // One reset for each of the two ticks that were off, 4 and 10.
    EXPECT_EQ(host->record()->resets, 2);
}

TEST_F(VornV2ModuleTest, ResourceLinesAccumulateRealmByRealmAndTheAccumulatedValuesWin)
{
    set("optionVornV2SendMetadataNative", true);
    // Beside the agent's own resources (General: the metrics source; Host: the host name;
    // Process: the pid).
    resource("general", Realm::General, {{"zq.source_entity", "PGI"}});
    // "shared" is an own pair and meets the provider's own value in hostA; "team" is a customer
    // pair and meets an own pair of the same key there.
    resource("hostFake", Realm::Host, {{"shared", "host"}}, {{"team", "a"}});
    // Sets "shared" again, so from the Process realm upward the value is "process" while the Host
    // lines keep "host".
    resource("processFake", Realm::Process, {{"proc.key", "42"}, {"shared", "process"}});
    // Added out of realm order: the report goes General to Technology, a realm's providers in
    // the order they came.
    provider("tech", Realm::Technology, {{"tech.only", "t"}});
    provider("proc", Realm::Process);
    provider("hostA", Realm::Host, {{"shared", "own"}, {"provider.only", "x"}, {"team", "b"}});
    provider("hostB", Realm::Host);
    // No Container resource has data: the container realm is not composed.
    FakeProvider* container = provider("cont", Realm::Container);
    module.init(&agent);
    enable();

    const auto first = tickUntilReport();
    ASSERT_TRUE(first);
    const auto read = lines(first->text);
    std::vector<std::string> shape;
    for (const auto& line : read) {
        // Resource lines appear as a bare "+" because they have no key; metadata and metric lines
        // get their key added.
        shape.push_back(std::string(1, line.kind) +
                        (line.kind == 'm' || line.kind == '#' ? " " + line.key : ""));
    }
    // Metadata of every provider first (whatever its realm), then the composed ones.
    const std::vector<std::string> expectedShape = {
        "# zq.fake.hostA.m0", "# zq.fake.hostB.m0",
        "# zq.fake.cont.m0",  "# zq.fake.proc.m0",
        "# zq.fake.tech.m0",  "+",
        "m zq.fake.hostA.m0", "+",
        "m zq.fake.hostB.m0", "+",
        "m zq.fake.proc.m0",  "+",
        "m zq.fake.tech.m0",
    };
    // Ends the test on a mismatch, since the checks below index the lines directly. There are five
    // metadata lines (0 to 4), then four pairs of resource and metric line, so the resource lines
    // are at 5, 7, 9 and 11.
    ASSERT_EQ(shape, expectedShape) << first->text;
    const std::string general = "zq.metrics.source=vostrelan_codemodule zq.source_entity=PGI "
                                "zq.source_entity.type=process_group_instance";
    // The accumulated own pairs win over the provider's; the accumulated customer pair does not
    // replace the provider's own one.
    EXPECT_EQ(pairs(read[5]), "host.name=h1 provider.only=x shared=host team=b " + general);
    // hostB has no "team" of its own, so the customer pair team=a appears, after the own pairs. In
    // the line of hostA it is missing because the provider's own team=b took the key.
    EXPECT_EQ(pairs(read[7]), "host.name=h1 shared=host " + general + " team=a");
    // The agent's Process resource reports the process it runs in, here the test itself.
    const std::string pid = "process.pid=" + std::to_string(::getpid());
    EXPECT_EQ(pairs(read[9]),
              "host.name=h1 proc.key=42 " + pid + " shared=process " + general + " team=a");
    // Technology has no resource of its own and re-uses Process's.
    EXPECT_EQ(pairs(read[11]), "host.name=h1 proc.key=42 " + pid + " shared=process tech.only=t " +
                                   general + " team=a");
    EXPECT_EQ(container->record()->composes, 0);
    EXPECT_EQ(container->record()->clears, 1) << "cleared with the others";

    const auto second = tickUntilReport();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text.find('#'), std::string::npos) << "metadata only once";
    // Four composed providers with a resource line and a metric line each; the container realm is
    // still left out.
    EXPECT_EQ(lines(second->text).size(), 8U);
}

TEST_F(VornV2ModuleTest, InitAddsTheAgentsResourcesAndAResourceThatThrowsCostsOnlyItself)
{
    // Sets a dimension on construction and then throws on each refresh, which shows that a failed
    // refresh leaves the data already held in place.
    class ThrowingResource final : public agent::vornv2::Resource {
    public:
        explicit ThrowingResource(util::RuntimeConfig& runtime)
            : Resource(::vornv2::Resource(
                  nullptr, std::make_shared<::vornv2::VornV2Options>(runtime),
                  ::vornv2::InvalidKeyHandler::normalize, ::vornv2::InvalidDataHandler::normalize))
        {
            m_dimensions.addDimension(::vornv2::DimensionTarget::own, "kept", "yes");
        }
        std::string_view name() const override { return "throwing"; }
        Realm realm() const override { return Realm::Host; }
        void refresh() override { throw std::runtime_error("refresh broke"); }
    };
    module.add(std::make_unique<ThrowingResource>(runtime));
    provider("host", Realm::Host);
    module.init(&agent);
    // Seven resources that init adds and the throwing one added before it.
    EXPECT_EQ(module.getResourceCount(), 8U);
    std::vector<std::string> added;
    for (const auto& message : log.messages()) {
        const std::string prefix = "agent::vornv2::VornV2ModuleImpl: Adding resource '";
        if (message.text.rfind(prefix, 0) == 0) {
            // The rest after the prefix keeps its closing quote, which is why the expected names
            // end in one.
            added.push_back(message.text.substr(prefix.size()));
        }
    }
    const std::vector<std::string> expected = {
        "agent::vornv2::resources::CloudData'",
        "agent::vornv2::resources::ContainerIDs'",
        "agent::vornv2::resources::CustomProperties'",
        "agent::vornv2::resources::GeneralAttributes'",
        "agent::vornv2::resources::HostIDs'",
        "agent::vornv2::resources::ProcessIDs'",
        "agent::vornv2::resources::Tags'",
    };
    // Compares the order of adding too. The throwing resource is not in this list because it was
    // there before init.
    EXPECT_EQ(added, expected);
    // No tick has run yet, so the refresh that failed was done by init itself, and init still
    // completed.
    EXPECT_EQ(1U, logged("agent::vornv2::VornV2ModuleImpl[0]: Exception while refreshing "
                         "'throwing': refresh broke"));
    enable();
    const auto report = tickUntilReport();
    ASSERT_TRUE(report);
    const auto read = lines(report->text);
    ASSERT_EQ(read.size(), 2U) << report->text;
    // The value set in the constructor still reaches the report although the refresh threw.
    EXPECT_NE(pairs(read[0]).find("kept=yes"), std::string::npos) << report->text;
}

TEST_F(VornV2ModuleTest, HostileTagsBecomeEscapedDimensionsOrNothing)
{
    // Quotes and backslashes in values, a control character, a key that would end early, an
    // empty key, and text that looks like the start of another line.
    const char* tags = "quote=a\"b back=c\\d newline=x\ny line=+ fake=1,evil=2 bad\"key=1 =v "
                       "ok=fine";
    // Providers are added and init is called inside the callable so that the tags are read while
    // ZQ_TAGS is set. The report text is returned and checked outside.
    const std::string text = envtest::inChildWith({{"ZQ_TAGS", tags}}, [this] {
        provider("host", Realm::Host);
        module.init(&agent);
        enable();
        const auto report = tickUntilReport();
        return report ? report->text : std::string("no report");
    });
    const auto read = lines(text);
    ASSERT_EQ(read.size(), 2U) << text;
    // Looking up a missing key in this map gives an empty text, so a lost tag fails its comparison
    // below. Absence is checked with count, which adds nothing to the map.
    std::map<std::string, std::string> dimensions;
    for (const auto& [key, value] : read[0].dimensions) {
        dimensions[key] = value.text;
    }
    // The reader gives back the quote and the backslash exactly as they stood in the tag, so the
    // escaping in the report can be reversed.
    EXPECT_EQ(dimensions["quote"], "a\"b");
    EXPECT_EQ(dimensions["back"], "c\\d");
    EXPECT_EQ(dimensions["line"], "+");
    // The first equals sign ends the key and the comma stays part of the value. "evil" must
    // therefore not show up as a dimension of its own.
    EXPECT_EQ(dimensions["fake"], "1,evil=2");
    EXPECT_EQ(dimensions["ok"], "fine");
    // A value with a line break is dropped with its key, since a raw break would end the line
    // inside the report.
    EXPECT_EQ(dimensions.count("newline"), 0U);
    EXPECT_EQ(dimensions.count("evil"), 0U);
    EXPECT_EQ(read[1].key, "zq.fake.host.m0");
}

TEST_F(VornV2ModuleTest, RealmsWithoutTheirCapabilityOrResourceDataAreLeftOut)
{
    set("debugLogVornV2ModuleNative", true);
    resource("hostIds", Realm::Host, {{"host.name", "h1"}});
    resource("processIds", Realm::Process, {{"process.pid", "42"}});
    FakeProvider* host = provider("host", Realm::Host);
    FakeProvider* proc = provider("proc", Realm::Process);
    FakeProvider* tech = provider("tech", Realm::Technology);
    // Leaves out Metrics_System_Detailed, which the Process and Container realms need. Host needs
    // only the basic capability, and Technology has one of its own.
    agent.capabilities = agent::capabilityBit(agent::AgentCapability::Metrics_System_Basic) |
                         agent::capabilityBit(agent::AgentCapability::Metrics_TechSpecific);
    module.init(&agent);
    enable();

    const auto report = tickUntilReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(host->record()->samplings, 6);
    EXPECT_EQ(proc->record()->samplings, 0);
    EXPECT_EQ(proc->record()->composes, 0);
    // Technology has no resource and Process none that counts: nothing to go with its lines.
    EXPECT_EQ(tech->record()->composes, 0);
    const auto read = lines(report->text);
    ASSERT_EQ(read.size(), 2U) << report->text;
    EXPECT_EQ(read[1].key, "zq.fake.host.m0");
    // Logged at sampling, so at least once in each of the six ticks. The composing messages below
    // appear once because only one report was due.
    EXPECT_GE(logged("Sampling metrics for proc (Realm::Process) disabled, because agent "
                     "capability `Metrics_System_Detailed` not set"),
              6U);
    EXPECT_EQ(1U, logged("Composing metrics for Realm::Container disabled, because agent "
                         "capability `Metrics_System_Detailed` not set"));
    EXPECT_EQ(1U, logged("Expected resource data not found for Realm::Technology"));
    EXPECT_EQ(1U, logged("VORNV2 STRING BEGIN >>>"));
}

TEST_F(VornV2ModuleTest, AFailingProviderCostsOnlyItsOwnLines)
{
    resource("hostIds", Realm::Host, {{"host.name", "h1"}});
    FakeProvider* failing = provider("failing", Realm::Host);
    FakeProvider* throwing = provider("throwing", Realm::Host);
    FakeProvider* silent = provider("silent", Realm::Host);
    FakeProvider* broken = provider("broken", Realm::Host);
    FakeProvider* good = provider("good", Realm::Host);
    // Four different failures: sampling that reports an error, sampling that throws, composing
    // that writes nothing and composing that throws. The good provider is added last, so each of
    // the others is handled before it.
    failing->record()->failSampling = true;
    throwing->record()->throwSampling = true;
    silent->record()->writesLines = false;
    broken->record()->throwComposing = true;
    module.init(&agent);
    enable();

    const auto report = tickUntilReport();
    ASSERT_TRUE(report);
    const auto read = lines(report->text);
    std::vector<std::string> keys;
    for (const auto& line : read) {
        keys.push_back(line.kind == 'm' ? line.key : std::string(1, line.kind));
    }
    // The failing and throwing providers hold no readings and write empty lines or none; the
    // silent one writes nothing, so no resource line either; the broken one leaves nothing.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "zq.fake.good.m0"), 1) << report->text;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "zq.fake.silent.m0"), 0) << report->text;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "zq.fake.broken.m0"), 0) << report->text;
    // What is left is the resource line and the metric line of the good provider. Anything the
    // broken one had written before it threw must be taken back.
    EXPECT_EQ(read.size(), 2U) << "no partial line of the broken one: " << report->text;
    // Sampled on all six ticks, so a throw in a provider before it does not end the round.
    EXPECT_EQ(good->record()->samplings, 6);
    // The number in brackets is 6 here, the tick that composed, and was 0 for the failure during
    // init.
    EXPECT_EQ(1U, logged("agent::vornv2::VornV2ModuleImpl[6]: Exception in 'broken': composing "
                         "broke"));
}

TEST_F(VornV2ModuleTest, AReportTheAllocatorRefusesKeepsItsPayloadsForTheNextSend)
{
    resource("hostIds", Realm::Host, {{"host.name", "h1"}});
    FakeProvider* host = provider("host", Realm::Host);
    module.init(&agent);
    enable();
    // Five silent ticks bring the counter to 5, so the next one is due to send.
    for (int i = 0; i < 5; ++i) {
        tick();
    }
    // Too small for a report, so composing succeeds but the message cannot be allocated.
    agent::communication::MessageAllocator tiny(64);
    EXPECT_THROW(tickWith(tiny), agent::communication::OutOfMessageBuffersException);
    // Whatever was allocated before the failure has been given back.
    EXPECT_EQ(tiny.getAllocatedSize(), 0U) << "nothing stays allocated";
    // Providers are cleared only after the message exists; clearing earlier would lose the
    // readings of the refused report.
    EXPECT_EQ(host->record()->clears, 0);
    // There is no retry on the following tick: the report waits until tick 12.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(tick());
    }
    const std::vector<std::string> expected = {"1", "2", "3", "4",  "5",  "6",
                                               "7", "8", "9", "10", "11", "12"};
    // All twelve readings arrive in one report, including that of tick 6, which was sampled before
    // the allocation failed.
    EXPECT_EQ(readings(tick()), expected);
}

TEST_F(VornV2ModuleTest, NothingIsSentWhileNoProviderHasResourceDataOfItsRealm)
{
    provider("container", Realm::Container);
    module.init(&agent);
    enable();
    // Twelve ticks cover two send ticks, and neither gives a message.
    EXPECT_FALSE(tickUntilReport(12));
    // Shows that the ticks were accepted, so the silence comes from the missing resource data and
    // not from a module that is switched off.
    EXPECT_EQ(module.getTickCounter(), 12U);
}

} // namespace vornv2moduletest
