/*
 * Turns the text of cgroup v2 control files into CPU times, quota and period, weight and memory
 * figures. The readers fetch words or numbers through CgroupParser and convert them:
 * saturatingNanos makes nanoseconds of microseconds, and wholeNumber makes numbers of words, its
 * exceptions being caught in the reader and returned as errors. A failed read of cpu.stat, cpu.max
 * or cpu.weight goes through delegationCheck, which decides between an error and going on without
 * that data. Memory limits pass a failed read on as an error, and memory stats leave the work to
 * readMemoryStats.
 */
#include <osapi/linux/cgroup/v2/Readers.h>

#include <osapi/linux/CgroupParser.h>
#include <osapi/linux/detail/CgroupLog.h>
#include <osapi/linux/detail/MemoryStats.h>
#include <osapi/linux/detail/Saturate.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace osapi::linux::cgroup::v2 {

namespace {

using linux::detail::logDebug;
using linux::detail::saturatingNanos;

// Bounds for the second word of cpu.max in microseconds, that is 1 ms to 1 s.
constexpr long MIN_PERIOD_US = 1000;
constexpr long MAX_PERIOD_US = 1000000;
constexpr unsigned long MAX_WEIGHT = 100000;

/// The number that is the whole word, decimal and not negative; otherwise the exception of the
/// std::sto* conversion named `function` (which would take "-5" and "12abc" as numbers).
template <typename T>
T wholeNumber(const std::string& word, const char* function)
{
    T value{};
    const char* const last = word.data() + word.size();
    const auto [end, error] = std::from_chars(word.data(), last, value);
    // Tested first: a number too large for T also counts as an error below and would be reported
    // as invalid_argument.
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range(function);
    }
    // from_chars stops at the first character that doesn't fit, so `end` must reach the end of the
    // word: "12abc" stops after 12 and is refused. An empty word sets `error`, and "-5" parses as
    // a long but fails the sign test.
    if (error != std::errc() || end != last || value < 0) {
        throw std::invalid_argument(function);
    }
    return value;
}

/// A CPU file F of the cgroup could not be read (error E): without cpu delegated to the
/// cgroup its files may be missing, which is no error; with it, they must be readable.
/// Success means: go on without the data of F.
util::Result delegationCheck(util::Log* log, const CgroupMounts& mounts,
                             const std::string& cgroupPath, std::string_view prefix,
                             std::string_view file, const util::Result& readError)
{
    // If the delegation itself can't be determined, the failed read can't be excused, so both
    // errors go into one message.
    const auto enabled = isControllerEnabled(Controller::cpu, mounts, log, cgroupPath);
    if (!enabled) {
        return util::Result(
            fmt::format("Controller delegation file '{}' not detected and resource limit data "
                        "(via '{}') not accessible: {}  && {}",
                        "cgroup.controllers", file, enabled.error(), readError));
    }
    if (*enabled) {
        return util::Result(fmt::format(
            "Delegation of {} found but resource limit data (via '{}') not accessible: {}",
            "Controller::cpu", file, readError));
    }
    logDebug(log,
             "{}: Failed to read '{}' - Ignoring error, due to possible lack of resource limit "
             "delegation: '{}'",
             prefix, file, readError);
    return {};
}

} // namespace

namespace cpu {

tl::expected<info::ContainerCpuStats, util::Result>
stats(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    static std::atomic_flag once; // both reads of cpu.stat
    auto counters = CgroupParser::keyValues<unsigned long, false>(
        mounts, cgroupPath, Controller::cpu, "cpu.stat",
        {"usage_usec", "user_usec", "system_usec", "throttled_usec"}, once, log);
    if (!counters) {
        util::Result check =
            delegationCheck(log, mounts, cgroupPath, ZQ_CGROUP_SCOPE, "cpu.stat", counters.error());
        if (check.isError()) {
            return tl::make_unexpected(std::move(check));
        }
        // Second try without throttled_usec, reached only when cpu isn't delegated: the kernel
        // then still reports usage, user and system time in cpu.stat, but no throttling. If even
        // these can't be read, the call fails.
        counters = CgroupParser::keyValues<unsigned long, false>(
            mounts, cgroupPath, Controller::cpu, "cpu.stat",
            {"usage_usec", "user_usec", "system_usec"}, once, log);
        if (!counters) {
            return tl::make_unexpected(counters.error());
        }
    }
    // A key that wasn't read counts as 0, which is what `throttled` gets after the second read. A
    // value of 5 microseconds becomes 5000 ns.
    const auto micros = [&](const char* key) {
        const auto found = counters->find(key);
        return saturatingNanos(found != counters->end() ? found->second : 0UL, 1000);
    };
    info::ContainerCpuStats record;
    record.times.total = micros("usage_usec");
    record.times.user = micros("user_usec");
    record.times.system = micros("system_usec");
    record.times.throttled = micros("throttled_usec");
    logDebug(log, "{}: cgroup v2 {}: cpu.stats: {}", ZQ_CGROUP_SCOPE, cgroupPath, record);
    return record;
}

tl::expected<info::ContainerCpuLimits, util::Result>
limits(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    info::ContainerCpuLimits record;
    if (CgroupParser::exists(mounts, cgroupPath, Controller::cpuset, "cpuset.cpus", nullptr) &&
        isControllerEnabled(Controller::cpuset, mounts, log, cgroupPath)) {
        static std::atomic_flag cpusOnce;
        const auto cpus = CgroupParser::positiveNumbersCount(mounts, cgroupPath, Controller::cpuset,
                                                             "cpuset.cpus", cpusOnce, log, true);
        if (cpus) {
            record.cpuset_cpus = static_cast<std::uint32_t>(*cpus);
        } else {
            // An unreadable cpuset.cpus doesn't fail the call: the count keeps its initial value,
            // and quota and period are still read.
            logDebug(log,
                     "{}: cgroup v2 {}: WARNING: cpuset.cpus will be ignored, since it couldn't "
                     "be read properly: {}",
                     ZQ_CGROUP_SCOPE, cgroupPath, cpus.error());
        }
    }

    static std::atomic_flag maxOnce;
    const auto words = CgroupParser::values<std::string, 2>(mounts, cgroupPath, Controller::cpu,
                                                            "cpu.max", maxOnce, log);
    if (!words) {
        util::Result check =
            delegationCheck(log, mounts, cgroupPath, ZQ_CGROUP_SCOPE, "cpu.max", words.error());
        if (check.isError()) {
            return tl::make_unexpected(std::move(check));
        }
        // cpu isn't delegated: a cpuset count found above is kept, while quota and period stay as
        // the record was constructed.
        return record;
    }
    try {
        const std::string& quota = (*words)[0];
        // "50000 100000" gives a quota of 50,000,000 ns and a period of 100,000,000 ns. "max"
        // means no limit and is recorded as a quota of 0.
        record.quota = quota == "max" ? std::chrono::nanoseconds(0)
                                      : saturatingNanos(wholeNumber<long>(quota, "stol"), 1000);
        // Only the period is clamped, and before the conversion to nanoseconds: 500 is raised to
        // 1000 and recorded as 1,000,000 ns.
        const long period =
            std::clamp(wholeNumber<long>((*words)[1], "stol"), MIN_PERIOD_US, MAX_PERIOD_US);
        record.period = saturatingNanos(period, 1000);
    } catch (const std::exception& e) {
        // Either word can end up here. The message then closes with "stol", the text wholeNumber
        // put into the exception.
        return tl::make_unexpected(util::Result(fmt::format(
            "{}: Failed to convert cgroups 'cpu.max' data - {}", ZQ_CGROUP_FUNCTION, e.what())));
    }
    logDebug(log, "{}: cgroup v2 {}: cpu.limits: {}", ZQ_CGROUP_SCOPE, cgroupPath, record);
    return record;
}

tl::expected<info::ContainerCpuShares, util::Result>
shares(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    info::ContainerCpuShares record;
    static std::atomic_flag once;
    const auto weight = CgroupParser::value<unsigned long>(mounts, cgroupPath, Controller::cpu,
                                                           "cpu.weight", once, log);
    if (!weight) {
        util::Result check =
            delegationCheck(log, mounts, cgroupPath, ZQ_CGROUP_SCOPE, "cpu.weight", weight.error());
        if (check.isError()) {
            return tl::make_unexpected(std::move(check));
        }
        // Without delegation a missing weight is no error; the record goes back as constructed.
        return record;
    }
    // A weight of 0 is raised to 1.
    record.weight = std::max(1UL, std::min(*weight, MAX_WEIGHT));
    logDebug(log, "{}: cgroup v2 {}: cpu.shares: {}", ZQ_CGROUP_SCOPE, cgroupPath, record);
    return record;
}

} // namespace cpu

namespace memory {

tl::expected<info::ContainerMemoryLimits, util::Result>
limits(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    static std::atomic_flag once;
    const auto word = CgroupParser::value<std::string>(mounts, cgroupPath, Controller::memory,
                                                       "memory.max", once, log);
    if (!word) {
        // There is no delegation check as in the CPU readers: a memory.max that can't be read is
        // an error in every case.
        return tl::make_unexpected(word.error());
    }
    std::int64_t limit = 0;
    try {
        // "max" becomes 0 and then takes the same way through normalizeMemoryLimit as a number
        // from the file.
        limit = *word == "max" ? 0 : wholeNumber<std::int64_t>(*word, "stoll");
    } catch (const std::exception& e) {
        return tl::make_unexpected(util::Result(fmt::format(
            "{}: Failed to convert cgroups 'memory.max' data - {}", ZQ_CGROUP_FUNCTION, e.what())));
    }
    info::ContainerMemoryLimits record;
    record.max = Bytes(normalizeMemoryLimit(limit, ::getpagesize()));
    logDebug(log, "{}: {}", ZQ_CGROUP_FUNCTION, record);
    return record;
}

tl::expected<info::ContainerMemoryStats, util::Result>
stats(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    // One flag for each of the two files, memory.stat and memory.current. They are static so that
    // all calls from this reader share them.
    static std::atomic_flag statOnce;
    static std::atomic_flag currentOnce;
    // The names follow the member order of MemoryStatNames: "file" is taken as the cache and
    // "anon" as rss, to which "file_mapped" is added.
    return linux::detail::readMemoryStats(
        log, mounts, cgroupPath, ZQ_CGROUP_FUNCTION,
        {"file", "anon", "file_mapped", "inactive_file", "memory.current"}, statOnce, currentOnce);
}

} // namespace memory

} // namespace osapi::linux::cgroup::v2
