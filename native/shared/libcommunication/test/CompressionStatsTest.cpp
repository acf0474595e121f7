/*
 * Checks the size texts, the periodic log line of CompressionStats and the reading of compression
 * kinds from text. The statistics take their time from a function, so the tests move a local
 * variable forward in nanoseconds instead of waiting. Records add to an interval and to an overall
 * count; writing a line starts a new interval.
 */
#include "LogTestSupport.h"

#include <communication/CompressionSettings.h>
#include <communication/CompressionStats.h>

#include <gtest/gtest.h>

#include <cstdint>

using communication::CompressionStats;

TEST(CompressionStatsTest, SizeTextsChangeUnitAtEachPowerOf1024)
{
    // The unit is chosen before rounding, so 1048575 bytes, one short of a MiB, read as 1024.00
    // KiB. GiB is the largest unit: 5 TiB become 5120.00 GiB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1048575, "1024.00 KiB"},
        {1048576, "1.00 MiB"},
        {1073741824, "1.00 GiB"},
        {5ull << 40, "5120.00 GiB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(CompressionStats::sizeText(bytes), text) << bytes;
    }
}

TEST(CompressionStatsTest, WritesOneLineAMinuteWhileDebuggingAndKeepsCountingOtherwise)
{
    logtest::RecordingLog log(util::Log::LEVEL_FINEST);
    std::int64_t now = 1000;
    CompressionStats stats(&log, "SYNC", [&now] { return now; });

    now += 60000000000;
    // Exactly one minute after construction is already enough for a line. The ratio is compressed
    // to original size, 1024 / 4096 = 0.250.
    stats.record("zstd", 4096, 1024, true);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text,
              "[compression] SYNC : 'zstd', Interval[Msgs(1), Size(4.00 KiB => 1.00 KiB), "
              "Ratio(0.250)], Overall[Msgs(1), Size(4.00 KiB => 1.00 KiB), Ratio=0.250]");
    EXPECT_EQ(log.lines()[0].level, util::Log::LEVEL_DEBUG);

    // Within the minute: nothing. With the flag cleared: nothing however long, and the
    // interval keeps growing.
    now += 59999999999;
    // One nanosecond short of a minute since the last line, so this is just counted.
    stats.record("zstd", 1000, 1000, true);
    now += 600000000000;
    stats.record("zstd", 1000, 1000, false);
    EXPECT_EQ(log.lines().size(), 1u);
    stats.record("none", 0, 0, true);
    ASSERT_EQ(log.lines().size(), 2u);
    // The interval holds the two records of 1000 bytes and the empty one: 2000 bytes, or 1.95 KiB.
    // Overall, 4096 + 2000 = 6096 and 1024 + 2000 = 3024 bytes give 0.496. The name is that of the
    // record that triggered the line.
    EXPECT_EQ(log.lines()[1].text,
              "[compression] SYNC : 'none', Interval[Msgs(3), Size(1.95 KiB => 1.95 KiB), "
              "Ratio(1.000)], Overall[Msgs(4), Size(5.95 KiB => 2.95 KiB), Ratio=0.496]");
}

TEST(CompressionStatsTest, ALogWithoutDebugNeitherWritesNorResetsTheInterval)
{
    logtest::RecordingLog log(util::Log::LEVEL_NONE);
    std::int64_t now = 0;
    CompressionStats stats(&log, "JUMBO-ASYNC", [&now] { return now; });
    now = 120000000000;
    // Two minutes have passed, but the log takes no debug lines: the message is counted and the
    // interval stays open.
    stats.record("snappy", 0, 0, true);
    EXPECT_TRUE(log.lines().empty());
    log.setLevel(util::Log::LEVEL_FINEST);
    stats.record("snappy", 0, 0, true);
    ASSERT_EQ(log.lines().size(), 1u);
    // The clock has not moved since, so the line shows that the interval was not restarted. Zero
    // bytes give a ratio of 1.000 instead of a division by zero.
    EXPECT_EQ(log.lines()[0].text,
              "[compression] JUMBO-ASYNC: 'snappy', Interval[Msgs(2), Size(0 B => 0 B), "
              "Ratio(1.000)], Overall[Msgs(2), Size(0 B => 0 B), Ratio=1.000]");
}

TEST(CompressionStatsTest, KindsReadFromTextInAnyCase)
{
    using namespace communication;
    EXPECT_EQ(compressionKindFromText("ZsTd"), COMPRESSION_ZSTD);
    EXPECT_EQ(compressionKindFromText("SNAPPY"), COMPRESSION_SNAPPY);
    // Unknown names, like the empty text, turn compression off rather than raise an error.
    EXPECT_EQ(compressionKindFromText("gzip"), COMPRESSION_NONE);
    EXPECT_EQ(compressionKindFromText(""), COMPRESSION_NONE);
    EXPECT_STREQ(compressionKindName(7), "-");
    // The negative number and the last text are taken over unchanged, and the comparison below
    // includes that text.
    const auto settings = CompressionSettings::fromProperties("Snappy", -5, "zstd");
    EXPECT_EQ(settings, (CompressionSettings{COMPRESSION_SNAPPY, -5, "zstd"}));
    EXPECT_NE(settings, (CompressionSettings{COMPRESSION_SNAPPY, -5, ""}));
}
