/*
 * Tests a buffer that builds protobuf messages back to front: its bytes are stored reversed, so
 * the field written last comes first on the wire. Most tests write fields, turn the content round
 * with wire::finished and compare hex text, or read it back with wire::parse. The others follow
 * the two counters, size() and currentLength(), and the capacity through growth, roll-back and
 * reset. Nested messages need a pushMessageStart before their content and a finishNestedField
 * after it.
 */
#include "WireReader.h"

#include <protostream/OutputBuffer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using protostream::OutputBuffer;

namespace {

// Asks for capacity 0, so no case relies on room set aside beforehand, and checks that the writer
// closed each message it opened. The result is in wire order, not in the order of the calls.
std::string written(const std::function<void(OutputBuffer&)>& write)
{
    OutputBuffer buffer(0);
    write(buffer);
    EXPECT_EQ(0u, buffer.openMessages());
    return wire::hex(wire::finished(buffer));
}

std::string repeat(char c, std::size_t n)
{
    return std::string(n, c);
}

} // namespace

TEST(OutputBufferTest, VarintSizeFollowsTheHighestBit)
{
    // Takes the smallest value with this highest bit, its neighbour with bit 0 set, and the
    // largest. For bit 63 the shift of 2 wraps to 0, and subtracting 1 gives all ones, the largest
    // 64-bit value.
    for (int bit = 0; bit < 64; ++bit) {
        for (std::uint64_t v : {std::uint64_t{1} << bit, (std::uint64_t{1} << bit) | 1,
                                (std::uint64_t{2} << bit) - 1}) {
            std::uint32_t expected = 1;
            // One byte carries 7 bits: 127 >> 7 is 0 and stays at 1 byte, 128 >> 7 is 1 and makes
            // 2.
            for (std::uint64_t rest = v >> 7; rest != 0; rest >>= 7) {
                ++expected;
            }
            ASSERT_EQ(expected, OutputBuffer::varintSize(v)) << v;
        }
    }
    // Zero has no highest bit, so the loop can't reach it, yet it still takes one byte.
    EXPECT_EQ(1u, OutputBuffer::varintSize(0));
}

TEST(OutputBufferTest, WireBytesOfEachFieldKind)
{
    // 127 is the last length that fits a one-byte prefix (7f), 128 the first that needs two (80
    // 01). Field 15 below keeps the tag at one byte: 15 * 8 + 2 = 0x7a.
    const std::string s127 = repeat('x', 127);
    const std::string s128 = repeat('y', 128);
    const struct {
        const char* what;
        std::function<void(OutputBuffer&)> write;
        std::string expected;
    } cases[] = {
        {"varint 0", [](OutputBuffer& b) { b.writeVarint32(0); }, "00"},
        {"varint 127", [](OutputBuffer& b) { b.writeVarint32(127); }, "7f"},
        {"varint 128", [](OutputBuffer& b) { b.writeVarint32(128); }, "80 01"},
        {"varint 300", [](OutputBuffer& b) { b.writeVarint64(300); }, "ac 02"},
        {"varint 0xffffffff", [](OutputBuffer& b) { b.writeVarint32(0xffffffffu); },
         "ff ff ff ff 0f"},
        {"uint64 2^63 in field 1",
         [](OutputBuffer& b) { b.writeUInt64Field(1, std::uint64_t{1} << 63); },
         "08 80 80 80 80 80 80 80 80 80 01"},
        {"int32 -1 in field 1", [](OutputBuffer& b) { b.writeInt32Field(1, -1); },
         "08 ff ff ff ff ff ff ff ff ff 01"},
        {"int32 150 in field 1", [](OutputBuffer& b) { b.writeInt32Field(1, 150); }, "08 96 01"},
        {"uint32 in field 3", [](OutputBuffer& b) { b.writeUInt32Field(3, 0xffffffffu); },
         "18 ff ff ff ff 0f"},
        {"sint32 -1 and 1",
         [](OutputBuffer& b) {
             // Zigzag coding turns 1 into 2 and -1 into 1, so small negative numbers stay short,
             // where writeInt32Field needs ten bytes for -1.
             b.writeSInt32Field(2, 1);
             b.writeSInt32Field(1, -1);
         },
         "08 01 10 02"},
        {"bool", [](OutputBuffer& b) { b.writeBoolField(4, true); }, "20 01"},
        {"fixed32", [](OutputBuffer& b) { b.writeFixed32Field(1, 0x01020304); }, "0d 04 03 02 01"},
        {"fixed64", [](OutputBuffer& b) { b.writeFixed64Field(2, 0x0102030405060708ULL); },
         "11 08 07 06 05 04 03 02 01"},
        {"empty bytes in field 2", [](OutputBuffer& b) { b.writeLengthDelimitedField(2, 0, ""); },
         "12 00"},
        {"3 bytes in field 16", [](OutputBuffer& b) { b.writeLengthDelimitedField(16, 3, "abc"); },
         "82 01 03 61 62 63"},
        {"fields appear in reverse order",
         [](OutputBuffer& b) {
             // A is written first and therefore ends up last: 10 02 is B, 08 01 is A.
             b.writeInt32Field(1, 1); // A
             b.writeInt32Field(2, 2); // B
         },
         "10 02 08 01"},
        {"packed varints",
         [](OutputBuffer& b) {
             // The elements keep their array order although the buffer fills backwards. Here -1
             // takes five bytes, not the ten of writeInt32Field, so the length is 1 + 2 + 5 = 8.
             const std::vector<std::int32_t> v{1, 300, -1};
             b.writePackedVarint32Field(4, v.data(), v.size());
         },
         "22 08 01 ac 02 ff ff ff ff 0f"},
        {"packed fixed64",
         [](OutputBuffer& b) {
             const std::vector<std::uint64_t> v{1, 2};
             b.writePackedFixed64Field(1, v.data(), v.size());
         },
         "0a 10 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"},
        {"empty packed writes nothing",
         [](OutputBuffer& b) {
             // A packed field without elements leaves out even its tag, unlike the empty bytes
             // field above, which still writes 12 00.
             const std::vector<std::uint32_t> v;
             b.writePackedVarint32Field(4, v.data(), v.size());
         },
         ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, written(c.write)) << c.what;
    }

    // Strings at the one-byte fast path's edges.
    EXPECT_EQ("7a 7f " + wire::hex(s127), written([&](OutputBuffer& b) {
                  b.writeLengthDelimitedField(15, s127.size(), s127.data());
              }));
    EXPECT_EQ("7a 80 01 " + wire::hex(s128), written([&](OutputBuffer& b) {
                  b.writeLengthDelimitedField(15, s128.size(), s128.data());
              }));
}

TEST(OutputBufferTest, CurrentLengthCountsEverythingAppended)
{
    OutputBuffer buffer(4);
    // Each write returns the running total, not its own size: one tag byte and two for 150 make 3.
    EXPECT_EQ(3u, buffer.writeInt32Field(1, 150));
    // A negative int32 is sign-extended to 64 bits: 3 + 1 tag byte + 10 varint bytes = 14.
    EXPECT_EQ(14u, buffer.writeInt32Field(2, -1));
    EXPECT_EQ(19u, buffer.writeLengthDelimitedField(3, 3, "abc"));
    // Field 20 needs a two-byte tag, so this adds 2 + 1 + 108 = 111 bytes to the 19 before.
    EXPECT_EQ(130u, buffer.writeLengthDelimitedField(20, 108, repeat('z', 108).data()));
    buffer.writeRawFixed64(7); // accounted by the caller
    EXPECT_EQ(130u, buffer.currentLength());
    // The raw write adds its 8 bytes to size() only. A caller that mixes raw writes with nested
    // messages has to keep currentLength() right itself.
    EXPECT_EQ(138u, buffer.size());
}

TEST(OutputBufferTest, LimitedFieldsAreCutToTheStringLimit)
{
    EXPECT_EQ("0a 06 61 62 63 64 65 66",
              written([](OutputBuffer& b) { b.writeLengthDelimitedFieldLimited(1, 6, "abcdef"); }));
    EXPECT_EQ("12 00 0a 04 61 62 63 64", written([](OutputBuffer& b) {
                  // The limit cuts the content before the length is written, so the prefix says 4,
                  // not 6. Without a limit, as in the check above, all six bytes go out.
                  b.setStringLengthLimit(4);
                  b.writeLengthDelimitedFieldLimited(1, 6, "abcdef");
                  b.writeLengthDelimitedFieldLimited(2, 0, ""); // written, empty
              }));
}

TEST(OutputBufferTest, NestedMessagesCarryTheirLengths)
{
    OutputBuffer buffer(0);
    buffer.writeInt32Field(9, 9); // after the nested message on the wire
    buffer.pushMessageStart();
    buffer.writeLengthDelimitedField(1, 2, "hi");
    buffer.pushMessageStart();
    buffer.writeUInt64Field(1, 1000);
    // Closes the innermost open message. Its length and tag are written after its content, which
    // puts them in front of it on the wire, so the length needn't be known in advance.
    buffer.finishNestedField(2);
    EXPECT_EQ(1u, buffer.openMessages());
    buffer.finishNestedField(5);
    EXPECT_EQ(0u, buffer.openMessages());
    EXPECT_EQ(buffer.size(), buffer.currentLength());

    const auto fields = wire::parse(wire::finished(buffer));
    ASSERT_EQ(2u, fields.size());
    EXPECT_EQ(5u, fields[0].number);
    EXPECT_EQ(9u, fields[1].number);
    // Reads the outer message in reverse order of writing: the nested field 2 first, then "hi".
    const auto outer = wire::parse(fields[0].bytes);
    ASSERT_EQ(2u, outer.size());
    EXPECT_EQ(2u, outer[0].number);
    EXPECT_EQ("hi", outer[1].bytes);
    const auto inner = wire::parse(outer[0].bytes);
    ASSERT_EQ(1u, inner.size());
    EXPECT_EQ(1000u, inner[0].value);
}

// Every length around the word steps, and odd source alignments: the bytes come out reversed.
TEST(OutputBufferTest, CopyReversedReversesEveryLengthAndAlignment)
{
    std::vector<std::uint8_t> source(80);
    for (std::size_t i = 0; i < source.size(); ++i) {
        // As 7 is odd, these values don't repeat within 256 steps, so a byte copied to the wrong
        // place shows up.
        source[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    for (std::size_t offset = 0; offset < 3; ++offset) {
        for (std::size_t length = 0; length + offset <= source.size(); ++length) {
            // Walks the source from index offset + length - 1 down to offset. With offset 1 and
            // length 3, rbegin() + 76 is index 3 and rend() - 1 stops after index 1, giving bytes
            // 3, 2, 1.
            const std::vector<std::uint8_t> expected(
                source.rbegin() + static_cast<std::ptrdiff_t>(source.size() - offset - length),
                source.rend() - static_cast<std::ptrdiff_t>(offset));
            // The extra last byte is a guard that must still hold 0xee after the copy.
            std::vector<std::uint8_t> out(length + 1, 0xee);
            OutputBuffer::copyReversed(out.data(), source.data() + offset, length);
            ASSERT_EQ(expected, std::vector<std::uint8_t>(
                                    out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)))
                << "offset " << offset << " length " << length;
            ASSERT_EQ(0xee, out[length]) << "nothing written past the end";
        }
    }
}

// A part built in place and taken back leaves the buffer as if it had never been written, even
// with nested messages opened and closed inside it, or left open.
TEST(OutputBufferTest, RollBackDropsWhatFollowsTheMark)
{
    // Leaves one message open on purpose; the other lambda closes it as field 5. The mark thus
    // lies inside an open message that must survive the roll-back.
    const auto before = [](OutputBuffer& b) {
        b.writeInt32Field(9, 9);
        b.pushMessageStart();
        b.writeLengthDelimitedField(1, 2, "hi");
    };
    const auto after = [](OutputBuffer& b) {
        b.writeUInt64Field(3, 300);
        b.finishNestedField(5);
    };
    OutputBuffer plain(0);
    before(plain);
    after(plain);

    for (const bool closeInside : {true, false}) {
        OutputBuffer buffer(0);
        before(buffer);
        const OutputBuffer::Mark mark = buffer.mark();
        buffer.pushMessageStart();
        buffer.pushMessageStart();
        const std::string big(300, 'b');
        buffer.writeLengthDelimitedField(4, big.size(), big.data());
        // Two messages were opened after the mark and this closes one. The roll-back must
        // therefore drop an open start in one run and none in the other, ending at one open
        // message both times.
        buffer.finishNestedField(2);
        if (closeInside) {
            buffer.finishNestedField(3);
        }
        buffer.rollBack(mark);
        EXPECT_EQ(1u, buffer.openMessages());
        after(buffer);
        EXPECT_EQ(buffer.size(), buffer.currentLength());
        EXPECT_EQ(wire::hex(wire::finished(plain)), wire::hex(wire::finished(buffer)))
            << (closeInside ? "closed inside" : "left open");
    }
}

TEST(OutputBufferTest, ReserveGrowsOnlyPastTheCapacity)
{
    OutputBuffer buffer(16);
    buffer.writeInt32Field(1, 150); // 3 bytes
    const std::uint8_t* block = buffer.data();
    // Reserved bytes count as content at once: 3 + 13 = 16 fills the block exactly, and the
    // unchanged data pointer shows that it wasn't reallocated.
    buffer.reserve(13); // exactly the room left
    EXPECT_EQ(16u, buffer.size());
    EXPECT_EQ(16u, buffer.capacity());
    EXPECT_EQ(block, buffer.data());
    buffer.reserve(0);
    EXPECT_EQ(16u, buffer.capacity());
    buffer.reserve(1); // one past: the block doubles
    EXPECT_EQ(17u, buffer.size());
    EXPECT_EQ(32u, buffer.capacity());
}

TEST(OutputBufferTest, ResetShrinksOnlyABufferThatGrewPastItsNominalSize)
{
    OutputBuffer buffer(16);
    EXPECT_EQ(16u, buffer.capacity());
    buffer.writeInt32Field(1, 1);
    buffer.reset(64); // the first reset with a capacity reallocates
    EXPECT_EQ(64u, buffer.capacity());
    EXPECT_EQ(64u, buffer.nominalCapacity());
    EXPECT_EQ(0u, buffer.size());
    EXPECT_EQ(0u, buffer.currentLength());

    const std::string big = repeat('b', 200);
    // One tag byte, two length bytes (200 is above 127) and 200 bytes of text need 203.
    buffer.writeLengthDelimitedField(1, big.size(), big.data());
    EXPECT_GE(buffer.capacity(), 203u);
    buffer.reset(OutputBuffer::NO_LIMIT); // keeps the grown block
    EXPECT_GE(buffer.capacity(), 203u);
    buffer.reset(64); // grown past nominal: back to 64
    EXPECT_EQ(64u, buffer.capacity());
    buffer.writeInt32Field(1, 1);
    // The capacity still equals the nominal 64, so asking for less doesn't cost a reallocation.
    buffer.reset(32); // not grown: kept
    EXPECT_EQ(64u, buffer.capacity());

    // copyReversedTo hands the message over and resets.
    buffer.writeInt32Field(1, 150);
    std::string out(3, '\0');
    buffer.copyReversedTo(out.data(), OutputBuffer::NO_LIMIT);
    EXPECT_EQ("08 96 01", wire::hex(out));
    EXPECT_EQ(0u, buffer.size());
}
