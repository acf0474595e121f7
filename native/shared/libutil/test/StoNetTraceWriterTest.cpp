/*
 * Checks, byte by byte, the Nettrace files that NetTraceWriter produces and the way FileTarget
 * opens and refuses paths. Typical tests build a writer on a scratch path with a fixed clock, send
 * events through it, and destroy it so that the file is finished before it is read back. Reader
 * then walks the bytes strictly front to back: header, metadata and event blocks in file order,
 * end mark. The helpers check the constant fields themselves and return the varying ones to the
 * test. Expected values are written out by hand or with ByteList, so they do not depend on the
 * writer's own encoding.
 */
#include <util/ManualClockProvider.h>
#include <util/sto/EventType.h>
#include <util/sto/SemanticLogException.h>
#include <util/sto/serialization/FileTarget.h>
#include <util/sto/serialization/NetTraceWriter.h>
#include <util/sto/serialization/detail/NetTraceTypeCode.h>

#include "ForkTestSupport.h"
#include "PathTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using util::sto::EventType;
using util::sto::PropertyType;
using util::sto::serialization::FileTarget;
using util::sto::serialization::NetTraceWriter;

namespace {

using Bytes = std::vector<std::uint8_t>;

// 2024-02-29 13:45:30.123456789 UTC, a Thursday.
constexpr std::int64_t kSyncNanos = 1709214330123456789;

// A file that cannot be opened yields an empty vector, not an error; a Reader over it then throws
// at its first read.
Bytes readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take the raw bytes; formatted extraction would drop those that look
    // like whitespace.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Appends little-endian values, for the expected bytes of the tests.
class ByteList {
public:
    // The type of the argument picks the width, so callers spell it out: le(std::uint16_t{0x0102})
    // appends 02 01, while a plain int would append four bytes.
    template <class T>
    ByteList& le(T value)
    {
        // The unsigned type of the same width keeps the bit pattern of negative values: -1 as a
        // 32-bit integer becomes four bytes of 0xFF.
        auto bits = static_cast<std::make_unsigned_t<T>>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            m_bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
            bits = static_cast<std::make_unsigned_t<T>>(static_cast<std::uint64_t>(bits) >> 8);
        }
        return *this;
    }
    ByteList& chars(const std::string& text)
    {
        m_bytes.insert(m_bytes.end(), text.begin(), text.end());
        return *this;
    }
    ByteList& zeros(std::size_t count)
    {
        m_bytes.insert(m_bytes.end(), count, 0);
        return *this;
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// Reads a Nettrace stream front to back; running past the end throws, failing the test.
class Reader {
public:
    explicit Reader(Bytes bytes) : m_bytes(std::move(bytes)) {}

    // Reads sizeof(T) bytes, so the template argument must match the width of the field in the
    // file; a wrong one shifts everything read after it.
    template <class T>
    T read()
    {
        need(sizeof(T));
        std::uint64_t bits = 0;
        // Goes from the last byte to the first, since the last is the most significant: 02 01
        // gives 0x01, then 0x0102. Testing before the decrement ends the loop at 0 without
        // wrapping the unsigned index.
        for (std::size_t i = sizeof(T); i-- > 0;) {
            bits = (bits << 8) | m_bytes[m_position + i];
        }
        m_position += sizeof(T);
        return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
    }
    std::string chars(std::size_t count)
    {
        need(count);
        std::string text(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position),
                         m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position + count));
        m_position += count;
        return text;
    }
    Bytes bytes(std::size_t count)
    {
        const std::string text = chars(count);
        // Converting char to uint8_t works modulo 256, so a byte 0xFF comes back as 255 even where
        // char is signed.
        return Bytes(text.begin(), text.end());
    }
    // The length is a 32-bit count in front of the characters, with no terminator after them,
    // unlike text() below.
    std::string shortString() { return chars(read<std::uint32_t>()); }
    std::u16string text()
    {
        std::u16string result;
        // Collects UTF-16 units up to a zero unit, which is consumed but not returned. A character
        // outside the basic plane arrives as two units, and a missing terminator ends in the
        // exception from need().
        for (char16_t unit = read<std::uint16_t>(); unit != 0; unit = read<std::uint16_t>()) {
            result.push_back(unit);
        }
        return result;
    }
    // The zero bytes up to the next multiple of 4 of the stream position.
    std::size_t skipPadding()
    {
        std::size_t count = 0;
        // Alignment is judged by this reader's own position, so the result means something only
        // for a reader that started at the first byte of the file, not for one over a payload.
        while (m_position % 4 != 0) {
            // The message is built after read() has moved on, hence the minus one to name the byte
            // just checked.
            EXPECT_EQ(read<std::uint8_t>(), 0) << "padding at " << m_position - 1;
            ++count;
        }
        return count;
    }
    std::size_t position() const { return m_position; }
    bool atEnd() const { return m_position == m_bytes.size(); }

private:
    // Called before any byte is taken, so a failed read leaves the position where it was. Ending
    // exactly at the last byte is allowed.
    void need(std::size_t count) const
    {
        if (m_position + count > m_bytes.size()) {
            throw std::out_of_range("read past the end at " + std::to_string(m_position));
        }
    }

    Bytes m_bytes;
    std::size_t m_position = 0;
};

// Consumes 16 bytes plus the type name: three tags, the version twice, the name's length, the
// name, and a closing tag. The padding arithmetic of the alignment test rests on this size.
void expectObjectHead(Reader& reader, std::uint32_t version, const std::string& typeName)
{
    EXPECT_EQ(reader.read<std::uint8_t>(), 5);
    EXPECT_EQ(reader.read<std::uint8_t>(), 5);
    EXPECT_EQ(reader.read<std::uint8_t>(), 1);
    EXPECT_EQ(reader.read<std::uint32_t>(), version);
    EXPECT_EQ(reader.read<std::uint32_t>(), version);
    EXPECT_EQ(reader.shortString(), typeName);
    EXPECT_EQ(reader.read<std::uint8_t>(), 6);
}

// Built at run time because it contains the process id; the clock-dependent fields are constants
// that match kSyncNanos.
Bytes expectedHeader()
{
    ByteList header;
    header.chars("Nettrace").le(std::uint32_t{20}).chars("!FastSerialization.1");
    header.le(std::uint8_t{5}).le(std::uint8_t{5}).le(std::uint8_t{1});
    header.le(std::uint32_t{4}).le(std::uint32_t{4}).le(std::uint32_t{5}).chars("Trace");
    header.le(std::uint8_t{6});
    // The third field is the day of the week, with Thursday as 4 when Sunday is 0; the last is the
    // milliseconds. Each int of the list is converted to uint16_t first, so that le() writes two
    // bytes and not four.
    for (const std::uint16_t field : {2024, 2, 4, 29, 13, 45, 30, 123}) {
        header.le(field);
    }
    // The sync time in microseconds, kSyncNanos / 1000 with the final 789 nanoseconds cut off,
    // followed by the number of microseconds in a second.
    header.le(std::int64_t{1709214330123456}).le(std::uint64_t{1000000});
    header.le(std::uint32_t{8}).le(static_cast<std::uint32_t>(::getpid()));
    header.le(std::uint32_t{1}).le(std::uint32_t{0}).le(std::uint8_t{6});
    return header.bytes();
}

// 32 bytes up to the end of the serializer name, 21 for the object head, 16 for the date, 16 for
// the sync time and its rate, 16 for four 32-bit fields and 1 for the end tag.
constexpr std::size_t kHeaderSize = 102;

void expectHeader(Reader& reader)
{
    const Bytes header = expectedHeader();
    // A failed ASSERT leaves only this helper; the calling test carries on with the reader still
    // at the start.
    ASSERT_EQ(header.size(), kHeaderSize);
    EXPECT_EQ(reader.bytes(kHeaderSize), header);
}

// The parts of a block that differ between tests. contentStart is an offset into the reader's
// bytes, and padding counts the zero bytes just before it.
struct Record {
    std::size_t contentStart = 0;
    std::size_t padding = 0;
    std::uint32_t metadataId = 0;
    std::uint32_t sequence = 0;
    std::uint64_t threadId = 0;
    std::int64_t timestamp = 0;
    Bytes payload;
};

// One block with its one event; checks every field that has a fixed value or follows from
// the payload's size.
Record readBlock(Reader& reader, const std::string& typeName)
{
    Record record;
    expectObjectHead(reader, 2, typeName);
    // The size covers the content only: neither the padding that follows this field nor the end
    // tag after the block is included.
    const auto blockSize = reader.read<std::uint32_t>();
    record.padding = reader.skipPadding();
    record.contentStart = reader.position();
    EXPECT_EQ(record.contentStart % 4, 0u);

    // The block's own header: 2 + 2 + 8 + 8 = 20 bytes, and the first field holds that same 20.
    EXPECT_EQ(reader.read<std::uint16_t>(), 20);
    EXPECT_EQ(reader.read<std::uint16_t>(), 0);
    const auto minTimestamp = reader.read<std::int64_t>();
    const auto maxTimestamp = reader.read<std::int64_t>();

    const auto eventSize = reader.read<std::uint32_t>();
    record.metadataId = reader.read<std::uint32_t>();
    record.sequence = reader.read<std::uint32_t>();
    record.threadId = reader.read<std::uint64_t>();
    EXPECT_EQ(reader.read<std::uint64_t>(), 0u); // capture thread id
    EXPECT_EQ(reader.read<std::uint32_t>(), 0u); // processor
    EXPECT_EQ(reader.read<std::uint32_t>(), 0u); // stack id
    record.timestamp = reader.read<std::int64_t>();
    EXPECT_EQ(reader.bytes(32), Bytes(32, 0)); // activity ids
    const auto payloadSize = reader.read<std::uint32_t>();
    record.payload = reader.bytes(payloadSize);
    // Compares the declared size with the bytes really consumed, before the end tag is read,
    // because the tag is not part of the size.
    EXPECT_EQ(reader.position() - record.contentStart, blockSize);
    EXPECT_EQ(reader.read<std::uint8_t>(), 6);

    // 100 is the 20-byte block header plus 80 bytes of event fields ahead of the payload.
    EXPECT_EQ(blockSize, payloadSize + 100);
    // The event size leaves out its own four bytes: 80 - 4 = 76. A payload of 10 bytes gives an
    // event size of 86 and a block size of 110.
    EXPECT_EQ(eventSize, payloadSize + 76);
    // With a single event in the block, the smallest and the largest timestamp are both that
    // event's.
    EXPECT_EQ(minTimestamp, record.timestamp);
    EXPECT_EQ(maxTimestamp, record.timestamp);
    return record;
}

// What a metadata block declares about an event type. Each field is a pair of type code and name,
// in payload order.
struct Metadata {
    std::uint32_t metadataId = 0;
    std::u16string provider;
    std::uint32_t eventId = 0;
    std::u16string name;
    std::vector<std::pair<std::uint32_t, std::u16string>> fields;
};

// A metadata block has the same frame as an event block, but metadata id 0 marks its event as a
// declaration, with thread and time zero. The sequence is passed in because metadata and events
// draw from one counter.
Metadata readMetadataBlock(Reader& reader, std::uint32_t sequence)
{
    const Record record = readBlock(reader, "MetadataBlock");
    EXPECT_EQ(record.metadataId, 0u);
    EXPECT_EQ(record.sequence, sequence);
    EXPECT_EQ(record.threadId, 0u);
    EXPECT_EQ(record.timestamp, 0);

    // A second reader confines the parsing to the payload, so a wrong field count throws at its
    // end instead of running into the next block.
    Reader payload(record.payload);
    Metadata metadata;
    metadata.metadataId = payload.read<std::uint32_t>();
    metadata.provider = payload.text();
    metadata.eventId = payload.read<std::uint32_t>();
    metadata.name = payload.text();
    EXPECT_EQ(payload.read<std::uint64_t>(), 0u); // keywords
    EXPECT_EQ(payload.read<std::uint32_t>(), 1u); // version
    EXPECT_EQ(payload.read<std::uint32_t>(), 5u); // level
    const auto count = payload.read<std::uint32_t>();
    for (std::uint32_t i = 0; i < count; ++i) {
        // The code is read in its own statement: as two arguments of one call, the code and the
        // name could be read in either order.
        const auto code = payload.read<std::uint32_t>();
        metadata.fields.emplace_back(code, payload.text());
    }
    // Nothing may follow the last field, so an extra field that the count leaves out is noticed
    // too.
    EXPECT_TRUE(payload.atEnd());
    EXPECT_EQ(metadata.provider, u"Sorbanix");
    EXPECT_EQ(metadata.eventId, metadata.metadataId);
    return metadata;
}

// The end mark is a single byte 1, and it must be the last one; a second mark would fail here.
void expectEndOfStream(Reader& reader)
{
    EXPECT_EQ(reader.read<std::uint8_t>(), 1);
    EXPECT_TRUE(reader.atEnd()) << "bytes after the end of the stream at " << reader.position();
}

// threadId and monoTime go into the event's fixed fields, so the payload holds only url and code.
// The order here fixes the indexes that writeRequest uses.
EventType requestType()
{
    return EventType{7,
                     "Req",
                     {{PropertyType::UINT64, "threadId"},
                      {PropertyType::INT64, "monoTime"},
                      {PropertyType::STRING, "url"},
                      {PropertyType::INT32, "code"}}};
}

class UtilStoNetTraceWriter : public testing::Test {
protected:
    // The limits are the file size in bytes, then the number of events; 0 switches a limit off.
    // The constructor already opens the file and writes the header. The writer gets a bare pointer
    // to m_clock, so it must not outlive the fixture.
    std::unique_ptr<NetTraceWriter> makeWriter(NetTraceWriter::Limits limits = {0, 0})
    {
        return std::make_unique<NetTraceWriter>(std::make_shared<FileTarget>(m_path), limits,
                                                &m_clock);
    }

    // Sends one complete event; the type must have the property order of requestType(), as the
    // indexes are fixed.
    void writeRequest(NetTraceWriter& writer, const EventType& type, std::uint64_t thread,
                      std::int64_t time, const std::string& url, std::int32_t code)
    {
        writer.beginEvent(nullptr, type);
        writer.writeUInt64(0, &thread);
        writer.writeInt64(1, &time);
        writer.writeString(2, url);
        writer.writeInt32(3, &code);
        writer.endEvent();
    }

    pathtest::ScratchDirectory m_directory;
    // Built from m_directory, which must therefore stay declared before it.
    std::string m_path = m_directory / "events.nettrace";
    // Set to a fixed instant, which makes the date and sync time in the header predictable.
    util::ManualClockProvider m_clock{kSyncNanos};
};

TEST_F(UtilStoNetTraceWriter, EmptyFileIsTheHeaderAndTheEndOfStream)
{
    auto writer = makeWriter();
    EXPECT_EQ(writer->getPosition(), kHeaderSize);
    // Destroying the writer adds the end mark and finishes the file, so reading has to wait until
    // then.
    writer.reset();

    Bytes expected = expectedHeader();
    expected.push_back(1);
    EXPECT_EQ(readFileBytes(m_path), expected);
}

TEST_F(UtilStoNetTraceWriter, WritesMetadataOncePerTypeThenOneBlockPerEvent)
{
    const EventType request = requestType();
    const EventType gc{3,
                       "Gc",
                       {{PropertyType::BOOL, "flag"},
                        {PropertyType::UINT64, "count"},
                        {PropertyType::UINT32, "channelId"}}};
    {
        auto writer = makeWriter();
        writeRequest(*writer, request, 42, 1000, "/a", 200);
        writeRequest(*writer, request, 43, 2000, "/bc", -1);
        // Leaves out property 1, the count, to see that it is filled with zeros between written
        // properties as well as at the end.
        writer->beginEvent(nullptr, gc);
        writer->writeBool(0, true);
        const std::uint32_t channel = 5;
        writer->writeUInt32(2, &channel); // a header property: not in the payload
        writer->endEvent();
    }

    Reader reader(readFileBytes(m_path));
    expectHeader(reader);

    const Metadata requestMetadata = readMetadataBlock(reader, 0);
    EXPECT_EQ(requestMetadata.metadataId, 8u);
    EXPECT_EQ(requestMetadata.name, u"Req");
    using Fields = std::vector<std::pair<std::uint32_t, std::u16string>>;
    // threadId and monoTime are missing from the declaration as well as from the payload, so both
    // describe the same two fields.
    EXPECT_EQ(requestMetadata.fields, (Fields{{18, u"url"}, {9, u"code"}}));

    const Record first = readBlock(reader, "EventBlock");
    EXPECT_EQ(first.metadataId, 8u);
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.threadId, 42u);
    EXPECT_EQ(first.timestamp, 1000);
    // "/a" as UTF-16 with a zero unit at the end, 6 bytes, then 200 as a 32-bit integer.
    EXPECT_EQ(first.payload, (Bytes{'/', 0, 'a', 0, 0, 0, 200, 0, 0, 0}));

    const Record second = readBlock(reader, "EventBlock");
    EXPECT_EQ(second.metadataId, 8u);
    EXPECT_EQ(second.sequence, 2u);
    EXPECT_EQ(second.threadId, 43u);
    EXPECT_EQ(second.timestamp, 2000);
    EXPECT_EQ(second.payload, (Bytes{'/', 0, 'b', 0, 'c', 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

    // A type is declared just before its first event, not at the start of the file. The
    // declaration takes number 3 of the shared sequence, and the event after it gets 4.
    const Metadata gcMetadata = readMetadataBlock(reader, 3);
    EXPECT_EQ(gcMetadata.metadataId, 4u);
    EXPECT_EQ(gcMetadata.name, u"Gc");
    // count stays in the payload although it has the same type as threadId, so the type alone does
    // not make a header property.
    EXPECT_EQ(gcMetadata.fields, (Fields{{3, u"flag"}, {12, u"count"}}));

    const Record third = readBlock(reader, "EventBlock");
    EXPECT_EQ(third.metadataId, 4u);
    EXPECT_EQ(third.sequence, 4u);
    // A type without threadId and monoTime gets zero in both fixed fields.
    EXPECT_EQ(third.threadId, 0u);
    EXPECT_EQ(third.timestamp, 0);
    // A bool takes four bytes; the eight zeros after it stand for the omitted 64-bit count.
    EXPECT_EQ(third.payload, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    expectEndOfStream(reader);
}

// Two equal events need different padding, because it depends on where in the file the block
// begins.
TEST_F(UtilStoNetTraceWriter, BlockContentIsAlignedCountedFromTheFileStart)
{
    const EventType request = requestType();
    {
        auto writer = makeWriter();
        writeRequest(*writer, request, 1, 1, "/a", 1);
        writeRequest(*writer, request, 1, 1, "/a", 1);
    }
    Reader reader(readFileBytes(m_path));
    expectHeader(reader);
    // Header 102 bytes, metadata head 29 and size 4: one byte of padding, content at 136 of
    // 80 payload bytes + 100; the event block's head 26 and size 4 follow from 317.
    const Record metadata = readBlock(reader, "MetadataBlock");
    EXPECT_EQ(metadata.padding, 1u);
    EXPECT_EQ(metadata.contentStart, 136u);
    // 4 for the id, 18 for the provider, 4 for the event id, 8 for "Req", 16 for keywords, version
    // and level, 4 for the count, then 12 for url and 14 for code.
    EXPECT_EQ(metadata.payload.size(), 80u);
    const Record first = readBlock(reader, "EventBlock");
    EXPECT_EQ(first.padding, 1u);
    EXPECT_EQ(first.contentStart, 348u);
    const Record second = readBlock(reader, "EventBlock");
    // The first event's content ends at 348 + 110 = 458 and its tag at 459; head and size bring
    // the position to 489, so three bytes lead to 492.
    EXPECT_EQ(second.padding, 3u);
    EXPECT_EQ(second.contentStart, 492u);
    expectEndOfStream(reader);
}

// One parameter set: write runs between beginEvent and endEvent, and payload is what must come
// out. The name becomes part of the test's name, so it has to be unique and free of spaces.
struct GapCase {
    const char* name;
    std::function<void(NetTraceWriter&)> write;
    Bytes payload;
};

class UtilStoNetTraceWriterGaps : public UtilStoNetTraceWriter,
                                  public testing::WithParamInterface<GapCase> {};

TEST_P(UtilStoNetTraceWriterGaps, OmittedPropertiesGetTheZeroValueOfTheirType)
{
    const EventType all{1,
                        "All",
                        {{PropertyType::STRING, "s"},
                         {PropertyType::BOOL, "b"},
                         {PropertyType::INT16, "i16"},
                         {PropertyType::INT32, "i32"},
                         {PropertyType::INT64, "i64"},
                         {PropertyType::UINT16, "u16"},
                         {PropertyType::UINT32, "u32"},
                         {PropertyType::UINT64, "u64"}}};
    {
        auto writer = makeWriter();
        writer->beginEvent(nullptr, all);
        GetParam().write(*writer);
        writer->endEvent();
    }
    Reader reader(readFileBytes(m_path));
    expectHeader(reader);
    const Metadata metadata = readMetadataBlock(reader, 0);
    ASSERT_EQ(metadata.fields.size(), 8u);
    // Same order as the declaration above; without a header property among them, the eight fields
    // all appear.
    const std::vector<std::uint32_t> codes{18, 3, 7, 9, 11, 8, 10, 12};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(metadata.fields[i].first, codes[i]) << i;
    }
    EXPECT_EQ(readBlock(reader, "EventBlock").payload, GetParam().payload);
    expectEndOfStream(reader);
}

// Joins parts so that expected payloads can be laid out property by property.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes result;
    for (const Bytes& part : parts) {
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

INSTANTIATE_TEST_SUITE_P(
    UtilSto, UtilStoNetTraceWriterGaps,
    testing::Values(
        // string 2, bool 4, int16 2, int32 4, int64 8, uint16 2, uint32 4, uint64 8
        GapCase{"NothingWritten", [](NetTraceWriter&) {}, Bytes(34, 0)},
        GapCase{"OnlyTheLast",
                [](NetTraceWriter& writer) {
                    // Eight different bytes, so the reversed order in the file is visible. The 26
                    // zeros before them are 2 + 4 + 2 + 4 + 8 + 2 + 4.
                    const std::uint64_t value = 0x0102030405060708;
                    writer.writeUInt64(7, &value);
                },
                concat({Bytes(26, 0), {8, 7, 6, 5, 4, 3, 2, 1}})},
        GapCase{"OnlyTheFirst", [](NetTraceWriter& writer) { writer.writeString(0, "x"); },
                concat({{'x', 0, 0, 0}, Bytes(32, 0)})},
        GapCase{"InTheMiddle",
                [](NetTraceWriter& writer) {
                    // Skipping property 0 still costs its two-byte terminator, so the bool starts
                    // at offset 2 and -2 follows at offset 6 as FE FF.
                    writer.writeBool(1, true);
                    const std::int16_t value = -2;
                    writer.writeInt16(2, &value);
                },
                concat({{0, 0, 1, 0, 0, 0, 0xFE, 0xFF}, Bytes(26, 0)})},
        GapCase{"EveryType",
                [](NetTraceWriter& writer) {
                    const std::int16_t i16 = 0x0102;
                    const std::int32_t i32 = 0x03040506;
                    const std::int64_t i64 = -1;
                    const std::uint16_t u16 = 0xA0B0;
                    const std::uint32_t u32 = 0xC0D0E0F0;
                    const std::uint64_t u64 = 0x1122334455667788;
                    writer.writeString(0, "");
                    writer.writeBool(1, false);
                    writer.writeInt16(2, &i16);
                    writer.writeInt32(3, &i32);
                    writer.writeInt64(4, &i64);
                    writer.writeUInt16(5, &u16);
                    writer.writeUInt32(6, &u32);
                    writer.writeUInt64(7, &u64);
                },
                concat({{0, 0},
                        {0, 0, 0, 0},
                        {2, 1},
                        {6, 5, 4, 3},
                        Bytes(8, 0xFF),
                        {0xB0, 0xA0},
                        {0xF0, 0xE0, 0xD0, 0xC0},
                        {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}})},
        GapCase{"BeyondThePropertiesOrNullIsIgnored",
                [](NetTraceWriter& writer) {
                    // Index 8 is the first one past the eight properties. Neither it nor the null
                    // value may shift the payload, which stays at 34 zero bytes.
                    const std::uint64_t value = 9;
                    writer.writeUInt64(8, &value);
                    writer.writeString(100, "lost");
                    writer.writeInt32(3, nullptr);
                },
                Bytes(34, 0)}),
    [](const testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

TEST_F(UtilStoNetTraceWriter, TextsBecomeUtf16WithInvalidSequencesReplaced)
{
    // e-acute, euro sign, and a character outside the basic plane (a surrogate pair).
    const EventType type{1, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {{PropertyType::STRING, "s"}}};
    {
        auto writer = makeWriter();
        writer->beginEvent(nullptr, type);
        // The literal is split because a hex escape takes in every hex digit that follows, and b
        // is one. The lone 0xFF can never occur in valid UTF-8.
        writer->writeString(0, std::string("a\xFF"
                                           "b",
                                           3));
        writer->endEvent();
    }
    Reader reader(readFileBytes(m_path));
    expectHeader(reader);
    const Metadata metadata = readMetadataBlock(reader, 0);
    EXPECT_EQ(metadata.name, (std::u16string{0x00E9, 0x20AC, 0xD83D, 0xDE00}));
    // The invalid byte turns into U+FFFD, stored as FD FF, and the text around it survives.
    EXPECT_EQ(readBlock(reader, "EventBlock").payload, (Bytes{'a', 0, 0xFD, 0xFF, 'b', 0, 0, 0}));
    expectEndOfStream(reader);
}

TEST_F(UtilStoNetTraceWriter, AnEventBegunAgainStartsWithAnEmptyPayload)
{
    const EventType request = requestType();
    {
        auto writer = makeWriter();
        // Never ended: the next beginEvent discards it, so it leaves no block and none of its text
        // reaches the event that follows.
        writer->beginEvent(nullptr, request);
        writer->writeString(2, "/abandoned");
        writeRequest(*writer, request, 1, 1, "/a", 200);
        writer->writeString(2, "/after the end"); // outside an event: ignored
        // Ending without an open event writes nothing; a second event block would fail the
        // end-of-stream check below.
        writer->endEvent();
    }
    Reader reader(readFileBytes(m_path));
    expectHeader(reader);
    readMetadataBlock(reader, 0);
    EXPECT_EQ(readBlock(reader, "EventBlock").payload, (Bytes{'/', 0, 'a', 0, 0, 0, 200, 0, 0, 0}));
    expectEndOfStream(reader);
}

TEST_F(UtilStoNetTraceWriter, ItemLimitEndsTheFileAtTheEventAfterTheLimitPlusOne)
{
    const EventType request = requestType();
    {
        auto writer = makeWriter({0, 2});
        for (int i = 0; i < 5; ++i) {
            writeRequest(*writer, request, static_cast<std::uint64_t>(i), i, "/", i);
        }
        // With a limit of 2, three events are accepted. The fourth beginEvent ends the file, and
        // the later calls neither write nor count.
        EXPECT_EQ(writer->getEventsBegun(), 3u);
    }
    Reader reader(readFileBytes(m_path));
    expectHeader(reader);
    readMetadataBlock(reader, 0);
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Record event = readBlock(reader, "EventBlock");
        EXPECT_EQ(event.sequence, i + 1);
        EXPECT_EQ(event.threadId, i);
    }
    // One end-of-stream mark: the writer's destruction adds none to an ended file.
    expectEndOfStream(reader);
}

TEST_F(UtilStoNetTraceWriter, SizeLimitEndsTheFileAtTheFirstEventBeyondIt)
{
    const EventType request = requestType();
    {
        // The 102-byte header already exceeds a limit of 1, so the very first event ends the file
        // before its metadata is written.
        auto writer = makeWriter({1, 0});
        writeRequest(*writer, request, 1, 1, "/", 1);
        EXPECT_EQ(writer->getEventsBegun(), 0u);
    }
    Reader header(readFileBytes(m_path));
    expectHeader(header);
    expectEndOfStream(header);

    {
        // The first event takes the file from 102 to 459 bytes, past the limit of 400.
        auto writer = makeWriter({400, 0});
        writeRequest(*writer, request, 1, 1, "/a", 1);
        // The limit is checked when an event begins, so the one that crosses it is written whole:
        // 215 bytes of metadata block and 142 of event block on top of 102. Only the second event
        // is turned away.
        EXPECT_EQ(writer->getPosition(), 459u);
        writeRequest(*writer, request, 2, 2, "/a", 2);
    }
    Reader reader(readFileBytes(m_path));
    expectHeader(reader);
    readMetadataBlock(reader, 0);
    EXPECT_EQ(readBlock(reader, "EventBlock").threadId, 1u);
    expectEndOfStream(reader);
}

TEST_F(UtilStoNetTraceWriter, UnknownPropertyTypeThrowsAndLeavesTheFileIntact)
{
    // The valid property comes first, so the failure arises with the type already partly
    // processed.
    const EventType broken{5, "Broken", {{PropertyType::INT32, "ok"}, {PropertyType{9}, "bad"}}};
    const EventType request = requestType();
    {
        auto writer = makeWriter();
        // The second attempt shows that a type which failed is not remembered as declared: it
        // throws again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                writer->beginEvent(nullptr, broken);
                ADD_FAILURE() << "an unknown property type was accepted";
            } catch (const util::sto::SemanticLogException& e) {
                EXPECT_EQ(e.getMessage(), "unknown property type");
                EXPECT_STREQ(e.getName(), "SemanticLogException");
            }
            // The calls after the exception count as outside an event and must not write anything,
            // which the unchanged position below confirms.
            const std::int32_t value = 1;
            writer->writeInt32(0, &value);
            writer->endEvent();
        }
        EXPECT_EQ(writer->getPosition(), kHeaderSize);
        writeRequest(*writer, request, 1, 1, "/", 1);
    }
    Reader reader(readFileBytes(m_path));
    expectHeader(reader);
    EXPECT_EQ(readMetadataBlock(reader, 0).metadataId, 8u);
    // The failed attempts used up no sequence numbers: the metadata has 0 and this event 1.
    EXPECT_EQ(readBlock(reader, "EventBlock").sequence, 1u);
    expectEndOfStream(reader);
}

TEST_F(UtilStoNetTraceWriter, UnopenableFileDropsEverythingQuietly)
{
    const std::string path = m_directory / "missing/events.nettrace";
    const EventType request = requestType();
    // Kept outside the writer, so that the test can ask the target whether the writer's
    // constructor managed to open it.
    auto target = std::make_shared<FileTarget>(path);
    {
        NetTraceWriter writer(target, {0, 0}, &m_clock);
        EXPECT_FALSE(target->isOpen());
        EXPECT_NO_THROW(writeRequest(writer, request, 1, 1, "/", 1));
        EXPECT_EQ(writer.getEventsBegun(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(UtilStoNetTraceWriter, FileTargetTruncatesAnExistingFile)
{
    {
        std::ofstream old(m_path, std::ios::binary);
        old << std::string(1000, 'x');
    }
    // Constructing a target does not touch the file; that happens in open().
    FileTarget target(m_path);
    EXPECT_FALSE(target.isOpen());
    target.open(0);
    ASSERT_TRUE(target.isOpen());
    target.stream() << "new";
    target.close();
    EXPECT_FALSE(target.isOpen());
    // Three bytes and none of the 1000 old ones: the former content is gone, not just overwritten
    // at its start.
    EXPECT_EQ(readFileBytes(m_path), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(target.getPath(), m_path);
}

// The trace directory may be writable by anyone (here without the sticky bit): whatever another
// user planted at the trace path must neither be truncated nor written, nor make us wait.
TEST_F(UtilStoNetTraceWriter, FileTargetRefusesWhatOthersPlantedAtThePath)
{
    const std::string shared = m_directory / "shared";
    pathtest::makeDirectoryWithMode(shared, 0777);
    const std::string victim = m_directory / "private";
    pathtest::writeFile(victim, "secret");
    const std::string path = shared + "/events.nettrace";

    // plant returns void because the ASSERT used in one of the lambdas needs that; its failure
    // leaves the lambda only.
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"symbolic link", [&] { std::filesystem::create_symlink(victim, path); }},
        {"hard link", [&] { std::filesystem::create_hard_link(victim, path); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the name planted by the previous case. For a link this leaves the victim in
        // place, and on the first pass there is nothing to remove.
        std::filesystem::remove(path);
        c.plant();
        // In a child: an open that waits on the FIFO is killed there.
        const pid_t child = forktest::forkChild([&] {
            {
                // The inner block destroys the writer before the child returns, so whatever it
                // does on closing also happens before the victim is read.
                auto target = std::make_shared<FileTarget>(path);
                NetTraceWriter writer(target, {0, 0}, &m_clock);
                if (target->isOpen()) {
                    return 1;
                }
            }
            return 0;
        });
        ASSERT_GT(child, 0);
        EXPECT_EQ(forktest::waitChild(child), 0);
        // Checked in the parent once the child is done; truncation alone would already show as an
        // empty file.
        EXPECT_EQ(readFileBytes(victim), (Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
    }

    // A file of its own is made for the owner alone, whatever the umask.
    std::filesystem::remove(path);
    // With an empty umask the mode seen below is exactly the one requested at creation. The umask
    // belongs to the whole process, so it is restored before an assertion can leave the test.
    const mode_t previous = ::umask(0);
    FileTarget target(path);
    target.open(0);
    ::umask(previous);
    ASSERT_TRUE(target.isOpen());
    EXPECT_EQ(pathtest::modeOf(path), 0600);
}

// Another user creates the trace file beforehand in a directory that anyone may write, hoping
// to read the trace or to have us fill a file of theirs: it is never truncated or written.
TEST_F(UtilStoNetTraceWriter, FileTargetRefusesAFileAnotherUserCreated)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a file as another user";
    }
    // Lets other users pass through the scratch directory to reach the shared one inside it.
    ASSERT_EQ(::chmod(m_directory.path().c_str(), 0755), 0);
    const std::string shared = m_directory / "shared";
    // Open to all users but with the sticky bit, so this case differs from the previous test,
    // where the bit is absent.
    pathtest::makeDirectoryWithMode(shared, 01777);
    const std::string path = shared + "/events.nettrace";
    ASSERT_TRUE(pathtest::plantAsOtherUser(path, "planted"));

    {
        auto target = std::make_shared<FileTarget>(path);
        NetTraceWriter writer(target, {0, 0}, &m_clock);
        EXPECT_FALSE(target->isOpen());
    }
    // The planted content is still there in full, with no header written over it or after it.
    EXPECT_EQ(readFileBytes(path), (Bytes{'p', 'l', 'a', 'n', 't', 'e', 'd'}));
}

TEST(UtilStoNetTraceTypeCode, MapsTheKnownTypesAndRefusesOthers)
{
    using util::sto::serialization::detail::toNetTraceTypeCode;
    // These numbers end up in the metadata blocks, so they are spelled out: a changed code would
    // alter the files that are written.
    const std::vector<std::pair<PropertyType, std::uint32_t>> table{
        {PropertyType::STRING, 18}, {PropertyType::BOOL, 3},   {PropertyType::INT16, 7},
        {PropertyType::INT32, 9},   {PropertyType::INT64, 11}, {PropertyType::UINT16, 8},
        {PropertyType::UINT32, 10}, {PropertyType::UINT64, 12}};
    for (const auto& [type, code] : table) {
        EXPECT_EQ(toNetTraceTypeCode(type), code) << static_cast<int>(type);
    }
    // A value without a mapping throws instead of yielding a default code; beginEvent passes the
    // same exception type on to its caller.
    EXPECT_THROW(toNetTraceTypeCode(PropertyType{8}), util::sto::SemanticLogException);
}

} // namespace
