/*
 * Checks the arithmetic on second and nanosecond pairs: normalising, adding, comparing and
 * converting from nanoseconds. Results keep nsec between 0 and 999999999, so a time before zero
 * has its sign in sec alone. Operands need not be in that form.
 */
#include <zq/timespec.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr int64_t kBillion = 1000000000;

TEST(ZqTimespec, Normalize)
{
    struct Case {
        int64_t sec, nsec, wantSec, wantNsec;
    };
    // Seconds round down, not towards zero: INT64_MIN nanoseconds divide into -9223372036 s and
    // -854775808 ns, and borrowing one second gives -9223372037 and 145224192.
    const Case cases[] = {
        {7, 0, 7, 0},
        {7, 999999999, 7, 999999999},
        {5, -1, 4, 999999999},
        {0, 3500000000, 3, 500000000},
        {0, kBillion, 1, 0},
        {0, 2 * kBillion - 1, 1, 999999999},
        {0, -kBillion, -1, 0},
        {0, -999999999, -1, 1},
        {0, -1999999999, -2, 1},
        {10, -3 * kBillion, 7, 0},
        {0, INT64_MIN, -9223372037, 145224192},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.sec << "s " << tc.nsec << "ns");
        const zq_timespec t = zq_timespec_normalize(tc.sec, tc.nsec);
        EXPECT_EQ(t.sec, tc.wantSec);
        EXPECT_EQ(t.nsec, tc.wantNsec);
    }
}

TEST(ZqTimespec, AddCompareAndFromNanoseconds)
{
    zq_timespec sum = zq_timespec_add({1, 600000000}, {2, 700000000});
    EXPECT_EQ(sum.sec, 4);
    EXPECT_EQ(sum.nsec, 300000000);
    // Normalised, the operands are 0 s 999999999 ns and 3 s 1 ns; their nanoseconds make exactly
    // one second, which carries to 4 s.
    sum = zq_timespec_add({1, -1}, {0, 3 * kBillion + 1}); // operands need normalising first
    EXPECT_EQ(sum.sec, 4);
    EXPECT_EQ(sum.nsec, 0);

    struct Cmp {
        zq_timespec a, b;
        int want;
    };
    // Comparing the raw fields would mislead: {1, -kBillion + 6} is really 0 s 6 ns, just above
    // {0, 5}.
    const Cmp cmps[] = {
        {{1, 0}, {1, 0}, 0},    {{1, 0}, {0, kBillion}, 0},
        {{1, 1}, {1, 0}, 1},    {{0, 5}, {1, -kBillion + 6}, -1},
        {{-1, 0}, {0, -1}, -1}, {{3, 0}, {2, 999999999}, 1},
    };
    for (const Cmp& c : cmps) {
        EXPECT_EQ(zq_timespec_compare(c.a, c.b), c.want)
            << c.a.sec << "/" << c.a.nsec << " vs " << c.b.sec << "/" << c.b.nsec;
    }

    const zq_timespec minusOne = zq_timespec_fromNanoseconds(-1);
    EXPECT_EQ(minusOne.sec, -1);
    EXPECT_EQ(minusOne.nsec, 999999999);
    const zq_timespec big = zq_timespec_fromNanoseconds(1500000000);
    EXPECT_EQ(big.sec, 1);
    EXPECT_EQ(big.nsec, 500000000);
}

} // namespace
