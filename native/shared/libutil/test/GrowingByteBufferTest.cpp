/*
 * Checks a byte buffer that has a position, a limit and a capacity, and a function that splits
 * text into key and value pairs. Buffer tests write with put, or in place with ensureRemaining and
 * advance, then call flip so the written bytes become the readable range. They also pin exact
 * growth, refusal of oversized requests, moves, and the return of large blocks to the system. The
 * splitter is covered by one table of inputs and expected pairs.
 */
#include <util/GrowingByteBuffer.h>
#include <util/IllegalArgumentException.h>
#include <util/SplitKeyValuePairs.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

using util::GrowingByteBuffer;

// Copies the bytes from position to limit without consuming them. Call flip first: right after a
// put the position equals the limit and the result would be empty.
std::string readable(const GrowingByteBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.data()) + buffer.position(),
                       buffer.remaining());
}

TEST(UtilGrowingByteBufferTest, GrowsExactlyToWhatIsWritten)
{
    // A capacity of zero allocates nothing, so the data pointer is null.
    GrowingByteBuffer empty(0);
    EXPECT_EQ(nullptr, empty.data());
    EXPECT_EQ(0U, empty.capacity());

    GrowingByteBuffer buffer(4);
    EXPECT_EQ(4U, buffer.capacity());
    // Growth is exact: 4 becomes 10, not a doubled size. The returned pointer addresses the first
    // byte just written.
    unsigned char* at = buffer.put("0123456789", 10);
    EXPECT_EQ(10U, buffer.capacity());
    EXPECT_EQ(buffer.data(), at);
    EXPECT_EQ(10U, buffer.position());
    EXPECT_EQ(10U, buffer.limit());
    EXPECT_EQ(0U, buffer.remaining());

    at = buffer.put("ab", 2);
    // Compared with a fresh data() because growth may have moved the block, leaving earlier
    // pointers stale.
    EXPECT_EQ(buffer.data() + 10, at);
    EXPECT_EQ(12U, buffer.capacity());
    EXPECT_EQ(buffer.position(), buffer.limit());

    // Sets the limit to the old position, 12, and the position to 0.
    buffer.flip();
    EXPECT_EQ(0U, buffer.position());
    EXPECT_EQ(12U, buffer.remaining());
    EXPECT_EQ("0123456789ab", readable(buffer));

    buffer.clear();
    EXPECT_EQ(0U, buffer.remaining());
    EXPECT_EQ(12U, buffer.capacity());
    buffer.put("xy", 2); // no growth while the capacity suffices
    EXPECT_EQ(12U, buffer.capacity());
    buffer.flip();
    EXPECT_EQ("xy", readable(buffer));
}

TEST(UtilGrowingByteBufferTest, KeepsEveryByteAcrossManyGrowths)
{
    GrowingByteBuffer buffer;
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        // Lengths run from 0 to 36, so empty writes are part of the mix.
        const std::string piece(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26));
        buffer.put(piece.data(), piece.size());
        expected += piece;
    }
    // A writer that produces bytes in place.
    buffer.ensureRemaining(5);
    // The address is taken after ensureRemaining, which may replace the block. The copied bytes
    // count as written once advance has moved the position over them.
    std::memcpy(buffer.data() + buffer.position(), "tail!", 5);
    buffer.advance(5);
    expected += "tail!";
    EXPECT_EQ(expected.size(), buffer.capacity());
    buffer.flip();
    EXPECT_EQ(expected, readable(buffer));

    // Reading moves the position without touching the limit.
    buffer.advance(3);
    EXPECT_EQ(expected.size() - 3, buffer.remaining());
    EXPECT_EQ(expected.size(), buffer.limit());
}

TEST(UtilGrowingByteBufferTest, AdvanceStaysWithinTheCapacity)
{
    GrowingByteBuffer buffer(16);
    buffer.put("abcd", 4);
    buffer.flip();
    buffer.advance(2);
    // From position 2 to 8 with a capacity of 16; the limit rises from 4 to 8.
    buffer.advance(6); // past the limit: the limit follows
    EXPECT_EQ(8U, buffer.position());
    EXPECT_EQ(8U, buffer.limit());

    // Past the capacity would make unallocated bytes readable.
    EXPECT_THROW(buffer.advance(9), util::IllegalArgumentException);
    // Adding the largest size_t to position 8 wraps round to 7, so a check on the plain sum would
    // let this through.
    EXPECT_THROW(buffer.advance(std::numeric_limits<std::size_t>::max()),
                 util::IllegalArgumentException);
    EXPECT_EQ(8U, buffer.position());
    EXPECT_EQ(8U, buffer.limit());
    buffer.advance(8);
    EXPECT_EQ(16U, buffer.limit());
}

TEST(UtilGrowingByteBufferTest, OverflowingRequestsFailWithoutChange)
{
    GrowingByteBuffer buffer(8);
    buffer.put("abc", 3);
    // Position 3 plus the maximum wraps to 2, which would seem to fit in 8 bytes. The request must
    // be refused before anything is allocated or copied.
    EXPECT_THROW(buffer.ensureRemaining(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
    // The source holds a single character and its terminator, so the size has to be rejected
    // before copying starts.
    EXPECT_THROW(buffer.put("x", std::numeric_limits<std::size_t>::max() - 1), std::bad_alloc);
    EXPECT_EQ(8U, buffer.capacity());
    EXPECT_EQ(3U, buffer.position());
    buffer.flip();
    EXPECT_EQ("abc", readable(buffer));
}

// Large blocks are pages of their own: the bytes survive growth from a small block into a
// large one and between large ones, and a released large block is gone from the address space
// at once (malloc would keep it in its arena).
TEST(UtilGrowingByteBufferTest, LargeBlocksKeepTheirBytesAndGoBackWhenReleased)
{
    GrowingByteBuffer buffer(1000);
    std::string expected;
    // These are total sizes, and each piece fills the gap to the next: 5000, then 126071, then 1
    // and 1. The three middle values straddle 128 KiB.
    for (const std::size_t size : {5000u, 131071u, 131072u, 131073u, 300000u, 2000000u}) {
        const std::string piece(size - expected.size(), static_cast<char>('a' + size % 26));
        buffer.put(piece.data(), piece.size());
        expected += piece;
        ASSERT_EQ(buffer.capacity(), size);
    }
    GrowingByteBuffer moved(std::move(buffer));
    moved.flip();
    EXPECT_EQ(readable(moved), expected);

    // Address and length are saved now, because release replaces the block and the test must still
    // probe the old range.
    unsigned char* large = moved.data();
    const std::size_t length = moved.capacity();
    // mincore fills one byte per page, so the length is rounded up: 2000000 bytes need 489 pages
    // of 4096.
    std::vector<unsigned char> residency((length + 4095) / 4096);
    // Succeeds just for a page-aligned, mapped range, so this also proves that the block starts on
    // a page boundary.
    ASSERT_EQ(::mincore(large, length, residency.data()), 0);
    moved.release(64 * 1024);
    EXPECT_EQ(moved.capacity(), 64u * 1024u);
    EXPECT_EQ(moved.remaining(), 0u);
    // For an unmapped range mincore fails with ENOMEM, which shows the pages were really given
    // back.
    EXPECT_EQ(::mincore(large, length, residency.data()), -1);
    EXPECT_EQ(errno, ENOMEM);
    // A released buffer grows again.
    const std::string again(200000, 'z');
    moved.put(again.data(), again.size());
    moved.flip();
    EXPECT_EQ(readable(moved), again);
}

TEST(UtilGrowingByteBufferTest, MovingHandsTheBytesOver)
{
    GrowingByteBuffer source(4);
    source.put("data", 4);
    GrowingByteBuffer target(std::move(source));
    EXPECT_EQ(nullptr, source.data());
    EXPECT_EQ(0U, source.capacity());
    EXPECT_EQ(0U, source.position());
    target.flip();
    EXPECT_EQ("data", readable(target));

    // Assignment replaces the block of 100 bytes instead of copying into it, so the capacity drops
    // to 4.
    GrowingByteBuffer other(100);
    other = std::move(target);
    EXPECT_EQ(4U, other.capacity());
    EXPECT_EQ("data", readable(other));
    source.put("again", 5); // the moved-from buffer is usable
    EXPECT_EQ(5U, source.capacity());
}

// ---------------------------------------------------------------------------------------------

TEST(UtilSplitKeyValuePairsTest, SplitsTokensAtTheirFirstSeparator)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* text;
        const char* delimiters;
        const char* separators;
        Pairs expected;
    };
    // Runs of delimiters collapse, and a token without a separator gets an empty value. In "a=b=c
    // = x" the first token splits at its first "=", giving "b=c" as value, and the lone "=" yields
    // no pair because key and value are both empty. An empty key with a value is kept, as are
    // repeated keys, in input order.
    const Case cases[] = {
        {"  a=1   b=2  c  ", " ", "=", {{"a", "1"}, {"b", "2"}, {"c", ""}}},
        {"a=b=c = x", " ", "=", {{"a", "b=c"}, {"x", ""}}},
        {"=v k= k=again", " ", "=", {{"", "v"}, {"k", ""}, {"k", "again"}}},
        {"", " ", "=", {}},
        {"   \t ", " ", "=", {}},
        {"\ta=1 b=2\n", " ", "=", {{"a", "1"}, {"b", "2"}}}, // white space trimmed at the ends
        {"a=1,b:2;;c", ",;", "=:", {{"a", "1"}, {"b", "2"}, {"c", ""}}},
        {"a=1 b", " ", "", {{"a=1", ""}, {"b", ""}}},
        {"a=1\tb=2", " ", "=", {{"a", "1\tb=2"}}}, // only the given delimiters separate
        {"a,b", "", "=", {{"a,b", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, util::splitKeyValuePairs(c.text, c.delimiters, c.separators));
    }
}

} // namespace
