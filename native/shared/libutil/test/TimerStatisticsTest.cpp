/*
 * Records durations for named tasks and checks the table made from them, for the last interval and
 * in total. Each record adds a first value and an optional second one to both sets; report counts
 * a tick and, on every nth, writes the table to the log and starts a new interval. The table is
 * read back through a small parser, so the checks do not depend on column widths.
 */
#include <util/timer/TimerStatistics.h>

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using threadtest::CapturingLog;
using util::Log;
using util::timer::TimerStatistics;

// The row of a task, split at the column bars: the name, then four groups of five values.
std::vector<std::vector<std::string>> rowOf(const std::string& table, const std::string& task)
{
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        // The blank after the name keeps "fast" from matching a row for "faster", and rfind with
        // position 0 looks at the start of the line only.
        if (line.rfind("  | " + task + " ", 0) != 0) {
            continue;
        }
        std::vector<std::vector<std::string>> groups;
        std::size_t start = line.find('|') + 1;
        // Each bar closes the group before it, so group 0 is the name and the values start at
        // index 1. Text after the last bar is dropped.
        for (std::size_t bar = line.find('|', start); bar != std::string::npos;
             start = bar + 1, bar = line.find('|', start)) {
            std::istringstream cells(line.substr(start, bar - start));
            std::vector<std::string> group;
            for (std::string cell; cells >> cell;) {
                group.push_back(cell);
            }
            groups.push_back(group);
        }
        return groups;
    }
    // Empty when the task has no row, so the size should be checked before a group is indexed.
    return {};
}

using Group = std::vector<std::string>;

TEST(UtilTimerStatistics, TableShowsLastIntervalAndTotalsWithDashesForIdleTasks)
{
    CapturingLog log;
    TimerStatistics statistics;
    statistics.record("fast", 10, 4);
    statistics.record("fast", 30, std::nullopt);
    statistics.record("nocpu", 5, std::nullopt);

    std::string table = statistics.format("t1");
    EXPECT_EQ(table.substr(0, table.find('\n') + 1), "Statistics for t1:\n");
    auto fast = rowOf(table, "fast");
    ASSERT_EQ(fast.size(), 5U);
    // Count, sum, average, minimum and maximum: 10 and 30 give 2, 40, 20, 10 and 30.
    EXPECT_EQ(fast[1], (Group{"2", "40", "20", "10", "30"}));
    // The record without a second value adds nothing here, not even to the count.
    EXPECT_EQ(fast[2], (Group{"1", "4", "4", "4", "4"}));
    // No report has been made yet, so the totals equal the interval.
    EXPECT_EQ(fast[3], fast[1]);
    EXPECT_EQ(fast[4], fast[2]);
    // The task ran but had no second value: count and sum are 0, and -1 stands for the average,
    // minimum and maximum. Dashes are kept for tasks that did not run in the interval.
    EXPECT_EQ(rowOf(table, "nocpu")[2], (Group{"0", "0", "-1", "-1", "-1"}));

    statistics.report(&log, "t1", 1); // a report starts a new interval
    statistics.record("fast", 50, 6);
    table = statistics.format("t1");
    fast = rowOf(table, "fast");
    EXPECT_EQ(fast[1], (Group{"1", "50", "50", "50", "50"}));
    // The totals go on across the report: 10 + 30 + 50 = 90, which makes an average of 30 over 3
    // records.
    EXPECT_EQ(fast[3], (Group{"3", "90", "30", "10", "50"}));
    EXPECT_EQ(fast[4], (Group{"2", "10", "5", "4", "6"}));
    const auto nocpu = rowOf(table, "nocpu");
    // Not recorded since the report, so the interval shows dashes while the totals keep the
    // earlier value.
    EXPECT_EQ(nocpu[1], Group(5, "-"));
    EXPECT_EQ(nocpu[2], Group(5, "-"));
    EXPECT_EQ(nocpu[3], (Group{"1", "5", "5", "5", "5"}));
}

TEST(UtilTimerStatistics, ReportsEveryNthTickAndTreatsIntervalsBelowOneAsOne)
{
    struct Case {
        int interval;
        int ticks;
        std::size_t reports;
    };
    // Twelve ticks at an interval of 6 give 2 reports, and five give none. Zero and negative
    // intervals report on each tick; INT_MIN is included because it has no positive counterpart in
    // an int.
    for (const Case c : {Case{6, 12, 2}, Case{6, 5, 0}, Case{1, 3, 3}, Case{0, 3, 3},
                         Case{-1, 2, 2}, Case{INT_MIN, 2, 2}}) {
        SCOPED_TRACE(c.interval);
        CapturingLog log;
        TimerStatistics statistics;
        for (int i = 0; i < c.ticks; ++i) {
            statistics.record("task", 1, std::nullopt);
            statistics.report(&log, "t", c.interval);
        }
        // Ticks are counted on each call, whether or not it writes a report.
        EXPECT_EQ(statistics.getProfiledTicks(), static_cast<std::uint32_t>(c.ticks));
        EXPECT_EQ(log.lines().size(), c.reports);
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.level, Log::LEVEL_DEBUG);
            EXPECT_EQ(line.text.rfind("\nStatistics for t:\n", 0), 0U);
        }
    }
}

TEST(UtilTimerStatistics, AnIntervalEndsAlsoWhenTheLogRefusesDebug)
{
    // This log takes no debug lines, so the report has nowhere to go.
    CapturingLog log(Log::LEVEL_NONE);
    TimerStatistics statistics;
    statistics.record("task", 1, std::nullopt);
    statistics.report(&log, "t", 1);
    EXPECT_TRUE(log.lines().empty());
    // The interval is still emptied; otherwise its values would run on into the next one. The
    // totals are not touched.
    EXPECT_TRUE(statistics.getLastInterval().empty());
    EXPECT_EQ(statistics.getTotals().at("task").count, 1);
}

} // namespace
