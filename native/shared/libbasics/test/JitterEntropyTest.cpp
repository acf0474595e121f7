#include <basics/random/JitterEntropy.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

using basics::random::JitterEntropy;

namespace {

std::int64_t g_fakeNow = 0;
std::int64_t g_fakeStep = 0;

std::int64_t fakeClock() noexcept
{
    const std::int64_t now = g_fakeNow;
    g_fakeNow += g_fakeStep;
    return now;
}

} // namespace

TEST(JitterEntropyTest, SamplesAreClockDifferencesHashedWithSeed123)
{
    const auto table = std::make_unique<std::uint8_t[]>(JitterEntropy::TABLE_SIZE);

    // A clock that stands still: 64 zero samples, a weak but valid value.
    g_fakeNow = 1'700'000'000'000'000'000;
    g_fakeStep = 0;
    JitterEntropy frozen(table.get(), fakeClock);
    EXPECT_EQ(frozen.collect(), 0xfdb96a8091dd076bULL);
    EXPECT_EQ(frozen.last(), 1'700'000'000'000'000'000);

    // 1000 ns per reading: every sample is 1000 and last ends at the 64th reading.
    g_fakeNow = 5000;
    g_fakeStep = 1000;
    JitterEntropy steady(table.get(), fakeClock);
    EXPECT_EQ(steady.collect(), 0xcdac2173098edf41ULL);
    EXPECT_EQ(steady.last(), 5000 + 64 * 1000);
}

TEST(JitterEntropyTest, StaysInsideItsTable)
{
    // Exactly TABLE_SIZE bytes: the sanitizer reports any access beyond them.
    const auto table = std::make_unique<std::uint8_t[]>(JitterEntropy::TABLE_SIZE);
    JitterEntropy jitter(table.get());
    jitter.collect();
    SUCCEED();
}
