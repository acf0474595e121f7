/*
 * Checks what becomes of stored measurements: which ring entry is picked for a given time, and
 * what the core process, host and container modules then book or send. ModuleRig supplies hand-set
 * clocks and a fake supplier, so a test places a ring with supplier->set, calls measure with a
 * chosen time and reads the outcome from its recording dispatcher. Calls build on one another,
 * since a module remembers what it booked last and needs an earlier reading for its rates. The
 * container module instead composes protobuf reports; ContainerRig triggers them through the
 * periodic centre and unpacks the result as a receiver would. Many tests also pin down which
 * settings are read again at each call and which refusals last.
 */
#include "AgentTestSupport.h"
#include "OsMetricsTestSupport.h"

#include <agent/AgentCapability.h>
#include <agent/AgentSettings.h>
#include <agent/TimeseriesId.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/metrics/AggregationType.h>
#include <agent/metrics/DeriveEntityId.h>
#include <agent/metrics/ManagedMetricsDispatcher.h>
#include <agent/module/ContainerMetricsModule.h>
#include <agent/module/CoreProcessMetricsModule.h>
#include <agent/module/HostMetricsModule.h>
#include <osmetrics/DetectNextMeasurement.h>

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>
#include <ManualOsClock.h>
#include <ManualSynchronizedClock.h>
#include <PathTestSupport.h>
#include <ProtobufRoundTrip.h>

#include <osapi/Info.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/ContainerDetection.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace osmetricmodulestest {

using namespace std::chrono_literals;
using agent::TimeseriesId;
using agent::metrics::AggregationType;
using osmetrics::CollectingMode;
using osmetricstest::at;
using osmetricstest::CONTAINER_HEX_ID;
using osmetricstest::ContainerIdScope;
using osmetricstest::FakeSupplier;
using osmetricstest::MemoryInfo;
using osmetricstest::ringAt;

/// The real managed dispatcher, remembering which series were asked for, in order.
class RecordingDispatcher final : public agent::metrics::ManagedMetricsDispatcher {
public:
    RecordingDispatcher() : ManagedMetricsDispatcher("test") {}
    agent::metrics::TimeSeriesObjectHandle
    addTimeSeries(const agent::metrics::TimeSeriesObject::Options& options) override
    {
        auto handle = ManagedMetricsDispatcher::addTimeSeries(options);
        // The modules ask for their series again at each measurement. The address of the series is
        // the key, so order takes it up at the first request and skips repeats; two measurements
        // that book six series give six entries.
        if (m_seen.emplace(handle.get(), handle).second) {
            order.push_back(handle);
        }
        return handle;
    }
    /// The series of the id (and dimension), or null when none was asked for.
    agent::metrics::TimeSeriesObjectHandle find(std::int64_t id,
                                                std::optional<std::uint64_t> dimension = {}) const
    {
        for (const auto& series : order) {
            const auto& options = series->getOptions();
            // Without a dimension the first series with the id matches, whatever dimension it
            // carries. Tests for disks and interfaces therefore pass one, as several series there
            // share an id.
            if (options.timeseriesId == id &&
                (!dimension ||
                 options.dimensions.toString() == seriesDimensionText(*dimension, options))) {
                return series;
            }
        }
        return nullptr;
    }
    std::vector<std::int64_t> ids() const
    {
        std::vector<std::int64_t> result;
        for (const auto& series : order) {
            result.push_back(series->getOptions().timeseriesId);
        }
        return result;
    }
    std::vector<agent::metrics::TimeSeriesObjectHandle> order;

private:
    static std::string seriesDimensionText(std::uint64_t dimension,
                                           const agent::metrics::TimeSeriesObject::Options& o)
    {
        agent::metrics::DimensionMap expected;
        // Ids from 50000 on are compared with a NIC dimension and lower ones with a DISK
        // dimension. This suits the dimensioned series these tests look up; a lookup of another
        // kind would need a further case.
        const auto key = o.timeseriesId >= 50000 ? agent::metrics::DimensionKeyType::NIC
                                                 : agent::metrics::DimensionKeyType::DISK;
        expected.add(key, dimension);
        return expected.toString();
    }
    std::map<const void*, agent::metrics::TimeSeriesObjectHandle> m_seen;
};

/// An agent double with the clocks, log, runtime configuration, settings and memory total of a
/// module test; the periodic centre records what the modules register.
struct ModuleRig {
    explicit ModuleRig(CollectingMode mode,
                       std::uint16_t capabilities = static_cast<std::uint16_t>(
                           agent::capabilityBit(agent::AgentCapability::Metrics_System_Basic) |
                           agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed)))
        : supplier(std::make_shared<FakeSupplier>(mode))
    {
        agent.log = &log;
        agent.runtimeShared = runtime;
        agent.configuration = configuration.get();
        agent.timeProvider = &clock;
        agent.clockProvider = &cluster;
        agent.center = &center;
        // By default both metric capabilities are granted, so a test that expects silence has to
        // take one away or pass its own set.
        agent.capabilities = capabilities;
        agent.agentSettings = &settings;
        agent.osInfo = os;
        // The two entity ids differ so that a series booked for the host cannot pass for one of
        // the process group instance.
        agent.osiId = 0xA1B2;
        agent.processGroupInstanceId = 0xC3D4;
        // The fake OS reports 4 GiB. Memory percentages are taken from this total: a working set
        // of 1 GiB is 25 percent.
        os->total = osapi::Bytes(4L << 30);
        // This dispatcher belongs to the test and is handed to measure directly. It adds no event
        // to the centre, so the events a test counts there come from the module's own init.
        dispatcher.init({}, *runtime, &log, clock, cluster, center, agent.osiId,
                        agent.processGroupInstanceId);
    }

    void setBoolean(const char* name, bool value)
    {
        runtime->setBoolean(name, value, util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG,
                            false);
    }

    logtest::RecordingLog log;
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    std::shared_ptr<agent::Configuration> configuration =
        agenttestsupport::makeBareConfiguration(std::make_shared<logtest::KeepingAgentLog>());
    testsupport::ManualOsClock clock;
    // Starts with an offset of 0 and the cluster time already known.
    testsupport::ManualSynchronizedClock cluster{0, true};
    agentdouble::PeriodicMessageCenterDouble center;
    std::shared_ptr<MemoryInfo> os = std::make_shared<MemoryInfo>();
    agent::AgentSettings settings;
    agentdouble::AgentDouble agent;
    std::shared_ptr<FakeSupplier> supplier;
    RecordingDispatcher dispatcher;
};

// --- the picks --------------------------------------------------------------------------

using HostRing = osmetrics::RingOf<osmetrics::HostMetrics>;

std::optional<std::int64_t>
secondsOf(const std::optional<osmetrics::MeasurementOf<osmetrics::HostMetrics>>& m)
{
    // An absent measurement stays absent, so "nothing picked" is distinct from an entry at 0 s.
    // Times are cut to whole seconds, which loses nothing with the round times used here.
    if (!m) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(m->timePoint.time_since_epoch())
        .count();
}

TEST(MeasurementPicks, NearestTakesTheCloserEntryAndTheEarlierOnATie)
{
    const struct {
        const char* name;
        std::vector<std::chrono::nanoseconds> ring;
        std::chrono::nanoseconds t;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"empty ring", {}, 5s, std::nullopt},
        {"one entry, time before it", {10s}, 0s, 10},
        {"one entry, time far after it", {10s}, 100s, 10},
        {"closer to the earlier", {10s, 20s, 30s}, 24s, 20},
        {"equally close: the earlier", {10s, 20s, 30s}, 25s, 20},
        {"closer to the later", {10s, 20s, 30s}, 26s, 30},
        {"before the oldest", {10s, 20s, 30s}, 5s, 10},
        {"at the oldest", {10s, 20s, 30s}, 10s, 10},
        {"after the newest", {10s, 20s, 30s}, 35s, 30},
        {"wrapped ring, the later across the wrap", {10s, 20s, 30s, 40s}, 36s, 40},
        {"wrapped ring, a tie across the wrap", {10s, 20s, 30s, 40s}, 35s, 30},
        {"wrapped ring, pushed-out entry not seen", {10s, 20s, 30s, 40s}, 11s, 20},
    };
    // The distances decide: for 24 s in {10, 20, 30} they are 4 to the earlier and 6 to the later
    // entry, so 20 is taken; at 25 s both are 5 and the earlier one wins. Four entries wrap the
    // ring, which then holds 20, 30 and 40 with 40 in the first slot; 36 s still finds 40, and 11
    // s finds 20 because 10 has been pushed out.
    for (const auto& c : cases) {
        const HostRing ring = ringAt<osmetrics::HostMetrics>(c.ring);
        EXPECT_EQ(secondsOf(ring.nearest(at(c.t))), c.expected) << c.name;
    }
}

TEST(MeasurementPicks, FirstAfterFindsTheOldestLaterEntry)
{
    const HostRing wrapped = ringAt<osmetrics::HostMetrics>({10s, 20s, 30s, 40s});
    const struct {
        std::chrono::nanoseconds t;
        std::optional<std::int64_t> expected;
    } cases[] = {{5s, 20}, {20s, 30}, {35s, 40}, {40s, std::nullopt}, {50s, std::nullopt}};
    for (const auto& c : cases) {
        // firstAfter returns a slot in entries, not an age, which is why the entry is read from
        // entries directly and not through at. The comparison is strict: 20 s gives 30, and 40 s
        // gives nothing.
        const auto index = wrapped.firstAfter(at(c.t));
        EXPECT_EQ(index ? std::optional(secondsOf(wrapped.entries[*index])) : std::nullopt,
                  c.expected ? std::optional(c.expected) : std::nullopt)
            << c.t.count();
    }
    EXPECT_FALSE(HostRing{}.firstAfter(at(0s)).has_value());
}

TEST(MeasurementPicks, DetectNextMeasurementSkipsWhatWasBookedAndClosesLargeGaps)
{
    using Seconds = std::optional<std::chrono::nanoseconds>;
    const struct {
        const char* name;
        std::vector<std::chrono::nanoseconds> ring;
        std::chrono::nanoseconds t;
        Seconds last;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"nothing booked yet: the nearest", {10s, 20s, 30s}, 24s, std::nullopt, 20},
        {"nearest already booked: the next", {10s, 20s, 30s}, 21s, 20s, 30},
        {"nearest already booked, nothing newer", {10s, 20s}, 21s, 20s, std::nullopt},
        {"gap too large, the previous one too", {5s, 12s, 31s}, 31s, 0s, 31},
        {"gap too large, the previous one closes it", {5s, 9s, 31s}, 31s, 0s, 9},
        {"gap too large, the previous one was booked", {10s, 20s, 35s}, 35s, 20s, 35},
        {"a nearest older than the last is kept", {10s, 20s, 30s}, 12s, 20s, 10},
    };
    // The limit is 10 s between the last booked entry and the picked one. With {5, 9, 31}, time 31
    // and last 0 the gap is 31 s, so the direct predecessor 9 is taken, as it lies within the
    // limit. With {5, 12, 31} the predecessor 12 is itself too far from 0, and 31 is kept; the
    // search does not go further back to 5. A predecessor that was already booked is no candidate
    // either.
    for (const auto& c : cases) {
        const auto ring = std::make_shared<const HostRing>(ringAt<osmetrics::HostMetrics>(c.ring));
        std::optional<osmetrics::MeasurementOf<osmetrics::HostMetrics>> last;
        if (c.last) {
            // Only the time of the last measurement is given; its metrics stay empty because the
            // choice depends on times alone.
            last = osmetrics::MeasurementOf<osmetrics::HostMetrics>{at(*c.last), {}};
        }
        const auto next = osmetrics::detectNextMeasurement<osmetrics::HostMetrics>(
            nullptr, "test", 10'000ms, at(c.t), [&] { return ring; }, last);
        EXPECT_EQ(secondsOf(next), c.expected) << c.name;
    }

    logtest::RecordingLog log;
    // A supplier function that returns a null ring is an ordinary state before the first
    // measurement and yields no result and a debug line. An empty function is a caller's mistake
    // and throws, as the last check shows.
    EXPECT_FALSE((osmetrics::detectNextMeasurement<osmetrics::HostMetrics>(
        &log, "Host", 10'000ms, at(1s), [] { return std::shared_ptr<const HostRing>(); }, {})));
    EXPECT_TRUE(
        log.contains("osmetrics::detectNextMeasurement[Host]: No measurements yet available!",
                     util::Log::LEVEL_DEBUG));
    EXPECT_THROW((osmetrics::detectNextMeasurement<osmetrics::HostMetrics>(
                     nullptr, "Host", 10'000ms, at(1s), {}, {})),
                 std::bad_function_call);
}

// --- core process -------------------------------------------------------------------------

osmetrics::CoreProcessMetrics coreMetrics(std::uint64_t pageFaults)
{
    // The figures are chosen for easy sums over two bookings: 12.5 percent twice is 25, 3000 ns
    // are 3 microseconds and give 6, and 1 GiB of the rig's 4 GiB is 25 percent and gives 50. Two
    // workers are booked as 3 processes, giving 6. Only the page faults vary, since they are
    // turned into a rate.
    osmetrics::CoreProcessMetrics m;
    m.aggregated.cpuUsagePercentage = 12.5F;
    m.aggregated.cpuTimeTotalDelta = 3000ns;
    m.aggregated.pageFaults = pageFaults;
    m.aggregated.workingSetSize = osapi::Bytes(1L << 30);
    m.aggregated.processCountWorker = 2;
    return m;
}

TEST(CoreProcessMetricsModule, BooksTheSixSeriesWithTheirAggregations)
{
    ModuleRig rig(CollectingMode::All);
    auto module = std::make_shared<agent::module::CoreProcessMetricsModule>(rig.supplier);
    module->init(&rig.agent);
    ASSERT_EQ(1U, rig.center.events().size()) << "the module's dispatcher started sampling";

    // Page faults are a running counter. The first call has nothing to compare 100 with and books
    // no rate; the next sees 300 ten seconds later and books (300 - 100) / 10 = 20.
    rig.supplier->set(ringAt({10s}, coreMetrics(100)));
    EXPECT_EQ(module->measure(rig.dispatcher, at(10s)), at(10s));
    rig.supplier->set(ringAt({10s, 20s}, coreMetrics(300)));
    EXPECT_EQ(module->measure(rig.dispatcher, at(20s)), at(20s));
    // The entry nearest to 21 s is the one at 20 s, which has been booked, and there is no later
    // one. Booking it again would raise the counts checked below from 2 to 3.
    EXPECT_EQ(module->measure(rig.dispatcher, at(21s)), std::nullopt) << "nothing new to book";

    // The order matters here as well: it is the order in which the module first asked for its
    // series.
    EXPECT_EQ(rig.dispatcher.ids(),
              (std::vector<std::int64_t>{
                  TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_USAGE,
                  TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_TIME_TOTAL,
                  TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_PAGE_FAULTS_COUNTER,
                  TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_MEMORY_USAGE,
                  TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_WORKING_SET_SIZE,
                  TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_PROCESS_COUNT}));
    const struct {
        std::int64_t id;
        std::int32_t aggregation;
        std::uint32_t count;
        double sum;
    } expected[] = {
        {TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_USAGE, AggregationType::AVERAGE, 2,
         25.0},
        {TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_TIME_TOTAL, AggregationType::SUM, 2,
         6.0}, // microseconds
        // A rate needs two readings: 200 faults over 10 s.
        {TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_PAGE_FAULTS_COUNTER,
         AggregationType::AVERAGE, 1, 20.0},
        {TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_MEMORY_USAGE, AggregationType::AVERAGE, 2,
         50.0}, // 1 GiB of 4 GiB, twice
        {TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_WORKING_SET_SIZE,
         AggregationType::AVERAGE, 2, 2.0 * (1L << 30)},
        {TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_PROCESS_COUNT, AggregationType::AVERAGE,
         2, 6.0}, // two workers and the process itself
    };
    for (const auto& e : expected) {
        const auto series = rig.dispatcher.find(e.id);
        ASSERT_NE(nullptr, series) << e.id;
        EXPECT_EQ(series->getOptions().monitoredEntityId, 0xC3D4U) << e.id;
        EXPECT_EQ(series->getOptions().aggregationType, e.aggregation) << e.id;
        EXPECT_EQ(series->getOptions().reportingPeriods, 1) << e.id;
        // Count and sum are checked together, since a sum of 6.0 alone could also come from a
        // single booking.
        EXPECT_EQ(series->getAggregate().count, e.count) << e.id;
        EXPECT_DOUBLE_EQ(series->getAggregate().sum, e.sum) << e.id;
    }
    EXPECT_TRUE(rig.log.contains("agent::module::CoreProcessMetricsModule::init: Start sending "
                                 "metrics based on CollectingMode::All for monitored entity ID "
                                 "PGI-C3D4",
                                 util::Log::LEVEL_INFO));
}

TEST(CoreProcessMetricsModule, MinimalBooksOnlyTheCpuTimeAndOnlyWhereWorkersMeasure)
{
    for (const bool workersMeasure : {true, false}) {
        SCOPED_TRACE(workersMeasure);
        ModuleRig rig(CollectingMode::Minimal);
        // This setting has to be in place before init, as in the other tests that change a rig's
        // settings before starting the module.
        rig.settings.sendWorkerCoreProcessMetrics = workersMeasure;
        // The memory total is unavailable here, which must not disturb the CPU time, the one
        // series that Minimal can book.
        rig.os->total = osapi::Bytes(0);
        agent::module::CoreProcessMetricsModule module(rig.supplier);
        module.init(&rig.agent);
        rig.supplier->set(ringAt({10s}, coreMetrics(100)));
        // The return value names the measurement that was dealt with. It is 10 s even where no
        // series at all was booked, so it is no proof that something was sent.
        EXPECT_EQ(module.measure(rig.dispatcher, at(10s)), at(10s));
        EXPECT_EQ(
            rig.dispatcher.ids(),
            workersMeasure
                ? std::vector<
                      std::int64_t>{TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_TIME_TOTAL}
                : std::vector<std::int64_t>{});
    }
}

TEST(CoreProcessMetricsModule, AWithdrawnCapabilityStopsBookingForGood)
{
    const auto detailed = static_cast<std::uint16_t>(
        agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed));
    // Metrics_System_Detailed alone is enough for this module; the basic capability is left out on
    // purpose.
    ModuleRig rig(CollectingMode::All, detailed);
    agent::module::CoreProcessMetricsModule module(rig.supplier);
    module.init(&rig.agent);
    rig.supplier->set(ringAt({10s}, coreMetrics(1)));
    EXPECT_TRUE(module.measure(rig.dispatcher, at(10s)).has_value());
    const auto booked =
        rig.dispatcher.find(TimeseriesId::PROCESS_GROUP_INSTANCE_PERFORMANCE_CPU_USAGE);
    ASSERT_NE(nullptr, booked);

    // The loss is noticed in the next measure call, which books nothing and logs the reason. That
    // call matters: it is what makes the silence last when the capability returns below.
    rig.agent.capabilities = 0;
    rig.supplier->set(ringAt({10s, 20s}, coreMetrics(2)));
    EXPECT_FALSE(module.measure(rig.dispatcher, at(20s)).has_value());
    rig.agent.capabilities = detailed; // granted again: the module stays silent
    rig.supplier->set(ringAt({10s, 20s, 30s}, coreMetrics(3)));
    EXPECT_FALSE(module.measure(rig.dispatcher, at(30s)).has_value());
    // Still the single booking from 10 s; neither the refused call nor the one after the
    // capability came back has added to it.
    EXPECT_EQ(booked->getAggregate().count, 1U);
    EXPECT_TRUE(rig.log.contains("agent::module::CoreProcessMetricsModule::measure: No metrics are "
                                 "sent. Capability Metrics_System_Detailed was disabled!",
                                 util::Log::LEVEL_INFO));

    ModuleRig without(CollectingMode::All, 0);
    agent::module::CoreProcessMetricsModule idle(without.supplier);
    idle.init(&without.agent);
    EXPECT_TRUE(without.center.events().empty()) << "no sampling without the capability";
}

// --- host ---------------------------------------------------------------------------------

osapi::info::Disk diskAt(const std::string& mountPoint, long total, long used, long available,
                         bool withIo, long readBytes)
{
    osapi::info::Disk disk;
    disk.mount.mountPoint = mountPoint;
    disk.space.total = osapi::Bytes(total);
    disk.space.used = osapi::Bytes(used);
    disk.space.available = osapi::Bytes(available);
    disk.io.bytesRead = osapi::Bytes(readBytes);
    // The other counters follow from the bytes read. For 1000 bytes read the disk has 2000
    // written, 10 reads and 20 writes; the next step doubles them, so ten seconds later the rates
    // are 100, 200, 1 and 2 per second.
    disk.io.bytesWritten = osapi::Bytes(2 * readBytes);
    disk.io.countRead = static_cast<std::uint64_t>(readBytes / 100);
    disk.io.countWrite = static_cast<std::uint64_t>(readBytes / 50);
    // The counters above are filled in either way. The flag alone tells the module whether they
    // count, so a disk without it must get no I/O series.
    disk.flags.set(osapi::info::Disk::HasIo, withIo);
    return disk;
}

/// A host record with every part; the counters grow with step.
osmetrics::HostMetrics hostMetrics(long step, float cpuSum = 100.0F)
{
    osmetrics::HostMetrics m;
    // One part carries an error, to show that the module drops just this metric with a log line
    // and goes on with the others.
    m.coreCount = tl::unexpected(std::string("no cores read"));
    m.systemLoad = osapi::info::LoadAverage{1.5F, 2.5F, 3.5F};
    osmetrics::HostCpuUsage cpu;
    cpu.percentage.user = 20;
    cpu.percentage.system = 10;
    cpu.percentage.wait = 5;
    cpu.percentage.steal = 1;
    cpu.percentage.irq = 2;
    cpu.percentage.guest = 2;
    // The six shares above add up to 40, so idle makes the total equal cpuSum. The default of 100
    // gives an idle share of 60; a test passes another sum to make the shares inconsistent.
    cpu.percentage.idle = cpuSum - 40;
    m.cpuUsage = cpu;
    osmetrics::HostMemory memory;
    // From these values the module books 3000 bytes used, 1000 available and 300 in buffers. No
    // swap is set, so the swap series has to stay away.
    memory.physical = osapi::info::MemoryUsage(osapi::Bytes(4000), osapi::Bytes(1000),
                                               osapi::Bytes(300), osapi::Bytes(1000));
    // 50 faults at step 1 and 100 at step 2, ten seconds apart, make 5 faults per second.
    memory.pageFaults.count = static_cast<std::uint64_t>(50 * step);
    m.memory = memory;
    osapi::info::DiskSet disks;
    disks.insert(diskAt("/", 1000, 600, 400, true, 1000 * step));
    // A disk without a total: its used space of 0 can be booked, but a free-space percentage would
    // mean dividing by zero.
    disks.insert(diskAt("/empty", 0, 0, 0, false, 0));
    m.disks = disks;
    osmetrics::HostMetrics::NetworkInterfaces nics;
    osapi::info::NetworkInterface eth;
    eth.name = "eth0";
    eth.hasIo = true;
    eth.io.bytesRead = osapi::Bytes(100 * step);
    eth.io.bytesWritten = osapi::Bytes(10 * step);
    nics["eth0"] = eth;
    osapi::info::NetworkInterface lo;
    lo.name = "lo";
    // This interface keeps its default flag for I/O counters, and no series is expected for it.
    nics["lo"] = lo;
    m.networkInterfaces = nics;
    return m;
}

TEST(HostMetricsModule, BooksTheHostSeriesWithDiskAndInterfaceDimensions)
{
    ModuleRig rig(CollectingMode::All);
    rig.setBoolean("debugPerformanceMetricsNative", true);
    agent::module::HostMetricsModule module(rig.supplier);
    module.init(&rig.agent);
    // The second call supplies the later reading for the rates. This is why plain values in the
    // table have a count of 2 and rates a count of 1.
    rig.supplier->set(ringAt({10s}, hostMetrics(1)));
    EXPECT_EQ(module.measure(rig.dispatcher, at(10s)), at(10s));
    rig.supplier->set(ringAt({10s, 20s}, hostMetrics(2)));
    EXPECT_EQ(module.measure(rig.dispatcher, at(20s)), at(20s));

    // Disks and interfaces are told apart by an id derived from the host's id and the mount point
    // or interface name. The test derives the same ids to find the series again.
    const std::uint64_t root = agent::metrics::deriveEntityId(0xA1B2U, std::string_view("/"));
    const std::uint64_t empty = agent::metrics::deriveEntityId(0xA1B2U, std::string_view("/empty"));
    const std::uint64_t eth0 = agent::metrics::deriveEntityId(0xA1B2U, std::string_view("eth0"));
    const struct {
        std::int64_t id;
        std::optional<std::uint64_t> dimension;
        std::uint32_t count; // 0: not booked at all
        double sum;
    } expected[] = {
        {TimeseriesId::HOST_PERFORMANCE_CPU_LOAD, {}, 2, 3.0},
        {TimeseriesId::HOST_PERFORMANCE_CPU_LOAD_UNIX_5, {}, 2, 5.0},
        {TimeseriesId::HOST_PERFORMANCE_CPU_LOAD_UNIX_15, {}, 2, 7.0},
        {TimeseriesId::HOST_PERFORMANCE_CPU_USER, {}, 2, 40.0},
        {TimeseriesId::HOST_PERFORMANCE_CPU_SYSTEM, {}, 2, 20.0},
        {TimeseriesId::HOST_PERFORMANCE_CPU_IDLE, {}, 2, 120.0},
        {TimeseriesId::HOST_PERFORMANCE_CPU_IO_WAIT, {}, 2, 10.0},
        {TimeseriesId::HOST_PERFORMANCE_CPU_STEAL, {}, 2, 2.0},
        {TimeseriesId::HOST_PERFORMANCE_CPU_OTHER, {}, 2, 8.0}, // irq + guest
        {TimeseriesId::HOST_PERFORMANCE_MEM_USED, {}, 2, 6000.0},
        {TimeseriesId::HOST_PERFORMANCE_MEM_AVAILABLE, {}, 2, 2000.0},
        {TimeseriesId::HOST_PERFORMANCE_MEM_BUFFERS, {}, 2, 600.0},
        // 1000 bytes of the 4 GiB the OS interface reports.
        {TimeseriesId::HOST_PERFORMANCE_MEM_PERCENTAGE_AVAILABLE,
         {},
         2,
         2 * 1000 * 100.0 / static_cast<double>(4L << 30)},
        {TimeseriesId::HOST_PERFORMANCE_SWAP_USED, {}, 0, 0},
        {TimeseriesId::HOST_PERFORMANCE_PAGE_FAULTS_PER_SECOND, {}, 1, 5.0},
        {TimeseriesId::HOST_PERFORMANCE_DISK_USED_ON_OSI, root, 2, 1200.0},
        {TimeseriesId::HOST_PERFORMANCE_DISK_AVAILABLE_ON_OSI, root, 2, 800.0},
        {TimeseriesId::HOST_PERFORMANCE_DISK_FREE_SPACE_PERCENTAGE_ON_OSI, root, 2, 80.0},
        {TimeseriesId::HOST_PERFORMANCE_DISK_READ_BYTES_ON_OSI, root, 1, 100.0},
        {TimeseriesId::HOST_PERFORMANCE_DISK_WRITE_BYTES_ON_OSI, root, 1, 200.0},
        {TimeseriesId::HOST_PERFORMANCE_DISK_READ_OPERATIONS_ON_OSI, root, 1, 1.0},
        {TimeseriesId::HOST_PERFORMANCE_DISK_WRITE_OPERATIONS_ON_OSI, root, 1, 2.0},
        // Space of a disk whatever its flags; no percentage without a total, no I/O without
        // the flag.
        {TimeseriesId::HOST_PERFORMANCE_DISK_USED_ON_OSI, empty, 2, 0.0},
        {TimeseriesId::HOST_PERFORMANCE_DISK_FREE_SPACE_PERCENTAGE_ON_OSI, empty, 0, 0},
        {TimeseriesId::HOST_PERFORMANCE_DISK_READ_BYTES_ON_OSI, empty, 0, 0},
        {TimeseriesId::HOST_PERFORMANCE_NET_IFC_RECEIVED_ON_OSI, eth0, 1, 10.0},
        {TimeseriesId::HOST_PERFORMANCE_NET_IFC_SENT_ON_OSI, eth0, 1, 1.0},
    };
    // Example for the root disk: 400 of 1000 bytes are available, 40 percent, and two bookings sum
    // to 80. Its read counter goes from 1000 to 2000 bytes in 10 s, which books 100 once.
    for (const auto& e : expected) {
        SCOPED_TRACE(fmt::format("{} {}", e.id, e.dimension.value_or(0)));
        const auto series = rig.dispatcher.find(e.id, e.dimension);
        if (e.count == 0) {
            // A series that was asked for but received no value is as good as none, so both
            // outcomes pass.
            EXPECT_TRUE(series == nullptr || series->getAggregate().count == 0);
            continue;
        }
        ASSERT_NE(nullptr, series);
        EXPECT_EQ(series->getOptions().monitoredEntityId, 0xA1B2U);
        EXPECT_EQ(series->getOptions().aggregationType, AggregationType::AVERAGE);
        EXPECT_EQ(series->getAggregate().count, e.count);
        // A tolerance is needed because percentages and rates are computed in floating point and
        // do not come out as exact decimals.
        EXPECT_NEAR(series->getAggregate().sum, e.sum, 1e-9);
    }
    // Only the interface with I/O counters has series.
    EXPECT_EQ(nullptr,
              rig.dispatcher.find(TimeseriesId::HOST_PERFORMANCE_NET_IFC_RECEIVED_ON_OSI,
                                  agent::metrics::deriveEntityId(0xA1B2U, std::string_view("lo"))));
    EXPECT_TRUE(rig.log.contains("agent::module::HostMetricsModule::book: Metric dropped - error "
                                 "reading 'coreCount': no cores read",
                                 util::Log::LEVEL_DEBUG));
    EXPECT_TRUE(rig.log.contains(
        "agent::module::HostMetricsModule::book: Metric dropped - invalid 'memory.swap': "
        "{\"isValid()\": false}",
        util::Log::LEVEL_DEBUG));
}

TEST(HostMetricsModule, CpuSharesMustAddUpAndAMissingTotalDropsOnlyThePercentage)
{
    const struct {
        float sum;
        long totalMemory;
        bool cpuBooked;
        bool percentageBooked;
    } cases[] = {{100.4F, 4096, true, true}, {100.5F, 4096, false, true}, {99.6F, 0, true, false}};
    // A total of 100.4 or 99.6 passes as rounding, while 100.5 is refused and takes the CPU shares
    // with it. The memory figures do not depend on that check. In the third case the OS reports a
    // memory total of 0, which leaves no basis for a percentage, yet the used bytes are still
    // booked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sum);
        ModuleRig rig(CollectingMode::All);
        rig.os->total = osapi::Bytes(c.totalMemory);
        agent::module::HostMetricsModule module(rig.supplier);
        module.init(&rig.agent);
        rig.supplier->set(ringAt({10s}, hostMetrics(1, c.sum)));
        module.measure(rig.dispatcher, at(10s));
        // The user share stands for the CPU group here.
        EXPECT_EQ(rig.dispatcher.find(TimeseriesId::HOST_PERFORMANCE_CPU_USER) != nullptr,
                  c.cpuBooked);
        EXPECT_EQ(rig.dispatcher.find(TimeseriesId::HOST_PERFORMANCE_MEM_PERCENTAGE_AVAILABLE) !=
                      nullptr,
                  c.percentageBooked);
        EXPECT_NE(nullptr, rig.dispatcher.find(TimeseriesId::HOST_PERFORMANCE_MEM_USED));
    }
}

TEST(HostMetricsModule, StaysSilentInAContainerWhenToldAndAfterTheCapabilityWentAway)
{
    ModuleRig rig(CollectingMode::All);
    rig.agent.runningInContainer = true;
    rig.setBoolean("optionSendStandaloneHostMetricsWhenRunningInContainerNative", false);
    agent::module::HostMetricsModule module(rig.supplier);
    module.init(&rig.agent);
    rig.supplier->set(ringAt({10s}, hostMetrics(1)));
    // The refusal leaves the measurement unbooked: the same time and the same ring are accepted
    // below once the option is on.
    EXPECT_FALSE(module.measure(rig.dispatcher, at(10s)).has_value());
    EXPECT_TRUE(rig.dispatcher.ids().empty());

    rig.setBoolean("optionSendStandaloneHostMetricsWhenRunningInContainerNative", true);
    EXPECT_TRUE(module.measure(rig.dispatcher, at(10s)).has_value()) << "read live";
    // The detailed capability is granted and the basic one is gone, which shows that the host
    // module depends on the basic one. In contrast to the option above, this loss is final for the
    // module, even after the capability is back.
    rig.agent.capabilities = static_cast<std::uint16_t>(
        agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed));
    rig.supplier->set(ringAt({10s, 20s}, hostMetrics(2)));
    EXPECT_FALSE(module.measure(rig.dispatcher, at(20s)).has_value());
    rig.agent.capabilities = static_cast<std::uint16_t>(
        agent::capabilityBit(agent::AgentCapability::Metrics_System_Basic));
    EXPECT_FALSE(module.measure(rig.dispatcher, at(20s)).has_value()) << "latched";

    // Both capabilities are granted by the rig's default here, so the mode alone keeps this module
    // from registering with the centre.
    ModuleRig minimal(CollectingMode::Minimal);
    agent::module::HostMetricsModule idle(minimal.supplier);
    idle.init(&minimal.agent);
    EXPECT_TRUE(minimal.center.events().empty()) << "the host needs CollectingMode::All";
}

TEST(OsMeasurementConsumerModule, RefusesANullSupplierAndANullAgent)
{
    const std::shared_ptr<osmetrics::IMeasurementSupplier> none;
    // The violated precondition has to surface as an exception for this check; where gsl is set up
    // to terminate instead, the test program would end here.
    EXPECT_THROW(agent::module::HostMetricsModule{none}, gsl::fail_fast);
    EXPECT_THROW(agent::module::ContainerMetricsModule{none}, gsl::fail_fast);
    ModuleRig rig(CollectingMode::All);
    // The supplier is checked at construction and the agent at init, so a valid supplier is needed
    // to get as far as the second check.
    agent::module::CoreProcessMetricsModule module(rig.supplier);
    EXPECT_THROW(module.init(nullptr), std::invalid_argument);
}

// --- container ----------------------------------------------------------------------------

/// Queries that answer as the test says and count the cluster API calls.
struct FakeQueries {
    std::string cloudFoundryName;
    std::optional<std::string> kubernetesName; // none: the query throws
    bool aem = false;
    int kubernetesCalls = 0;
    std::string askedPod;
    std::string askedContainerId;

    agent::module::ContainerPlatformQueries queries()
    {
        agent::module::ContainerPlatformQueries q;
        // The functions hold a pointer to this object and read its fields when they are called.
        // The object must outlive the module and must not be moved, but answers may still be
        // changed after queries has returned.
        q.cloudFoundryApplicationName = [this] { return cloudFoundryName; };
        q.kubernetesContainerName = [this](const std::atomic_bool&, util::Log*,
                                           std::string_view pod, std::string_view id) {
            // Counted before the possible throw, so a failed query is a call too; one of the cases
            // below expects exactly 1 for it.
            ++kubernetesCalls;
            askedPod = pod;
            askedContainerId = id;
            if (!kubernetesName) {
                throw std::runtime_error("Pod status 'Running', Number containers 2");
            }
            return *kubernetesName;
        };
        q.isAemEnvironment = [this] { return aem; };
        return q;
    }
};

/// A module rig whose process runs in a container group decided by one item.
struct ContainerRig : ModuleRig {
    explicit ContainerRig(std::uint32_t itemKey = PG_ID_CALC_INPUT_KEY_GAE_INSTANCE,
                          const char* itemValue = "instance-7", std::uint64_t groupItems = 1)
        : ModuleRig(CollectingMode::All)
    {
        // With a count of 0 the process has no container group, which one test uses to keep the
        // module idle.
        result->cgItems.count = groupItems;
        // The container group's id, which comes back as the entity id of the report.
        result->cgiId = 0x77;
        result->nodeItems.count = 1;
        result->nodeItems.items[0].key = itemKey;
        // The structure holds plain C strings, so it gets heap copies that do not depend on how
        // long the caller's text lives.
        result->nodeItems.items[0].value = ::strdup(itemValue);
        // The text differs from the value, so a module that used the wrong one of the two would be
        // noticed.
        result->nodeItems.items[0].text = ::strdup("masked-text");
        agent.processGroupIdResult = result.get();
    }

    std::shared_ptr<agent::module::ContainerMetricsModule> start()
    {
        // The fakes may be filled in up to this point; init already asks the queries for the
        // container's name.
        module = std::make_shared<agent::module::ContainerMetricsModule>(supplier, fakes.queries());
        module->init(&agent);
        return module;
    }

    using Report = agent::module::ContainerMetricsModule::Report;
    testsupport::UnpackedOnHeap<Report> runEvent()
    {
        // Runs the first event registered with the centre, so start must have activated the
        // module. Packing and unpacking the message shows the presence flags as a receiver sees
        // them. If the module sends nothing the result is null.
        return testsupport::roundTrip<Report>(center.run(0, allocator), allocator);
    }

    std::shared_ptr<::ProcessGroupIdResult> result = util::makeProcessGroupIdResult();
    // Declared before module and so destroyed after it, because the module's query functions point
    // into this object.
    FakeQueries fakes;
    agent::communication::MessageAllocator allocator{1 << 20};
    std::shared_ptr<agent::module::ContainerMetricsModule> module;
};

/// A container record whose CPU counters stand at the given times (user and total alike).
osmetrics::ContainerMetrics containerMetrics(std::chrono::nanoseconds user,
                                             std::chrono::nanoseconds system = 0ns,
                                             std::chrono::nanoseconds throttled = 0ns)
{
    osmetrics::ContainerMetrics m;
    m.cpuStats = osapi::info::ContainerCpuStats{{user, system, user + system, throttled}};
    // A quota of 200'000 us in a period of 100'000 us gives the throttling ratio 2.0 expected in
    // the report.
    m.cpuLimits = osapi::info::ContainerCpuLimits{200'000us, 100'000us, 4};
    m.cpuShares = osapi::info::ContainerCpuShares{512};
    m.memoryStats = osapi::info::ContainerMemoryStats{
        osapi::Bytes(900), osapi::Bytes(600), osapi::Bytes(300), osapi::Bytes(0), osapi::Bytes(0)};
    m.memoryLimits = osapi::info::ContainerMemoryLimits{osapi::Bytes(1 << 20)};
    m.logicalCoreCount = 8U;
    m.totalPhysicalSystemMemory = osapi::Bytes(16L << 30);
    return m;
}

osmetrics::ContainerMeasurements containerRing(
    const std::vector<std::pair<std::chrono::nanoseconds, osmetrics::ContainerMetrics>>& entries)
{
    osmetrics::ContainerMeasurements ring;
    // Entries are stored in the order given, so they have to be listed oldest first; the last one
    // is then the newest.
    for (const auto& [time, metrics] : entries) {
        ring.store({at(time), metrics});
    }
    return ring;
}

std::string textOf(const Protocols__Dispatching__String* s)
{
    // The bytes carry their own length and need not end in a zero, so the string is built from
    // pointer and length. A missing field becomes visible text instead of a null access.
    return s == nullptr ? "<none>"
                        : std::string(reinterpret_cast<const char*>(s->value.data), s->value.len);
}

TEST(ContainerMetricsModule, TheDimensionComesFromTheFirstSourceThatKnowsIt)
{
    // container.conf lies in the agent's configuration folder, below the temporary
    // ZQ_VAR_CONFIG_DIR of this test binary.
    const std::string configDir = pg_getAgentConfigDir();
    // The test creates and deletes container.conf in this folder. The assertion ends it before the
    // first deletion unless the path begins with /tmp/, so a real configuration is not touched.
    ASSERT_EQ(0U, configDir.rfind("/tmp/", 0)) << configDir;
    const std::string conf = configDir + "/container.conf";
    // A file left behind by an earlier run would win over the other sources and spoil the first
    // cases; remove does not mind if there is none.
    std::filesystem::remove(conf);

    constexpr auto K8S = PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME;
    constexpr auto CF = PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APPLICATION_ID;
    constexpr auto SERVERLESS = PG_ID_CALC_INPUT_KEY_GAE_INSTANCE;
    constexpr auto DOCKER = PG_ID_CALC_INPUT_KEY_CONTAINER_ID;
    const struct {
        const char* name;
        std::uint32_t key;
        std::string cloudFoundryName;
        std::optional<std::string> kubernetesName;
        bool aem;
        bool containerConf;
        std::string expected;
        int kubernetesCalls;
    } cases[] = {
        {"Cloud Foundry's application name", CF, "cf-app", {}, false, false, "cf-app", 0},
        {"Cloud Foundry without a name: the container id",
         CF,
         "",
         {},
         false,
         false,
         CONTAINER_HEX_ID,
         0},
        {"a serverless instance names itself", SERVERLESS, "", {}, false, false, "pod-1", 0},
        {"the cluster's API server", K8S, "", "api-name", false, false, "api-name", 1},
        {"a failed API query: the container id", K8S, "", std::nullopt, false, false,
         CONTAINER_HEX_ID, 1},
        {"AEM's service over the API's answer", K8S, "", "api-name", true, false, "aem-svc", 1},
        {"container.conf before everything, AEM included", K8S, "", "api-name", true, true,
         "conf-name", 0},
        {"a plain container: its id", DOCKER, "cf-app", "api-name", true, true, CONTAINER_HEX_ID,
         0},
    };
    // From strongest to weakest for Kubernetes the rows show container.conf, AEM's service name,
    // the API's answer and the container id. With container.conf the API is not asked at all,
    // whereas AEM's name replaces an answer that was fetched, hence 1 call. The key picks the
    // branch first: the plain container has a name ready in every other source and still uses its
    // id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the cgroup path from which the container id is found, and has to be there before
        // the module starts.
        const ContainerIdScope containerId("0::/kubepods/besteffort/pod1/" +
                                           std::string(CONTAINER_HEX_ID));
        envtest::ScopedVariables env;
        env.set("AEM_SERVICE", "aem-svc");
        if (c.containerConf) {
            pathtest::writeFile(conf, "[container]\nk8s_fullpodname=pod-1\nk8s_namespace=ns\n"
                                      "k8s_containername=conf-name\n");
        }
        ContainerRig rig(c.key, "pod-1");
        rig.fakes.cloudFoundryName = c.cloudFoundryName;
        rig.fakes.kubernetesName = c.kubernetesName;
        rig.fakes.aem = c.aem;
        const auto module = rig.start();
        // The name is settled during init, so the file can go now; getDimension below still
        // answers with the name read from it.
        std::filesystem::remove(conf);
        EXPECT_EQ(module->getDimension(), c.expected);
        EXPECT_EQ(rig.fakes.kubernetesCalls, c.kubernetesCalls);
        if (c.kubernetesCalls > 0) {
            EXPECT_EQ(rig.fakes.askedPod, "pod-1") << "the caller's value, not the masked text";
            EXPECT_EQ(rig.fakes.askedContainerId, CONTAINER_HEX_ID);
        }
        if (!c.kubernetesName && c.kubernetesCalls > 0) {
            EXPECT_TRUE(rig.log.contains("agent::module::getDimension: Cannot detect container "
                                         "name: Pod status 'Running', Number containers 2",
                                         util::Log::LEVEL_INFO));
        }
        // One event per module: runEvent relies on this when it runs the event at index 0.
        ASSERT_EQ(1U, rig.center.events().size());
        const auto event = rig.center.events().front();
        EXPECT_EQ(event.contentType,
                  PROTOCOLS__DISPATCHING__CONTENT__TYPE__CONTAINER_METRICS_REPORT_BULK);
        EXPECT_EQ(event.options.periodFactor, 6);
        EXPECT_FALSE(event.options.managed);
        EXPECT_FALSE(event.options.toHostAgent);
        EXPECT_EQ(event.options.name, "agent::module::ContainerMetricsModule");
    }

    // Nowhere a name and no container id, or no container group: the module stays idle.
    const ContainerIdScope noContainer("0::/");
    // The fakes have an empty Cloud Foundry name by default, so with the id gone too there is
    // nothing left to use as the dimension.
    ContainerRig nameless(PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APPLICATION_ID, "app");
    nameless.start();
    EXPECT_TRUE(nameless.center.events().empty());
    EXPECT_TRUE(nameless.log.contains("agent::module::ContainerMetricsModule::init: No dimension "
                                      "found! Module will not be activated.",
                                      util::Log::LEVEL_INFO));
    // A serverless instance would have a name of its own, so the missing container group is the
    // one reason for staying idle here.
    ContainerRig ungrouped(SERVERLESS, "instance-7", 0);
    ungrouped.start();
    EXPECT_TRUE(ungrouped.center.events().empty());
    EXPECT_TRUE(ungrouped.log.contains("agent::module::ContainerMetricsModule::init: No CGI "
                                       "detected! Module will not be activated.",
                                       util::Log::LEVEL_INFO));
}

TEST(ContainerMetricsModule, TheIntervalBoundsAreInclusive)
{
    ContainerRig rig;
    const auto module = rig.start();
    // Before a first report there is nothing to measure the distance from, and the answer is ok.
    EXPECT_EQ(module->checkInterval(at(1s)), agent::module::IntervalStatus::ok) << "no reference";

    rig.supplier->set(containerRing({{100s, containerMetrics(1s)}}));
    // The clock counts in nanoseconds: this is 100 s, the time of the ring's entry.
    rig.clock.set(100'000'000'000);
    ASSERT_NE(nullptr, rig.runEvent()) << "the first report sets the reference";
    const struct {
        std::chrono::nanoseconds t;
        agent::module::IntervalStatus expected;
    } cases[] = {
        {111'999ms, agent::module::IntervalStatus::early},
        {112s, agent::module::IntervalStatus::ok},
        {208s, agent::module::IntervalStatus::ok},
        {208'000'000'001ns, agent::module::IntervalStatus::late},
    };
    // Counted from the reference at 100 s, the accepted distance runs from 12 s to 108 s with both
    // ends included. One millisecond less is early, and one nanosecond more is late.
    for (const auto& c : cases) {
        EXPECT_EQ(module->checkInterval(at(c.t)), c.expected) << c.t.count();
    }
    // 7 is none of the three values; the formatter must answer with a text for it and not fail.
    EXPECT_EQ(fmt::format("{:l}", static_cast<agent::module::IntervalStatus>(7)),
              "invalid IntervalStatus enum");
}

TEST(ContainerMetricsModule, PerMinuteCpuRoundsHalfToEvenAndNeedsTimeToPass)
{
    const struct {
        const char* name;
        std::vector<std::pair<std::chrono::nanoseconds, osmetrics::ContainerMetrics>> ring;
        std::optional<std::uint64_t> user;
        std::optional<std::uint64_t> system;
        std::optional<std::uint64_t> throttled;
    } cases[] = {
        {"1.5 s of user time in a minute",
         {{40s, containerMetrics(10s, 2s, 1s)}, {100s, containerMetrics(11'500ms, 2s, 31s)}},
         1'500'000'000,
         0,
         30'000'000'000},
        {"0.5 ns per minute goes to 0",
         {{40s, containerMetrics(10s)}, {160s, containerMetrics(10s + 1ns)}},
         0,
         0,
         0},
        {"1.5 ns per minute goes to 2",
         {{40s, containerMetrics(10s)}, {160s, containerMetrics(10s + 3ns)}},
         2,
         0,
         0},
        {"the reference is the newest itself: no time passed, no figures",
         {{40s, containerMetrics(10s)}},
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    // The figures are scaled to one minute: 1 ns over 120 s is 0.5 and goes to 0, 3 ns over 120 s
    // is 1.5 and goes to 2. The two cases together rule out other roundings, since rounding halves
    // up would turn 0.5 into 1 and cutting off would turn 1.5 into 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContainerRig rig;
        // The module is new in each case and has no reference from an earlier report, so the
        // figures are taken against the older entry of the ring itself. With a single entry that
        // is the newest one, and dividing by the elapsed time is impossible.
        const auto module = rig.start();
        const auto report = testsupport::roundTrip<ContainerRig::Report>(
            reinterpret_cast<ProtobufCMessage*>(
                module->compose(rig.allocator, containerRing(c.ring))),
            rig.allocator);
        ASSERT_NE(nullptr, report);
        ASSERT_EQ(1U, report->n_dimensions);
        ASSERT_EQ(1U, report->dimensions[0]->n_data);
        const auto* data = report->dimensions[0]->data[0];
        // Keeps a field that was sent with the value 0 apart from one that was left out. The table
        // needs this: unchanged system time is a 0, no elapsed time is an absent field.
        const auto field = [](protobuf_c_boolean has, std::uint64_t value) {
            return has ? std::optional(value) : std::nullopt;
        };
        EXPECT_EQ(field(data->has_containercpuusageusernsperminute,
                        data->containercpuusageusernsperminute),
                  c.user);
        EXPECT_EQ(field(data->has_containercpuusagesystemnsperminute,
                        data->containercpuusagesystemnsperminute),
                  c.system);
        EXPECT_EQ(field(data->has_containercputhrottlednsperminute,
                        data->containercputhrottlednsperminute),
                  c.throttled);
    }
}

TEST(ContainerMetricsModule, TheReportCarriesTheFieldsThatHaveValues)
{
    ContainerRig rig;
    // The cluster clock runs 5 s ahead of the local one, so a measurement taken at 40 s local time
    // is reported as 45'000 ms.
    rig.cluster.setOffset(5'000'000'000);
    const auto module = rig.start();
    rig.supplier->set(containerRing({{40s, containerMetrics(10s)}}));
    rig.clock.set(40'000'000'000);
    auto report = rig.runEvent();
    ASSERT_NE(nullptr, report);
    EXPECT_EQ(report->entityid, 0x77);
    EXPECT_TRUE(report->has_containerorchestrationtype);
    EXPECT_EQ(
        report->containerorchestrationtype,
        PROTOCOLS__GLOBAL__CONTAINER__ORCHESTRATION__TYPE__CONTAINER_ORCHESTRATION_TYPE_SERVERLESS);
    EXPECT_TRUE(report->has_vornv2copysent);
    EXPECT_FALSE(report->vornv2copysent);
    ASSERT_EQ(1U, report->n_dimensions);
    EXPECT_EQ(textOf(report->dimensions[0]->dimension), "instance-7");
    EXPECT_FALSE(report->dimensions[0]->dimension->has_ccsid) << "UTF-8, the default";
    const auto* data = report->dimensions[0]->data[0];
    EXPECT_EQ(data->timestamp, 45'000U) << "cluster time in milliseconds";
    EXPECT_TRUE(data->has_containercputhrottlingratio);
    EXPECT_DOUBLE_EQ(data->containercputhrottlingratio, 2.0) << "quota / period";
    EXPECT_EQ(data->containercpushares, 512U);
    EXPECT_EQ(data->systemcpulogicalcount, 8U);
    EXPECT_EQ(data->containermemorylimitbytes, 1U << 20);
    EXPECT_EQ(data->containermemoryresidentsetsizebytes, 600U);
    EXPECT_EQ(data->containermemorycachebytes, 300U);
    EXPECT_EQ(data->systemmemoryphysicaltotalbytes, 16UL << 30);

    // A newest record without CPU statistics or memory figures: the rest still goes, and the
    // reference stays for the next record that has them.
    osmetrics::ContainerMetrics partial = containerMetrics(0s);
    partial.cpuStats = tl::unexpected(std::string("cpu.stat unreadable"));
    partial.memoryStats = tl::unexpected(std::string("memory.stat unreadable"));
    rig.supplier->set(containerRing({{40s, containerMetrics(10s)}, {100s, partial}}));
    rig.clock.set(100'000'000'000);
    // Switched on after init and after a first report, to show that the value is not kept from the
    // start.
    rig.setBoolean("optionEnableVornV2ModuleNative", true);
    report = rig.runEvent();
    ASSERT_NE(nullptr, report);
    EXPECT_TRUE(report->vornv2copysent) << "read at every report";
    data = report->dimensions[0]->data[0];
    EXPECT_FALSE(data->has_containercpuusageusernsperminute);
    EXPECT_FALSE(data->has_containermemoryresidentsetsizebytes);
    EXPECT_FALSE(data->has_containermemorycachebytes);
    EXPECT_TRUE(data->has_containercpushares);

    // The entry at 100 s had no CPU statistics and did not become the reference, so the figures
    // still count from 40 s: 2 s of CPU time in 120 s is 1 s per minute.
    rig.supplier->set(containerRing(
        {{40s, containerMetrics(10s)}, {100s, partial}, {160s, containerMetrics(10s + 2s)}}));
    rig.clock.set(160'000'000'000);
    report = rig.runEvent();
    ASSERT_NE(nullptr, report);
    data = report->dimensions[0]->data[0];
    EXPECT_TRUE(data->has_containercpuusageusernsperminute);
    EXPECT_EQ(data->containercpuusageusernsperminute, 1'000'000'000U) << "2 s over 120 s";
    // After three reports nothing remains allocated, so the memory of each message was given back.
    EXPECT_EQ(rig.allocator.getAllocatedSize(), 0U);
}

TEST(ContainerMetricsModule, SendsNothingWithoutClusterTimeOrCapabilityAndRunsOutCleanly)
{
    ContainerRig rig;
    // A clock whose cluster time is not known yet takes the place of the rig's own, and it is put
    // in before start so that the module works with it from the beginning.
    testsupport::ManualSynchronizedClock later(0, false);
    rig.agent.clockProvider = &later;
    const auto module = rig.start();
    rig.supplier->set(containerRing({{40s, containerMetrics(10s)}}));
    EXPECT_EQ(nullptr, rig.runEvent()) << "cluster time not known yet";
    later.makeAvailable();
    // The report held back before is not lost for good: the same ring is sent as soon as the
    // cluster time is known.
    EXPECT_NE(nullptr, rig.runEvent());

    // 200 bytes do not suffice for a whole report, so composing breaks off part-way. The exception
    // reaches the caller, and the parts built until then must be released on the way out.
    agent::communication::MessageAllocator tiny(200);
    EXPECT_THROW(module->measure(tiny), agent::communication::OutOfMessageBuffersException);
    EXPECT_EQ(tiny.getAllocatedSize(), 0U) << "every part given back";

    // The report above went through with the same ring and clock, so the capability is the one
    // thing that has changed. As in the other modules, granting it again does not bring the
    // reports back.
    rig.agent.capabilities = 0;
    EXPECT_EQ(nullptr, rig.runEvent());
    rig.agent.capabilities = static_cast<std::uint16_t>(
        agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed));
    EXPECT_EQ(nullptr, rig.runEvent()) << "withdrawn for good";
    EXPECT_TRUE(rig.log.contains("agent::module::ContainerMetricsModule::measure: No metrics are "
                                 "sent. Capability Metrics_System_Detailed was disabled!",
                                 util::Log::LEVEL_INFO));
}

} // namespace osmetricmodulestest
