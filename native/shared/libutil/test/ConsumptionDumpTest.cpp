#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>
#include <util/consumption/StreamDumpVisitor.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using util::consumption::Consumption;
using util::consumption::Info;
using util::consumption::StreamDumpVisitor;

constexpr std::uint64_t kSecond = 1'000'000'000;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string spaces(std::size_t n)
{
    return std::string(n, ' ');
}

// The rows that one visit of the given consumers prints, header removed.
std::vector<std::string> rowsFor(std::uint64_t labelWidth, std::uint64_t processCpu,
                                 const std::vector<std::pair<Info, Consumption>>& consumers)
{
    std::ostringstream out;
    StreamDumpVisitor visitor(out, labelWidth, processCpu);
    for (const auto& [info, consumption] : consumers) {
        visitor.visit(info, consumption);
    }
    std::vector<std::string> lines = linesOf(out.str());
    lines.erase(lines.begin(), lines.begin() + 2);
    return lines;
}

TEST(UtilConsumptionDump, HeaderAlignsTheLabelColumnToTheWidth)
{
    std::ostringstream out;
    StreamDumpVisitor visitor(out, 48, 0);
    const std::vector<std::string> lines = linesOf(out.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Self Monitoring CPU Metrics:");
    EXPECT_EQ(lines[1], "     Type    Label" + spaces(63 - 14) + "CPU User [sec]" + spaces(3) +
                            "CPU System [sec]" + spaces(4) + "CPU Total [sec]" + spaces(5) +
                            "Callcount" + spaces(2) + "Total[ns]/call" + spaces(2) + "Real[sec]");
}

TEST(UtilConsumptionDump, RowsShowEachTypeInItsOwnForm)
{
    const std::vector<std::string> rows =
        rowsFor(12, kSecond,
                {
                    {{"db", 0, Info::SCOPE}, {3 * kSecond / 2, kSecond / 4, 2 * kSecond, 4}},
                    {{"t1", 26, Info::THREAD}, {kSecond / 2, 0, 3 * kSecond / 2, 0}},
                    {{"t2", 27, Info::THREAD}, {5 * kSecond, kSecond, kSecond, 3}},
                    {{"Process", 4242, Info::PROCESS}, {kSecond / 10, 0, 0, 0}},
                });
    const std::vector<std::string> expected = {
        // Scope: plain seconds, no share.
        "  1. SCOPE   db" + spaces(17) + "1.500" + spaces(14) + "0.250" + spaces(14) + "1.750" +
            spaces(14) + spaces(7) + "4" + spaces(7) + "437500000" + spaces(6) + "2.000",
        // Thread: hexadecimal id, share of the process time, no calls.
        "  2. THREAD  [0x1a] t1" + spaces(10) + "0.500(50.0%)" + spaces(7) + "0.000(0.0%)" +
            spaces(8) + "0.500(50.0%)" + spaces(7) + spaces(7) + "0" + spaces(13) + "-- " +
            spaces(6) + "1.500",
        // A share above the process time is capped.
        "  3. THREAD  [0x1b] t2" + spaces(10) + "5.000(100.0%)" + spaces(6) + "1.000(100.0%)" +
            spaces(6) + "6.000(100.0%)" + spaces(6) + spaces(7) + "3" + spaces(6) + "2000000000" +
            spaces(6) + "1.000",
        "  4. PROCESS Process 4242" + spaces(7) + "0.100(10.0%)" + spaces(7) + "0.000(0.0%)" +
            spaces(8) + "0.100(10.0%)" + spaces(7) + spaces(7) + "0" + spaces(13) + "-- " +
            spaces(6) + "0.000",
    };
    EXPECT_EQ(rows, expected);
}

TEST(UtilConsumptionDump, WithoutProcessTimeEveryShareIsZero)
{
    const std::vector<std::string> rows =
        rowsFor(10, 0,
                {{{"t", 1, Info::THREAD}, {kSecond, kSecond, 0, 1}},
                 {{"Process", 7, Info::PROCESS}, {kSecond, 0, 0, 0}}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 68), "  1. THREAD  [0x1] t" + spaces(10) + "1.000(0.0%)" +
                                         spaces(8) + "1.000(0.0%)" + spaces(8));
    EXPECT_EQ(rows[1].substr(0, 49),
              "  2. PROCESS Process 7" + spaces(8) + "1.000(0.0%)" + spaces(8));
}

TEST(UtilConsumptionDump, TypeNamesAreUpperCaseAndOutOfRangeTypesMarked)
{
    const std::vector<std::string> rows = rowsFor(
        10, kSecond, {{{"u", 5, Info::UNKNOWN}, {}}, {{"x", 5, static_cast<Info::Type>(7)}, {}}});
    ASSERT_EQ(rows.size(), 2u);
    // Neither is a thread or the process: the label is the name alone, with a share.
    EXPECT_EQ(rows[0].substr(0, 43), "  1. UNKNOWN u" + spaces(16) + "0.000(0.0%)" + spaces(2));
    EXPECT_EQ(rows[1].substr(0, 39), "  2. INVALID TYPE ENUMx" + spaces(16));
}

TEST(UtilConsumptionDump, LongLabelsKeepTheirEnd)
{
    const std::string name48(48, 'a');
    const std::string name49 = "0123" + std::string(45, 'b');
    const std::string name60 = std::string(15, 'c') + std::string(45, 'd');
    const struct {
        std::uint64_t width;
        Info info;
        std::string label;
    } cases[] = {
        {48, {name48, 0, Info::SCOPE}, name48},
        {48, {name49, 0, Info::SCOPE}, "..." + std::string(45, 'b')},
        {48, {name60, 0, Info::SCOPE}, "..." + std::string(45, 'd')},
        {48, {name48, 2, Info::THREAD}, "...a" + std::string(44, 'a')},
        {10, {"abcdefghijk", 0, Info::SCOPE}, "...efghijk"},
        // The limit never falls below three.
        {0, {"abcdef", 0, Info::SCOPE}, "..."},
        {1, {"ab", 0, Info::SCOPE}, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info.name + " width " + std::to_string(c.width));
        const std::vector<std::string> rows = rowsFor(c.width, kSecond, {{c.info, {}}});
        ASSERT_EQ(rows.size(), 1u);
        const std::size_t column = c.width + 7;
        const std::string prefix = rows[0].substr(0, 13);
        const std::string label = rows[0].substr(13, column);
        EXPECT_EQ(label, c.label + spaces(column > c.label.size() ? column - c.label.size() : 0));
        EXPECT_EQ(rows[0].substr(13 + column, 5), "0.000");
    }
}

TEST(UtilConsumptionDump, RowNumbersCountUpFromOne)
{
    std::vector<std::pair<Info, Consumption>> consumers;
    for (int i = 0; i < 12; ++i) {
        consumers.push_back({{"s" + std::to_string(i), 0, Info::SCOPE}, {}});
    }
    const std::vector<std::string> rows = rowsFor(48, kSecond, consumers);
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows[0].substr(0, 5), "  1. ");
    EXPECT_EQ(rows[11].substr(0, 5), " 12. ");
}

TEST(UtilConsumptionDump, DumpsAHandlerVisit)
{
    util::RuntimeConfig config;
    util::consumption::Handler handler(config, nullptr);
    std::ostringstream out;
    StreamDumpVisitor visitor(out, util::consumption::Handler::labelWidth);
    handler.accept(visitor);

    // At level 0 only the process is visited.
    const std::vector<std::string> lines = linesOf(out.str());
    ASSERT_EQ(lines.size(), 3u);
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(lines[2].substr(0, 5 + 8 + 55),
              "  1. PROCESS Process " + pid + spaces(55 - 8 - pid.size()));
    EXPECT_NE(lines[2].find("%)"), std::string::npos);
    EXPECT_NE(lines[2].find(spaces(13) + "-- "), std::string::npos);
}

} // namespace
