/*
 * Pins down how a tuple of strings is laid out in a caller's byte buffer: a big-endian 16-bit
 * count, then for each string a big-endian 16-bit length and its bytes. Writing is checked by
 * comparing raw bytes, the reported used size and marker bytes that must survive, so both the
 * result and its limits are visible. Reading is checked on data from a previous write and on
 * hand-made bytes that are cut short, oversized or followed by extra bytes. A failed write still
 * reports how far it came, and a failed read keeps the strings found before the failure.
 */
#include <basics/string/StringTupleBuffer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using basics::string::StringTupleBuffer;
using Status = StringTupleBuffer::Status;

// Takes ints so that the expected bytes can be written as plain literals; each is narrowed to its
// low eight bits.
std::vector<std::uint8_t> bytesStringTupleBuffer(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// A buffer filled with a marker, so that writes beyond the reported end show.
struct Buffer {
    // The tuple is told only size bytes while the storage has eight more, so an overrun lands in
    // memory the test owns and can inspect.
    explicit Buffer(std::size_t size) : storage(size + 8, 0xee), tuple(storage.data(), size) {}

    std::vector<std::uint8_t> head(std::size_t n) const
    {
        return {storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    // Scans to the end of the storage, the eight spare bytes included. A stray write of 0xee
    // itself would go unnoticed.
    bool untouchedFrom(std::size_t offset) const
    {
        for (std::size_t i = offset; i < storage.size(); ++i) {
            if (storage[i] != 0xee) {
                return false;
            }
        }
        return true;
    }

    // Must stay declared before tuple: members are initialised in this order, and tuple is built
    // from storage.data().
    std::vector<std::uint8_t> storage;
    StringTupleBuffer tuple;
};

TEST(BasicsStringTuple, WritesTheWireForm)
{
    Buffer buffer(16);
    // A value no case expects, so a write that leaves used alone is noticed.
    std::uint64_t used = 99;
    EXPECT_EQ(buffer.tuple.write({"a", ""}, used), Status::SUCCESS);
    // Count 2, then 2 + 1 for "a" and 2 + 0 for the empty string: 7 bytes.
    EXPECT_EQ(used, 7U);
    EXPECT_EQ(buffer.head(7), bytesStringTupleBuffer({0x00, 0x02, 0x00, 0x01, 0x61, 0x00, 0x00}));
    EXPECT_TRUE(buffer.untouchedFrom(7));

    Buffer empty(4);
    // An empty tuple still takes the two bytes of its count.
    EXPECT_EQ(empty.tuple.write({}, used), Status::SUCCESS);
    EXPECT_EQ(used, 2U);
    EXPECT_EQ(empty.head(2), bytesStringTupleBuffer({0, 0}));
}

TEST(BasicsStringTuple, WriteStopsAtTheEndOfTheBuffer)
{
    std::uint64_t used = 99;
    {
        // Room for the length but not the string: the length is stored and counted.
        Buffer buffer(6);
        // Count and length take 4 of the 6 bytes, and the 2 left cannot hold the 5 characters.
        EXPECT_EQ(buffer.tuple.write({"hello"}, used), Status::TOO_SMALL);
        EXPECT_EQ(used, 4U);
        EXPECT_EQ(buffer.head(4), bytesStringTupleBuffer({0x00, 0x01, 0x00, 0x05}));
        EXPECT_TRUE(buffer.untouchedFrom(6));
    }
    {
        // No room for the second length.
        Buffer buffer(5);
        // The count, the first length and "a" fill 2 + 2 + 1 = 5 bytes exactly.
        EXPECT_EQ(buffer.tuple.write({"a", "b"}, used), Status::TOO_SMALL);
        EXPECT_EQ(used, 5U);
        EXPECT_TRUE(buffer.untouchedFrom(5));
    }
    {
        Buffer buffer(1);
        // One byte cannot hold the count, so nothing is written. used still holds 5 from the case
        // before, which shows that the call resets it.
        EXPECT_EQ(buffer.tuple.write({"a"}, used), Status::TOO_SMALL);
        EXPECT_EQ(used, 0U);
        EXPECT_TRUE(buffer.untouchedFrom(0));
    }
    StringTupleBuffer null(nullptr, 100);
    EXPECT_EQ(null.write({"a"}, used), Status::NULL_BUFFER);
    EXPECT_EQ(used, 0U);
}

TEST(BasicsStringTuple, WriteLimits)
{
    std::uint64_t used = 0;
    {
        // 131072 bytes would hold all three strings, so the failure comes from the length limit
        // and not from lack of room.
        Buffer buffer(1 << 17);
        const std::vector<std::string> strings = {"ab", std::string(65536, 'x'), "c"};
        EXPECT_EQ(buffer.tuple.write(strings, used), Status::STRING_TOO_LONG);
        // Count 2 plus 2 + 2 for "ab". The write stops before the length of the long string.
        EXPECT_EQ(used, 6U);
    }
    {
        // A string of exactly 65535 bytesStringTupleBuffer still fits the length field.
        Buffer buffer(65537);
        // The string needs 2 + 2 + 65535 = 65539 bytes; this buffer is two short.
        EXPECT_EQ(buffer.tuple.write({std::string(65535, 'y')}, used), Status::TOO_SMALL);
        Buffer bigger(65539);
        EXPECT_EQ(bigger.tuple.write({std::string(65535, 'y')}, used), Status::SUCCESS);
        EXPECT_EQ(used, 65539U);
    }
    {
        const std::vector<std::string> strings(65536, "");
        // Sized for all 65536 strings, one more than a 16-bit count can express, so again room is
        // not the cause.
        Buffer buffer(2 + 2 * 65536);
        EXPECT_EQ(buffer.tuple.write(strings, used), Status::TOO_MANY_STRINGS);
        // The first 65535 strings are written with a matching count, which is why the read below
        // succeeds on the shortened tuple.
        EXPECT_EQ(used, 2U + 2U * 65535U);
        EXPECT_EQ(buffer.head(2), bytesStringTupleBuffer({0xff, 0xff}));
        std::vector<std::string_view> views;
        EXPECT_EQ(buffer.tuple.read(views), Status::SUCCESS);
        EXPECT_EQ(views.size(), 65535U);
    }
}

TEST(BasicsStringTuple, ReadsViewsIntoTheBuffer)
{
    Buffer buffer(64);
    std::uint64_t used = 0;
    // The explicit length 3 keeps the NUL inside the string; without it the constructor would stop
    // after "a".
    const std::vector<std::string> strings = {"service.name", "", std::string("a\0b", 3)};
    ASSERT_EQ(buffer.tuple.write(strings, used), Status::SUCCESS);

    // A view already in the list shows that read appends and does not clear.
    std::vector<std::string_view> views = {"kept"};
    EXPECT_EQ(StringTupleBuffer(buffer.storage.data(), used).read(views), Status::SUCCESS);
    ASSERT_EQ(views.size(), 4U);
    EXPECT_EQ(views[0], "kept");
    for (std::size_t i = 0; i < strings.size(); ++i) {
        EXPECT_EQ(views[i + 1], strings[i]);
    }
    const auto* begin = reinterpret_cast<const char*>(buffer.storage.data());
    // The first string starts after the count and its own length, at offset 4. Equal addresses
    // prove that nothing was copied, so the views are valid only as long as the buffer is.
    EXPECT_EQ(views[1].data(), begin + 4);
}

TEST(BasicsStringTuple, ReadOfCutOrTinyData)
{
    // The count promises two strings, but the data ends after the first.
    std::vector<std::uint8_t> cut = bytesStringTupleBuffer({0x00, 0x02, 0x00, 0x01, 0x61});
    std::vector<std::string_view> views;
    EXPECT_EQ(StringTupleBuffer(cut.data(), cut.size()).read(views), Status::TOO_SMALL);
    ASSERT_EQ(views.size(), 1U);
    EXPECT_EQ(views[0], "a");

    // A length beyond the data.
    std::vector<std::uint8_t> longLength = bytesStringTupleBuffer({0x00, 0x01, 0xff, 0xff, 0x61});
    views.clear();
    EXPECT_EQ(StringTupleBuffer(longLength.data(), longLength.size()).read(views),
              Status::TOO_SMALL);
    EXPECT_TRUE(views.empty());

    // Data too short for a count reads as an empty tuple with SUCCESS, unlike a cut after the
    // count, which gives TOO_SMALL.
    std::uint8_t one = 0x05;
    EXPECT_EQ(StringTupleBuffer(&one, 1).read(views), Status::SUCCESS);
    EXPECT_TRUE(views.empty());
    EXPECT_EQ(StringTupleBuffer(nullptr, 10).read(views), Status::NULL_BUFFER);

    // Bytes after the last string are ignored.
    std::vector<std::uint8_t> trailing = bytesStringTupleBuffer({0x00, 0x00, 0x41, 0x42});
    EXPECT_EQ(StringTupleBuffer(trailing.data(), trailing.size()).read(views), Status::SUCCESS);
    EXPECT_TRUE(views.empty());
}

TEST(BasicsStringTuple, PutUint16StaysInside)
{
    Buffer buffer(4);
    // Offset 2 is the last at which two bytes fit into four.
    buffer.tuple.putUint16(2, 0x1234);
    EXPECT_EQ(buffer.head(4), bytesStringTupleBuffer({0xee, 0xee, 0x12, 0x34}));
    // The second byte would fall on offset 4, just past the end; the next call lies far beyond it.
    buffer.tuple.putUint16(3, 0xabcd);
    buffer.tuple.putUint16(400, 0xabcd);
    EXPECT_TRUE(buffer.untouchedFrom(4));
    // There is nothing to compare here: the call passes by returning without touching the null
    // address.
    StringTupleBuffer(nullptr, 4).putUint16(0, 1);
}

} // namespace
