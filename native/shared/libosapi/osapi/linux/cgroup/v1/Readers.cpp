/*
 * Reads the control files of a cgroup v1 cgroup and fills records for CPU use, CPU limits, CPU
 * shares, memory limits and memory use. The CPU readers and the memory limit reader parse through
 * CgroupParser and hand back the first error instead of a partly filled record; only an unreadable
 * cpuset.cpus is logged and skipped. Times are brought to nanoseconds from three different units,
 * so each conversion has its own factor. The static once-flags are the only state kept between
 * calls.
 */
#include <osapi/linux/cgroup/v1/Readers.h>

#include <osapi/linux/CgroupParser.h>
#include <osapi/linux/detail/CgroupLog.h>
#include <osapi/linux/detail/MemoryStats.h>
#include <osapi/linux/detail/Saturate.h>

#include <atomic>
#include <limits>
#include <unistd.h>

namespace osapi::linux::cgroup::v1 {

namespace {

using linux::detail::logDebug;
using linux::detail::saturatingNanos;

/// Nanoseconds per clock tick of the cpuacct counters (USER_HZ).
std::int64_t nanosPerTick() noexcept
{
    // With 100 ticks per second a tick is 10,000,000 ns. sysconf reports failure as -1, and the
    // fallback also keeps a zero out of the division.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // No sane system answers 0 or fails here; Linux's fixed user tick rate stands in.
    return 1'000'000'000 / (ticks > 0 ? ticks : 100);
}

} // namespace

namespace cpu {

tl::expected<info::ContainerCpuStats, util::Result>
stats(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    info::ContainerCpuStats record;
    // One flag serves the whole process, not each cgroup: after the first read with a log, the
    // cpu.stat of other cgroups isn't dumped either.
    static std::atomic_flag cpuStatOnce;
    // With keysAreOptional false a missing key is an error, so once the check below has passed,
    // at() can't throw.
    const auto throttled = CgroupParser::keyValues<unsigned long, false>(
        mounts, cgroupPath, Controller::cpu, "cpu.stat", {"throttled_time"}, cpuStatOnce, log);
    if (!throttled) {
        return tl::make_unexpected(throttled.error());
    }
    // The kernel already reports throttled_time in nanoseconds, hence the factor 1.
    record.times.throttled = saturatingNanos(throttled->at("throttled_time"), 1);

    static std::atomic_flag cpuacctStatOnce;
    const auto ticks = CgroupParser::keyValues<unsigned long, false>(
        mounts, cgroupPath, Controller::cpuacct, "cpuacct.stat", {"system", "user"},
        cpuacctStatOnce, log);
    if (!ticks) {
        return tl::make_unexpected(ticks.error());
    }
    const std::int64_t perTick = nanosPerTick();
    // cpuacct.stat counts ticks: at 100 ticks per second, 250 ticks become 2,500,000,000 ns.
    record.times.system = saturatingNanos(ticks->at("system"), perTick);
    record.times.user = saturatingNanos(ticks->at("user"), perTick);

    static std::atomic_flag usageOnce;
    const auto usage = CgroupParser::value<unsigned long>(mounts, cgroupPath, Controller::cpuacct,
                                                          "cpuacct.usage", usageOnce, log);
    if (!usage) {
        return tl::make_unexpected(usage.error());
    }
    // The total comes from a separate nanosecond counter, not from system plus user, so the two
    // needn't agree exactly.
    record.times.total = saturatingNanos(*usage, 1);
    logDebug(log, "{}: cgroup v1 {}: cpu.stats: {}", ZQ_CGROUP_SCOPE, cgroupPath, record);
    return record;
}

// Takes the CPU set first, then quota and period. The quota file may be absent only if the CPU set
// was counted; otherwise its absence is returned as an error.
tl::expected<info::ContainerCpuLimits, util::Result>
limits(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    info::ContainerCpuLimits record;
    if (CgroupParser::exists(mounts, cgroupPath, Controller::cpuset, "cpuset.cpus", nullptr)) {
        static std::atomic_flag cpusOnce;
        // Gives the number of CPUs, not their ids: "0-3,8" counts as 5.
        const auto cpus = CgroupParser::positiveNumbersCount(mounts, cgroupPath, Controller::cpuset,
                                                             "cpuset.cpus", cpusOnce, log, true);
        if (cpus) {
            record.cpuset_cpus = static_cast<std::uint32_t>(*cpus);
            // Without a quota file the CPU set is the whole answer, so quota and period keep the
            // record's initial values. This return also skips the debug line at the end.
            if (!CgroupParser::exists(mounts, cgroupPath, Controller::cpu, "cpu.cfs_quota_us",
                                      nullptr)) {
                return record;
            }
        } else {
            logDebug(log,
                     "{}: cgroup v1 {}: WARNING: cpuset.cpus will be ignored, since it couldn't "
                     "be read properly: {}",
                     ZQ_CGROUP_SCOPE, cgroupPath, cpus.error());
        }
    }

    static std::atomic_flag quotaOnce;
    const auto quota = CgroupParser::value<long>(mounts, cgroupPath, Controller::cpu,
                                                 "cpu.cfs_quota_us", quotaOnce, log);
    if (!quota) {
        return tl::make_unexpected(quota.error());
    }
    // The kernel writes -1 for "no quota", which becomes 0 here, so a reader of the record must
    // take 0 as unlimited. Otherwise microseconds are scaled: 50000 becomes 50,000,000 ns.
    record.quota = *quota < 0 ? std::chrono::nanoseconds(0) : saturatingNanos(*quota, 1000);

    static std::atomic_flag periodOnce;
    const auto period = CgroupParser::value<unsigned long>(mounts, cgroupPath, Controller::cpu,
                                                           "cpu.cfs_period_us", periodOnce, log);
    if (!period) {
        return tl::make_unexpected(period.error());
    }
    // The period is in microseconds as well; the same factor keeps quota / period meaningful, for
    // example 50000 / 100000 is half a CPU.
    record.period = saturatingNanos(*period, 1000);
    logDebug(log, "{}: cgroup v1 {}: cpu.limits: {}", ZQ_CGROUP_SCOPE, cgroupPath, record);
    return record;
}

tl::expected<info::ContainerCpuShares, util::Result>
shares(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    static std::atomic_flag once;
    const auto shares = CgroupParser::value<unsigned long>(mounts, cgroupPath, Controller::cpu,
                                                           "cpu.shares", once, log);
    if (!shares) {
        return tl::make_unexpected(shares.error());
    }
    info::ContainerCpuShares record;
    // The weight is stored as read. It is relative to sibling cgroups and has no unit to convert.
    record.weight = *shares;
    logDebug(log, "{}: cgroup v1 {}: cpu.shares: {}", ZQ_CGROUP_SCOPE, cgroupPath, record);
    return record;
}

} // namespace cpu

namespace memory {

tl::expected<info::ContainerMemoryLimits, util::Result>
limits(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    static std::atomic_flag once;
    const auto limit = CgroupParser::value<unsigned long>(mounts, cgroupPath, Controller::memory,
                                                          "memory.limit_in_bytes", once, log);
    if (!limit) {
        return tl::make_unexpected(limit.error());
    }
    // With 4096-byte pages an unlimited cgroup reads 9223372036854771712, the largest signed
    // 64-bit number rounded down to a page, and normalizeMemoryLimit turns that into 0. A limit of
    // 536870912 stays as it is. The range test must precede the signed cast.
    info::ContainerMemoryLimits record;
    // Beyond the signed range is beyond any "no limit" value too: no limit, not a negative one.
    record.max =
        *limit > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max())
            ? Bytes(0)
            : Bytes(normalizeMemoryLimit(static_cast<std::int64_t>(*limit), ::getpagesize()));
    logDebug(log, "{}: {}", ZQ_CGROUP_FUNCTION, record);
    return record;
}

tl::expected<info::ContainerMemoryStats, util::Result>
stats(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    static std::atomic_flag statOnce;
    static std::atomic_flag currentOnce;
    // The "total_" keys of v1 include descendant cgroups, while memory.usage_in_bytes is a control
    // file of its own. The flags are passed in so that their state belongs to this reader.
    return linux::detail::readMemoryStats(log, mounts, cgroupPath, ZQ_CGROUP_FUNCTION,
                                          {"total_cache", "total_rss", "total_mapped_file",
                                           "total_inactive_file", "memory.usage_in_bytes"},
                                          statOnce, currentOnce);
}

} // namespace memory

} // namespace osapi::linux::cgroup::v1
