/*
 * Exercises the reading of the XML report that glibc's malloc_info writes, and the totals derived
 * from it. Most tests feed a fixed report through a memory stream, which allows exact figures for
 * each arena and for the process. Altered copies of that report show that an unexpected layout
 * leads to an error naming the line instead of a plausible but wrong number. The last test reads
 * the running process and compares the totals obtained with and without mallinfo2.
 */
#include <osapi/MallocInfo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using osapi::MallocArenaInfo;
using osapi::MallocTotals;

/// The report as the allocator writes it: two heaps, then the process-wide lines.
const std::string TWO_HEAPS = R"(<malloc version="1">
<heap nr="0">
<sizes>
  <size from="17" to="32" total="64" count="2"/>
  <size from="33" to="48" total="96" count="2"/>
  <unsorted from="1000" to="2000" total="1500" count="1"/>
</sizes>
<total type="fast" count="2" size="64"/>
<total type="rest" count="4" size="5000"/>
<system type="current" size="135168"/>
<system type="max" size="135168"/>
<aspace type="total" size="135168"/>
<aspace type="mprotect" size="135168"/>
</heap>
<heap nr="1">
<sizes>
</sizes>
<total type="fast" count="0" size="0"/>
<total type="rest" count="1" size="1000"/>
<system type="current" size="200000"/>
<system type="max" size="200000"/>
<aspace type="total" size="200000"/>
<aspace type="mprotect" size="200000"/>
<aspace type="subheaps" size="1"/>
</heap>
<total type="fast" count="2" size="64"/>
<total type="rest" count="5" size="6000"/>
<total type="mmap" count="2" size="40000"/>
<system type="current" size="335168"/>
<system type="max" size="335168"/>
<aspace type="total" size="335168"/>
<aspace type="mprotect" size="335168"/>
</malloc>
)";

// Lets a unique_ptr close a C stream. unique_ptr doesn't call its deleter for a null pointer, so a
// failed fmemopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

/// Parses the text through a memory stream, as a report on disk would be read.
tl::expected<osapi::MallocInfo, util::Result> parse(std::string text)
{
    // The stream reads directly from the text's memory. The text is a parameter of its own,
    // writable as fmemopen's signature asks, and it outlives the stream, which is destroyed first.
    const std::unique_ptr<std::FILE, FileCloser> file(::fmemopen(text.data(), text.size(), "r"));
    if (!file) {
        return tl::unexpected(util::Result("fmemopen failed in the test"));
    }
    return osapi::mallocInfo(file.get());
}

TEST(OsapiMallocInfoTest, SumsHeapsAndTotalsOfAReport)
{
    // In heap 0 the free bytes are 64 fast and 5000 rest, together 5064. Its bins hold 64 + 96 +
    // 1500 = 1660 of them, which leaves 3404. Heap 1 has no bins, so all of its 1000 free bytes
    // remain.
    const auto info = parse(TWO_HEAPS);
    ASSERT_TRUE(info.has_value()) << info.error().toString();
    // Per heap: its system size, that minus its free bytes, and the free bytes not in bins.
    EXPECT_THAT(info->arenas,
                ::testing::ElementsAre(MallocArenaInfo{135168, 135168 - 5064, 5064 - 1660},
                                       MallocArenaInfo{200000, 199000, 1000}));
    // The mapped blocks count as system memory and are never free.
    EXPECT_EQ((MallocTotals{335168 + 40000, 335168 + 40000 - 6064, 2, 40000}), info->totals);

    // The table numbers the arenas from 0 and ends with the totals row.
    const std::string table = fmt::format("{}", *info);
    // The totals row leaves the column of the largest free block blank. Its 375168 system bytes
    // are 335168 plus 40000 mapped bytes; taking off the 64 + 6000 free bytes gives 369104 in use.
    EXPECT_EQ(fmt::format("{:<6}{:>14}{:>14}{:>20}{:>14}{:>14}\n"
                          "0             135168        130104                3404\n"
                          "1             200000        199000                1000\n"
                          "Total         375168        369104                                 2"
                          "         40000",
                          "Arena", "System bytes", "In-use bytes", "Largest free block",
                          "mmap regions", "mmap bytes"),
              table);
}

TEST(OsapiMallocInfoTest, AnotherLayoutIsAParseErrorNotAWrongNumber)
{
    struct Case {
        const char* name;
        std::string report;
        std::string error;
    };
    // Changes the first occurrence only, which decides the line expected in the error. The
    // searched text must exist: otherwise find returns npos and replace throws.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<Case> cases = {
        {"version 2", replaced(TWO_HEAPS, "version=\"1\"", "version=\"2\""),
         "mallocInfo: parse error in line 1"},
        {"version not first", replaced(TWO_HEAPS, "version=\"1\"", "x=\"0\" version=\"1\""),
         "mallocInfo: parse error in line 1"},
        {"no version", "<malloc>\n</malloc>\n", "mallocInfo: parse error in line 1"},
        {"fifth level", replaced(TWO_HEAPS, "count=\"2\"/>", "count=\"2\"><bin/></size>"),
         "mallocInfo: parse error in line 4"},
        {"mmap total inside a heap",
         replaced(TWO_HEAPS, "<total type=\"fast\" count=\"0\"",
                  "<total type=\"mmap\" count=\"0\""),
         "mallocInfo: parse error in line 18"},
        {"unknown total type", replaced(TWO_HEAPS, "<total type=\"mmap\"", "<total type=\"huge\""),
         "mallocInfo: parse error in line 28"},
        {"unknown system type",
         replaced(TWO_HEAPS, "<system type=\"max\" size=\"135168\"",
                  "<system type=\"peak\" size=\"135168\""),
         "mallocInfo: parse error in line 11"},
        {"size not a number", replaced(TWO_HEAPS, "size=\"5000\"", "size=\"5000k\""),
         "mallocInfo: parse error in line 9"},
        {"negative size", replaced(TWO_HEAPS, "size=\"5000\"", "size=\"-5000\""),
         "mallocInfo: parse error in line 9"},
        {"number beyond 64 bits",
         replaced(TWO_HEAPS, "total=\"64\"", "total=\"18446744073709551616\""),
         "mallocInfo: parse error in line 4"},
        {"sum beyond 64 bits", replaced(TWO_HEAPS, "total=\"96\"", "total=\"9223372036854775807\""),
         "mallocInfo: parse error in line 5"},
        {"totals beyond 64 bits",
         replaced(TWO_HEAPS, "<system type=\"current\" size=\"335168\"",
                  "<system type=\"current\" size=\"9223372036854775807\""),
         "mallocInfo: sizes out of range"},
        {"bin total missing", replaced(TWO_HEAPS, "total=\"96\" ", ""),
         "mallocInfo: parse error in line 5"},
        {"heap without number", replaced(TWO_HEAPS, "<heap nr=\"1\">", "<heap>"),
         "mallocInfo: parse error in line 15"},
        {"cut short", TWO_HEAPS.substr(0, TWO_HEAPS.find("<heap nr=\"1\">")),
         "mallocInfo: parse error in line 15"},
        {"not XML", "malloc version=1\n", "mallocInfo: parse error in line 1"},
        {"empty", "", "mallocInfo: parse error in line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = parse(c.report);
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(c.error, info.error().message());
        // These errors come from the content and not from a system call, so there is no errno to
        // pass on and the message alone tells them apart.
        EXPECT_EQ(0, info.error().code());
    }
}

TEST(OsapiMallocInfoTest, NumbersOutsideHeapAndMallocAreIgnored)
{
    // A total inside <sizes> and a system line inside an unknown element count nowhere.
    const auto info = parse("<malloc version=\"1\"><heap nr=\"0\"><sizes>"
                            "<total type=\"mmap\" count=\"1\" size=\"5\"/></sizes>"
                            "<system type=\"current\" size=\"100\"/>"
                            "<extra><system type=\"odd\"/></extra></heap>"
                            "<system type=\"current\" size=\"100\"/></malloc>");
    // Directly under a heap an unknown system type is a parse error, as the table above shows;
    // inside the extra element it isn't looked at. The report stands on a single line, so the
    // parser can't depend on line breaks.
    ASSERT_TRUE(info.has_value()) << info.error().toString();
    EXPECT_THAT(info->arenas, ::testing::ElementsAre(MallocArenaInfo{100, 100, 0}));
    EXPECT_EQ((MallocTotals{100, 100, 0, 0}), info->totals);
}

TEST(OsapiMallocInfoTest, ReadErrorIsReported)
{
    char buffer[16];
    // A stream opened for writing fails on the first read with an error, not with an end of file.
    // The two must be kept apart, because a report that merely ends too early is a parse error.
    const std::unique_ptr<std::FILE, FileCloser> writeOnly(::fmemopen(buffer, sizeof buffer, "w"));
    ASSERT_TRUE(writeOnly);
    const auto info = osapi::mallocInfo(writeOnly.get());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ("mallocInfo: could not read", info.error().message());
}

TEST(OsapiMallocInfoTest, TotalsFormatAsSentenceOrTableRow)
{
    const MallocTotals totals{100, 60, 2, 40};
    EXPECT_EQ("Memory total (incl. mmap): system bytes = 100, in use bytes = 60, mmap regions = "
              "2, mmap bytes = 40",
              fmt::format("{:e}", totals));
    // Built from the column widths: 6 for the label, 14 for each number and 20 blanks for the
    // empty column. For 100 that means 11 blanks and three digits.
    const std::string row = "Total " + std::string(11, ' ') + "100" + std::string(12, ' ') + "60" +
                            std::string(20, ' ') + std::string(13, ' ') + "2" +
                            std::string(12, ' ') + "40";
    EXPECT_EQ(row, fmt::format("{:t}", totals));
    // Without a format letter the table row is used, the same as with t.
    EXPECT_EQ(row, fmt::format("{}", totals));
}

TEST(OsapiMallocInfoTest, ThisProcessAgreesWithAndWithoutMallinfo2)
{
    const auto report = osapi::readMallocInfo();
    ASSERT_TRUE(report.has_value()) << report.error().toString();
    EXPECT_FALSE(report->arenas.empty()) << "the main arena is always there";
    // The figures of a live process change, so only their order is checked: mapped blocks are part
    // of the bytes in use, and those are part of the system bytes.
    EXPECT_GE(report->totals.systemBytes, report->totals.inUseBytes);
    EXPECT_GE(report->totals.inUseBytes, report->totals.mmapBytes);

    // The symbol lookup finds mallinfo2 here; both paths count the same memory.
    const auto fromMallinfo2 = osapi::mallocTotals();
    ASSERT_TRUE(fromMallinfo2.has_value()) << fromMallinfo2.error().toString();
    // Null takes the place of the function found by the lookup, which forces the path for a C
    // library without mallinfo2.
    const auto withoutMallinfo2 = osapi::detail::mallocTotals(nullptr);
    ASSERT_TRUE(withoutMallinfo2.has_value()) << withoutMallinfo2.error().toString();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer serves this process's allocations, so the C library's heap stands still
    // between the readings.
    EXPECT_EQ(report->totals, *fromMallinfo2);
    // An ordinary build can't ask for equal figures, since allocations made between the readings
    // may change them.
    EXPECT_EQ(report->totals, *withoutMallinfo2);
#endif
}

} // namespace
