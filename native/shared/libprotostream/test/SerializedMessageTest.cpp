/*
 * Tests the way from the generated encoders through an OutputBuffer to a message in allocator
 * memory. A sample report is written back to front, handed over by makeSerializedUniqueMessage,
 * and then decoded both by the tests' own reader and, where installed, by protoc. The allocator's
 * byte count shows who owns a block and when it is given back.
 */
#include "WireReader.h"

#include <protostream/OutputBuffer.h>
#include <protostream/Protostream.h>
#include <protostream/metrics/CustomMetricsReport.proto.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <util/HashableString.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

using agent::communication::MessageAllocator;
using agent::communication::SerializedUniqueMessage;
using protostream::OutputBuffer;

namespace {

/// A small report through the generated encoders: timestamp, one bulk with a gauge.
void writeReport(OutputBuffer& buffer)
{
    using namespace protostream::protocols::messages::metrics;
    CustomMetricsReportEncoder report(buffer);
    {
        // Nothing closes the bulk and the gauge by name; leaving this block ends them, the gauge
        // first, as locals are destroyed in reverse order. Without the block the timestamp would
        // be written while they are still open.
        auto bulk = report.startCustomMetricsBulk();
        auto gauge = bulk.startIntGauge();
        // On the wire the order turns round to min, max, count, and the stats come last in the
        // gauge because they are written first.
        gauge.startStats().writeCount(2).writeMax(-5).writeMin(-7);
        gauge.writeDimension(util::HashableString("region:eu"));
        gauge.writeSubscriptionId(0xabcdef);
    }
    report.writeTimestamp(1700000000000ULL);
}

} // namespace

TEST(SerializedMessageTest, HandOverReversesIntoAllocatorMemoryAndEmptiesTheBuffer)
{
    MessageAllocator allocator(4096);
    OutputBuffer buffer(8);
    writeReport(buffer);
    // Taken before the hand-over, which empties the buffer; wire::finished only reads it.
    const std::string expected = wire::finished(buffer);
    const std::size_t capacity = buffer.capacity();

    SerializedUniqueMessage message =
        protostream::makeSerializedUniqueMessage(buffer, allocator, 42);
    EXPECT_TRUE(message.isValid());
    EXPECT_EQ(42, message.getMessageType());
    EXPECT_EQ(expected.size(), message.getPackedSize());
    EXPECT_EQ(&allocator, message.getAllocator());
    // Each block is charged with its header as well as the packed bytes.
    EXPECT_EQ(expected.size() + MessageAllocator::HEADER_SIZE, allocator.getAllocatedSize());
    std::string packed(message.getPackedSize(), '\0');
    message.packTo(reinterpret_cast<std::uint8_t*>(packed.data()));
    EXPECT_EQ(expected, packed);
    EXPECT_EQ(0u, buffer.size());
    EXPECT_EQ(0u, buffer.currentLength());
    // The hand-over keeps the grown block, so the next report can be written without growing
    // again.
    EXPECT_EQ(capacity, buffer.capacity());

    // Moving transfers ownership; the block goes back once.
    SerializedUniqueMessage moved(std::move(message));
    EXPECT_FALSE(message.isValid());
    EXPECT_EQ(0u, message.getPackedSize());
    // Assigning an empty message releases the block held until now, which brings the allocator's
    // count back to 0.
    moved = SerializedUniqueMessage();
    EXPECT_EQ(0u, allocator.getAllocatedSize());

    // Decoded back: the fields in the order a reader expects.
    writeReport(buffer);
    const auto report = wire::parse(wire::finished(buffer));
    ASSERT_EQ(2u, report.size());
    EXPECT_EQ(2u, report[0].number);
    EXPECT_EQ(1700000000000ULL, report[0].value);
    const auto bulk = wire::parse(report[1].bytes);
    ASSERT_EQ(1u, bulk.size());
    EXPECT_EQ(5u, bulk[0].number);
    const auto gauge = wire::parse(bulk[0].bytes);
    ASSERT_EQ(3u, gauge.size());
    EXPECT_EQ(0xabcdefu, gauge[0].value);
    // Wire type 1 is a fixed 64-bit value, so the id takes eight bytes whatever its size.
    EXPECT_EQ(1u, gauge[0].wireType);
    // The dimension is a message of its own: 0x1a is field 3 with wire type 2 (3 * 8 + 2),
    // followed by the length 9.
    EXPECT_EQ("\x1a\x09"
              "region:eu",
              gauge[1].bytes);
    const auto stats = wire::parse(gauge[2].bytes);
    ASSERT_EQ(3u, stats.size());
    EXPECT_EQ(static_cast<std::uint64_t>(-7), stats[0].value);
    EXPECT_EQ(static_cast<std::uint64_t>(-5), stats[1].value);
    EXPECT_EQ(2u, stats[2].value);
}

TEST(SerializedMessageTest, EmptyBufferAndRefusedAllocation)
{
    MessageAllocator allocator(64);
    OutputBuffer buffer(0);
    // An empty buffer gives a message without data and takes no block, not even a header.
    SerializedUniqueMessage empty = protostream::makeSerializedUniqueMessage(buffer, allocator, 7);
    EXPECT_EQ(0u, empty.getPackedSize());
    EXPECT_EQ(nullptr, empty.getData());
    empty.packTo(nullptr); // nothing to copy
    EXPECT_EQ(0u, allocator.getAllocatedSize());

    // 60 bytes of text, a tag and a length byte make 62. That alone would fit in 64, but the
    // block's header counts too, so the allocation is refused.
    const std::string text(60, 't');
    buffer.writeLengthDelimitedField(1, text.size(), text.data());
    try {
        (void)protostream::makeSerializedUniqueMessage(buffer, allocator, 7);
        FAIL() << "no exception";
    } catch (const agent::communication::OutOfMessageBuffersException& e) {
        EXPECT_STREQ("out of message buffers for 62 bytes", e.what());
    }
    // A refused hand-over doesn't lose the message: the buffer is reset only once the bytes have
    // been copied out.
    EXPECT_EQ(62u, buffer.size()); // left as it was
    EXPECT_EQ(0u, allocator.getAllocatedSize());
}

TEST(SerializedMessageTest, ProtocDecodesWhatTheWriterWrote)
{
    if (std::system("command -v protoc >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "protoc is not installed";
    }
    OutputBuffer buffer(0);
    writeReport(buffer);
    // A writable array, as mkstemp replaces the X characters in place and the command below needs
    // the resulting name.
    char path[] = "/tmp/protostream-decode-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string bytes = wire::finished(buffer);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);
    const std::string command = std::string("protoc --decode_raw < ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string decoded;
    char chunk[256];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) {
        decoded.append(chunk, n);
    }
    // A non-zero exit status means that protoc couldn't parse the bytes.
    EXPECT_EQ(0, pclose(pipe));
    unlink(path);
    // Raw decoding knows no schema: it prints field numbers, shows the fixed 64-bit id in hex and
    // negative varints as unsigned, so -7 appears as 2^64 - 7, ending in 609.
    EXPECT_EQ("2: 1700000000000\n"
              "3 {\n"
              "  5 {\n"
              "    1: 0x0000000000abcdef\n"
              "    2 {\n"
              "      3: \"region:eu\"\n"
              "    }\n"
              "    4 {\n"
              "      2: 18446744073709551609\n"
              "      3: 18446744073709551611\n"
              "      1: 2\n"
              "    }\n"
              "  }\n"
              "}\n",
              decoded);
}
