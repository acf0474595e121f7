/*
 * Runs the container queries of osapi::Info against fixture trees of control files laid out as
 * cgroup v1, v2 or hybrid, and once against the machine's real cgroups. A test writes the raw text
 * of a control file, calls a query with the detected state and compares the converted record, the
 * exact error text or the count of log lines. The state is detected once per host, but the files
 * are read again at each query, so a test can rewrite or remove a file between two calls and see
 * the effect. What a test leaves in the tree, and what the log has gathered, carries over to its
 * later steps, so their order matters.
 */
#include <osapi/Info.h>
#include <osapi/linux/CgroupInfo.h>

#include "CgroupTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using cgrouptest::CgroupTree;
using cgrouptest::debugBits;
using cgrouptest::Layout;
using cgrouptest::RecordingLog;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Compared as the whole error message, and also searched for in the log, where it stands behind a
// function prefix.
constexpr const char* NO_V1_PRESSURE = "CGroups v1 does not provide pressure information";

/// A fixture tree, its detected state and an Info whose log records everything.
struct Host {
    // The initialiser list leaves out the log, which is still built between the tree and the Info
    // because members are built in the order of their declaration. With bits left at 0 no debug
    // bit of the readers is asked for.
    explicit Host(Layout layout, int bits = 0)
        : tree(layout), info(&log, debugBits(bits)), state(tree.state(&log))
    {
    }
    // Lends the state to a query; the Host keeps ownership, so the pointer must not outlive it.
    const osapi::Info::ContainerState* get() const { return state.get(); }

    // The order of these four members matters: the state is detected from the finished tree, and
    // both the Info and the detection are given the address of the log. Destruction runs the other
    // way round, so the log and the tree outlast their users.
    CgroupTree tree;
    RecordingLog log;
    osapi::Info info;
    std::unique_ptr<osapi::Info::ContainerState> state;
};

// A null state must come back as an error from each query, not as a crash or an empty record. The
// message names the function that noticed it: containerized checks for itself, while the nine
// reader queries share one helper and so one text.
TEST(ContainerStateTest, WithoutStateEveryQueryFails)
{
    const osapi::Info info;
    const std::string fail = ": Failed to access Linux container state object";
    EXPECT_EQ("osapi::Info::containerized" + fail, info.containerized(nullptr).error().message());
    const std::string viaMethod = "osapi::linux::callCgroupInfoMethod" + fail;
    EXPECT_EQ(viaMethod, info.containerCpuStats(nullptr, "").error().message());
    EXPECT_EQ(viaMethod, info.containerCpuLimits(nullptr, "").error().message());
    EXPECT_EQ(viaMethod, info.containerCpuShares(nullptr, "").error().message());
    EXPECT_EQ(viaMethod, info.containerMemoryStats(nullptr, "").error().message());
    EXPECT_EQ(viaMethod, info.containerMemoryLimits(nullptr, "").error().message());
    EXPECT_EQ(viaMethod, info.containerCpuPressure(nullptr, "").error().message());
    EXPECT_EQ(viaMethod, info.containerMemoryPressure(nullptr, "").error().message());
    EXPECT_EQ(viaMethod, info.containerIoPressure(nullptr, "").error().message());
    EXPECT_EQ(viaMethod, info.containerIrqPressure(nullptr, "").error().message());

    // Another kind of InfoBase is no container state either.
    const osapi::InfoBase other;
    // The pointer is valid here but its object is a plain InfoBase, so a null check alone would
    // not do: the state's real type has to be checked before use. The message is the same as for
    // null.
    EXPECT_EQ(viaMethod, info.containerMemoryLimits(&other, "").error().message());
    EXPECT_FALSE(info.containerized(&other).has_value());
}

// With no cgroup entries written and the v2 controller list removed, detection has nothing to
// settle on. The factory must pass that error on in place of handing out a state.
TEST(ContainerStateTest, CreationFailsWithTheDetectionError)
{
    CgroupTree tree(Layout::v2);
    tree.writeCgroups({});
    tree.remove("cgroup.controllers");
    const auto state = osapi::Info::containerState(nullptr, {}, {}, tree.proc(), tree.candidates());
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ("No active cgroup controller found version detection", state.error().message());
}

TEST(ContainerStateTest, V1ReadersFillTheRecords)
{
    Host host(Layout::v1, osapi::debugbits::CGROUP_CPU | osapi::debugbits::CGROUP_MEMORY);
    const CgroupTree& t = host.tree;
    t.write("cpu/cpu.stat", "nr_periods 5\nnr_throttled 1\nthrottled_time 777\n");
    t.write("cpuacct/cpuacct.stat", "user 250\nsystem 50\n");
    t.write("cpuacct/cpuacct.usage", "123456789\n");
    t.write("cpu/cpu.cfs_quota_us", "-1\n");
    t.write("cpu/cpu.cfs_period_us", "100000\n");
    t.write("cpu/cpu.shares", "262144\n");
    t.write("memory/memory.limit_in_bytes", "9223372036854771712\n");
    t.write("memory/memory.stat",
            "cache 1\ntotal_cache 4096\ntotal_rss 8192\ntotal_mapped_file 1024\n"
            "total_inactive_file 512\n");
    t.write("memory/memory.usage_in_bytes", "65536\n");

    const auto stats = host.info.containerCpuStats(host.get(), "");
    ASSERT_TRUE(stats.has_value()) << stats.error();
    // cpuacct.stat counts clock ticks, whose length depends on the system, so the expected value
    // is worked out at run time. At 100 ticks per second a tick is 10,000,000 ns, and 250 ticks
    // are 2.5 s. The usage and throttled_time values are nanoseconds already and stay as they are.
    const std::int64_t perTick = 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
    EXPECT_EQ(std::chrono::nanoseconds(250 * perTick), stats->times.user);
    EXPECT_EQ(std::chrono::nanoseconds(50 * perTick), stats->times.system);
    EXPECT_EQ(123456789ns, stats->times.total);
    EXPECT_EQ(777ns, stats->times.throttled);
    EXPECT_EQ(1, host.log.count("osapi::linux::cgroup::v1::cpu: cgroup v1 : cpu.stats: "));

    auto limits = host.info.containerCpuLimits(host.get(), "");
    ASSERT_TRUE(limits.has_value()) << limits.error();
    // A quota of -1 means no limit in v1 and is reported as 0. The period is still converted from
    // microseconds: 100000 becomes 100,000,000 ns.
    EXPECT_EQ(0ns, limits->quota);
    EXPECT_EQ(100000000ns, limits->period);
    EXPECT_EQ(0U, limits->cpuset_cpus) << "no cpuset.cpus";

    // The same host sees the new content without a new detection. The list counts CPUs, not
    // entries: 0-3 gives four and 8 gives one, five in all.
    t.write("cpu/cpu.cfs_quota_us", "50000\n");
    t.write("cpuset/cpuset.cpus", "0-3,8\n");
    limits = host.info.containerCpuLimits(host.get(), "");
    ASSERT_TRUE(limits.has_value()) << limits.error();
    EXPECT_EQ(50000000ns, limits->quota);
    EXPECT_EQ(5U, limits->cpuset_cpus);

    // An empty list is not an error for the query: the count falls to 0 and one warning is logged.
    // As the log covers the earlier calls too, a count of 1 also shows that the absent file above
    // gave no such warning.
    t.write("cpuset/cpuset.cpus", "\n");
    limits = host.info.containerCpuLimits(host.get(), "");
    ASSERT_TRUE(limits.has_value()) << limits.error();
    EXPECT_EQ(0U, limits->cpuset_cpus);
    EXPECT_EQ(50000000ns, limits->quota) << "the quota is still read";
    EXPECT_EQ(1, host.log.count("WARNING: cpuset.cpus will be ignored"));

    t.write("cpuset/cpuset.cpus", "0-1\n");
    // Quota and period stand or fall together: the period file is still there, yet both are 0 once
    // the quota file is gone. The CPU count does not depend on them and is still 2.
    t.remove("cpu/cpu.cfs_quota_us");
    limits = host.info.containerCpuLimits(host.get(), "");
    ASSERT_TRUE(limits.has_value()) << limits.error();
    EXPECT_EQ(2U, limits->cpuset_cpus);
    EXPECT_EQ(0ns, limits->quota);
    EXPECT_EQ(0ns, limits->period);

    // The v2 reader would cut this weight to 100000; v1 shares have another scale and pass
    // unchanged.
    EXPECT_EQ(262144U, host.info.containerCpuShares(host.get(), "")->weight) << "not clamped";
    // 9223372036854771712 is the largest signed 64-bit value rounded down to a 4096-byte page,
    // which v1 shows when no limit is set. It has to come out as 0, not as a huge limit.
    EXPECT_EQ(osapi::Bytes(0), host.info.containerMemoryLimits(host.get(), "")->max);
    t.write("memory/memory.limit_in_bytes", "1073741824\n");
    EXPECT_EQ(osapi::Bytes(1073741824), host.info.containerMemoryLimits(host.get(), "")->max);
    // This is 2^64 - 1, which fits an unsigned 64-bit number but would turn into -1 if it were
    // simply cast to a signed one.
    t.write("memory/memory.limit_in_bytes", "18446744073709551615\n");
    EXPECT_EQ(osapi::Bytes(0), host.info.containerMemoryLimits(host.get(), "")->max)
        << "beyond the signed range is no limit, not a negative one";

    // The total_ keys are the ones read: cache is 4096, not the 1 of the plain cache key. The rss
    // is total_rss plus total_mapped_file, 8192 + 1024 = 9216.
    auto memory = host.info.containerMemoryStats(host.get(), "");
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(osapi::Bytes(4096), memory->cache);
    EXPECT_EQ(osapi::Bytes(9216), memory->rss);
    EXPECT_EQ(osapi::Bytes(512), memory->inactive_file);
    EXPECT_EQ(osapi::Bytes(65536), memory->current);

    // With one summand missing the rss is 0, not the partial sum 8192, which would look like a
    // real figure.
    t.write("memory/memory.stat", "total_rss 8192\n");
    EXPECT_EQ(osapi::Bytes(0), host.info.containerMemoryStats(host.get(), "")->rss)
        << "rss needs the mapped file count too";
    t.remove("memory/memory.stat");
    t.remove("memory/memory.usage_in_bytes");
    memory = host.info.containerMemoryStats(host.get(), "");
    ASSERT_TRUE(memory.has_value()) << "memory statistics never fail";
    EXPECT_EQ(osapi::Bytes(0), memory->current);
    EXPECT_EQ(osapi::Bytes(0), memory->cache);

    // CPU statistics are strict where memory statistics are lenient: one missing key fails the
    // whole query, though the cpuacct files are still valid. The error gives the full path and the
    // missing key.
    t.write("cpu/cpu.stat", "nr_periods 5\n");
    const auto noThrottle = host.info.containerCpuStats(host.get(), "");
    ASSERT_FALSE(noThrottle.has_value());
    EXPECT_THAT(noThrottle.error().message(),
                HasSubstr("Failed to parse file '" + (t.cgroupRoot() / "cpu/cpu.stat").string() +
                          "' for search keys: {\"throttled_time\"}"));
    t.remove("cpu/cpu.shares");
    EXPECT_THAT(host.info.containerCpuShares(host.get(), "").error().message(),
                HasSubstr("could not open"));
}

// Pressure is refused by version, before any file matters. The debug bit decides only whether the
// refusal is logged as well; the caller gets the error either way.
TEST(ContainerStateTest, V1HasNoPressure)
{
    Host quiet(Layout::v1);
    const auto none = quiet.info.containerCpuPressure(quiet.get(), "");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(NO_V1_PRESSURE, none.error().message());
    EXPECT_EQ(NO_V1_PRESSURE,
              quiet.info.containerMemoryPressure(quiet.get(), "").error().message());
    EXPECT_EQ(0, quiet.log.count(NO_V1_PRESSURE)) << "bit 1 clear: no log line";

    Host verbose(Layout::v1, osapi::debugbits::CGROUP_PRESSURE);
    EXPECT_FALSE(verbose.info.containerCpuPressure(verbose.get(), "").has_value());
    EXPECT_EQ(1, verbose.log.count(std::string("osapi::linux::{anonymous}: ") + NO_V1_PRESSURE));
}

TEST(ContainerStateTest, V2CpuReadersClampAndConvert)
{
    Host host(Layout::v2, osapi::debugbits::CGROUP_CPU);
    const CgroupTree& t = host.tree;
    // One content of cpu.max, in microseconds, with the quota and period expected from it in
    // nanoseconds.
    struct MaxCase {
        const char* content;
        std::chrono::nanoseconds quota;
        std::chrono::nanoseconds period;
    };
    // A quota of max gives 0. The period is held between 1000 and 1,000,000 microseconds, so 500
    // is raised to 1,000,000 ns and 2000000 lowered to 1,000,000,000 ns. The last quota times 1000
    // is about 10^20, more than 64 signed bits hold, so it must stop at the maximum and not wrap
    // round.
    for (const MaxCase& c : std::vector<MaxCase>{
             {"max 100000\n", 0ns, 100000000ns},
             {"50000 100000\n", 50000000ns, 100000000ns},
             {"50000 500\n", 50000000ns, 1000000ns},
             {"50000 2000000\n", 50000000ns, 1000000000ns},
             {"99999999999999999 100000\n", std::chrono::nanoseconds::max(), 100000000ns}}) {
        t.write("cpu.max", c.content);
        const auto limits = host.info.containerCpuLimits(host.get(), "");
        ASSERT_TRUE(limits.has_value()) << c.content << limits.error();
        EXPECT_EQ(c.quota, limits->quota) << c.content;
        EXPECT_EQ(c.period, limits->period) << c.content;
    }
    // Either field can spoil the line. The second case shows that the period is still converted
    // when the quota is max.
    for (const char* content : {"lots 100000\n", "max forever\n"}) {
        t.write("cpu.max", content);
        const auto limits = host.info.containerCpuLimits(host.get(), "");
        ASSERT_FALSE(limits.has_value()) << content;
        EXPECT_EQ("osapi::linux::cgroup::v2::cpu::limits: Failed to convert cgroups 'cpu.max' "
                  "data - stol",
                  limits.error().message());
    }

    t.write("cpu.max", "max 100000\n");
    t.write("cpuset.cpus", "0-3\n");
    EXPECT_EQ(4U, host.info.containerCpuLimits(host.get(), "")->cpuset_cpus);
    t.write("cpuset.cpus", "\n");
    EXPECT_EQ(0U, host.info.containerCpuLimits(host.get(), "")->cpuset_cpus);
    EXPECT_EQ(1, host.log.count("osapi::linux::cgroup::v2::cpu: cgroup v2 : WARNING: cpuset.cpus "
                                "will be ignored, since it couldn't be read properly: "));

    // Weights are clamped to 1 through 100000, so 0 becomes 1 and 250000 becomes 100000, while
    // 10000 lies inside and is kept.
    for (const auto& [content, weight] : std::vector<std::pair<const char*, std::uint64_t>>{
             {"0\n", 1}, {"250000\n", 100000}, {"10000\n", 10000}}) {
        t.write("cpu.weight", content);
        EXPECT_EQ(weight, host.info.containerCpuShares(host.get(), "")->weight) << content;
    }

    // All four times are microseconds in v2 and are multiplied by 1000. The extra nr_periods line
    // among them must not disturb the reader.
    t.write("cpu.stat", "usage_usec 30\nuser_usec 20\nsystem_usec 10\nnr_periods 0\n"
                        "throttled_usec 5\n");
    const auto stats = host.info.containerCpuStats(host.get(), "");
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(30000ns, stats->times.total);
    EXPECT_EQ(20000ns, stats->times.user);
    EXPECT_EQ(10000ns, stats->times.system);
    EXPECT_EQ(5000ns, stats->times.throttled);
}

TEST(ContainerStateTest, V2CpuReadersCheckTheDelegation)
{
    Host host(Layout::v2, osapi::debugbits::CGROUP_CPU);
    const CgroupTree& t = host.tree;
    t.write("cpu.stat", "usage_usec 30\nuser_usec 20\nsystem_usec 10\n");

    // cpu not delegated: the missing data is accepted.
    t.write("cgroup.controllers", "memory pids\n");
    // throttled_usec is missing from cpu.stat. The keys that are present still count, so total is
    // 30 microseconds while throttled stays 0, and the ignored error is logged.
    const auto stats = host.info.containerCpuStats(host.get(), "");
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(0ns, stats->times.throttled);
    EXPECT_EQ(30000ns, stats->times.total);
    EXPECT_EQ(1, host.log.count("osapi::linux::cgroup::v2::cpu: Failed to read 'cpu.stat' - "
                                "Ignoring error, due to possible lack of resource limit "
                                "delegation: '"));
    const auto limits = host.info.containerCpuLimits(host.get(), "");
    ASSERT_TRUE(limits.has_value()) << limits.error();
    EXPECT_EQ(0ns, limits->quota);
    const auto shares = host.info.containerCpuShares(host.get(), "");
    ASSERT_TRUE(shares.has_value()) << shares.error();
    // A weight of 0 can only mean that nothing was read here, since a 0 found in the file would be
    // clamped to 1.
    EXPECT_EQ(0U, shares->weight);

    // cpu delegated: the files must be there.
    t.write("cgroup.controllers", "cpu memory\n");
    // cpu.stat is the same as before; the list of controllers alone turns the accepted gap into an
    // error. That list must therefore be looked at when a read fails, not remembered from
    // detection.
    const auto delegated = host.info.containerCpuStats(host.get(), "");
    ASSERT_FALSE(delegated.has_value());
    EXPECT_THAT(delegated.error().message(),
                HasSubstr("Delegation of Controller::cpu found but resource limit data (via "
                          "'cpu.stat') not accessible: osapi::linux::CgroupParser::keyValues: "
                          "Failed to parse file"));
    EXPECT_THAT(host.info.containerCpuShares(host.get(), "").error().message(),
                HasSubstr("Delegation of Controller::cpu found but resource limit data (via "
                          "'cpu.weight') not accessible: could not open"));

    // No list of delegated controllers at all.
    t.remove("cgroup.controllers");
    // Without the list it cannot be told whether the gap is legitimate, so the query fails. The
    // message joins two failures with "&&", one for the list and one for cpu.max, so that both
    // causes can be seen.
    EXPECT_THAT(host.info.containerCpuLimits(host.get(), "").error().message(),
                HasSubstr("Controller delegation file 'cgroup.controllers' not detected and "
                          "resource limit data (via 'cpu.max') not accessible: could not open"));
    EXPECT_THAT(host.info.containerCpuLimits(host.get(), "").error().message(),
                HasSubstr("  && could not open"));
}

TEST(ContainerStateTest, V2MemoryReaders)
{
    Host host(Layout::v2);
    const CgroupTree& t = host.tree;
    // The word max and the page-rounded 64-bit maximum both mean no limit and give 0; an ordinary
    // number is passed on in bytes.
    for (const auto& [content, max] : std::vector<std::pair<const char*, long>>{
             {"max\n", 0}, {"536870912\n", 536870912}, {"9223372036854771712\n", 0}}) {
        t.write("memory.max", content);
        const auto limits = host.info.containerMemoryLimits(host.get(), "");
        ASSERT_TRUE(limits.has_value()) << content << limits.error();
        EXPECT_EQ(osapi::Bytes(max), limits->max) << content;
    }
    t.write("memory.max", "huge\n");
    EXPECT_EQ("osapi::linux::cgroup::v2::memory::limits: Failed to convert cgroups 'memory.max' "
              "data - stoll",
              host.info.containerMemoryLimits(host.get(), "").error().message());
    // All digits, but beyond the range of long long: an overflow is an error here, not taken for
    // no limit.
    t.write("memory.max", "99999999999999999999\n");
    EXPECT_THAT(host.info.containerMemoryLimits(host.get(), "").error().message(),
                HasSubstr("Failed to convert cgroups 'memory.max' data - stoll"));

    // Here rss is anon plus file_mapped, 100 + 30 = 130, and cache is file alone. No peak is read,
    // so that field stays 0.
    t.write("memory.stat", "anon 100\nfile 200\nkernel 5\nfile_mapped 30\ninactive_file 40\n");
    t.write("memory.current", "1000\n");
    auto stats = host.info.containerMemoryStats(host.get(), "");
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(osapi::Bytes(130), stats->rss);
    EXPECT_EQ(osapi::Bytes(200), stats->cache);
    EXPECT_EQ(osapi::Bytes(40), stats->inactive_file);
    EXPECT_EQ(osapi::Bytes(1000), stats->current);
    EXPECT_EQ(osapi::Bytes(0), stats->peak_job_memory_used);

    t.write("memory.stat", "anon 100\nfile 200\n");
    stats = host.info.containerMemoryStats(host.get(), "");
    EXPECT_EQ(osapi::Bytes(0), stats->rss) << "no file_mapped";
    EXPECT_EQ(osapi::Bytes(200), stats->cache);
}

TEST(ContainerStateTest, V2PressureReaders)
{
    Host host(Layout::v2, osapi::debugbits::CGROUP_PRESSURE);
    const CgroupTree& t = host.tree;
    t.write("memory.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                               "full avg10=1.50 avg60=0.25 avg300=0.10 total=123456\n");
    const auto memory = host.info.containerMemoryPressure(host.get(), "");
    ASSERT_TRUE(memory.has_value()) << memory.error();
    EXPECT_EQ(123456U, memory->full.total);
    EXPECT_EQ(1, host.log.count("osapi::linux::cgroup::v2::memory::pressureInfo: cgroup v2 : "
                                "memory.pressure: {\"some\": {\"average10\": 0"));

    // The order of the lines is fixed: a file that opens with "full" is refused, even though the
    // line is well formed in itself. The error quotes the line and the token found.
    t.write("cpu.pressure", "full avg10=0 avg60=0 avg300=0 total=0\n");
    EXPECT_EQ("Failed to parse 'cpu.pressure': osapi::linux::CgroupParser::parsePressureInfoLine: "
              "Failed to parse pressure info line \"full avg10=0 avg60=0 avg300=0 total=0\": "
              "expected first token to be \"some\", found \"full\"",
              host.info.containerCpuPressure(host.get(), "").error().message());

    const auto io = host.info.containerIoPressure(host.get(), "");
    ASSERT_FALSE(io.has_value());
    EXPECT_THAT(io.error().message(), HasSubstr("could not open")) << "io is listed, no file";

    // irq is in no list of this host: no version, whatever files exist.
    t.write("irq.pressure", "full avg10=0 avg60=0 avg300=0 total=0\n");
    // The version is looked up before any file is opened, so the irq.pressure just written is
    // never reached.
    EXPECT_EQ("osapi::linux::CgroupMounts::controllerVersion: No cgroup version detected for "
              "controller irq",
              host.info.containerIrqPressure(host.get(), "").error().message());

    // Without the pressure bit the readers write nothing.
    Host quiet(Layout::v2);
    // A file with only the "some" line is accepted; the "full" line may be absent.
    quiet.tree.write("memory.pressure", "some avg10=0 avg60=0 avg300=0 total=0\n");
    ASSERT_TRUE(quiet.info.containerMemoryPressure(quiet.get(), "").has_value());
    EXPECT_EQ(0, quiet.log.count("memory.pressure: "));
}

// Control files as a hostile or broken host may show them: negative, huge and partly numeric
// values are refused, never read as another number.
TEST(ContainerStateTest, HostileControlFilesAreRefusedNotMisread)
{
    // The other files of the CPU statistics hold valid values, so a failure in the loop can come
    // only from the content under test.
    Host v1(Layout::v1);
    const CgroupTree& t1 = v1.tree;
    t1.write("cpu/cpu.stat", "throttled_time 7\n");
    t1.write("cpuacct/cpuacct.stat", "user 1\nsystem 1\n");
    t1.write("cpu/cpu.cfs_period_us", "100000");
    // Each value would slip past a plain strtoull call or come out wrong: -18446744073709551615
    // wraps round to 1, 12abc stops at 12, and the run of nines exceeds 2^64 - 1. A reader has to
    // check the sign, the end of the text and the range itself.
    for (const char* content :
         {"-5\n", "-18446744073709551615\n", "12abc\n", "99999999999999999999\n", "+-1\n"}) {
        SCOPED_TRACE(content);
        t1.write("cpuacct/cpuacct.usage", content);
        EXPECT_FALSE(v1.info.containerCpuStats(v1.get(), "").has_value());
        t1.write("cpu/cpu.shares", content);
        EXPECT_FALSE(v1.info.containerCpuShares(v1.get(), "").has_value());
        t1.write("memory/memory.limit_in_bytes", content);
        EXPECT_FALSE(v1.info.containerMemoryLimits(v1.get(), "").has_value());
    }
    // A negative count in a key-value file.
    t1.write("cpuacct/cpuacct.usage", "5");
    // The usage file is valid again, so the failure asserted next comes from the negative count
    // alone.
    t1.write("cpu/cpu.stat", "throttled_time -7");
    EXPECT_FALSE(v1.info.containerCpuStats(v1.get(), "").has_value());
    // No line feed at the end and a megabyte of blanks before the value are still read.
    t1.write("cpu/cpu.stat", std::string(1 << 20, ' ') + "throttled_time 7");
    const auto stats = v1.info.containerCpuStats(v1.get(), "");
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(7ns, stats->times.throttled);
    EXPECT_EQ(5ns, stats->times.total);
    // Ranges past the 32-bit numbers, and a megabyte-long list, are counted or refused.
    t1.write("cpu/cpu.cfs_quota_us", "50000\n");
    // A refused list gives 0 and leaves the query successful. 0-2147483646 alone counts
    // 2147483647, the largest signed 32-bit number, so adding the two of 0-1 must be refused, not
    // wrapped. Also refused are a reversed range and a number a megabyte long, although its digits
    // are all zeros.
    for (const auto& [content, count] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"0-4294967295\n", 0},
             {"4294967295\n", 0},
             {"0-2147483646,0-1\n", 0},
             {"1-0\n", 0},
             {std::string((1 << 20) - 1, '0').insert(0, "0,") + "\n", 0},
             {[] {
                  // The text starts with one character and grows by two, so it passes 2^20 after
                  // 2^19 rounds and holds 2^19 + 1 entries. Repeated CPUs are not merged: each 0
                  // adds to the count.
                  std::string list = "0";
                  while (list.size() < (1 << 20)) {
                      list += ",0";
                  }
                  return list;
              }(),
              (1 << 19) + 1}}) {
        t1.write("cpuset/cpuset.cpus", content);
        const auto limits = v1.info.containerCpuLimits(v1.get(), "");
        ASSERT_TRUE(limits.has_value()) << limits.error();
        // Only the start of the content goes into the failure message, as some of these lists are
        // a megabyte long.
        EXPECT_EQ(count, limits->cpuset_cpus) << content.substr(0, 40);
    }

    Host v2(Layout::v2);
    const CgroupTree& t2 = v2.tree;
    // -9223372036854775808 is the smallest long long and converts without overflow, so only a
    // check of the sign catches it.
    for (const char* content : {"-4096\n", "4096abc\n", "-9223372036854775808\n", " \n"}) {
        t2.write("memory.max", content);
        EXPECT_FALSE(v2.info.containerMemoryLimits(v2.get(), "").has_value()) << content;
    }
    // A bad period is refused behind max as well, where no quota would make use of it.
    for (const char* content : {"-5000 100000\n", "5000 -1\n", "5000x 100000\n", "max 100000x\n",
                                "max 99999999999999999999\n"}) {
        t2.write("cpu.max", content);
        EXPECT_FALSE(v2.info.containerCpuLimits(v2.get(), "").has_value()) << content;
    }
    // Clamping must not hide a negative weight: 0 is raised to 1, but -1 is an error.
    t2.write("cpu.weight", "-1\n");
    EXPECT_FALSE(v2.info.containerCpuShares(v2.get(), "").has_value());
    t2.write("cpu.stat", "usage_usec -30\nuser_usec 20\nsystem_usec 10\nthrottled_usec 5\n");
    EXPECT_FALSE(v2.info.containerCpuStats(v2.get(), "").has_value());
    // Pressure averages are non-negative finite numbers.
    for (const char* average : {"nan", "-1.00", "inf", "-0.5", "infinity"}) {
        t2.write("memory.pressure",
                 fmt::format("some avg10={} avg60=0.00 avg300=0.00 total=0\n", average));
        EXPECT_FALSE(v2.info.containerMemoryPressure(v2.get(), "").has_value()) << average;
    }
}

// Each controller has its own version, so one state serves both readers: cpu comes from the v1
// tree and memory from the one below unified. The rss is anon 1 plus file_mapped 2. Pressure
// follows the same choice: cpu is refused as v1, and io, which has no version here, fails at the
// lookup.
TEST(ContainerStateTest, HybridHostChoosesTheReaderPerController)
{
    Host host(Layout::hybrid);
    const CgroupTree& t = host.tree;
    t.write("cpu/cpu.stat", "throttled_time 1\n");
    t.write("cpuacct/cpuacct.stat", "user 0\nsystem 0\n");
    t.write("cpuacct/cpuacct.usage", "42\n");
    t.write("unified/memory.stat", "anon 1\nfile_mapped 2\nfile 3\ninactive_file 4\n");
    t.write("unified/memory.current", "99\n");
    const auto cpu = host.info.containerCpuStats(host.get(), "");
    ASSERT_TRUE(cpu.has_value()) << cpu.error();
    EXPECT_EQ(42ns, cpu->times.total) << "v1 reader";
    const auto memory = host.info.containerMemoryStats(host.get(), "");
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(osapi::Bytes(99), memory->current) << "v2 reader";
    EXPECT_EQ(osapi::Bytes(3), memory->rss);
    EXPECT_EQ(NO_V1_PRESSURE, host.info.containerCpuPressure(host.get(), "").error().message());
    EXPECT_THAT(host.info.containerIoPressure(host.get(), "").error().message(),
                HasSubstr("No cgroup version detected for controller io"));
}

// This machine's own cgroups: whatever they hold, nothing may fail badly.
TEST(ContainerStateTest, SmokeReadsThisMachine)
{
    RecordingLog log;
    // With every debug bit set, the logging paths run on real data too.
    const osapi::Info info(&log, debugBits(~0));
    auto state = osapi::Info::containerState(&log, info.getOsApiBits(), {});
    if (!state) {
        GTEST_SKIP() << "no cgroup state here: " << state.error();
    }
    // The results are dropped because success depends on the machine: a controller may be absent
    // or not delegated. What is tested is that no query crashes or throws; memory statistics alone
    // must succeed, since they report unreadable values as 0.
    const auto* current = state->get();
    (void)info.containerized(current);
    (void)info.containerCpuStats(current, "");
    (void)info.containerCpuLimits(current, "");
    (void)info.containerCpuShares(current, "");
    (void)info.containerMemoryLimits(current, "");
    (void)info.containerCpuPressure(current, "");
    (void)info.containerMemoryPressure(current, "");
    (void)info.containerIoPressure(current, "");
    (void)info.containerIrqPressure(current, "");
    EXPECT_TRUE(info.containerMemoryStats(current, "").has_value()) << "never fails";
}

} // namespace
