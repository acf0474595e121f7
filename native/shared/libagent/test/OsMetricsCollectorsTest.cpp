/*
 * Exercises the collectors for the core process, its workers, the host and containers by setting
 * up readings, taking snapshots and comparing figures, error texts and log lines. Fakes derived
 * from osapi::Info return what a test put in their fields, and the cgroup readings come from a
 * written file tree. Collectors keep state between snapshots: CPU figures are differences against
 * an earlier one, and a switched-off host kind stays off. The order of setting readings,
 * contributing, moving the clock and taking the snapshot therefore decides the expected numbers.
 */
#include "../../libosapi/test/CgroupTestSupport.h"

#include <osmetrics/ContainerMetricsCollector.h>
#include <osmetrics/CoreProcessMetricsCollector.h>
#include <osmetrics/HostMetricsCollector.h>
#include <osmetrics/WorkerCoreProcessMetricsCollector.h>

#include <LogTestSupport.h>
#include <ManualOsClock.h>

#include <osapi/ErrorCategory.h>
#include <osapi/Info.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace osmetricscollectorstest {

using namespace std::chrono_literals;
using osapi::Bytes;

// Nanoseconds in one second, the unit in which the fakes give process ages and the manual clock
// its start.
constexpr std::int64_t SECOND = 1'000'000'000;

// Builds a failure that carries an osapi code, not just a text. The collectors treat some codes
// specially: NotImplemented for page faults stays out of the log, and UnrecoverableError switches
// a host kind off.
util::Result osapiError(osapi::ErrorCode code)
{
    return util::Result(static_cast<int>(code), osapi::getErrorCategory(), "refused");
}

/// An OS interface whose process and host readings the test chooses; anything it does not
/// override reads the real system.
class FakeInfo : public osapi::Info {
public:
    using osapi::Info::processMajorPageFaults;
    using osapi::Info::processMemoryWorkingSetSize;

    // Each reading is a value paired with the result returned for it. The two are independent, so
    // a test can let a reading fail while a plausible value is still handed out, and so prove that
    // the collector ignores it.
    Bytes workingSet{0};
    util::Result workingSetResult;
    std::uint64_t pageFaults = 0;
    util::Result pageFaultsResult;
    osapi::info::CpuTimes cpu;
    util::Result cpuResult;
    // The percentages expected below rest on four cores: one second of CPU time in one second of
    // age is 25 %.
    osapi::info::CoreCount cores{4, 4, 2};
    util::Result coresResult;

    util::Result processMemoryWorkingSetSize(Bytes& out) const override
    {
        out = workingSet;
        return workingSetResult;
    }
    util::Result processMajorPageFaults(std::uint64_t& out) const override
    {
        // The value is written even when the result is an error, unlike in a reader that leaves
        // its output alone on failure.
        out = pageFaults;
        return pageFaultsResult;
    }
    util::Result processCpuTimes(osapi::info::CpuTimes& out) const override
    {
        out = cpu;
        return cpuResult;
    }
    util::Result systemCoreCount(osapi::info::CoreCount& out) const override
    {
        out = cores;
        return coresResult;
    }

    /// CPU times of user + system seconds and an age in seconds.
    void setCpu(double userAndSystemSeconds, std::int64_t ageSeconds)
    {
        // All CPU time goes into the user part, since the collectors work with the sum of user and
        // system. 4.5 becomes 4'500'000'000 ns; the cast cuts off fractions of a nanosecond.
        cpu.user = static_cast<std::int64_t>(userAndSystemSeconds * 1e9);
        cpu.system = 0;
        // The difference between two ages is the time span a percentage is measured over, so two
        // snapshots with the same age have a span of zero.
        cpu.elapsed = ageSeconds * SECOND;
    }
};

/// A debug logger into the recording log, switched on.
osmetrics::DebugLogger debugLogger(logtest::RecordingLog& log)
{
    // The logger gets the address of the log, so the log must outlive any collector that holds the
    // logger.
    util::RuntimeBooleanProperty on;
    on.cell()->set(true);
    return osmetrics::DebugLogger(&log, on);
}

// Takes CPU seconds, working set in bytes and page faults. Every worker needs a CPU time that
// grows between calls, unless the test wants its id to be taken for a new process.
osmetrics::WorkerCoreProcessMetrics worker(double cpuSeconds, long workingSet, std::uint64_t faults)
{
    return {std::chrono::nanoseconds(static_cast<std::int64_t>(cpuSeconds * 1e9)),
            Bytes(workingSet), faults};
}

// A core process collector with its fake readings, its log and a clock that the test moves by
// hand.
struct CoreRig {
    // The default aging period of an hour keeps workers active in tests that leave the clock
    // alone; a test about silent workers passes a short one.
    explicit CoreRig(std::chrono::nanoseconds aging = 3600s)
        : collector(debugLogger(log), info, aging, &steady)
    {
        // The process's own share of the sums: with workers of 300 and 500 bytes the working set
        // must come to 1800.
        info->workingSet = Bytes(1000);
        info->pageFaults = 5;
    }
    void contribute(unsigned int pid, const osmetrics::WorkerCoreProcessMetrics& m)
    {
        // The CPU time doubles as the aggregator's token. A token below the last one for the same
        // pid means that another process has taken over the id.
        collector.getAggregator().contribute(pid, m.cpuTimeTotal, m);
    }

    // The collector is built from the three members above it, and members are initialised in order
    // of declaration, so it has to stay last.
    logtest::RecordingLog log;
    std::shared_ptr<FakeInfo> info = std::make_shared<FakeInfo>();
    // Aging of workers follows this clock, while the span for CPU percentages follows the age
    // given to setCpu. A test moves the two separately.
    testsupport::ManualOsClock steady{1000 * SECOND};
    osmetrics::CoreProcessMetricsCollector collector;
};

// Percentages are CPU growth divided by age growth times cores; the three snapshots here use a
// start from zero, a normal span and an empty span.
TEST(CoreProcessMetricsCollector, WithoutWorkersMeasuresTheProcessAlone)
{
    CoreRig rig;
    rig.info->setCpu(2, 10);
    auto first = rig.collector.snapshot();
    // The first snapshot compares against zero: 2 s of 10 s on 4 cores.
    EXPECT_NEAR(5.0F, first.aggregated.cpuUsagePercentage, 1e-3);
    EXPECT_EQ(2s, first.aggregated.cpuTimeTotalDelta);
    EXPECT_EQ(0u, first.aggregated.processCountWorker);
    EXPECT_EQ(Bytes(1000), first.aggregated.workingSetSize);
    EXPECT_EQ(5u, first.aggregated.pageFaults);
    EXPECT_TRUE(first.perProcess.empty());

    // One busy core of four for two seconds.
    rig.info->setCpu(4, 12);
    auto second = rig.collector.snapshot();
    EXPECT_NEAR(25.0F, second.aggregated.cpuUsagePercentage, 1e-3);
    EXPECT_EQ(2s, second.aggregated.cpuTimeTotalDelta);

    // Within the same second: no span, no percentage.
    rig.info->setCpu(4.5, 12);
    // The growth of 4.5 - 4 = 0.5 s needs no span and is still reported, while a percentage would
    // have to divide by zero and stays 0.
    auto third = rig.collector.snapshot();
    EXPECT_NEAR(0.0F, third.aggregated.cpuUsagePercentage, 1e-3);
    EXPECT_EQ(500ms, third.aggregated.cpuTimeTotalDelta);
}

// Follows two workers through three snapshots: both new, one aged out, and the aged-out id used
// again by a new process.
TEST(CoreProcessMetricsCollector, FoldsInWorkersWithZeroBaselinesForNewOnes)
{
    CoreRig rig(10s);
    rig.info->setCpu(1, 10);
    rig.contribute(101, worker(2, 300, 7));
    rig.contribute(102, worker(4, 500, 9));
    // The first span is 10 s on 4 cores, or 40 core seconds. The process used 1 s and the workers
    // 2 s and 4 s, so the total is 7 of 40, or 17.5 %.
    auto first = rig.collector.snapshot();
    EXPECT_EQ(2u, first.aggregated.processCountWorker);
    EXPECT_EQ(Bytes(1800), first.aggregated.workingSetSize);
    EXPECT_EQ(21u, first.aggregated.pageFaults);
    EXPECT_EQ(7s, first.aggregated.cpuTimeTotalDelta);
    EXPECT_NEAR(7.0F * 100 / 40, first.aggregated.cpuUsagePercentage, 1e-3);
    ASSERT_EQ(3u, first.perProcess.size());
    // The collecting process itself is the first entry and the workers follow it. The loop below
    // looks workers up by pid, so it does not depend on their order.
    EXPECT_EQ(static_cast<std::int32_t>(::getpid()), first.perProcess[0].pid);
    EXPECT_NEAR(2.5F, first.perProcess[0].cpuUsagePercentage, 1e-3);
    EXPECT_EQ(Bytes(1000), first.perProcess[0].workingSetSize);
    for (const auto& entry : first.perProcess) {
        if (entry.pid == 101) {
            EXPECT_NEAR(5.0F, entry.cpuUsagePercentage, 1e-3) << "2 s of 40 s";
            EXPECT_EQ(Bytes(300), entry.workingSetSize);
            EXPECT_EQ(7u, entry.pageFaults);
        }
    }
    EXPECT_EQ(2u, rig.log.containing("using zero baseline").size());

    // Worker 101 goes on, 102 falls silent and ages out: its CPU time and page faults stay in
    // the totals, its working set leaves.
    rig.info->setCpu(1, 12);
    rig.contribute(101, worker(3, 300, 8));
    // Contributions carry no time of their own; the aggregation in a snapshot dates them. Worker
    // 101 has contributed since the last snapshot and stays active, while 102 was last seen 11 s
    // ago, beyond the 10 s period.
    rig.steady.advance(11s);
    auto second = rig.collector.snapshot();
    EXPECT_EQ(1u, second.aggregated.processCountWorker);
    EXPECT_EQ(Bytes(1300), second.aggregated.workingSetSize);
    EXPECT_EQ(5u + 8u + 9u, second.aggregated.pageFaults);
    // The total was 1 + 2 + 4 = 7 s and is now 1 + 3 + 4 = 8 s. Without the 4 s kept for the
    // departed worker it would have fallen to 4 s and shown no growth.
    EXPECT_EQ(1s, second.aggregated.cpuTimeTotalDelta);
    ASSERT_EQ(2u, second.perProcess.size());
    EXPECT_EQ(101, second.perProcess[1].pid);
    // Worker 101 grew by 1 s in 2 s of age on 4 cores, which is 1 of 8 core seconds.
    EXPECT_NEAR(100.0F / 8, second.perProcess[1].cpuUsagePercentage, 1e-3);

    // The id comes back as a new process: its baseline starts again from zero.
    rig.info->setCpu(1, 14);
    rig.contribute(101, worker(4, 300, 8));
    // One second is less than the 4 s last seen for this id, so this is a new process. A baseline
    // left over from the old one would make its growth negative.
    rig.contribute(102, worker(1, 200, 1));
    auto third = rig.collector.snapshot();
    ASSERT_EQ(3u, third.perProcess.size());
    for (const auto& entry : third.perProcess) {
        if (entry.pid == 102) {
            EXPECT_NEAR(100.0F / 8, entry.cpuUsagePercentage, 1e-3) << "1 s of 8 s from zero";
        }
    }
    // Pids 101 and 102 account for one line each, and the return of 102 for the third.
    EXPECT_EQ(3u, rig.log.containing("First snapshot for worker PID").size());
}

// The process's own CPU times fail once between two good snapshots; the total and the worker then
// continue from different baselines.
TEST(CoreProcessMetricsCollector, UnreadableCpuTimesLeaveTheBaselinesAlone)
{
    CoreRig rig;
    rig.info->setCpu(2, 10);
    rig.contribute(101, worker(1, 1, 1));
    // Taken only to set the baselines: 2 s for the process, 1 s for the worker, 3 s in total at
    // age 10 s.
    rig.collector.snapshot();

    rig.info->setCpu(9, 20);
    // The 9 s and age 20 s set above are still handed out with the error, so using them would show
    // up in the figures below.
    rig.info->cpuResult = util::Result("no rusage");
    rig.contribute(101, worker(3, 1, 1));
    auto failed = rig.collector.snapshot();
    EXPECT_EQ(0ns, failed.aggregated.cpuTimeTotalDelta);
    EXPECT_NEAR(0.0F, failed.aggregated.cpuUsagePercentage, 1e-3);
    ASSERT_EQ(2u, failed.perProcess.size());
    EXPECT_NEAR(0.0F, failed.perProcess[0].cpuUsagePercentage, 1e-3);
    // The worker grew from 1 s to 3 s, but the span comes from the age in the failed reading, so
    // its percentage is 0 as well.
    EXPECT_NEAR(0.0F, failed.perProcess[1].cpuUsagePercentage, 1e-3);
    EXPECT_EQ(1u, rig.log.containing("Failed to get process CPU times: no rusage").size());

    // Measured against the last successful snapshot (own 2 s plus the worker's 1 s at age
    // 10 s); the worker's own baseline moved on with the failed snapshot.
    rig.info->cpuResult = {};
    rig.info->setCpu(4, 12);
    rig.contribute(101, worker(3.8, 1, 1));
    auto next = rig.collector.snapshot();
    // The total is now 4 + 3.8 = 7.8 s against 3 s, over 2 s of age, so 4.8 of 8 core seconds, or
    // 60 %.
    EXPECT_EQ(4800ms, next.aggregated.cpuTimeTotalDelta);
    EXPECT_NEAR(4.8F * 100 / 8, next.aggregated.cpuUsagePercentage, 1e-3);
    EXPECT_NEAR(2.0F * 100 / 8, next.perProcess[0].cpuUsagePercentage, 1e-3);
    // The worker is measured from the 3 s of the failed snapshot and so gets 0.8 s, not 2.8 s. The
    // entries therefore add up to 35 %, less than the aggregated 60 %.
    EXPECT_NEAR(0.8F * 100 / 8, next.perProcess[1].cpuUsagePercentage, 1e-3);
}

// The total drops from 5 s to 3 s and then rises to 4 s. If the baseline stayed at 5 s, the last
// snapshot would show no growth either.
TEST(CoreProcessMetricsCollector, AFallingCpuTotalStartsANewBaseline)
{
    CoreRig rig;
    rig.info->setCpu(5, 10);
    rig.collector.snapshot();
    rig.info->setCpu(3, 12);
    auto fallen = rig.collector.snapshot();
    EXPECT_EQ(0ns, fallen.aggregated.cpuTimeTotalDelta) << "no negative growth";
    EXPECT_NEAR(0.0F, fallen.aggregated.cpuUsagePercentage, 1e-3);
    rig.info->setCpu(4, 14);
    auto next = rig.collector.snapshot();
    EXPECT_EQ(1s, next.aggregated.cpuTimeTotalDelta) << "measured from the fallen value";
}

// A failed reading drops just the figures that depend on it. A page fault counter that is not
// implemented is an expected condition and stays out of the log; another failure is logged.
TEST(CoreProcessMetricsCollector, ReadingFailuresAreLoggedExceptAMissingPageFaultCounter)
{
    struct Case {
        const char* name;
        util::Result pageFaults;
        std::size_t lines;
    };
    for (const Case& c : {Case{"not implemented", osapiError(osapi::ErrorCode::NotImplemented), 0},
                          Case{"another failure", util::Result("no stat file"), 1}}) {
        SCOPED_TRACE(c.name);
        CoreRig rig;
        rig.info->setCpu(1, 10);
        rig.info->pageFaultsResult = c.pageFaults;
        // Comes along with the error and must not reach the sum, which holds the worker's 4 faults
        // alone.
        rig.info->pageFaults = 99;
        rig.contribute(101, worker(1, 1, 4));
        auto metrics = rig.collector.snapshot();
        EXPECT_EQ(4u, metrics.aggregated.pageFaults) << "only the workers' count";
        EXPECT_EQ(c.lines, rig.log.containing("Failed to get process memory page faults").size());
    }

    CoreRig rig;
    rig.info->setCpu(1, 10);
    rig.info->coresResult = util::Result("no cpuinfo");
    auto metrics = rig.collector.snapshot();
    EXPECT_NEAR(0.0F, metrics.aggregated.cpuUsagePercentage, 1e-3);
    // Only the percentage needs the number of cores, so the growth in CPU time survives the
    // failure.
    EXPECT_EQ(1s, metrics.aggregated.cpuTimeTotalDelta);
    EXPECT_EQ(
        1u, rig.log.containing("Failed to retrieve core count - CPU usage metric dropped").size());
}

// Real readings differ from run to run, so only bounds are checked. The first snapshot measures
// from zero, hence its growth is the CPU time this process has used so far.
TEST(CoreProcessMetricsCollector, MeasuresThisProcessWithTheRealReaders)
{
    osmetrics::CoreProcessMetricsCollector collector(osmetrics::silentLogger(),
                                                     std::make_shared<osapi::Info>(), 1h);
    const auto metrics = collector.snapshot();
    EXPECT_GT(metrics.aggregated.workingSetSize.get(), 0);
    EXPECT_GT(metrics.aggregated.cpuTimeTotalDelta, 0ns);
    EXPECT_GE(metrics.aggregated.cpuUsagePercentage, 0.0F);
    EXPECT_TRUE(metrics.perProcess.empty());
}

// Two snapshots of one collector: the first with readings that succeed, the second with all three
// failing.
TEST(WorkerCoreProcessMetricsCollector, MeasuresTheWorkerAlone)
{
    logtest::RecordingLog log;
    auto info = std::make_shared<FakeInfo>();
    info->workingSet = Bytes(4096);
    info->pageFaults = 3;
    // User 700 ns and system 300 ns give the 1000 ns expected below; the age does not enter the
    // worker's metrics.
    info->cpu = {700, 300, 5 * SECOND};
    osmetrics::WorkerCoreProcessMetricsCollector collector(debugLogger(log), info);
    EXPECT_EQ((osmetrics::WorkerCoreProcessMetrics{1000ns, Bytes(4096), 3}), collector.snapshot());

    info->workingSetResult = util::Result("no statm");
    info->cpuResult = util::Result("no rusage");
    info->pageFaultsResult = osapiError(osapi::ErrorCode::NotImplemented);
    // The fake still hands out the earlier values, yet the fields fall back to their defaults
    // instead of repeating them.
    EXPECT_EQ(osmetrics::WorkerCoreProcessMetrics{}, collector.snapshot());
    EXPECT_EQ(1u, log.containing("Failed to get process working set size: no statm").size());
    EXPECT_EQ(1u, log.containing("Failed to get process CPU times: no rusage").size());
    EXPECT_TRUE(log.containing("page faults").empty());
}

/// Host readings the test chooses for the kinds it overrides.
class FakeHostInfo : public osapi::Info {
public:
    util::Result mountsResult;
    // The counters and the last setting seen are mutable because the overridden readers are const.
    // They show whether a reader was called at all, which the metrics alone cannot tell.
    mutable int mountReads = 0;
    mutable int interfaceReads = 0;
    // Starts as true so that a false seen later proves that the collector passed the setting.
    mutable bool lastDisableEnforcement = true;
    // An uptime needs a start in the past; one test moves it into the future to make the uptime
    // fail.
    std::chrono::system_clock::time_point bootTime = std::chrono::system_clock::now() - 1h;
    osapi::info::CpuUsagePercent percentages;
    util::Result physicalResult;

    util::Result systemMounts(const osapi::MountsFlags&, const osapi::FilterRules&,
                              const osapi::MountsSettings& settings,
                              osapi::info::DiskSet& out) const override
    {
        ++mountReads;
        lastDisableEnforcement = settings.disableFilesystemEnforcement.get();
        out.clear();
        return mountsResult;
    }
    util::Result systemNetworkInterfaces(
        const osapi::FilterRules&, bool,
        std::map<std::string, osapi::info::NetworkInterface>& out) const override
    {
        ++interfaceReads;
        out.clear();
        return {};
    }
    util::Result systemTimeStartup(std::chrono::system_clock::time_point& out) const override
    {
        out = bootTime;
        return {};
    }
    // Ignores both time points, so the chosen percentages are there from the first snapshot,
    // whereas the real reader needs an earlier sample to compare with.
    util::Result systemCpuUsagePercent(const osapi::info::CpuUsageTimePoint&,
                                       const osapi::info::CpuUsageTimePoint&,
                                       osapi::info::CpuUsagePercent& out) const override
    {
        out = percentages;
        return {};
    }
    util::Result systemMemoryAvailableAndReclaimable(const osapi::info::SystemMemory& memory,
                                                     osapi::info::MemoryUsage& out) const override
    {
        // Without a chosen error the call goes on to the real reader, so memory figures are then
        // those of this machine.
        if (physicalResult.isError()) {
            return physicalResult;
        }
        return osapi::Info::systemMemoryAvailableAndReclaimable(memory, out);
    }
};

// Runs on the real system and checks presence and plausible bounds, not exact values.
TEST(HostMetricsCollector, ReadsThisHostWithTheRealReaders)
{
    auto config = std::make_shared<util::RuntimeConfig>();
    osmetrics::HostMetricsCollector collector(osmetrics::silentLogger(),
                                              std::make_shared<osapi::Info>(), config);
    const osmetrics::HostMetrics first = collector.snapshot();
    EXPECT_FALSE(first.cpuUsage.has_value()) << "the first sample has nothing to compare with";
    // CPU usage is the difference between two samples, so some time must pass for the system's
    // counters to move on.
    std::this_thread::sleep_for(300ms);
    const osmetrics::HostMetrics host = collector.snapshot();

    ASSERT_TRUE(host.coreCount.has_value()) << host.coreCount.error();
    EXPECT_TRUE(host.coreCount->isValid());
    ASSERT_TRUE(host.systemLoad.has_value()) << host.systemLoad.error();
    EXPECT_GE(host.systemLoad->loadTime15min, 0.0F);
    ASSERT_TRUE(host.cpuUsage.has_value()) << host.cpuUsage.error();
    // Guest and irq time are folded into user and system, so they read 0 here and are left out of
    // the sum below.
    EXPECT_EQ(0.0F, host.cpuUsage->percentage.irq);
    EXPECT_EQ(0.0F, host.cpuUsage->percentage.guest);
    EXPECT_NEAR(100.0,
                host.cpuUsage->percentage.user + host.cpuUsage->percentage.system +
                    host.cpuUsage->percentage.idle + host.cpuUsage->percentage.wait +
                    host.cpuUsage->percentage.steal,
                0.5);
    ASSERT_TRUE(host.memory.has_value()) << host.memory.error();
    ASSERT_TRUE(host.memory->physical.has_value());
    EXPECT_GT(host.memory->physical->total().get(), 0);
    EXPECT_TRUE(host.memory->pageFaults.isValid());
    ASSERT_TRUE(host.disks.has_value()) << host.disks.error();
    ASSERT_TRUE(host.networkInterfaces.has_value()) << host.networkInterfaces.error();
    ASSERT_TRUE(host.uptime.has_value()) << host.uptime.error();
    EXPECT_GT(host.uptime->seconds.count(), 0);
    // Visits the values 0 to 6 of Metric by number, so this bound has to follow the enum when a
    // kind is added.
    for (int kind = 0; kind < 7; ++kind) {
        EXPECT_FALSE(
            collector.isDisabled(static_cast<osmetrics::HostMetricsCollector::Metric>(kind)));
    }
}

// The inputs add up to 100, and so must the result: 10 + 5 = 15 user, 20 + 3 = 23 system and 62
// idle. Leaving guest and irq in place as well would count them twice.
TEST(HostMetricsCollector, FoldsGuestIntoUserAndIrqIntoSystem)
{
    auto info = std::make_shared<FakeHostInfo>();
    info->percentages.user = 10;
    info->percentages.guest = 5;
    info->percentages.system = 20;
    info->percentages.irq = 3;
    info->percentages.idle = 62;
    osmetrics::HostMetricsCollector collector(osmetrics::silentLogger(), info, nullptr);
    const auto host = collector.snapshot();
    ASSERT_TRUE(host.cpuUsage.has_value()) << host.cpuUsage.error();
    EXPECT_EQ(15.0F, host.cpuUsage->percentage.user);
    EXPECT_EQ(23.0F, host.cpuUsage->percentage.system);
    EXPECT_EQ(0.0F, host.cpuUsage->percentage.guest);
    EXPECT_EQ(0.0F, host.cpuUsage->percentage.irq);
    EXPECT_EQ(62.0F, host.cpuUsage->percentage.idle);
}

// The first snapshot reports the error and disables the kind; later ones skip its reader and give
// an empty value in place of an error.
TEST(HostMetricsCollector, AnUnrecoverableKindIsSwitchedOffWithOneWarning)
{
    logtest::RecordingLog log;
    auto info = std::make_shared<FakeHostInfo>();
    info->mountsResult = osapiError(osapi::ErrorCode::UnrecoverableError);
    // The debug property is not switched on here, and the warning is recorded all the same.
    osmetrics::HostMetricsCollector collector(
        osmetrics::DebugLogger(&log, util::RuntimeBooleanProperty()), info, nullptr);

    const auto first = collector.snapshot();
    ASSERT_FALSE(first.disks.has_value());
    EXPECT_EQ("Failed reading Disks information -  " +
                  osapiError(osapi::ErrorCode::UnrecoverableError).toString(),
              first.disks.error());
    const auto warnings = log.containing("Unrecoverable error reading Disks information (");
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos,
              warnings[0].find("). Retrieval for Disks metrics will be disabled!"));
    EXPECT_TRUE(collector.isDisabled(osmetrics::HostMetricsCollector::Metric::Disks));

    const auto second = collector.snapshot();
    ASSERT_TRUE(second.disks.has_value());
    EXPECT_TRUE(second.disks->empty());
    // The reader ran for the first snapshot alone, while the other kinds go on being read.
    EXPECT_EQ(1, info->mountReads);
    EXPECT_EQ(2, info->interfaceReads) << "the interfaces are still read";
    EXPECT_EQ(1u, log.containing("Unrecoverable").size());
}

// Errors without the unrecoverable code leave a kind enabled: both rounds try again and report the
// same failure.
TEST(HostMetricsCollector, OtherFailuresOnlyFillTheField)
{
    auto info = std::make_shared<FakeHostInfo>();
    info->mountsResult = osapiError(osapi::ErrorCode::NotSupported);
    info->bootTime = std::chrono::system_clock::now() + 1h; // not in the past
    info->physicalResult = util::Result("no MemTotal");
    osmetrics::HostMetricsCollector collector(osmetrics::silentLogger(), info, nullptr);
    for (int round = 0; round < 2; ++round) {
        const auto host = collector.snapshot();
        ASSERT_FALSE(host.disks.has_value());
        // A position of 0 means that the text begins with this; whatever follows the message is
        // left open.
        EXPECT_EQ(0u, host.disks.error().find("Failed reading Disks information -  refused"));
        ASSERT_FALSE(host.uptime.has_value());
        // Reading the start time succeeded and only its value was refused, so the text ends with
        // the description of a successful result.
        EXPECT_EQ("Failed reading Uptime information -  Success", host.uptime.error());
        ASSERT_TRUE(host.memory.has_value()) << host.memory.error();
        // Physical memory is a separate optional inside the memory field, so its failure does not
        // turn the whole field into an error.
        EXPECT_FALSE(host.memory->physical.has_value());
        EXPECT_TRUE(host.memory->pageFaults.isValid()) << "read independently";
    }
    EXPECT_EQ(2, info->mountReads);
}

TEST(HostMetricsCollector, FileSystemEnforcementFollowsThePropertyAndItsDefault)
{
    auto info = std::make_shared<FakeHostInfo>();
    osmetrics::HostMetricsCollector bare(osmetrics::silentLogger(), info, nullptr);
    bare.snapshot();
    EXPECT_FALSE(info->lastDisableEnforcement) << "no configuration: the default, off";

    auto config = std::make_shared<util::RuntimeConfig>();
    osmetrics::HostMetricsCollector configured(osmetrics::silentLogger(), info, config);
    configured.snapshot();
    EXPECT_FALSE(info->lastDisableEnforcement);
    // Changes the property after the collector was built and has already taken a snapshot, so a
    // value cached in either place would fail the check below.
    config->setBoolean(osapi::MountsSettings::DISABLE_FILESYSTEM_ENFORCEMENT, true,
                       util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    configured.snapshot();
    EXPECT_TRUE(info->lastDisableEnforcement) << "read live";
}

/// A cgroup fixture with readable files for every container reading.
struct ContainerRig {
    // Writes the same limits and memory figures in the file names and formats of the chosen cgroup
    // version, so that one set of expectations fits both layouts.
    explicit ContainerRig(cgrouptest::Layout layout) : tree(layout)
    {
        if (layout == cgrouptest::Layout::v1) {
            // Version 1 gives throttled time in nanoseconds, so this is 777 ns.
            tree.write("cpu/cpu.stat", "nr_periods 5\nnr_throttled 1\nthrottled_time 777\n");
            tree.write("cpuacct/cpuacct.stat", "user 250\nsystem 50\n");
            tree.write("cpuacct/cpuacct.usage", "123456789\n");
            // Quota and period are in microseconds in both versions: 50000 of 100000 is 50 ms in
            // every 100 ms, half a core.
            tree.write("cpu/cpu.cfs_quota_us", "50000\n");
            tree.write("cpu/cpu.cfs_period_us", "100000\n");
            tree.write("cpu/cpu.shares", "2048\n");
            tree.write("memory/memory.limit_in_bytes", "1073741824\n");
            tree.write("memory/memory.stat", "total_cache 4096\ntotal_rss 8192\n"
                                             "total_mapped_file 1024\ntotal_inactive_file 512\n");
            tree.write("memory/memory.usage_in_bytes", "65536\n");
        } else {
            // Version 2 counts in microseconds, so the same 777 stands for 777000 ns.
            tree.write("cpu.stat", "usage_usec 123456\nuser_usec 100000\nsystem_usec 23456\n"
                                   "throttled_usec 777\n");
            tree.write("cpu.max", "50000 100000\n");
            // Weight in version 2 and shares in version 1 are on different scales, which is why
            // the test checks that a value is present and not how large it is.
            tree.write("cpu.weight", "100\n");
            tree.write("memory.max", "1073741824\n");
            tree.write("memory.stat", "anon 8192\nfile 4096\nfile_mapped 1024\n"
                                      "inactive_file 512\n");
            tree.write("memory.current", "65536\n");
        }
        // The state is taken from the tree last, when the files have been written.
        state = tree.state();
    }

    cgrouptest::CgroupTree tree;
    // Declared after the tree, so it is destroyed before it.
    std::unique_ptr<osapi::Info::ContainerState> state;
};

TEST(ContainerMetricsCollector, ReadsCgroupV1AndV2Trees)
{
    for (const auto layout : {cgrouptest::Layout::v1, cgrouptest::Layout::v2}) {
        SCOPED_TRACE(layout == cgrouptest::Layout::v1 ? "v1" : "v2");
        ContainerRig rig(layout);
        ASSERT_NE(nullptr, rig.state);
        logtest::RecordingLog log;
        // The collector gets a plain pointer to the state, which the rig owns; the rig is declared
        // first and so outlives it.
        osmetrics::ContainerMetricsCollector collector(
            debugLogger(log), std::make_shared<osapi::Info>(), rig.state.get());
        const osmetrics::ContainerMetrics metrics = collector.snapshot();
        ASSERT_TRUE(metrics.cpuStats.has_value()) << metrics.cpuStats.error();
        EXPECT_GT(metrics.cpuStats->times.total, 0ns);
        // Factor 1 for nanoseconds in version 1, 1000 for microseconds in version 2.
        EXPECT_EQ(777ns * (layout == cgrouptest::Layout::v1 ? 1 : 1000),
                  metrics.cpuStats->times.throttled);
        ASSERT_TRUE(metrics.cpuLimits.has_value()) << metrics.cpuLimits.error();
        EXPECT_EQ(50ms, metrics.cpuLimits->quota);
        EXPECT_EQ(100ms, metrics.cpuLimits->period);
        ASSERT_TRUE(metrics.cpuShares.has_value()) << metrics.cpuShares.error();
        ASSERT_TRUE(metrics.memoryStats.has_value()) << metrics.memoryStats.error();
        EXPECT_EQ(Bytes(65536), metrics.memoryStats->current);
        ASSERT_TRUE(metrics.memoryLimits.has_value()) << metrics.memoryLimits.error();
        EXPECT_EQ(Bytes(1073741824), metrics.memoryLimits->max);
        // Core count and physical memory are those of the machine running the test, not figures
        // from the tree, so any positive value will do.
        ASSERT_TRUE(metrics.logicalCoreCount.has_value());
        EXPECT_GT(*metrics.logicalCoreCount, 0u);
        ASSERT_TRUE(metrics.totalPhysicalSystemMemory.has_value());
        EXPECT_GT(metrics.totalPhysicalSystemMemory->get(), 0);
        EXPECT_EQ(1u, log.containing("osmetrics::ContainerMetricsCollector::snapshot: "
                                     "Container pressure info: ")
                          .size());
    }
}

// A plain InfoBase is accepted when the collector is built and fails at the snapshot, field by
// field. The two machine-wide readings do not need the state and still succeed.
TEST(ContainerMetricsCollector, OutsideACgroupStateTheContainerFieldsCarryTheError)
{
    const osapi::InfoBase notACgroupState;
    osmetrics::ContainerMetricsCollector collector(
        osmetrics::silentLogger(), std::make_shared<osapi::Info>(), &notACgroupState);
    const auto metrics = collector.snapshot();
    for (const std::string* error :
         {&metrics.cpuStats.error(), &metrics.cpuLimits.error(), &metrics.cpuShares.error(),
          &metrics.memoryStats.error(), &metrics.memoryLimits.error()}) {
        EXPECT_NE(std::string::npos, error->find("Failed to access Linux container state object"))
            << *error;
    }
    EXPECT_TRUE(metrics.logicalCoreCount.has_value());
    EXPECT_TRUE(metrics.totalPhysicalSystemMemory.has_value());

    // A null state, by contrast, is rejected at once by the constructor.
    EXPECT_THROW(osmetrics::ContainerMetricsCollector(osmetrics::silentLogger(),
                                                      std::make_shared<osapi::Info>(), nullptr),
                 util::IllegalArgumentException);
}

} // namespace osmetricscollectorstest
