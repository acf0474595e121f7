#include <util/timer/TimerStatistics.h>

#include <util/Log.h>

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace util::timer {

namespace {

using Columns = std::array<std::string, 10>;

/// Count, total, average, minimum and maximum of the durations, then of the CPU times (the
/// last three -1 without any CPU reading).
Columns columnsOf(const TaskStatistics& statistics)
{
    const bool cpu = statistics.cpuCount != 0;
    return Columns{
        std::to_string(statistics.count),
        std::to_string(statistics.total),
        std::to_string(statistics.count != 0 ? statistics.total / statistics.count : 0),
        std::to_string(statistics.minimum),
        std::to_string(statistics.maximum),
        std::to_string(statistics.cpuCount),
        std::to_string(statistics.cpuTotal),
        std::to_string(cpu ? statistics.cpuTotal / statistics.cpuCount : -1),
        std::to_string(cpu ? statistics.cpuMinimum : -1),
        std::to_string(cpu ? statistics.cpuMaximum : -1),
    };
}

constexpr const char* ROW_FORMAT =
    "  | {:<90} | {:>10}{:>12}{:>10}{:>10}{:>10} | {:>10}{:>12}{:>10}{:>10}{:>10} | "
    "{:>10}{:>12}{:>10}{:>10}{:>10} | {:>10}{:>12}{:>10}{:>10}{:>10} |\n";

template <typename... Args>
void appendRow(std::string& out, const std::string& first, const Args&... columns)
{
    fmt::format_to(std::back_inserter(out), fmt::runtime(ROW_FORMAT), first, columns...);
}

void appendRow(std::string& out, const std::string& first, const Columns& last,
               const Columns& total)
{
    appendRow(out, first, last[0], last[1], last[2], last[3], last[4], last[5], last[6], last[7],
              last[8], last[9], total[0], total[1], total[2], total[3], total[4], total[5],
              total[6], total[7], total[8], total[9]);
}

} // namespace

void TimerStatistics::record(const std::string& task, std::int64_t durationMicros,
                             std::optional<std::int64_t> cpuMicros)
{
    m_totals[task].record(durationMicros, cpuMicros);
    m_lastInterval[task].record(durationMicros, cpuMicros);
}

void TimerStatistics::report(Log* log, const std::string& timerName, int interval)
{
    const std::uint32_t every = interval < 1 ? 1U : static_cast<std::uint32_t>(interval);
    ++m_profiledTicks;
    if (m_profiledTicks % every != 0) {
        return;
    }
    if (Log::isLoggable(log, Log::LEVEL_DEBUG)) {
        const std::string text = format(timerName);
        Log::logFormatted(log, Log::LEVEL_DEBUG, "\n{}", text);
    }
    m_lastInterval.clear();
}

std::string TimerStatistics::format(const std::string& timerName) const
{
    std::string out;
    fmt::format_to(std::back_inserter(out), "Statistics for {}:\n", timerName);
    fmt::format_to(std::back_inserter(out), "  | {:<90} | {:^107} | {:^107} |\n", "",
                   "Last Interval", "Total");
    fmt::format_to(std::back_inserter(out), "  | {:<90} | {:^52} | {:^52} | {:^52} | {:^52} |\n",
                   "", "Duration (us)", "CPU (us)", "Duration (us)", "CPU (us)");
    const Columns heads{"Count", "Total", "Avg", "Min", "Max",
                        "Count", "Total", "Avg", "Min", "Max"};
    appendRow(out, "Task", heads, heads);
    Columns notRun;
    notRun.fill("-");
    for (const auto& [task, total] : m_totals) {
        const auto last = m_lastInterval.find(task);
        appendRow(out, task, last != m_lastInterval.end() ? columnsOf(last->second) : notRun,
                  columnsOf(total));
    }
    return out;
}

} // namespace util::timer
