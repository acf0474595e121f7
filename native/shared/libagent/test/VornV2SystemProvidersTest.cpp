// The vorn v2 system providers (core process, host, disk, network interface, container) fed
// through a fake supplier: the common reading steps, each provider's metrics, drops and
// resources, and the lines they compose.

#include <agent/communication/VarnholdexId.h>
#include <agent/metrics/DeriveEntityId.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <agent/vornv2/Interval.h>
#include <agent/vornv2/providers/ContainerMetricsProvider.h>
#include <agent/vornv2/providers/CoreProcessMetricsProvider.h>
#include <agent/vornv2/providers/DiskMetricsProvider.h>
#include <agent/vornv2/providers/HostMetricsProvider.h>
#include <agent/vornv2/providers/NicMetricsProvider.h>
#include <vornv2/Resource.h>

#include "OsMetricsTestSupport.h"

#include <AgentDouble.h>
#include <LogTestSupport.h>
#include <ManualSynchronizedClock.h>
#include <VornV2LineReader.h>
#include <util/RuntimeConfig.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vornv2systemproviderstest {

using namespace std::chrono_literals;
using agent::vornv2::Provider;
using agent::vornv2::providers::ContainerMetricsProvider;
using agent::vornv2::providers::CoreProcessMetricsProvider;
using agent::vornv2::providers::DiskMetricsProvider;
using agent::vornv2::providers::EntityFamily;
using agent::vornv2::providers::HostMetricsProvider;
using agent::vornv2::providers::NicMetricsProvider;
using osmetrics::CollectingMode;
using osmetricstest::FakeSupplier;
using osmetricstest::MemoryInfo;
using osmetricstest::ringAt;
using resourceattributes::Realm;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// The host id the fixture puts into the agent. Disk and interface ids are derived from it together
// with the mount or name, so tests must build their expected ids from this same value.
constexpr std::uint64_t HOST_ID = 0xABCDEF;

/// The gauge readings of a metric, oldest first.
std::vector<double> gauges(const vornv2::Metric& metric)
{
    // Each entry's sum equals the reading only because the tests book one reading per time point.
    // Two readings of 8 at 1s and 2s therefore show up as {8, 8}, not as one entry of 16.
    std::vector<double> values;
    for (const auto& [payload, time] : metric.gaugeEntries()) {
        values.push_back(payload.sum());
    }
    return values;
}

/// The delta or rate values of a metric, oldest first.
std::vector<double> values(const vornv2::Metric& metric)
{
    // Reads the value entries, where deltas and rates land, and not the gauge entries. A metric
    // that has only its baseline gives an empty vector here.
    std::vector<double> out;
    for (const auto& [value, time] : metric.valueEntries()) {
        out.push_back(value);
    }
    return out;
}

// Takes the pointer a family's find() returns. A missing series becomes an empty vector, so a
// matcher fails with a readable message instead of the test crashing. The price is that a missing
// series and one without gauge entries look alike, which is why absence is checked with find() or
// seriesCount().
std::vector<double> gaugesOf(const vornv2::Metric* metric)
{
    return metric == nullptr ? std::vector<double>{} : gauges(*metric);
}

// Lines are appended through a back inserter, so an empty string means the provider had nothing to
// send.
std::string composed(const Provider& provider)
{
    std::string lines;
    provider.composeMetrics(std::back_inserter(lines));
    return lines;
}

std::string metadataOf(const Provider& provider)
{
    std::string lines;
    provider.composeMetadata(std::back_inserter(lines));
    return lines;
}

/// Each metadata line up to the end of its unit.
std::vector<std::string> metadataHeads(const std::string& text)
{
    // Cuts the text at newlines and keeps the order, so callers can check the order of the metrics
    // as well. A last line without a newline is kept too: the count given to substr is then too
    // large and is clipped to the rest of the text.
    std::vector<std::string> heads;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        const std::size_t unit = line.find("zq.meta.unit=");
        if (unit != std::string::npos) {
            // The comma is searched from the unit onwards, so one in an earlier field such as a
            // display name does no harm. With unit="%",description=... the line ends after the "%"
            // part. If no comma follows, find gives npos and the line stays whole.
            line = line.substr(0, line.find(',', unit));
        }
        heads.push_back(line);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return heads;
}

// Flattens a resource to "key=value;" pairs in the order own() yields them. The expected strings
// therefore fix that order too, and an empty resource gives "".
std::string describe(const vornv2::Resource& resource)
{
    std::string text;
    for (const auto& [key, value] : resource.own()) {
        text += fmt::format("{}={};", key, value);
    }
    return text;
}

// With io false only the HasIo flag is left out, while the counters are filled all the same. A
// provider that looked at the counters instead of the flag would then write rates for such a disk
// and fail the tests.
osapi::info::Disk disk(const std::string& mount, long total, long used, long available,
                       bool io = true)
{
    osapi::info::Disk d;
    d.mount.mountPoint = mount;
    d.space.total = osapi::Bytes(total);
    d.space.used = osapi::Bytes(used);
    d.space.available = osapi::Bytes(available);
    d.io = {osapi::Bytes(4096), osapi::Bytes(8192), 10, 20};
    d.flags.set(osapi::info::Disk::HasSpace);
    if (io) {
        d.flags.set(osapi::info::Disk::HasIo);
    }
    return d;
}

// The hasIo flag decides whether the counters count, so an interface without io is told apart from
// one that has merely moved 0 bytes.
osapi::info::NetworkInterface nic(const std::string& name, bool io, long rx, long tx)
{
    osapi::info::NetworkInterface n;
    n.name = name;
    n.hasIo = io;
    n.io = {osapi::Bytes(rx), osapi::Bytes(tx)};
    return n;
}

// A host reading in which every group is valid, so a test can spoil one group and know that the
// drop comes from that change. Several expected values elsewhere are worked out from these
// numbers, so changing one here means recalculating them.
osmetrics::HostMetrics hostRecord()
{
    osmetrics::HostMetrics host;
    host.systemLoad = osapi::info::LoadAverage{1.5F, 1.25F, 1.0F};
    osmetrics::HostCpuUsage cpu;
    // The five shares add up to 20 + 10 + 60 + 5 + 5 = 100, which keeps the group valid and leaves
    // 0 for "other". Usage is the part that is not idle: 100 - 60 = 40.
    cpu.percentage.user = 20;
    cpu.percentage.system = 10;
    cpu.percentage.idle = 60;
    cpu.percentage.wait = 5;
    cpu.percentage.steal = 5;
    host.cpuUsage = cpu;
    osmetrics::HostMemory memory;
    // Of 8000 bytes 2000 are available, so the provider is expected to report 6000 used. The swap
    // below follows the same sum: 1000 - 600 = 400.
    memory.physical = osapi::info::MemoryUsage(osapi::Bytes(8000), osapi::Bytes(1000),
                                               osapi::Bytes(500), osapi::Bytes(2000));
    memory.swap = osapi::info::MemoryUsage(osapi::Bytes(1000), osapi::Bytes(400), osapi::Bytes(0),
                                           osapi::Bytes(600));
    memory.pageFaults.count = 1000;
    host.memory = memory;
    host.uptime = osapi::info::Uptime{3600s};
    // One full disk and one with size 0 and no io, next to one interface with io and one without.
    // A single record thus covers both the normal path and the skipped one.
    host.disks = osapi::info::DiskSet{disk("/", 1000, 750, 250), disk("/data", 0, 0, 0, false)};
    host.networkInterfaces = osmetrics::HostMetrics::NetworkInterfaces{
        {"eth0", nic("eth0", true, 100, 200)}, {"lo", nic("lo", false, 0, 0)}};
    return host;
}

// Without per-process entries the record describes the process alone, and its aggregate values are
// what gets reported. With entries, one of them is the process itself and the others are its
// workers.
osmetrics::CoreProcessMetrics processRecord(std::vector<osmetrics::CoreProcessMetrics::PerProcess> perProcess = {})
{
    osmetrics::CoreProcessMetrics process;
    process.aggregated.cpuUsagePercentage = 12.5F;
    process.aggregated.pageFaults = 40;
    process.aggregated.workingSetSize = osapi::Bytes(2000);
    // Three entries give 2 workers. The empty case needs its own branch because size() - 1 would
    // wrap around on an unsigned 0. The count must also be taken before perProcess is moved from
    // below.
    process.aggregated.processCountWorker =
        perProcess.empty() ? 0 : static_cast<std::uint32_t>(perProcess.size() - 1);
    process.perProcess = std::move(perProcess);
    return process;
}

// A container reading with every field set. Quota 200000ns over period 100000ns gives a CPU ratio
// of 2.0, and the cpuset count of 0 puts no cap on it.
osmetrics::ContainerMetrics containerRecord()
{
    osmetrics::ContainerMetrics container;
    osapi::info::ContainerCpuStats stats;
    stats.times = {1000ns, 2000ns, 3000ns, 400ns};
    container.cpuStats = stats;
    container.cpuLimits = osapi::info::ContainerCpuLimits{200000ns, 100000ns, 0};
    container.cpuShares = osapi::info::ContainerCpuShares{1024};
    container.memoryStats =
        osapi::info::ContainerMemoryStats{osapi::Bytes(900), osapi::Bytes(700), osapi::Bytes(200),
                                          osapi::Bytes(0), osapi::Bytes(0)};
    container.memoryLimits = osapi::info::ContainerMemoryLimits{osapi::Bytes(4096)};
    container.logicalCoreCount = 8U;
    container.totalPhysicalSystemMemory = osapi::Bytes(16000);
    return container;
}

// Holds everything a provider gets from the agent. The agent keeps plain pointers to the log,
// runtime, clock and container state, so it is declared last: it is then destroyed first and never
// points at dead members.
class SystemProviders : public testing::Test {
protected:
    // The default state lets all five providers run: cluster time is available, everything is
    // collected and a container state is present. The memory total of 8000 matches the physical
    // memory in hostRecord, so shares come out as round numbers such as 2000 / 8000 = 25 %.
    SystemProviders()
    {
        agent.log = &log;
        agent.runtime = &runtime;
        agent.clockProvider = &clock;
        agent.supplier = supplier;
        agent.osInfo = info;
        agent.osiId = HOST_ID;
        agent.containerState = &containerState;
        info->total = osapi::Bytes(8000);
    }

    // Replaces the supplier in the fixture and in the agent together. If only one changed, a test
    // would fill one supplier while the provider read another. The tests call this before they
    // make the provider concerned.
    void collectingMode(CollectingMode mode)
    {
        supplier = std::make_shared<FakeSupplier>(mode);
        agent.supplier = supplier;
    }

    // The value is a bit mask of log categories, so several are combined with | and -1 turns all
    // of them on. Tests set it after constructing a provider and still expect the lines, so a
    // provider must not freeze the setting in its constructor.
    void debugBits(int value)
    {
        runtime.setInteger("debugLogVornV2CoreMetricsNative", value,
                           util::RuntimeConfig::PRIORITY_HIGHEST, false);
    }

    // Like the debug bits, this is switched after the providers exist and must still take effect
    // on their next reading and on resources().
    void enrichmentOff(bool off)
    {
        runtime.setBoolean("debugDisableVarnholdexEnrichmentNative", off,
                           util::RuntimeConfig::PRIORITY_HIGHEST, false);
    }

    // Counts the log records that contain the text since the last log.clear(). Tests that loop
    // over cases must clear first, or lines of an earlier case would be counted again.
    std::size_t lines(const std::string& part) const { return log.containing(part).size(); }

    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    // The second argument says whether cluster time is available. With false, providers cannot
    // book their readings.
    testsupport::ManualSynchronizedClock clock{0, true};
    std::shared_ptr<FakeSupplier> supplier = std::make_shared<FakeSupplier>(CollectingMode::All);
    std::shared_ptr<MemoryInfo> info = std::make_shared<MemoryInfo>();
    // Having a non-null address in the agent is what lets the container provider work; one test
    // sets that pointer to nullptr to get the refusal.
    osapi::Info::ContainerState containerState{};
    agentdouble::AgentDouble agent;
};

// ---- the reading steps every system provider shares

struct ProviderKind {
    const char* name;
    // Makes the provider on demand, because the agent's supplier and clock have to be in place
    // before the constructor runs.
    std::function<std::unique_ptr<Provider>(agent::IAgentModule*)> make;
    // Puts a ring with one valid record at the given time into the supplier. A default time point
    // makes that entry count as not measured.
    std::function<void(FakeSupplier&, osapi::IClock::time_point)> fill;
    // Puts in a ring without entries. That is a different failure from never having set a ring at
    // all, and it has its own message.
    std::function<void(FakeSupplier&)> empty;
    // The qualified method name that opens each message. It is kept as text, so renaming the
    // method in a provider means changing it here too.
    const char* function;
    const char* kind;
    const char* failure;
};

std::vector<ProviderKind> providerKinds()
{
    // Shared by the host, disk and interface rows, since all three providers read the same host
    // measurements.
    const auto host = [](FakeSupplier& s, osapi::IClock::time_point t) {
        osmetrics::HostMeasurements ring;
        ring.store({t, hostRecord()});
        s.set(ring);
    };
    const auto emptyHost = [](FakeSupplier& s) { s.set(osmetrics::HostMeasurements{}); };
    return {
        {"process",
         [](agent::IAgentModule* a) { return std::make_unique<CoreProcessMetricsProvider>(a); },
         [](FakeSupplier& s, osapi::IClock::time_point t) {
             osmetrics::CoreProcessMeasurements ring;
             ring.store({t, processRecord()});
             s.set(ring);
         },
         [](FakeSupplier& s) { s.set(osmetrics::CoreProcessMeasurements{}); },
         "agent::vornv2::providers::CoreProcessMetricsProvider::addProcessMetrics", "process",
         "Sending metrics failed"},
        {"host", [](agent::IAgentModule* a) { return std::make_unique<HostMetricsProvider>(a); },
         host, emptyHost, "agent::vornv2::providers::HostMetricsProvider::addHostMetrics", "host",
         "Sending metrics failed"},
        {"disk", [](agent::IAgentModule* a) { return std::make_unique<DiskMetricsProvider>(a); },
         host, emptyHost, "agent::vornv2::providers::DiskMetricsProvider::addDiscMetrics", "disk",
         "Sending disk metrics failed"},
        {"nic", [](agent::IAgentModule* a) { return std::make_unique<NicMetricsProvider>(a); },
         host, emptyHost, "agent::vornv2::providers::NicMetricsProvider::addNicMetrics", "NIC",
         "Sending nic metrics failed"},
        {"container",
         [](agent::IAgentModule* a) { return std::make_unique<ContainerMetricsProvider>(a); },
         [](FakeSupplier& s, osapi::IClock::time_point t) {
             osmetrics::ContainerMeasurements ring;
             ring.store({t, containerRecord()});
             s.set(ring);
         },
         [](FakeSupplier& s) { s.set(osmetrics::ContainerMeasurements{}); },
         "agent::vornv2::providers::ContainerMetricsProvider::addContainerMetrics", "container",
         "Sending metrics failed"},
    };
}

// Takes each provider through one life: nothing set, empty ring, entries without time, no cluster
// time, recovery, and silence without the debug bit. The steps build on each other, as the
// recovery line can only appear after the "not received" line, so their order matters.
TEST_F(SystemProviders, EveryProviderWalksTheReadingStepsAndReportsEachFailureInItsWords)
{
    const agent::vornv2::Interval interval;
    for (const ProviderKind& kind : providerKinds()) {
        SCOPED_TRACE(kind.name);
        log.clear();
        // A new supplier for each provider. The disk and interface providers read the same ring
        // type as the host provider, so a ring left over from the previous round would hide the
        // "No metrics yet available!" state.
        collectingMode(CollectingMode::All);
        auto provider = kind.make(&agent);
        debugBits(1);

        util::Result result = provider->addPayloads(interval, *info);
        EXPECT_EQ(result.message(), fmt::format("{}: No metrics yet available!", kind.function));

        kind.empty(*supplier);
        result = provider->addPayloads(interval, *info);
        EXPECT_EQ(result.message(),
                  fmt::format("{}: Error occurred while measuring metrics!", kind.function));

        // A run of entries without time point: skipped, the line written once.
        kind.fill(*supplier, osapi::IClock::time_point{});
        // An entry without a time point is not an error, so both calls succeed. The second call is
        // there to show that the line is not repeated.
        EXPECT_TRUE(provider->addPayloads(interval, *info).isSuccess());
        EXPECT_TRUE(provider->addPayloads(interval, *info).isSuccess());
        EXPECT_EQ(lines(fmt::format("{}: No or invalid {} measurement received (maybe got "
                                    "disabled?)",
                                    kind.function, kind.kind)),
                  1U);
        EXPECT_EQ(composed(*provider), "");

        // Before cluster time is known nothing is booked and the frame is discarded.
        testsupport::ManualSynchronizedClock unavailable{0, false};
        // The clock is local to this round, so the agent must get its own clock back before the
        // round ends. The provider made with it is declared later and is therefore destroyed
        // before it.
        agent.clockProvider = &unavailable;
        auto early = kind.make(&agent);
        kind.fill(*supplier, osapi::IClock::time_point{5s});
        result = early->addPayloads(interval, *info);
        // The message is nested: method, then the provider's own failure words, then the cause,
        // then the note that the frame is discarded. Start, middle and end are checked apart, so
        // other text may stand between them.
        EXPECT_THAT(result.message(),
                    testing::StartsWith(fmt::format("{}: {}: ", kind.function, kind.failure)));
        EXPECT_THAT(result.message(), HasSubstr("Cluster time is not available yet."));
        EXPECT_THAT(result.message(), testing::EndsWith(". Discarding complete sampling frame!"));
        EXPECT_EQ(composed(*early), "");
        agent.clockProvider = &clock;

        // The next measurement with a time point is written, and the recovery said once.
        EXPECT_TRUE(provider->addPayloads(interval, *info).isSuccess());
        kind.fill(*supplier, osapi::IClock::time_point{6s}); // rates need two readings
        EXPECT_TRUE(provider->addPayloads(interval, *info).isSuccess());
        // Two good readings have gone in by now, at 5s and 6s, but only the change from bad to
        // good is logged.
        EXPECT_EQ(lines(fmt::format("{}: Receiving {} measurements has recovered", kind.function,
                                    kind.kind)),
                  1U);
        EXPECT_NE(composed(*provider), "");

        // Without the category bit the lines are not written.
        log.clear();
        debugBits(0);
        kind.fill(*supplier, osapi::IClock::time_point{});
        // A new provider has not reported anything yet. The silence can therefore only come from
        // the missing bit, not from a line that was already written once.
        auto quiet = kind.make(&agent);
        EXPECT_TRUE(quiet->addPayloads(interval, *info).isSuccess());
        EXPECT_EQ(lines("measurement received"), 0U);
    }
}

TEST_F(SystemProviders, AMissingClockOrSupplierRefusesTheProvider)
{
    for (const ProviderKind& kind : providerKinds()) {
        SCOPED_TRACE(kind.name);
        // Only one dependency is null at a time and it is put back before the next check, so each
        // throw has exactly one cause. The fixture's own shared pointer keeps the supplier alive
        // while the agent's is null.
        agent.clockProvider = nullptr;
        EXPECT_THROW(kind.make(&agent), gsl::fail_fast);
        agent.clockProvider = &clock;
        agent.supplier = nullptr;
        EXPECT_THROW(kind.make(&agent), gsl::fail_fast);
        agent.supplier = supplier;
    }
}

// ---- core process

TEST_F(SystemProviders, TheProcessAloneIsOneSeriesUnderItsOwnIdAndCountsOne)
{
    CoreProcessMetricsProvider provider(&agent);
    supplier->set(ringAt<osmetrics::CoreProcessMetrics>({1s}, processRecord()));
    debugBits(4);
    ASSERT_TRUE(provider.addProcessMetrics().isSuccess());

    // The record has no per-process entries, so the aggregate values are filed under the pid of
    // the running test program.
    const CoreProcessMetricsProvider::PidFamily::Key own{::getpid()};
    EXPECT_EQ(provider.cpuUsage().seriesCount(), 1U);
    EXPECT_THAT(gaugesOf(provider.cpuUsage().find(own)), ElementsAre(12.5));
    // Working set 2000 of the memory total 8000 is 25 %.
    EXPECT_THAT(gaugesOf(provider.memoryUsage().find(own)), ElementsAre(25.0));
    EXPECT_THAT(gaugesOf(provider.workingSetSize().find(own)), ElementsAre(2000.0));
    // The process itself is added to the worker count: 0 + 1 = 1.
    EXPECT_THAT(gauges(provider.processCount()), ElementsAre(1.0));
    EXPECT_EQ(lines("agent::vornv2::providers::CoreProcessMetricsProvider::addProcessMetrics: "
                    "Writing metrics"),
              1U);

    // Page faults are a rate: the first reading is the baseline, the next gives faults/s.
    osmetrics::CoreProcessMetrics later = processRecord();
    // From 40 to 60 faults between 1s and 3s gives 20 / 2 = 10 per second. The new ring contains
    // 1s again, but a time point already read is not booked twice; otherwise the baseline would be
    // 60 and the rate 0.
    later.aggregated.pageFaults = 60;
    supplier->set(ringAt<osmetrics::CoreProcessMetrics>({1s, 3s}, later));
    ASSERT_TRUE(provider.addProcessMetrics().isSuccess());
    ASSERT_NE(provider.pageFaults().find(own), nullptr);
    EXPECT_THAT(values(*provider.pageFaults().find(own)), ElementsAre(10.0));

    // From here on this string hides the fixture's lines() counter, so log lines have to be
    // counted before this point.
    const std::string lines = composed(provider);
    EXPECT_THAT(lines, HasSubstr(fmt::format("zq.process.cpu.usage,process.pid={} ", ::getpid())));
    EXPECT_THAT(lines, HasSubstr("zq.process.count "));
    EXPECT_THAT(metadataHeads(metadataOf(provider)),
                ElementsAre("# zq.process.cpu.usage gauge zq.meta.unit=\"%\"",
                            "# zq.process.memory.page_faults gauge zq.meta.unit=\"\"",
                            "# zq.process.memory.usage gauge zq.meta.unit=\"%\"",
                            "# zq.process.memory.working_set_size gauge zq.meta.unit=\"bytes\"",
                            "# zq.process.count gauge zq.meta.unit=\"\""));
}

TEST_F(SystemProviders, WorkersGetTheirOwnSeriesAndAnUnreadMemoryTotalDropsOnlyTheShare)
{
    // A total of 0 stands for a total that could not be read. No share can be divided by it, but
    // absolute values must still be written.
    info->total = osapi::Bytes(0);
    CoreProcessMetricsProvider provider(&agent);
    supplier->set(ringAt<osmetrics::CoreProcessMetrics>(
        {1s}, processRecord({{100, 1.0F, osapi::Bytes(10), 1}, {201, 2.0F, osapi::Bytes(20), 2},
                             {202, 3.0F, osapi::Bytes(30), 3}})));
    ASSERT_TRUE(provider.addProcessMetrics().isSuccess());

    // One series per entry, taken from the entries and not from the aggregate. The process count
    // is 2 workers plus the process itself, so 3.
    EXPECT_EQ(provider.cpuUsage().seriesCount(), 3U);
    EXPECT_THAT(gaugesOf(provider.cpuUsage().find({202})), ElementsAre(3.0));
    EXPECT_THAT(gaugesOf(provider.workingSetSize().find({201})), ElementsAre(20.0));
    EXPECT_EQ(provider.memoryUsage().seriesCount(), 0U);
    EXPECT_THAT(gauges(provider.processCount()), ElementsAre(3.0));
}

TEST_F(SystemProviders, TheProcessProviderWritesNothingUnlessCollectingEverything)
{
    collectingMode(CollectingMode::Minimal);
    CoreProcessMetricsProvider provider(&agent);
    supplier->set(ringAt<osmetrics::CoreProcessMetrics>({1s}, processRecord()));
    // All bits are on, so the missing "Writing metrics" line proves that nothing was written
    // rather than that logging was off. The call still reports success, unlike the container
    // provider, which returns a message in this mode.
    debugBits(-1);
    EXPECT_TRUE(provider.addProcessMetrics().isSuccess());
    EXPECT_EQ(provider.cpuUsage().seriesCount(), 0U);
    EXPECT_EQ(lines("Writing metrics"), 0U);
}

// ---- host

TEST_F(SystemProviders, TheHostWritesItsNineteenMetricsInTableOrder)
{
    HostMetricsProvider provider(&agent);
    supplier->set(ringAt<osmetrics::HostMetrics>({1s}, hostRecord()));
    ASSERT_TRUE(provider.addHostMetrics().isSuccess());

    const auto& m = provider.metrics();
    // The position in this table is the row in metrics(), and later tests name rows by the same
    // index. The loop runs over the provider's metrics, so a new metric needs a new entry here at
    // the same place.
    const std::vector<std::vector<double>> expected = {
        {1.5}, {1.25}, {1.0},          // load
        {20}, {10}, {60}, {5}, {5},    // user system idle iowait steal
        {0},  {40},                    // other, usage
        {6000}, {2000}, {500},         // used, available, reclaimable
        {25}, {75},                    // available %, usage %
        {400}, {600},                  // swap used, available
        {},                            // page-fault rate: a baseline only so far
        {3600},                        // uptime
    };
    for (std::size_t i = 0; i < m.size(); ++i) {
        EXPECT_EQ(gauges(m[i]), expected[i]) << m[i].key();
    }
    // Checking the first and last key pins both ends of the table, so a shifted row shows up even
    // where neighbouring values are equal.
    EXPECT_EQ(m[0].key(), "zq.host.cpu.load");
    EXPECT_EQ(m[18].key(), "zq.host.uptime");

    const std::string metadata = metadataOf(provider);
    EXPECT_THAT(metadata, HasSubstr("# zq.host.cpu.load5m gauge zq.meta.displayName=\"System load "
                                    "average over 5min\",zq.meta.unit=\"\",zq.meta.description="));
    // The two spaces after "CPU." are part of the expected text.
    EXPECT_THAT(metadata, HasSubstr("waiting to use the CPU.  A process in uninterruptable"));
    EXPECT_THAT(metadata, HasSubstr("# zq.host.memory.avail.pfps gauge zq.meta.unit=\"bytes\"\n"));
    const std::string lines = composed(provider);
    EXPECT_THAT(lines, HasSubstr("zq.host.cpu.usage gauge,40 "));
    EXPECT_THAT(lines, HasSubstr("zq.host.uptime gauge,3600"));
}

TEST_F(SystemProviders, AHostGroupThatFailsOrIsInvalidIsDroppedWithItsLineAndTheRestGoes)
{
    struct Case {
        const char* name;
        // Spoils one group of an otherwise valid record; the other groups have to come through
        // untouched.
        std::function<void(osmetrics::HostMetrics&)> change;
        std::vector<std::string> dropLines;
        // Rows of metrics() that must stay empty. All rows not listed must have a reading, which
        // the loop checks as well.
        std::vector<std::size_t> silentRows;
    };
    // The CPU cases mark out the tolerance around 100: with idle 59.4 the sum is 99.4 and all
    // seven CPU rows are dropped, with 59.6 it is 99.6 and all are kept. A failed memory read
    // gives one line for the whole group, while missing parts give one line each.
    const std::vector<Case> cases = {
        {"load error",
         [](auto& h) { h.systemLoad = tl::make_unexpected(std::string("no /proc/loadavg")); },
         {"Metric dropped - error reading 'systemLoad': no /proc/loadavg"},
         {0, 1, 2}},
        {"cpu shares add up to 99.4",
         [](auto& h) { h.cpuUsage->percentage.idle = 59.4F; },
         {"Metric dropped - 'cpuUsage.percentage' metric is invalid!"},
         {3, 4, 5, 6, 7, 8, 9}},
        {"cpu shares add up to 99.6 are valid",
         [](auto& h) { h.cpuUsage->percentage.idle = 59.6F; },
         {},
         {}},
        {"memory parts missing",
         [](auto& h) {
             h.memory->physical.reset();
             h.memory->swap.reset();
             h.memory->pageFaults = {};
         },
         {"Metric dropped - 'memory.physical' metric is invalid!",
          "Metric dropped - 'memory.swap' metric is invalid!",
          "Metric dropped - 'memory.pageFaults' metric is invalid!"},
         {10, 11, 12, 13, 14, 15, 16}},
        {"memory error",
         [](auto& h) { h.memory = tl::make_unexpected(std::string("meminfo")); },
         {"Metric dropped - error reading 'memory': meminfo"},
         {10, 11, 12, 13, 14, 15, 16}},
        {"uptime 0",
         [](auto& h) { h.uptime = osapi::info::Uptime{0s}; },
         {"Metric dropped - 'uptime' metric is invalid!"},
         {18}},
        {"uptime error",
         [](auto& h) { h.uptime = tl::make_unexpected(std::string("no uptime")); },
         {"Metric dropped - error reading 'uptime': no uptime"},
         {18}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // A new provider per case, so readings of an earlier case cannot fill rows that should be
        // empty.
        HostMetricsProvider provider(&agent);
        debugBits(1 | 16 | 32 | 64);
        osmetrics::HostMetrics record = hostRecord();
        c.change(record);
        supplier->set(ringAt<osmetrics::HostMetrics>({1s}, record));
        ASSERT_TRUE(provider.addHostMetrics().isSuccess());
        for (const std::string& drop : c.dropLines) {
            EXPECT_EQ(lines("agent::vornv2::providers::HostMetricsProvider::addHostMetrics: " +
                            drop),
                      1U);
        }
        // Together with the loop above this fixes the exact set: each expected line once and no
        // further drop.
        EXPECT_EQ(lines("Metric dropped"), c.dropLines.size());
        for (std::size_t row = 0; row < HostMetricsProvider::METRIC_COUNT; ++row) {
            if (row == 17) {
                continue; // the page-fault rate has no payload after one reading anyway
            }
            const bool silent = std::find(c.silentRows.begin(), c.silentRows.end(), row) !=
                                c.silentRows.end();
            // Compares in both directions: a dropped row must be empty and a kept row must not be.
            EXPECT_EQ(provider.metrics()[row].gaugeEntries().empty(), silent)
                << provider.metrics()[row].key();
        }
    }
}

TEST_F(SystemProviders, AnUnreadMemoryTotalDropsOnlyTheHostsMemoryShares)
{
    // The shares are measured against the total from the agent's OS info, not the one inside the
    // record, which is still 8000 here. Rows 10 and 12 are byte values and stay; rows 13 and 14
    // are the percentages and go.
    info->total = osapi::Bytes(0);
    HostMetricsProvider provider(&agent);
    supplier->set(ringAt<osmetrics::HostMetrics>({1s}, hostRecord()));
    ASSERT_TRUE(provider.addHostMetrics().isSuccess());
    EXPECT_FALSE(provider.metrics()[10].gaugeEntries().empty());
    EXPECT_FALSE(provider.metrics()[12].gaugeEntries().empty());
    EXPECT_TRUE(provider.metrics()[13].gaugeEntries().empty());
    EXPECT_TRUE(provider.metrics()[14].gaugeEntries().empty());
}

// ---- disks and network interfaces

std::string diskId(std::uint64_t host, const std::string& mount)
{
    // The id is printed as 16 upper-case hex digits padded with zeros. It is derived with the same
    // function the provider is expected to use, so the tests fix the inputs and the text form, not
    // the number itself.
    return fmt::format("DISK-{:016X}", agent::metrics::deriveEntityId(host, mount));
}

TEST_F(SystemProviders, DisksAreKeyedByTheirIdAndWriteOnlyWhatTheirReadingsAllow)
{
    DiskMetricsProvider provider(&agent);
    debugBits(128);
    supplier->set(ringAt<osmetrics::HostMetrics>({1s}, hostRecord()));
    ASSERT_TRUE(provider.addDiscMetrics().isSuccess());

    const std::string root = diskId(HOST_ID, "/");
    const std::string data = diskId(HOST_ID, "/data");
    // The key holds the source id first and the disk's entity id second. With enrichment on, both
    // are the same text.
    const EntityFamily::Key rootKey{root, root};
    const EntityFamily::Key dataKey{data, data};
    const auto& f = provider.families();
    EXPECT_THAT(gaugesOf(f[0].find(rootKey)), ElementsAre(750.0));
    EXPECT_THAT(gaugesOf(f[1].find(rootKey)), ElementsAre(250.0));
    EXPECT_THAT(gaugesOf(f[2].find(rootKey)), ElementsAre(25.0));
    EXPECT_THAT(gaugesOf(f[3].find(rootKey)), ElementsAre(75.0));
    EXPECT_NE(f[4].find(rootKey), nullptr); // a rate: the baseline is set
    // A disk of size 0 keeps its space values but no shares; without HasIo no rates.
    EXPECT_THAT(gaugesOf(f[0].find(dataKey)), ElementsAre(0.0));
    EXPECT_EQ(f[2].find(dataKey), nullptr);
    EXPECT_EQ(f[4].find(dataKey), nullptr);
    EXPECT_EQ(lines(fmt::format("agent::vornv2::providers::DiskMetricsProvider::addDiscMetrics: "
                                "Writing disk metrics for dim '{}' (mount: '/data')",
                                data)),
              1U);

    // Byte counters that went backwards (a device reset) are a new baseline, not a rate.
    osmetrics::HostMetrics later = hostRecord();
    // Read bytes fall from 4096 to 1024, so no rate may come out. Written bytes rise from 8192 to
    // 16384 within 2 seconds, giving 8192 / 2 = 4096 per second. The two counters are judged
    // separately, so the reset of one does not cost the other its rate.
    osapi::info::Disk rootDisk = disk("/", 1000, 750, 250);
    rootDisk.io.bytesRead = osapi::Bytes(1024);
    rootDisk.io.bytesWritten = osapi::Bytes(16384);
    later.disks = osapi::info::DiskSet{rootDisk};
    supplier->set(ringAt<osmetrics::HostMetrics>({1s, 3s}, later));
    ASSERT_TRUE(provider.addDiscMetrics().isSuccess());
    EXPECT_THAT(values(*f[4].find(rootKey)), IsEmpty());
    EXPECT_THAT(values(*f[5].find(rootKey)), ElementsAre(4096.0));

    const std::string lines = composed(provider);
    EXPECT_THAT(lines, HasSubstr(fmt::format(
                           "zq.host.disk.used,zq.entity.disk=\"{0}\",zq.varnholdex_source.id=\"{0}\" ",
                           root)));
    // The resource names only the type, because each line already carries the source id of its own
    // disk.
    EXPECT_EQ(describe(provider.resources()), "zq.varnholdex_source.type=\"DISK\";");

    // The same mount on another host is another disk.
    EXPECT_NE(diskId(HOST_ID + 1, "/"), root);
}

TEST_F(SystemProviders, WithoutEnrichmentTheLinesCarryNoSourceIdAndTheResourcesNoType)
{
    DiskMetricsProvider disks(&agent);
    NicMetricsProvider nics(&agent);
    enrichmentOff(true);
    supplier->set(ringAt<osmetrics::HostMetrics>({1s}, hostRecord()));
    ASSERT_TRUE(disks.addDiscMetrics().isSuccess());
    ASSERT_TRUE(nics.addNicMetrics().isSuccess());
    const std::string root = diskId(HOST_ID, "/");
    // With enrichment off the source part of the key is empty rather than equal to the entity id,
    // so a lookup with the usual key would not find this series.
    EXPECT_NE(disks.families()[0].find({std::nullopt, root}), nullptr);
    EXPECT_THAT(composed(disks), HasSubstr(fmt::format("zq.host.disk.used,zq.entity.disk=\"{}\" ",
                                                       root)));
    EXPECT_THAT(composed(disks), testing::Not(HasSubstr("zq.varnholdex_source.id")));
    EXPECT_EQ(describe(disks.resources()), "");
    EXPECT_EQ(describe(nics.resources()), "");
}

TEST_F(SystemProviders, InterfacesWithoutIoAreNamedButWriteNothing)
{
    NicMetricsProvider provider(&agent);
    agent.osiId = HOST_ID + 7; // read once at construction: a later change does not move ids
    debugBits(256);
    supplier->set(ringAt<osmetrics::HostMetrics>({1s}, hostRecord()));
    ASSERT_TRUE(provider.addNicMetrics().isSuccess());
    const std::string eth0 =
        fmt::format("NETWORK_INTERFACE-{:016X}", agent::metrics::deriveEntityId(HOST_ID, std::string("eth0")));
    const std::string lo =
        fmt::format("NETWORK_INTERFACE-{:016X}", agent::metrics::deriveEntityId(HOST_ID, std::string("lo")));
    // Only eth0 gets a series. The debug line for lo is still expected, because the interface is
    // named before its missing io is noticed.
    EXPECT_EQ(provider.families()[0].seriesCount(), 1U);
    EXPECT_NE(provider.families()[0].find({eth0, eth0}), nullptr);
    EXPECT_EQ(lines(fmt::format("agent::vornv2::providers::NicMetricsProvider::addNicMetrics: "
                                "Writing netif metrics for dim '{}' (netif: 'lo')",
                                lo)),
              1U);
    EXPECT_EQ(describe(provider.resources()), "zq.varnholdex_source.type=\"NETWORK_INTERFACE\";");

    osmetrics::HostMetrics failed = hostRecord();
    // Here the whole interface list fails, not one interface. The call still succeeds and reports
    // the failure as a dropped metric. The ring needs the new time 2s, since the entry at 1s was
    // already read.
    failed.networkInterfaces = tl::make_unexpected(std::string("no sysfs"));
    supplier->set(ringAt<osmetrics::HostMetrics>({1s, 2s}, failed));
    EXPECT_TRUE(provider.addNicMetrics().isSuccess());
    EXPECT_EQ(lines("agent::vornv2::providers::NicMetricsProvider: Metric dropped - error reading "
                    "'networkInterfaces': no sysfs"),
              1U);
}

// ---- container

TEST_F(SystemProviders, TheContainerWritesItsTenMetricsAndTheCpuTimesAsDeltas)
{
    ContainerMetricsProvider provider(&agent);
    debugBits(512 | 64);
    supplier->set(ringAt<osmetrics::ContainerMetrics>({1s}, containerRecord()));
    ASSERT_TRUE(provider.addPayloads({}, *info).isSuccess());
    osmetrics::ContainerMetrics later = containerRecord();
    // Against the first reading the times change by 500, 100, 600 and -100. The first reading only
    // sets the baseline, so each delta metric has one value after two readings while each gauge
    // has two. The 600 appears in none of the ten rows.
    later.cpuStats->times = {1500ns, 2100ns, 3600ns, 300ns};
    supplier->set(ringAt<osmetrics::ContainerMetrics>({1s, 2s}, later));
    ASSERT_TRUE(provider.addPayloads({}, *info).isSuccess());

    const auto& m = provider.metrics();
    EXPECT_THAT(gauges(m[0]), ElementsAre(8.0, 8.0));
    EXPECT_THAT(gauges(m[1]), ElementsAre(1024.0, 1024.0));
    EXPECT_THAT(values(m[2]), ElementsAre(-100.0)); // throttled: a count may fall
    // Quota 200000ns divided by period 100000ns is 2.0, meaning two full cores.
    EXPECT_THAT(gauges(m[3]), ElementsAre(2.0, 2.0));
    EXPECT_THAT(values(m[4]), ElementsAre(100.0));
    EXPECT_THAT(values(m[5]), ElementsAre(500.0));
    EXPECT_THAT(gauges(m[6]), ElementsAre(200.0, 200.0));
    EXPECT_THAT(gauges(m[7]), ElementsAre(4096.0, 4096.0));
    EXPECT_THAT(gauges(m[8]), ElementsAre(16000.0, 16000.0));
    EXPECT_THAT(gauges(m[9]), ElementsAre(700.0, 700.0));
    EXPECT_EQ(lines("Writing CPU throttling ratio: 2.00 (based on CPU limits data: "), 2U);
    // The type is "count" and not "gauge", because the line carries the change since the last
    // reading.
    EXPECT_THAT(metadataOf(provider),
                HasSubstr("# zq.containers.cpu.throttled_time count zq.meta.unit=\"ns\"\n"));
}

TEST_F(SystemProviders, TheContainerRefusesOutsideAContainerAndOutsideFullCollection)
{
    // The constructor accepts a missing container state; the refusal comes only when payloads are
    // added.
    agent.containerState = nullptr;
    ContainerMetricsProvider outside(&agent);
    supplier->set(ringAt<osmetrics::ContainerMetrics>({1s}, containerRecord()));
    EXPECT_EQ(outside.addPayloads({}, *info).message(),
              "agent::vornv2::providers::ContainerMetricsProvider: Not running in a container - "
              "no standalone container metrics are available!");

    agent.containerState = &containerState;
    collectingMode(CollectingMode::Minimal);
    ContainerMetricsProvider minimal(&agent);
    supplier->set(ringAt<osmetrics::ContainerMetrics>({1s}, containerRecord()));
    EXPECT_EQ(minimal.addPayloads({}, *info).message(),
              "agent::vornv2::providers::ContainerMetricsProvider: Os metrics collecting mode is "
              "set to 'CollectingMode::Minimal' - no standalone container metrics will be sent!");
    // A valid reading was waiting in the supplier, so the empty output shows that the mode check
    // comes before any booking.
    EXPECT_EQ(composed(minimal), "");
}

TEST_F(SystemProviders, AContainerFieldThatFailsDropsOnlyItsOwnMetrics)
{
    struct Case {
        const char* name;
        std::function<void(osmetrics::ContainerMetrics&)> change;
        std::string drop;
        std::vector<std::size_t> silentRows;
        // The expected CPU ratio in row 3, or nullopt when that row must stay silent and there is
        // nothing to compare.
        std::optional<double> ratio;
    };
    // The ratio cases trace the choice between quota and cpuset. Quota 2.0 with a cpuset of 1
    // gives the smaller value, 1.0. Without a quota the cpuset of 4 is used as it is. With a
    // period of 0 there is nothing to divide by, so the row is dropped.
    const std::vector<Case> cases = {
        {"no period", [](auto& c) { c.cpuLimits->period = 0ns; },
         "Metric dropped - 'cpuLimits.period' metric is no set!", {3}, std::nullopt},
        {"cpuset of one caps the quota", [](auto& c) { c.cpuLimits->cpuset_cpus = 1; }, "", {},
         1.0},
        {"no quota: the cpuset counts",
         [](auto& c) { *c.cpuLimits = osapi::info::ContainerCpuLimits{0ns, 100000ns, 4}; }, "",
         {}, 4.0},
        {"memory stats error",
         [](auto& c) { c.memoryStats = tl::make_unexpected(std::string("no memory.stat")); },
         "Metric dropped - error reading 'memoryStats': no memory.stat", {6, 9}, 2.0},
        {"cpu stats error",
         [](auto& c) { c.cpuStats = tl::make_unexpected(std::string("no cpu.stat")); },
         "Metric dropped - error reading 'cpuStats': no cpu.stat", {2, 4, 5}, 2.0},
        {"shares above 2^63", [](auto& c) { c.cpuShares->weight = (1ULL << 63) + 4096; }, "",
         {}, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ContainerMetricsProvider provider(&agent);
        debugBits(512 | 64);
        osmetrics::ContainerMetrics record = containerRecord();
        c.change(record);
        supplier->set(ringAt<osmetrics::ContainerMetrics>({1s}, record));
        ASSERT_TRUE(provider.addPayloads({}, *info).isSuccess());
        // Two readings, so that the CPU time deltas show too.
        supplier->set(ringAt<osmetrics::ContainerMetrics>({1s, 2s}, record));
        ASSERT_TRUE(provider.addPayloads({}, *info).isSuccess());
        if (!c.drop.empty()) {
            // Container drop lines are written on every reading, not once as the "not received"
            // line is, so two readings give two.
            EXPECT_EQ(lines("agent::vornv2::providers::ContainerMetricsProvider: " + c.drop), 2U);
        } else {
            EXPECT_EQ(lines("Metric dropped"), 0U);
        }
        for (std::size_t row = 0; row < ContainerMetricsProvider::METRIC_COUNT; ++row) {
            const vornv2::Metric& metric = provider.metrics()[row];
            // Delta rows keep their data in the value entries and the others in the gauge entries,
            // so both have to be looked at. Both readings use the same record, so the deltas are
            // 0; a delta of 0 still counts as written.
            const bool written = !metric.gaugeEntries().empty() || !metric.valueEntries().empty();
            const bool silent = std::find(c.silentRows.begin(), c.silentRows.end(), row) !=
                                c.silentRows.end();
            EXPECT_EQ(written, !silent) << metric.key();
        }
        if (c.ratio) {
            EXPECT_THAT(gauges(provider.metrics()[3]), ElementsAre(*c.ratio, *c.ratio));
        }
    }
    ContainerMetricsProvider provider(&agent);
    osmetrics::ContainerMetrics big = containerRecord();
    // This weight does not fit a signed 64-bit integer, and converting it through one would make
    // it negative. The loop above only proves that the row is written, so the size is checked
    // here; 9.2e18 lies just below 2^63.
    big.cpuShares->weight = (1ULL << 63) + 4096;
    supplier->set(ringAt<osmetrics::ContainerMetrics>({1s}, big));
    ASSERT_TRUE(provider.addPayloads({}, *info).isSuccess());
    EXPECT_GT(gauges(provider.metrics()[1]).at(0), 9.2e18);
}

// ---- resources

std::shared_ptr<const agent::resourceattributes::ResourceAttributes>
attributes(bool secondary, const std::string& key, const std::string& value, Realm realm)
{
    // Builds a set with a single attribute in the primary or the secondary table. EXPECT is used
    // because a fatal gtest assertion cannot stand in a function that returns a value.
    auto set = std::make_shared<agent::resourceattributes::ResourceAttributes>(10);
    EXPECT_TRUE(set->add(secondary, key, {realm, basics::string::EncodedString(value)},
                         resourceattributes::InsertMode::addValue));
    return set;
}

TEST_F(SystemProviders, ResourcesNameTheirTopologySourceWhenTheAgentKnowsIt)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Provider>()> make;
        bool secondary;
        std::string key;
        // The realm the attribute is filed under. A provider also finds one stored under General,
        // but the host provider does not find one stored under Process.
        Realm stored;
        // The stored value is passed on as it is, even where "PROCESS-1" meets the type HOST. When
        // the lookup fails the type is left out too, so these resources carry both keys or
        // neither.
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"process", [&] { return std::make_unique<CoreProcessMetricsProvider>(&agent); }, false,
         "zq.varnholdex.process", Realm::Process,
         "zq.varnholdex_source.id=\"PROCESS-1\";zq.varnholdex_source.type=\"PROCESS\";"},
        {"host from the secondary table",
         [&] { return std::make_unique<HostMetricsProvider>(&agent); }, true,
         "zq.varnholdex.host", Realm::Host,
         "zq.varnholdex_source.id=\"PROCESS-1\";zq.varnholdex_source.type=\"HOST\";"},
        {"container through a more general realm",
         [&] { return std::make_unique<ContainerMetricsProvider>(&agent); }, false,
         "zq.varnholdex.container", Realm::General,
         "zq.varnholdex_source.id=\"PROCESS-1\";zq.varnholdex_source.type=\"CONTAINER\";"},
        {"process key stored for a more specific realm only",
         [&] { return std::make_unique<HostMetricsProvider>(&agent); }, false,
         "zq.varnholdex.host", Realm::Process, ""},
        {"another key", [&] { return std::make_unique<CoreProcessMetricsProvider>(&agent); },
         false, "zq.varnholdex.host", Realm::Process, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The attributes have to be in the agent before make() runs, since the provider is built
        // and asked for its resources in one expression.
        agent.enrichmentAttributes = attributes(c.secondary, c.key, "PROCESS-1", c.stored);
        EXPECT_EQ(describe(c.make()->resources()), c.expected);
    }
    // An agent without any attribute set must be handled like one whose set lacks the key.
    agent.enrichmentAttributes = nullptr;
    EXPECT_EQ(describe(CoreProcessMetricsProvider(&agent).resources()), "");

    log.clear();
    agent.enrichmentAttributes =
        attributes(false, "zq.varnholdex.process", "PROCESS-1", Realm::Process);
    CoreProcessMetricsProvider provider(&agent);
    debugBits(2);
    // Called only for its log output, so the result is ignored. The id and the type are logged as
    // two separate lines.
    provider.resources();
    EXPECT_EQ(lines("agent::vornv2::ProcessMetricsProvider::resources: "
                    "zq.varnholdex_source.type='PROCESS')"),
              1U);
    EXPECT_EQ(lines("agent::vornv2::ProcessMetricsProvider::resources: "
                    "zq.varnholdex.process='PROCESS-1')"),
              1U);
}

} // namespace vornv2systemproviderstest
