#include <util/tlv/AsciiSerializer.h>
#include <util/tlv/BinarySerializer.h>
#include <util/tlv/IDataHolder.h>
#include <util/tlv/ParseError.h>

#include <util/IllegalStateException.h>
#include <util/TextHash.h>
#include <util/checksum/encode/Error.h>
#include <util/checksum/encode/Hex.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using util::checksum::encode::Error;
using util::tlv::AsciiSerializer;
using util::tlv::BinarySerializer;
using util::tlv::ISerializer;
using util::tlv::ParseError;

namespace {

// Records every field it is handed, in order; with `wanted` set, only those ids get targets.
class RecordingHolder : public util::tlv::IDataHolder {
public:
    std::optional<std::set<int>> wanted;
    std::map<int, std::string> bytes;
    std::map<int, std::int64_t> int64s;
    std::map<int, std::int32_t> int32s;
    std::vector<std::string> events;

    std::string* bytesTarget(int id) override
    {
        if (!wants(id)) {
            return nullptr;
        }
        events.push_back(fmt::format("h{}", id));
        // Stale content must be replaced, not appended to.
        bytes[id] = "stale";
        return &bytes[id];
    }
    std::int64_t* int64Target(int id) override
    {
        if (!wants(id)) {
            return nullptr;
        }
        events.push_back(fmt::format("i{}", id));
        return &int64s[id];
    }
    std::int32_t* int32Target(int id) override
    {
        if (!wants(id)) {
            return nullptr;
        }
        events.push_back(fmt::format("j{}", id));
        return &int32s[id];
    }
    void onValue(int id, std::string* value) override
    {
        events.push_back(fmt::format("stored{}", id));
        EXPECT_EQ(&bytes[id], value);
    }

private:
    bool wants(int id) const { return !wanted || wanted->count(id) != 0; }
};

std::uint16_t checksumOf(const std::string& fields)
{
    return static_cast<std::uint16_t>(util::hashText(fields));
}

// A text record around the given fields, with the right checksum.
std::string textRecord(const std::string& fields)
{
    return fmt::format(";{:04x}{}", checksumOf(fields), fields);
}

// A binary record around the given field bytes, with the right checksum.
std::string binaryRecord(const std::string& fields)
{
    const std::uint16_t sum = checksumOf(fields);
    return std::string{static_cast<char>(sum >> 8), static_cast<char>(sum & 0xff)} + fields;
}

// The exception of the given type thrown by the call, and its what() text.
template <class E>
std::string messageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

struct SerializerKind {
    const char* name;
    std::function<std::unique_ptr<ISerializer>()> make;
};

const SerializerKind kKinds[] = {
    {"binary", [] { return std::make_unique<BinarySerializer>(); }},
    {"text", [] { return std::make_unique<AsciiSerializer>(); }},
};

} // namespace

TEST(TlvSerializerTest, RecordsRoundTripInBothForms)
{
    const std::string withZeros("\0a\xff\0", 4);
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto serializer = kind.make();
        std::string out = "prefix";
        serializer->begin(out);
        serializer->putBytes(0, withZeros);
        serializer->putBytes(1, "");
        serializer->putBytes(2, "plain", 5);
        serializer->putInt64(3, std::numeric_limits<std::int64_t>::min());
        serializer->putInt64(4, std::numeric_limits<std::int64_t>::max());
        serializer->putInt64(5, -12);
        serializer->putInt64(6, 0);
        serializer->putHex64(7, std::numeric_limits<std::uint64_t>::max());
        serializer->putHex64(8, 0);
        serializer->putHex32(9, std::numeric_limits<std::int32_t>::min());
        serializer->putHex32(10, -1);
        serializer->putHex32(11, 0);
        serializer->putInt32AsBytes(12, 0x01020304);
        serializer->putInt64(std::numeric_limits<std::int32_t>::max(), 77);
        serializer->finish();

        ASSERT_EQ("prefix", out.substr(0, 6));
        RecordingHolder holder;
        serializer->parse(std::string_view(out).substr(6), holder);

        EXPECT_EQ(withZeros, holder.bytes.at(0));
        EXPECT_EQ("", holder.bytes.at(1));
        EXPECT_EQ("plain", holder.bytes.at(2));
        EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), holder.int64s.at(3));
        EXPECT_EQ(std::numeric_limits<std::int64_t>::max(), holder.int64s.at(4));
        EXPECT_EQ(-12, holder.int64s.at(5));
        EXPECT_EQ(0, holder.int64s.at(6));
        EXPECT_EQ(-1, holder.int64s.at(7));
        EXPECT_EQ(0, holder.int64s.at(8));
        EXPECT_EQ(std::numeric_limits<std::int32_t>::min(), holder.int32s.at(9));
        EXPECT_EQ(-1, holder.int32s.at(10));
        EXPECT_EQ(0, holder.int32s.at(11));
        EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), holder.bytes.at(12));
        EXPECT_EQ(77, holder.int64s.at(std::numeric_limits<std::int32_t>::max()));

        // Handed over in the record's order, each byte field confirmed after it was filled.
        const std::vector<std::string> order = {
            "h0", "stored0", "h1", "stored1", "h2",  "stored2", "i3",  "i4",       "i5",
            "i6", "i7",      "i8", "j9",      "j10", "j11",     "h12", "stored12", "i2147483647"};
        EXPECT_EQ(order, holder.events);

        // One object writes record after record.
        std::string second;
        serializer->begin(second);
        serializer->putInt64(1, 5);
        serializer->finish();
        RecordingHolder again;
        serializer->parse(second, again);
        EXPECT_EQ(5, again.int64s.at(1));
    }
}

TEST(TlvSerializerTest, TextFormIsExact)
{
    const struct {
        std::function<void(ISerializer&)> put;
        std::string fields;
    } cases[] = {
        {[](ISerializer&) {}, ""},
        {[](ISerializer& s) {
             s.putInt64(3, -12);
             s.putBytes(7, "\x0a\xff");
         },
         ";3i-12;7h0aff"},
        {[](ISerializer& s) { s.putBytes(0, ""); }, ";0h"},
        {[](ISerializer& s) { s.putInt32AsBytes(1, 0x123); }, ";1h0123"},
        {[](ISerializer& s) { s.putInt32AsBytes(1, 0); }, ";1h00"},
        {[](ISerializer& s) { s.putInt32AsBytes(1, -2); }, ";1hfffffffe"},
        {[](ISerializer& s) { s.putHex64(12, 0xABCDEF0123ULL); }, ";12xabcdef0123"},
        {[](ISerializer& s) { s.putHex64(2, 0); }, ";2x0"},
        {[](ISerializer& s) { s.putHex32(5, -1); }, ";5yffffffff"},
        {[](ISerializer& s) { s.putInt64(4, std::numeric_limits<std::int64_t>::min()); },
         ";4i-9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        AsciiSerializer serializer;
        std::string out;
        serializer.begin(out);
        c.put(serializer);
        serializer.finish();
        EXPECT_EQ(textRecord(c.fields), out);
    }
}

TEST(TlvSerializerTest, BinaryFormIsExact)
{
    const struct {
        std::function<void(BinarySerializer&)> put;
        std::string fields;
    } cases[] = {
        {[](BinarySerializer&) {}, ""},
        // Tag -(3 * 256 + 105) = -873, zigzag 1745.
        {[](BinarySerializer& s) { s.putInt64(3, -1); }, "\xd1\x0d\x01"},
        {[](BinarySerializer& s) { s.putBytes(7, "\x0a\xff"); }, "\x0e\x04\x0a\xff"},
        {[](BinarySerializer& s) { s.putInt32AsBytes(1, 0x01020304); }, "\x02\x08\x01\x02\x03\x04"},
        // Tag -(2 * 256 + 106) = -618, zigzag 1235.
        {[](BinarySerializer& s) { s.putHex32(2, -1); }, "\xd3\x09\x01"},
        // Written as the signed 64-bit value -1.
        {[](BinarySerializer& s) { s.putHex64(1, ~std::uint64_t{0}); }, "\xd1\x05\x01"},
        {[](BinarySerializer& s) { s.putInt64(0, 64); }, "\xd1\x01\x80\x01"},
        {[](BinarySerializer& s) { s.putBytes(64, std::string(1, 'z')); }, "\x80\x01\x02z"},
    };
    for (const auto& c : cases) {
        BinarySerializer serializer;
        std::string out;
        serializer.begin(out);
        c.put(serializer);
        serializer.finish();
        EXPECT_EQ(binaryRecord(c.fields), out)
            << fmt::format("{::02x}", std::vector<unsigned char>(out.begin(), out.end()));
    }
}

TEST(TlvSerializerTest, EmptyRecordsStoreNothing)
{
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto serializer = kind.make();
        std::string out;
        serializer->begin(out);
        serializer->finish();
        RecordingHolder holder;
        serializer->parse(out, holder);
        EXPECT_TRUE(holder.events.empty());
    }
    std::string text;
    AsciiSerializer serializer;
    serializer.begin(text);
    serializer.finish();
    EXPECT_EQ(fmt::format(";{:04x}", checksumOf("")), text);
}

TEST(TlvSerializerTest, UnwantedFieldsAreSkipped)
{
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto serializer = kind.make();
        std::string out;
        serializer->begin(out);
        serializer->putBytes(1, "skip me");
        serializer->putInt64(2, 2);
        serializer->putHex32(3, 3);
        serializer->putBytes(4, "keep");
        serializer->putInt64(5, 5);
        serializer->putHex32(6, 6);
        serializer->finish();

        RecordingHolder holder;
        holder.wanted = std::set<int>{4, 5, 6};
        serializer->parse(out, holder);
        const std::vector<std::string> order = {"h4", "stored4", "i5", "j6"};
        EXPECT_EQ(order, holder.events);
        EXPECT_EQ("keep", holder.bytes.at(4));
        EXPECT_EQ(5, holder.int64s.at(5));
        EXPECT_EQ(6, holder.int32s.at(6));
    }
    // In the text form an unwanted number is not even read.
    RecordingHolder none;
    none.wanted = std::set<int>{};
    AsciiSerializer().parse(textRecord(";1inot-a-number;2xzz;3y?"), none);
    EXPECT_TRUE(none.events.empty());
}

TEST(TlvSerializerTest, ChecksumFailuresGiveExpectedAndActual)
{
    const std::string binaryFields = "\xd1\x0d\x01";
    const std::uint16_t binarySum = checksumOf(binaryFields);
    std::string badBinary = binaryRecord(binaryFields);
    badBinary[1] = static_cast<char>(badBinary[1] ^ 0x01);
    std::string damagedBinary = binaryRecord(binaryFields);
    damagedBinary[4] = '\x03';

    const std::string textFields = ";3i-12;7h0aff";
    const std::uint16_t textSum = checksumOf(textFields);
    std::string badText = textRecord(textFields);
    badText[1] = badText[1] == '0' ? '1' : '0';
    const std::uint16_t badTextSum = util::checksum::encode::Hex::decode(badText.data() + 1);

    const struct {
        bool binary;
        std::string record;
        std::string message;
        std::uint64_t expected;
        std::uint64_t actual;
    } cases[] = {
        {true, "",
         "util::checksum::PrependBinary: not enough bytes for checksum expected=0x2, actual=0x0", 2,
         0},
        {true, "x",
         "util::checksum::PrependBinary: not enough bytes for checksum expected=0x2, actual=0x1", 2,
         1},
        {true, badBinary,
         fmt::format("util::checksum::PrependBinary: checksum does not match expected=0x{:x}, "
                     "actual=0x{:x}",
                     binarySum ^ 1, binarySum),
         binarySum ^ 1u, binarySum},
        {true, damagedBinary,
         fmt::format("util::checksum::PrependBinary: checksum does not match expected=0x{:x}, "
                     "actual=0x{:x}",
                     binarySum, checksumOf("\xd1\x0d\x03")),
         binarySum, checksumOf("\xd1\x0d\x03")},
        {false, ";ab",
         "util::checksum::PrependBinary: not enough bytes for checksum expected=0x4, actual=0x2", 4,
         2},
        {false, badText,
         fmt::format("util::checksum::PrependBinary: checksum does not match expected=0x{:x}, "
                     "actual=0x{:x}",
                     badTextSum, textSum),
         badTextSum, textSum},
        {false, ";12g4;1i5",
         "util::checksum::encode::Hex: could not decode checksum, invalid hex: input characters "
         "need to be [0-9a-fA-F]",
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RecordingHolder holder;
        try {
            if (c.binary) {
                BinarySerializer().parse(c.record, holder);
            } else {
                AsciiSerializer().parse(c.record, holder);
            }
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(c.message, e.what());
            EXPECT_EQ(c.expected, e.expected());
            EXPECT_EQ(c.actual, e.actual());
        }
        // Verified before the first field is read.
        EXPECT_TRUE(holder.events.empty());
    }
}

TEST(TlvSerializerTest, ChecksumDigitsDecode)
{
    using util::checksum::encode::Hex;
    EXPECT_EQ(0xabcd, Hex::decode("abcd"));
    EXPECT_EQ(0xabcd, Hex::decode("ABcD;rest"));
    EXPECT_EQ(0x0001, Hex::decode("0001"));
    EXPECT_EQ("util::checksum::encode::Hex: could not decode checksum, invalid hex: input is "
              "nullptr",
              messageOf<Error>([] { Hex::decode(nullptr); }));
    EXPECT_EQ("util::checksum::encode::Hex: could not decode checksum, invalid hex: input "
              "characters need to be [0-9a-fA-F]",
              messageOf<Error>([] { Hex::decode("12 4"); }));
}

TEST(TlvSerializerTest, TextValuesAtTheirLimits)
{
    RecordingHolder holder;
    AsciiSerializer().parse(textRecord(";5y;6i-;7i;8h;9x;10i-9223372036854775808"
                                       ";11x000000000000000000ff;12xABCdef;13y1ffffffff"
                                       ";14i0009;4294967295i1"),
                            holder);
    EXPECT_EQ(0, holder.int32s.at(5));
    EXPECT_EQ(0, holder.int64s.at(6));
    EXPECT_EQ(0, holder.int64s.at(7));
    EXPECT_EQ("", holder.bytes.at(8));
    EXPECT_EQ(0, holder.int64s.at(9));
    EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), holder.int64s.at(10));
    EXPECT_EQ(0xff, holder.int64s.at(11));
    EXPECT_EQ(0xabcdef, holder.int64s.at(12));
    // Only the low 32 bits of a longer number are kept.
    EXPECT_EQ(-1, holder.int32s.at(13));
    EXPECT_EQ(9, holder.int64s.at(14));
    // Ids are unsigned 32-bit numbers in the text.
    EXPECT_EQ(1, holder.int64s.at(-1));
}

TEST(TlvSerializerTest, MalformedTextFieldsAreRefused)
{
    const struct {
        std::string record;
        std::string message;
    } cases[] = {
        {"", "expected ; before checksum"},
        {"0000", "expected ; before checksum"},
        {textRecord("x;1i5"), "expected ; after checksum"},
        {textRecord(";"), "could not parse ID"},
        {textRecord(";h00"), "could not parse ID"},
        {textRecord(";12"), "could not parse ID"},
        {textRecord(";1i5;"), "could not parse ID"},
        {textRecord(";1i5;;2i6"), "could not parse ID"},
        {textRecord(";4294967296i1"), "could not parse ID"},
        {textRecord(";99999999999999999999999i1"), "could not parse ID"},
        {textRecord(";1h0"), "Hex length must be multiple of 2"},
        {textRecord(";1hzz"), "hex decoding failed"},
        {textRecord(";1i12a"), "could not parse int 64"},
        {textRecord(";1i+1"), "could not parse int 64"},
        {textRecord(";1i1-"), "could not parse int 64"},
        {textRecord(";1i9223372036854775808"), "could not parse int 64"},
        {textRecord(";1i-9223372036854775809"), "could not parse int 64"},
        {textRecord(";1i99999999999999999999999999999999"), "could not parse int 64"},
        {textRecord(";1x1g"), "could not parse hex 64"},
        {textRecord(";1x10000000000000000"), "could not parse hex 64"},
        {textRecord(";1y-1"), "could not parse hex 32"},
        {textRecord(";1y10000000000000000"), "could not parse hex 32"},
        {textRecord(";1q5"), "unexpected type"},
        {textRecord(";1;2i5"), "unexpected type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        RecordingHolder holder;
        EXPECT_EQ("util::tlv::AsciiSerializer: " + c.message,
                  messageOf<ParseError>([&] { AsciiSerializer().parse(c.record, holder); }));
    }

    // Structural faults are refused even for fields the holder does not want.
    RecordingHolder none;
    none.wanted = std::set<int>{};
    EXPECT_EQ("util::tlv::AsciiSerializer: unexpected type",
              messageOf<ParseError>([&] { AsciiSerializer().parse(textRecord(";1q5"), none); }));
    EXPECT_EQ("util::tlv::AsciiSerializer: Hex length must be multiple of 2",
              messageOf<ParseError>([&] { AsciiSerializer().parse(textRecord(";1h0"), none); }));
}

TEST(TlvSerializerTest, MalformedBinaryFieldsAreRefused)
{
    const struct {
        std::string fields;
        std::string message;
    } cases[] = {
        {"\x80", "could not decode int"},
        {"\x02", "could not decode int"},
        {"\x02\x80", "could not decode int"},
        {std::string(10, '\x80') + "\x01", "could not decode int"},
        {"\x02\x06zz", "Parsed Tlv binary buffer length exceed limit"},
        {"\x02\x01", "Parsed Tlv binary buffer length exceed limit"}, // length -1
        // Tag -(256 + 1): kind 255 is neither 64-bit nor 32-bit.
        {std::string("\x81\x04\x00", 3),
         "Parsed Tlv binary buffer does contain an unknown integer type"},
        // The most negative tag (zigzag all ones).
        {std::string(9, '\xff') + std::string("\x01\x00", 2),
         "Parsed Tlv binary buffer does contain an unknown integer type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            fmt::format("{::02x}", std::vector<unsigned char>(c.fields.begin(), c.fields.end())));
        for (const bool wantsAll : {true, false}) {
            RecordingHolder holder;
            if (!wantsAll) {
                holder.wanted = std::set<int>{};
            }
            EXPECT_EQ(c.message, messageOf<ParseError>([&] {
                          BinarySerializer().parse(binaryRecord(c.fields), holder);
                      }));
        }
    }
}

TEST(TlvSerializerTest, BinaryInt32FieldKeepsTheLowBits)
{
    // Tag -(1 * 256 + 106) = -362 (zigzag 723), value 2^32 + 5 (zigzag 2^33 + 10).
    RecordingHolder holder;
    BinarySerializer().parse(binaryRecord("\xd3\x05\x8a\x80\x80\x80\x20"), holder);
    EXPECT_EQ(5, holder.int32s.at(1));
}

TEST(TlvSerializerTest, FieldsBeforeAFailureStayStored)
{
    RecordingHolder text;
    EXPECT_THROW(AsciiSerializer().parse(textRecord(";1i5;2hab;3q"), text), ParseError);
    EXPECT_EQ(5, text.int64s.at(1));
    EXPECT_EQ("\xab", text.bytes.at(2));

    RecordingHolder binary;
    EXPECT_THROW(BinarySerializer().parse(binaryRecord("\xd1\x0d\x01\x80"), binary), ParseError);
    EXPECT_EQ(-1, binary.int64s.at(3));
}

TEST(TlvSerializerTest, BinaryFieldSizesMatchWhatIsWritten)
{
    for (const int id : {0, 1, 63, 64, 8191, 8192, std::numeric_limits<std::int32_t>::max()}) {
        for (const std::size_t length : {0u, 1u, 63u, 64u, 300u, 20000u}) {
            BinarySerializer serializer;
            std::string out;
            serializer.begin(out);
            const std::size_t before = out.size();
            serializer.putBytes(id, std::string(length, 'x'));
            EXPECT_EQ(out.size() - before, BinarySerializer::bytesFieldSize(id, length))
                << id << " " << length;
        }
        BinarySerializer serializer;
        std::string out;
        serializer.begin(out);
        const std::size_t before = out.size();
        serializer.putInt32AsBytes(id, -1);
        EXPECT_EQ(out.size() - before, BinarySerializer::int32BytesFieldSize(id, 4)) << id;
    }
}

TEST(TlvSerializerTest, WritingWithoutBeginIsAStateError)
{
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto serializer = kind.make();
        EXPECT_THROW(serializer->putInt64(1, 1), util::IllegalStateException);
        EXPECT_THROW(serializer->putBytes(1, "x"), util::IllegalStateException);
        EXPECT_THROW(serializer->finish(), util::IllegalStateException);

        // finish() lets go of the output.
        std::string out;
        serializer->begin(out);
        serializer->finish();
        EXPECT_THROW(serializer->putHex32(1, 1), util::IllegalStateException);
    }
}
