/*
 * Tests the binary serializer, whose output is a 12-byte header followed by a Boost archive. The
 * header holds a magic number, a hash of the type's name and a hash of the payload, each of four
 * bytes, and deserialize checks them in that order before it loads an object. The tests either
 * send a value through both directions or take good bytes, damage one part and compare the error.
 * Where the damage is meant to get past the header, the payload hash is computed anew, so that the
 * archive reader itself has to refuse the input.
 */
#include <basics/hash/Wyhash.h>
#include <basics/serializer/Serializer.h>

#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include <array>
#include <map>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Outside an anonymous namespace, so that the type names in the header are plain.
namespace sertest {

// The fields go into the archive in the order id, name, values, and tests that patch a payload
// count byte offsets by it. Reordering them or adding one before values moves those offsets.
struct Sample {
    std::int32_t id = 0;
    std::string name;
    std::vector<std::uint64_t> values;

    template <class Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        archive& id& name& values;
    }

    bool operator==(const Sample&) const = default;
};

struct Other {
    std::int32_t id = 0;

    template <class Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        archive& id;
    }
};

struct FailsToSave {
    template <class Archive>
    void save(Archive& /*archive*/, unsigned int /*version*/) const
    {
        throw std::runtime_error("cannot save");
    }
    template <class Archive>
    void load(Archive& /*archive*/, unsigned int /*version*/)
    {
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

/// Saving takes a while: long enough for another thread to close the serializer meanwhile.
struct SlowToSave {
    // Static, because the saved object is a temporary in another thread: the test can watch the
    // save only through the type. Both flags are atomic since two threads touch them.
    static inline std::atomic<bool> entered{false};
    static inline std::atomic<bool> saved{false};

    template <class Archive>
    void save(Archive& archive, unsigned int /*version*/) const
    {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::int32_t value = 7;
        archive << value;
        saved = true;
    }
    template <class Archive>
    void load(Archive& archive, unsigned int /*version*/)
    {
        std::int32_t value = 0;
        archive >> value;
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

/// Remembers the largest request of any allocator of its kind.
template <typename T>
struct CountingAllocator {
    using value_type = T;
    // Counted in bytes and kept once for each element type. Building test data raises it too, so
    // the tests set it to zero just before the call they measure.
    static inline std::size_t largest = 0;

    CountingAllocator() = default;
    template <typename U>
    CountingAllocator(const CountingAllocator<U>& /*other*/) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        largest = std::max(largest, n * sizeof(T));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <typename U>
    bool operator==(const CountingAllocator<U>& /*other*/) const noexcept
    {
        return true;
    }
};

/// Small in the stream, large in memory.
struct Wide {
    std::int32_t value = 0;
    // With the four bytes of value this makes 4096 bytes an element in memory, against four in the
    // stream. The room is left out of the archive and of the comparison, so a loaded element
    // equals the saved one by value alone.
    std::array<char, 4092> room{};

    template <class Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        archive& value;
    }
    bool operator==(const Wide& other) const { return value == other.value; }
};

// Its containers are read in different ways: strings one by one, objects, plain numbers, map pairs
// and wide characters. The wide string has to stay the last field, since a test finds its length
// by counting back from the end.
struct Rich {
    std::vector<std::string> names;
    std::vector<Wide, CountingAllocator<Wide>> wides;
    std::vector<std::uint64_t, CountingAllocator<std::uint64_t>> values;
    std::map<std::string, std::int32_t> byName;
    std::wstring wide;

    template <class Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        archive& names& wides& values& byName& wide;
    }
    bool operator==(const Rich&) const = default;
};

} // namespace sertest

namespace {

namespace ser = basics::serializer;

constexpr const char* kDeserialize = "basics::serializer::detail::deserializeImpl: ";

// Both hashes in the header are the low 32 bits of wyhash with seed 0, over the type's name or
// over the bytes after the header.
std::uint32_t low32(std::string_view bytes)
{
    return static_cast<std::uint32_t>(basics::hash::wyhash(bytes.data(), bytes.size(), 0));
}

// Writes the lowest byte first, so 0x4253515A becomes 5A 51 53 42, which reads ZQSB. The four
// bytes must exist already: the index is not checked and the string is not extended.
void putUint32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

std::string serialized(const sertest::Sample& sample)
{
    auto bytes = ser::serialize(sample);
    if (!bytes) {
        throw std::runtime_error(bytes.error().toString());
    }
    return *bytes;
}

sertest::Sample sample()
{
    return {42, "name \"quoted\"", {1, 2, 0xffffffffffffffffULL}};
}

TEST(BasicsSerializer, TypeNameIsTheQualifiedNameUnderEitherCompiler)
{
    // GCC writes the parameter as [with T = ...] and Clang as [T = ...]. The name runs to the
    // closing bracket, so commas, nested angle brackets and the parenthesised enum value inside it
    // have to survive.
    const struct {
        std::string_view signature;
        std::string_view name;
    } cases[] = {
        {"constexpr auto basics::serializer::detail::typeNameText() [with T = a::B]", "a::B"},
        {"auto basics::serializer::detail::typeNameText() [T = a::B]", "a::B"},
        {"auto basics::serializer::detail::typeNameText() [T = a::C<int, std::pair<b::D, "
         "char> >]",
         "a::C<int, std::pair<b::D, char> >"},
        {"constexpr auto basics::serializer::detail::typeNameText() [with T = a::C<(x::E)1>]",
         "a::C<(x::E)1>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ser::detail::typeNameFromSignature(c.signature), c.name) << c.signature;
    }
    // The compiler that built this test.
    EXPECT_EQ(ser::typeName<sertest::Sample>(), "sertest::Sample");
    EXPECT_EQ(ser::typeName<std::vector<sertest::Sample>>().substr(0, 12), "std::vector<");
}

TEST(BasicsSerializer, RoundTripWithHeader)
{
    EXPECT_EQ(ser::typeName<sertest::Sample>(), "sertest::Sample");
    const sertest::Sample original = sample();
    const std::string bytes = serialized(original);
    ASSERT_GT(bytes.size(), 12U);
    EXPECT_EQ(bytes.substr(0, 4), "ZQSB");
    std::string expectedHeader(12, '\0');
    putUint32(expectedHeader, 0, 0x4253515A);
    putUint32(expectedHeader, 4, low32("sertest::Sample"));
    putUint32(expectedHeader, 8, low32(std::string_view(bytes).substr(12)));
    EXPECT_EQ(bytes.substr(0, 12), expectedHeader);

    sertest::Sample copy;
    const util::Result result = ser::deserialize(bytes, copy);
    EXPECT_TRUE(result.isSuccess()) << result.toString();
    EXPECT_EQ(copy, original);

    const sertest::Sample empty;
    // The target starts with other content, so the comparison also shows that loading replaces
    // what was there and does not add to it.
    sertest::Sample emptyCopy{7, "x", {1}};
    EXPECT_TRUE(ser::deserialize(serialized(empty), emptyCopy).isSuccess());
    EXPECT_EQ(emptyCopy, empty);
}

TEST(BasicsSerializer, BrokenHeadersAreRejectedInOrder)
{
    const std::string good = serialized(sample());
    const std::string payload = good.substr(12);

    std::string badMagic = good;
    badMagic[0] = 'X';
    std::string badMagicAndType = badMagic;
    // Byte 5 belongs to the type hash. With both fields wrong the magic error must be the one
    // returned, because it is checked first.
    badMagicAndType[5] ^= 1;
    std::string badType = good;
    putUint32(badType, 4, 0x01020304);
    std::string flipped = good;
    // Changes one bit in the last of the values, which leaves the lengths and the structure
    // intact, so the hash is what notices.
    flipped[good.size() - 3] ^= 0x40;
    const std::string truncated = good.substr(0, good.size() - 1);

    const std::string typeHash = fmt::format("{:#010x}", low32("sertest::Sample"));
    const std::string payloadHash = fmt::format("{:#010x}", low32(payload));
    struct Case {
        const char* what;
        std::string input;
        std::string message;
    };
    // For the payload, the message gives the hash of the bytes received as expected and the one
    // stored in the header as got; for the type it is the reader's own hash that is expected.
    // Writing X for Z changes the lowest magic byte from 5A to 58, so 0x42535158 is reported.
    const Case cases[] = {
        {"empty", "",
         "Input too small (0 bytes, need at least 12) to contain header for type "
         "'sertest::Sample'"},
        {"11 bytes", good.substr(0, 11),
         "Input too small (11 bytes, need at least 12) to contain header for type "
         "'sertest::Sample'"},
        {"magic", badMagic,
         fmt::format("Magic seed mismatch for type 'sertest::Sample' (expected 0x4253515a, got "
                     "{:#010x}) — data was not produced by this serializer",
                     0x4253515A ^ ('Z' ^ 'X'))},
        {"magic first", badMagicAndType,
         fmt::format("Magic seed mismatch for type 'sertest::Sample' (expected 0x4253515a, got "
                     "{:#010x}) — data was not produced by this serializer",
                     0x4253515A ^ ('Z' ^ 'X'))},
        {"type", badType,
         "Type hash mismatch for type 'sertest::Sample' (expected " + typeHash +
             ", got 0x01020304) — data was serialized as a different type"},
        {"flipped payload", flipped,
         "Payload hash mismatch for type 'sertest::Sample' (expected " +
             fmt::format("{:#010x}", low32(std::string_view(flipped).substr(12))) + ", got " +
             payloadHash + ") — data is corrupt or truncated"},
        {"truncated payload", truncated,
         "Payload hash mismatch for type 'sertest::Sample' (expected " +
             fmt::format("{:#010x}", low32(std::string_view(truncated).substr(12))) + ", got " +
             payloadHash + ") — data is corrupt or truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sertest::Sample target{9, "untouched", {}};
        const util::Result result = ser::deserialize(c.input, target);
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.message(), kDeserialize + c.message);
        EXPECT_EQ(target, (sertest::Sample{9, "untouched", {}})) << "parsed despite the header";
    }
}

TEST(BasicsSerializer, OtherTypeNameIsRejected)
{
    const std::string bytes = serialized(sample());
    sertest::Other other;
    const util::Result result = ser::deserialize(bytes, other);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.message(),
              fmt::format("{}Type hash mismatch for type 'sertest::Other' (expected {:#010x}, got "
                          "{:#010x}) — data was serialized as a different type",
                          kDeserialize, low32("sertest::Other"), low32("sertest::Sample")));
}

TEST(BasicsSerializer, PayloadEndingEarlyGivesTheArchiveError)
{
    // Valid header over a payload cut inside the string: only the archive can notice.
    const std::string good = serialized(sertest::Sample{0x41424344, "\tab\\", {}});
    // The archive's class preamble (5 bytes), the int, the 64-bit length 4, then two of the
    // string's four bytes.
    std::string cut = good.substr(0, 12 + 5 + 4 + 8 + 2);
    // Makes the header match the shortened payload; without this the hash check would answer first
    // and the archive would not be reached.
    putUint32(cut, 8, low32(std::string_view(cut).substr(12)));

    sertest::Sample target;
    const util::Result result = ser::deserialize(cut, target);
    ASSERT_TRUE(result.isError());
    // The 19 bytes are 5 of preamble, 4 of id, 8 of length and 2 of the name. The id 0x41424344 is
    // stored lowest byte first and so shows as DCBA, and the length as a 4 and seven zero bytes.
    EXPECT_EQ(result.message(),
              std::string(kDeserialize) +
                  "Failed to deserialize string[19] "
                  "'\\000\\000\\000\\000\\000DCBA\\004\\000\\000\\000\\000\\000\\000\\000\\ta' "
                  "to type 'sertest::Sample': input stream error");
}

TEST(BasicsSerializer, EscapedPayloadIsShortAndSafe)
{
    using basics::serializer::detail::escapeBytes;
    struct Case {
        std::string input;
        std::size_t limit;
        std::string expected;
    };
    // The limit counts escaped characters, and an escape is not split: a newline needs two, so
    // with a limit of 3 the text stops after ab. Text that fits exactly, such as abcd with 4, gets
    // no dots.
    const Case cases[] = {
        {"plain text ~", 200, "plain text ~"},
        {"\"\\", 200, "\\\"\\\\"},
        {"\b\t\n\f\r", 200, "\\b\\t\\n\\f\\r"},
        {std::string("\0\x7f\xff\x1b", 4), 200, "\\000\\177\\377\\033"},
        {"abcdef", 4, "abcd..."},
        {"ab\n", 3, "ab..."},
        {"ab\xff", 5, "ab..."},
        {"abcd", 4, "abcd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeBytes(c.input, c.limit), c.expected);
    }
    // Each byte becomes four characters, so 50 of them fill the limit of 200, and the three dots
    // come on top: 203.
    EXPECT_EQ(escapeBytes(std::string(300, '\xff'), 200).size(), 50U * 4U + 3U);
}

// A process that exits with a live agent: its threads may be inside an archive while the exit
// handlers run, and must not start one after boost's registries are gone. Closing is for good,
// so it runs in a child.
TEST(BasicsSerializerDeathTest, ClosingAtExitWaitsForArchivesInProgressThenRefusesEveryOther)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The good bytes are made first, because nothing can be serialized after closing. Once the
    // slow save has begun, closing must not return until it is over; saved is read before the
    // join, which would otherwise make it true in any case. Later calls in either direction return
    // an error. Exit code 0 means the checks held, 1 that one did not, and 2 that the slow save
    // did not begin.
    EXPECT_EXIT(
        {
            const std::string bytes = serialized(sample());
            std::thread slow([] { (void)ser::serialize(sertest::SlowToSave{}); });
            // Death tests have no time-out of their own.
            if (!testsupport::waitUntil([] { return sertest::SlowToSave::entered.load(); },
                                        "the slow save to begin")) {
                std::_Exit(2);
            }
            ser::detail::closeForProcessExit(10000);
            const bool waited = sertest::SlowToSave::saved;
            slow.join();
            const auto refused = ser::serialize(sample());
            sertest::Sample loaded;
            const util::Result notLoaded = ser::deserialize(bytes, loaded);
            const bool ok =
                waited && ser::detail::isClosedForProcessExit() && !refused.has_value() &&
                refused.error().message().ends_with("the process is exiting") &&
                notLoaded.isError() && notLoaded.message().ends_with("the process is exiting");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BasicsSerializer, SaveFailureIsReturned)
{
    const auto bytes = ser::serialize(sertest::FailsToSave{});
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(),
              "basics::serializer::detail::serializeImpl: Failed to serialize type "
              "'sertest::FailsToSave' to stream: cannot save");
}

// Every reader of items: the boost writer's bytes come back whole, whatever the container.
TEST(BasicsSerializer, RichContentRoundTripsThroughTheCheckedArchive)
{
    sertest::Rich original;
    original.names = {"", "one", std::string(5000, 'x')};
    for (std::int32_t i = 0; i < 5000; ++i) {
        original.wides.push_back(sertest::Wide{i, {}});
    }
    original.values = {0, 1, 0xffffffffffffffffULL};
    original.byName = {{"a", 1}, {"b", -2}};
    original.wide = L"wide \u00e9";
    const auto bytes = ser::serialize(original);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().toString();
    sertest::Rich copy;
    const util::Result result = ser::deserialize(*bytes, copy);
    ASSERT_TRUE(result.isSuccess()) << result.toString();
    EXPECT_EQ(copy, original);
}

// Lengths and counts come from another process. Whatever they announce, nothing is allocated
// beyond what the bytes that follow can fill, and the read fails as input that ends early.
TEST(BasicsSerializer, AnnouncedLengthsAndCountsAreNeverTrusted)
{
    // Sample's payload: class preamble (5), id (4), name length (8), name, values count (8),
    // the values (8 each).
    const auto sampleWith = [](std::uint64_t nameLength, std::uint64_t valueCount) {
        std::string payload = serialized(sertest::Sample{1, "ab", {7}}).substr(12);
        // The name length lies at 5 + 4 = 9. The count lies at 9 + 8 + 2 = 19, which holds because
        // the name ab has two bytes.
        std::memcpy(payload.data() + 9, &nameLength, 8);
        std::memcpy(payload.data() + 19, &valueCount, 8);
        return payload;
    };
    // Gives any payload a matching header, so that the lengths inside it are judged by the archive
    // and not stopped by a hash.
    const auto item = [](std::string_view typeName, std::string payload) {
        std::string bytes(12, '\0');
        putUint32(bytes, 0, 0x4253515A);
        putUint32(bytes, 4, low32(typeName));
        putUint32(bytes, 8, low32(payload));
        return bytes + payload;
    };
    struct Case {
        const char* what;
        std::uint64_t nameLength;
        std::uint64_t valueCount;
    };
    // 2^61 values of 8 bytes make 2^64, which is 0 in 64-bit arithmetic; a check that multiplied
    // would let it pass. The last case asks for 16 bytes where 8 are left.
    const Case cases[] = {
        {"a string of 2^40 bytes", 1ULL << 40, 1},
        {"a string of 2^63 bytes", 1ULL << 63, 1},
        {"a string one byte longer than the rest", 3 + 8 + 8 + 1, 1},
        {"2^40 values", 2, 1ULL << 40},
        {"2^61 values (8 bytes each overflows)", 2, 1ULL << 61},
        {"two values, one there", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sertest::Sample target;
        const util::Result result = ser::deserialize(
            item("sertest::Sample", sampleWith(c.nameLength, c.valueCount)), target);
        ASSERT_TRUE(result.isError());
        EXPECT_TRUE(result.message().ends_with("to type 'sertest::Sample': input stream error"))
            << result.message();
        EXPECT_LE(target.name.capacity(), 64U);
        EXPECT_LE(target.values.capacity(), 8U);
    }

    // Vectors of objects large in memory and small in the stream: 30000 announced with 30000
    // bytes behind them (each element reads four, so the input ends after 7500). boost would
    // reserve 30000 elements, 123 MB, at once; the vector grows with what arrives.
    sertest::Rich rich;
    // One element is needed so that the stream contains the item class's preamble, which the
    // offsets below count on.
    rich.wides.resize(1);
    std::string payload = ser::serialize(rich)->substr(12);
    // Rich's class preamble (5), names (preamble 5, count 8, item version 4), wides' preamble
    // (5); after wides' count come its item version (4) and Wide's preamble (5).
    const std::size_t widesCountAt = 5 + 5 + 8 + 4 + 5;
    const std::uint64_t announced = 30000;
    std::memcpy(payload.data() + widesCountAt, &announced, 8);
    // Leaves 30000 bytes for the elements. A comparison of the count with the bytes left passes,
    // as the two are equal, and the shortage shows only while the elements are read.
    payload.resize(widesCountAt + 8 + 4 + 5 + announced, '\x01');
    sertest::CountingAllocator<sertest::Wide>::largest = 0;
    sertest::Rich target;
    const util::Result result = ser::deserialize(item("sertest::Rich", payload), target);
    ASSERT_TRUE(result.isError());
    EXPECT_TRUE(result.message().ends_with("input stream error")) << result.message();
    // Half of the announced size is about 61 MB. Growth by doubling to hold 7500 elements needs
    // room for 8192, about 34 MB, which stays below it.
    EXPECT_LT(sertest::CountingAllocator<sertest::Wide>::largest,
              announced * sizeof(sertest::Wide) / 2);
    EXPECT_GT(target.wides.size(), 1000U) << "the elements that arrived were read";

    // A count past the bytes left fails before anything is allocated.
    std::uint64_t tooMany = 1ULL << 40;
    std::memcpy(payload.data() + widesCountAt, &tooMany, 8);
    sertest::CountingAllocator<sertest::Wide>::largest = 0;
    EXPECT_TRUE(ser::deserialize(item("sertest::Rich", payload), target).isError());
    EXPECT_EQ(sertest::CountingAllocator<sertest::Wide>::largest, 0U);

    // The same for a vector of strings, whose elements boost reads one by one: a count of
    // more elements than bytes left is refused before the vector takes room for any.
    sertest::Rich named;
    named.names = {"a"};
    std::string namesPayload = ser::serialize(named)->substr(12);
    const std::size_t namesCountAt = 5 + 5;
    std::memcpy(namesPayload.data() + namesCountAt, &tooMany, 8);
    sertest::Rich namesTarget;
    EXPECT_TRUE(ser::deserialize(item("sertest::Rich", namesPayload), namesTarget).isError());
    // A capacity of zero shows that the count was refused before any reservation; the size would
    // not show it, as a reserve leaves it at zero too.
    EXPECT_EQ(0U, namesTarget.names.capacity());

    // A wide string needs four bytes a character: 1000 characters announced with 1000 bytes
    // behind them fail before the string takes room for them.
    sertest::Rich wide;
    wide.wide = L"ab";
    std::string widePayload = ser::serialize(wide)->substr(12);
    // Counted from the end: the two characters, then the 8-byte length before them.
    const std::size_t wideLengthAt = widePayload.size() - 2 * sizeof(wchar_t) - 8;
    const std::uint64_t wideLength = 1000;
    std::memcpy(widePayload.data() + wideLengthAt, &wideLength, 8);
    // Leaves 1000 bytes, enough for 250 characters of four bytes. A check that compared the
    // character count with the bytes left would accept 1000.
    widePayload.resize(wideLengthAt + 8 + wideLength, 'w');
    sertest::Rich wideTarget;
    const util::Result wideResult = ser::deserialize(item("sertest::Rich", widePayload), wideTarget);
    ASSERT_TRUE(wideResult.isError());
    EXPECT_TRUE(wideResult.message().ends_with("input stream error")) << wideResult.message();
    EXPECT_LT(wideTarget.wide.capacity(), wideLength);
}

} // namespace
