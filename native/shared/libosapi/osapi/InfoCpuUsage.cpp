// The CPU usage queries of osapi::Info: samples of the first line of /proc/stat and the
// shares of each CPU state between two samples.
#include <osapi/ErrorCategory.h>
#include <osapi/Info.h>
#include <osapi/ReaderRoutines.h>
#include <osapi/SystemIdentity.h>

#include <util/Log.h>

#include <basics/string/Unsigned.h>

#include <fmt/format.h>

#include <any>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace osapi {

namespace {

// Upper bound of the columns that are summed. A longer line is cut off here and a shorter one
// accepted, both with no more than a debug message.
constexpr std::size_t COLUMNS =
    10; // user nice system idle iowait irq softirq steal guest guest_nice

// Gives the error a code of its own, which sets unusable samples apart from the errors below that
// are built from a message alone.
util::Result invalidData(const char* message)
{
    return util::Result(make_error_code(ErrorCode::InvalidData), message);
}

/// end - begin into `delta`, false when the counter went backwards.
bool subtract(std::uint64_t end, std::uint64_t begin, std::uint64_t& delta) noexcept
{
    if (end < begin) {
        return false;
    }
    delta = end - begin;
    return true;
}

} // namespace

// Adds the columns up into fewer fields. For "cpu 100 5 30 800 10 1 2 0 20 0" the result is user
// 85 (100 + 5 - 20), system 30, idle 800, wait 10, irq 3, steal 0 and guest 20. Together that is
// 948, the sum of the first eight columns. After a conversion error the columns already added stay
// in `out`, without a new time stamp.
util::Result Info::systemCpuUsageNow(info::CpuUsageTimePoint& out) const
{
    out = info::CpuUsageTimePoint{};
    char line[1024] = {};
    // Simulated text replaces the file when the std::any holds exactly a const char*. The pointer
    // form of any_cast returns null for another type or an empty any instead of throwing.
    const std::any& simulation = getSimulationData();
    if (const char* const* text = std::any_cast<const char*>(&simulation);
        text != nullptr && *text != nullptr) {
        // The copy is needed because strtok_r writes into its input. The buffer starts zeroed and
        // its last byte is left alone, so a longer text is cut but still terminated.
        std::strncpy(line, *text, sizeof line - 1);
    } else {
        // The path in a fixed buffer too: a sample allocates nothing.
        char path[512];
        // format_to_n cuts a path that is too long and returns the end of what it wrote, so the
        // terminator lands inside the buffer, at index 511 at the latest.
        const auto written = fmt::format_to_n(path, sizeof path - 1, "{}stat", getProcRoot());
        *written.out = '\0';
        if (!readFirstLine(path, line, sizeof line)) {
            return util::Result(std::string("unable to open /proc/stat for reading"));
        }
    }
    util::Log* log = debugLog(debugbits::CPU_USAGE);
    const bool verbose = util::Log::isLoggable(log, util::Log::LEVEL_DEBUG);
    // Logged before the tokenizing, which overwrites the delimiters with zero bytes: afterwards
    // only "cpu" would be printed.
    if (verbose) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "systemCpuUsageNow: parsing '{}'",
                                line);
    }

    constexpr const char* DELIMITERS = " \t";
    char* save = nullptr;
    const char* token = ::strtok_r(line, DELIMITERS, &save);
    // The whole token must match, so a line of a single processor such as "cpu0" is rejected, as
    // is an empty line.
    if (token == nullptr || std::strcmp(token, "cpu") != 0) {
        return util::Result(
            std::string("systemCpuUsageNow: Format of /proc/stat to read cpu usages is invalid"));
    }
    std::size_t columns = 0;
    while ((token = ::strtok_r(nullptr, DELIMITERS, &save)) != nullptr) {
        if (columns == COLUMNS) {
            if (verbose) {
                util::Log::logFormatted(
                    log, util::Log::LEVEL_DEBUG,
                    "systemCpuUsageNow: Warning: /proc/stat may provide additional CPU time "
                    "contributing values - CPU times may be inaccurate compared to system tools");
            }
            break;
        }
        // A line end attached to the last column is harmless: the conversion stops there.
        std::uint64_t value = 0;
        // Null means that the token doesn't begin with a number.
        if (basics::readUnsignedPrefix(token, value) == nullptr) {
            if (*token == '\n') {
                break; // blanks before the line end are no column
            }
            return util::Result(fmt::format(
                "systemCpuUsageNow: Could not convert or invalid value in /proc/stat line "
                "'cpu': {}",
                token));
        }
        switch (columns) {
        case 0:
        case 1:
            out.user += value;
            break;
        case 2:
            out.system += value;
            break;
        case 3:
            out.idle += value;
            break;
        case 4:
            out.wait += value;
            break;
        case 5:
        case 6:
            out.irq += value;
            break;
        case 7:
            out.steal += value;
            break;
        default:
            // The kernel counts guest time in its user column too.
            out.guest += value;
            // Columns 0 and 1 are already in user at this point. Without the subtraction guest
            // ticks would count twice in the total of systemCpuUsagePercent.
            out.user -= value;
            break;
        }
        ++columns;
    }
    if (columns < COLUMNS && verbose) {
        util::Log::logFormatted(
            log, util::Log::LEVEL_DEBUG,
            "systemCpuUsageNow: Warning: /proc/stat may provide less expected CPU time "
            "contributing values - CPU times may be inaccurate compared to system tools -> "
            "number of colums is {} but we expect {}",
            columns, COLUMNS);
    }
    // The steady clock keeps the distance between two samples free of wall-clock changes.
    out.measuredTimePoint = std::chrono::steady_clock::now();
    return {};
}

// Works on the differences between two samples of systemCpuUsageNow, the older one first. With
// deltas of user 20, system 30 and idle 150 the total is 200, which gives system 15, idle 75 and
// user 10 percent.
util::Result Info::systemCpuUsagePercent(const info::CpuUsageTimePoint& begin,
                                         const info::CpuUsageTimePoint& end,
                                         info::CpuUsagePercent& out) const
{
    // Saved across the reset, or the kernel test would run again on each call that reuses `out`.
    const info::KernelHasIdleTimeBug idleTimeBug = out.hasKernelIdleTimeBug;
    out = info::CpuUsagePercent{};
    out.hasKernelIdleTimeBug = idleTimeBug;
    if (!begin.isValid()) {
        return invalidData("Info::systemCpuUsagePercent: begin is not valid");
    }
    if (!end.isValid()) {
        return invalidData("Info::systemCpuUsagePercent: end is not valid");
    }
    if (end.measuredTimePoint < begin.measuredTimePoint) {
        return invalidData("Info::systemCpuUsagePercent, incorrect data provided");
    }
    info::CpuUsageTimePoint delta;
    if (!subtract(end.user, begin.user, delta.user) ||
        !subtract(end.system, begin.system, delta.system) ||
        !subtract(end.idle, begin.idle, delta.idle)) {
        return util::Result(std::string("Info::systemCpuUsagePercent: got an underflow"));
    }
    // iowait may run backwards on some kernels: no error, just no wait.
    delta.wait = end.wait >= begin.wait ? end.wait - begin.wait : 0;
    if (!subtract(end.steal, begin.steal, delta.steal) ||
        !subtract(end.irq, begin.irq, delta.irq) ||
        !subtract(end.guest, begin.guest, delta.guest)) {
        return util::Result(std::string("Info::systemCpuUsagePercent: got an underflow"));
    }
    const std::chrono::nanoseconds elapsed = end.measuredTimePoint - begin.measuredTimePoint;

    // The answer is stored in `out` at once, so it is kept even when a later step fails.
    if (out.hasKernelIdleTimeBug == info::KernelHasIdleTimeBug::unknown) {
        out.hasKernelIdleTimeBug = kernelHasIdleTimeBug() ? info::KernelHasIdleTimeBug::yes
                                                          : info::KernelHasIdleTimeBug::no;
    }
    if (out.hasKernelIdleTimeBug == info::KernelHasIdleTimeBug::yes) {
        const std::int64_t ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        info::CoreCount cores;
        if (util::Result result = systemCoreCount(cores); result.isError()) {
            return result;
        }
        // Ticks that all logical processors together should have counted: at 100 ticks per second,
        // 2 seconds and 4 processors, 800. Dividing last keeps fractions of a second.
        const std::int64_t expected = ticksPerSecond * elapsed.count() *
                                      static_cast<std::int64_t>(cores.logical) / 1'000'000'000;
        const std::uint64_t busy = delta.user + delta.system + delta.wait + delta.steal;
        // With 800 expected and 300 busy ticks, idle becomes 500. More busy ticks than expected
        // give 0 instead of wrapping round.
        const std::uint64_t corrected = static_cast<std::uint64_t>(expected) >= busy
                                            ? static_cast<std::uint64_t>(expected) - busy
                                            : 0;
        util::Log* log = debugLog(debugbits::CPU_USAGE);
        if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "Info::systemCpuUsagePercent: kernel idle time bug detected, "
                                    "correcting idle ticks from {} to {}",
                                    delta.idle, corrected);
        }
        // Has to happen before the total is formed, since idle is part of it.
        delta.idle = corrected;
    }

    const std::uint64_t total =
        delta.user + delta.system + delta.idle + delta.wait + delta.steal + delta.irq + delta.guest;
    // Two samples taken within the same tick can end here; the check also keeps the division below
    // from dividing by zero.
    if (total == 0) {
        return invalidData("Info::systemCpuUsagePercent: cannot calculate percentage when both "
                           "CpuUsageTimePoints don't produce a delta");
    }
    const float totalTicks = static_cast<float>(total);
    const auto share = [totalTicks](std::uint64_t ticks) {
        return static_cast<float>(ticks) * 100.0F / totalTicks;
    };
    out.system = share(delta.system);
    out.idle = share(delta.idle);
    out.wait = share(delta.wait);
    out.steal = share(delta.steal);
    out.irq = share(delta.irq);
    out.guest = share(delta.guest);
    // Taken as the remainder, so user absorbs the rounding of the other shares and the figures add
    // up to 100.
    out.user = 100.0F - (out.system + out.idle + out.wait + out.steal + out.irq + out.guest);
    out.duration = elapsed;
    return {};
}

} // namespace osapi
