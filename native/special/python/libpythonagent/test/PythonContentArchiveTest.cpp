/*
 * Checks the byte format of the Python content archive by building expected items by hand and
 * comparing them with what writeItem produces and readItem accepts. An item is a 12-byte header
 * (magic, hash of the type name, hash of the body) followed by the body. Bytes lays out bodies,
 * itemOf puts a matching header in front, and expectItem runs the full round trip for one value.
 * The refusal tests reuse itemOf so that a broken body gets past the header hashes and reaches the
 * archive. Where ZQ_TEST_COUNTS_ALLOCATIONS is defined, the hostile-input tests also limit the
 * largest allocation made during a read.
 */
#include <technology/python/PythonContentArchive.h>

#include <basics/serializer/detail/SerializeImpl.h>

#include <AllocationTestSupport.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pythoncontentarchivetest {

namespace pca = technology::python::contentarchive;
namespace tpm = technology::python::metrics;
namespace tps = technology::python::sampling;
using technology::python::dorv::PythonSoftwareComponent;
using namespace std::chrono_literals;

// The header names of the item form, as written down for the peers.
constexpr std::string_view GC_NAME =
    "osmetrics::ProcessMeasurementEnvelope<std::chrono::time_point<util::IClockProvider>, "
    "technology::python::metrics::PythonGcMetrics>";
// These names go into the header as a hash, so every character counts, including the space after
// the comma. expectItem also compares them with contentTypeName, so a renamed type shows up as a
// name mismatch and not only as a differing hash.
constexpr std::string_view THREAD_NAME =
    "osmetrics::ProcessMeasurementEnvelope<std::chrono::time_point<util::IClockProvider>, "
    "technology::python::metrics::PythonThreadMetrics>";
constexpr std::string_view HEAP_NAME =
    "osmetrics::ProcessMeasurementEnvelope<std::chrono::time_point<util::IClockProvider>, "
    "technology::python::metrics::PythonHeapMetrics>";
constexpr std::string_view COMPONENT_NAME = "technology::python::dorv::PythonSoftwareComponent";
constexpr std::string_view SAMPLES_NAME = "technology::python::sampling::IPCStackSamples";
constexpr std::string_view PAUSE_NAME = "technology::python::sampling::IPCPauseAmbientSampling";

/// Little-endian bytes as the archive lays them out, built by hand from the item form.
class Bytes {
public:
    // Copies the value in the host's byte order, so the result is little-endian only on a
    // little-endian host: u32(0x01020304) appends 04 03 02 01. The number of bytes comes from T
    // alone, which is why callers go through the fixed-width wrappers below; a bare put(1) would
    // append a whole int.
    template <typename T>
    Bytes& put(T value)
    {
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        m_bytes.append(raw, sizeof(T));
        return *this;
    }
    Bytes& u8(std::uint8_t v) { return put(v); }
    Bytes& i16(std::int16_t v) { return put(v); }
    Bytes& u32(std::uint32_t v) { return put(v); }
    Bytes& i32(std::int32_t v) { return put(v); }
    Bytes& u64(std::uint64_t v) { return put(v); }
    Bytes& i64(std::int64_t v) { return put(v); }
    /// A class's first appearance: tracking flag and class version.
    Bytes& preamble(bool tracked = false, std::uint32_t version = 0)
    {
        // Five bytes in total: preamble(true, 0) gives 01 00 00 00 00. The sizes expected in the
        // tests count 5 for each preamble.
        return u8(tracked ? 1 : 0).u32(version);
    }
    /// 8-byte length and the bytes.
    Bytes& str(std::string_view text)
    {
        u64(text.size());
        m_bytes.append(text);
        return *this;
    }
    // Returns a reference into this object. Chains on a temporary such as Bytes().u8(1).get() must
    // therefore be copied or used within the same full expression, as the case tables do by
    // initialising a std::string from them.
    const std::string& get() const { return m_bytes; }

private:
    std::string m_bytes;
};

// Goes through memcpy because the offset need not be aligned for a 32-bit read. There is no bounds
// check: the caller must ensure that at + 4 does not exceed the size. The header words sit at 0, 4
// and 8.
std::uint32_t wordAt(std::string_view bytes, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

/// A well-formed header of the type name over the body, so that a test reaches the archive.
std::string itemOf(std::string_view typeName, std::string_view body)
{
    Bytes header;
    // The order is fixed: magic, type hash, body hash. Because both hashes are computed from the
    // arguments, even a nonsensical body passes the header checks, and a read of the matching type
    // goes on to parse it.
    header.u32(basics::serializer::detail::MAGIC)
        .u32(basics::serializer::detail::headerHash(typeName))
        .u32(basics::serializer::detail::headerHash(body));
    return header.get() + std::string(body);
}

// Two digits per byte, so that a failed comparison prints readable text even for zero bytes. The
// cast keeps a byte such as 0xaa from being handled as a negative char.
std::string hex(std::string_view bytes)
{
    std::string text;
    for (const char c : bytes) {
        text += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    return text;
}

// The sameValue overloads have to be declared above expectItem. Its call depends on T, so it finds
// only overloads visible at that point or in the namespaces of the value's own types, and this
// test namespace is not one of those.
template <typename TimePoint, typename Metrics>
bool sameValue(const osmetrics::ProcessMeasurementEnvelope<TimePoint, Metrics>& a,
               const osmetrics::ProcessMeasurementEnvelope<TimePoint, Metrics>& b)
{
    return a.timePoint == b.timePoint && a.metrics == b.metrics && a.pid == b.pid;
}
bool sameValue(const PythonSoftwareComponent& a, const PythonSoftwareComponent& b)
{
    return a == b;
}
bool sameValue(const tps::IPCPauseAmbientSampling& a, const tps::IPCPauseAmbientSampling& b)
{
    return a.pid == b.pid;
}
bool sameValue(const tps::IPCStackSamples& a, const tps::IPCStackSamples& b)
{
    // The four-iterator form of std::equal returns false when the lengths differ; the
    // three-iterator form would run past the end of a shorter second list.
    const bool sameInfos = std::equal(
        a.threadInfos.begin(), a.threadInfos.end(), b.threadInfos.begin(), b.threadInfos.end(),
        [](const auto& x, const auto& y) {
            return x.cpuTimeMillis == y.cpuTimeMillis && x.name == y.name && x.kind == y.kind;
        });
    // Compares the pointed-to samples, not the pointers, since a value read back owns a new
    // object. The first condition lets null match only null, so both pointers are non-null by the
    // time they are dereferenced.
    const bool sameSamples = (a.samples == nullptr) == (b.samples == nullptr) &&
                             (a.samples == nullptr || *a.samples == *b.samples);
    return a.pid == b.pid && a.processCpuTimeMillis == b.processCpuTimeMillis && sameSamples &&
           sameInfos;
}

/// The item has the exact size, the header over the written type name and the body, and the
/// body laid out by hand; it reads back to an equal value.
template <typename T>
void expectItem(const T& value, std::string_view typeName, const Bytes& body, std::size_t size)
{
    EXPECT_EQ(pca::contentTypeName<T>(), typeName);
    const auto item = pca::writeItem(value);
    ASSERT_TRUE(item.has_value()) << item.error();
    EXPECT_EQ(item->size(), size);
    // The magic 0x4253515a stored low byte first is 5a 51 53 42, which reads as the text ZQSB.
    EXPECT_EQ(item->substr(0, 4), "ZQSB");
    EXPECT_EQ(wordAt(*item, 4), basics::serializer::detail::headerHash(typeName));
    EXPECT_EQ(wordAt(*item, 8),
              basics::serializer::detail::headerHash(std::string_view(*item).substr(12)));
    EXPECT_EQ(hex(item->substr(12)), hex(body.get()));

    // The ASSERT checks leave only this function, so after a failure here the calling test still
    // goes on to its next expectItem.
    T back{};
    const util::Result read = pca::readItem(*item, back);
    ASSERT_FALSE(read.isError()) << read;
    EXPECT_TRUE(sameValue(value, back));
}

template <typename M>
osmetrics::ProcessMeasurementEnvelope<util::IClockProvider::time_point, M>
envelopeOf(std::int64_t nanos, M metrics, std::uint32_t pid)
{
    osmetrics::ProcessMeasurementEnvelope<util::IClockProvider::time_point, M> envelope;
    envelope.timePoint = util::IClockProvider::time_point(std::chrono::nanoseconds(nanos));
    envelope.metrics = metrics;
    envelope.pid = pid;
    return envelope;
}

// Larger than 2^53, so a detour through double would lose the last digits, yet below the int64
// maximum of about 9.2 * 10^18.
constexpr std::int64_t NANOS = 1'700'000'000'123'456'789;

// Covers a filled and an empty thread name in one value, and two threads, so that the layout of a
// second element is seen as well. It serves both as an exact-bytes case and as a seed for the
// random bodies.
tps::IPCStackSamples twoThreadSamples()
{
    tps::IPCStackSamples samples;
    samples.pid = 4321;
    samples.processCpuTimeMillis = 98765;
    samples.samples = std::make_shared<tps::CapturedInterpreterSample>();
    samples.samples->threads = {{1001, 0, 2}, {1002, 2, 1}};
    samples.samples->frames = {0xAAAA, 0xBBBB, 0xCCCC};
    samples.threadInfos = {{15, "MainThread", 1}, {0, "", 0}};
    return samples;
}

TEST(PythonContentArchive, MeasurementItemsHaveTheirExactBytes)
{
    // Envelope, time point and record each open with a preamble; the pid is a plain 4 bytes.
    const auto heap = envelopeOf(NANOS, tpm::PythonHeapMetrics{0x1122334455667788}, 4242);
    // 47 is 12 for the header, 5 + 5 + 8 for the envelope preamble and the time point, 5 + 8 for
    // the record and 4 for the pid.
    expectItem(
        heap, HEAP_NAME,
        Bytes().preamble().preamble().i64(NANOS).preamble().u64(0x1122334455667788).u32(4242), 47);

    // A negative time checks that the sign survives the round trip. The record holds 4 bytes here
    // instead of 8, hence 43 and not 47.
    const auto thread = envelopeOf(-5, tpm::PythonThreadMetrics{7}, 1);
    expectItem(thread, THREAD_NAME, Bytes().preamble().preamble().i64(-5).preamble().u32(7).u32(1),
               43);

    // All twelve values differ, so swapped arrays or elements would change the bytes. The maximum
    // shows that the full 64 bits are kept.
    tpm::PythonGcMetrics gc;
    gc.collectionCount = {1, 2, 3};
    gc.collectedObjects = {4, 5, 6};
    gc.uncollectableObjects = {7, 8, 9};
    gc.collectionTimeMs = {10, 11, std::numeric_limits<std::uint64_t>::max()};
    Bytes gcBody;
    gcBody.preamble().preamble().i64(NANOS).preamble();
    // Only the first of the four arrays carries the array preamble; each has its count, 3.
    gcBody.preamble().u64(3).u64(1).u64(2).u64(3);
    gcBody.u64(3).u64(4).u64(5).u64(6);
    gcBody.u64(3).u64(7).u64(8).u64(9);
    gcBody.u64(3).u64(10).u64(11).u64(std::numeric_limits<std::uint64_t>::max());
    gcBody.u32(99);
    // 12 for the header, 23 up to and including the record's preamble, 5 for the array preamble, 4
    // * (8 + 24) for the arrays and 4 for the pid make 172.
    expectItem(envelopeOf(NANOS, gc, 99), GC_NAME, gcBody, 172);
}

TEST(PythonContentArchive, ComponentAndPauseItemsHaveTheirExactBytes)
{
    expectItem(PythonSoftwareComponent{}, COMPONENT_NAME,
               Bytes().preamble().str("").str("").str(""), 41);
    const PythonSoftwareComponent numpy{"numpy", "1.26.4", "/usr/lib/python3/dist-packages"};
    // The three empty strings above already cost 8 bytes each for their lengths, so only the
    // characters are added to 41: 5, 6 and 30.
    expectItem(numpy, COMPONENT_NAME,
               Bytes().preamble().str("numpy").str("1.26.4").str("/usr/lib/python3/dist-packages"),
               41 + 5 + 6 + 30);
    // Four different bytes, so a wrong byte order cannot go unnoticed.
    expectItem(tps::IPCPauseAmbientSampling{0x01020304}, PAUSE_NAME,
               Bytes().preamble().i32(0x01020304), 21);
}

TEST(PythonContentArchive, StackSampleItemsHaveTheirExactBytes)
{
    // Null pointer: the pointer's preamble carries version 1, then class id -1.
    tps::IPCStackSamples empty;
    empty.pid = 77;
    empty.processCpuTimeMillis = 1234;
    // The body is 5 + 4 + 8 for the sample's own fields, 5 + 2 for the null pointer and 5 + 8 + 4
    // for the empty vector, 41 in all; the header makes it 53. An empty vector still writes its
    // preamble, count and item version, but no element preamble.
    expectItem(
        empty, SAMPLES_NAME,
        Bytes().preamble().i32(77).i64(1234).preamble(false, 1).i16(-1).preamble().u64(0).u32(0),
        53);

    // The captured sample: class id 2, tracked preamble, object id 0, then its two vectors.
    const tps::IPCStackSamples samples = twoThreadSamples();
    Bytes body;
    body.preamble().i32(4321).i64(98765).preamble(false, 1).i16(2).preamble(true, 0).u32(0);
    // A vector of class objects is a preamble, an 8-byte count and a 4-byte item version. The
    // element class then adds its own preamble before the first element only, so thread 1002
    // follows thread 1001 directly.
    body.preamble().u64(2).u32(0).preamble().u64(1001).u64(0).u64(2).u64(1002).u64(2).u64(1);
    // The frames are plain integers, so this vector has just its count and the values, with no
    // preamble or item version.
    body.u64(3).u64(0xAAAA).u64(0xBBBB).u64(0xCCCC);
    body.preamble().u64(2).u32(0).preamble().i64(15).str("MainThread").u8(1);
    // The second thread info has no preamble, because its class has already appeared. An empty
    // name is still 8 bytes of length.
    body.i64(0).str("").u8(0);
    // Here the size is derived from the hand-built body, 201 bytes, which gives 213 with the
    // header.
    expectItem(samples, SAMPLES_NAME, body, 12 + body.get().size());
}

/// The read checks in their order, each with its message.
TEST(PythonContentArchive, ReadChecksRunInOrderAndSayWhatFailed)
{
    const auto heap = envelopeOf(NANOS, tpm::PythonHeapMetrics{3}, 4242);
    const std::string item = *pca::writeItem(heap);
    const std::string_view body = std::string_view(item).substr(12);
    const std::uint32_t heapHash = basics::serializer::detail::headerHash(HEAP_NAME);
    const std::uint32_t threadHash = basics::serializer::detail::headerHash(THREAD_NAME);
    const std::string self = "basics::serializer::detail::deserializeImpl";

    std::string badMagic = item;
    badMagic[0] = 'X';
    std::string badBody = item;
    // Byte 20 is offset 8 of the body, inside the time point's class version. Without the payload
    // hash the change would show up later as a version error, so the expected message also proves
    // that the hash is checked before the body is parsed.
    badBody[20] = static_cast<char>(badBody[20] ^ 0x01);
    const std::string emptyBody = itemOf(HEAP_NAME, "");

    // The reads are stored as functions and run in the loop below. The lambdas capture by
    // reference, so the strings they use must outlive the table. Messages are compared whole here,
    // unlike the refusal cases of the next test, which look for a fragment.
    struct Case {
        const char* name;
        std::function<util::Result()> read;
        std::string message;
    };
    const std::vector<Case> cases{
        {"too short",
         [&] {
             tpm::PythonHeapMeasurement m;
             return pca::readItem(item.substr(0, 11), m);
         },
         fmt::format("{}: Input too small (11 bytes, need at least 12) to contain header for type "
                     "'{}'",
                     self, HEAP_NAME)},
        {"magic",
         [&] {
             tpm::PythonHeapMeasurement m;
             // With 'X' (0x58) in front, the word read back is 0x42535158, which is what wordAt
             // supplies for the message.
             return pca::readItem(badMagic, m);
         },
         fmt::format("{}: Magic seed mismatch for type '{}' (expected 0x4253515a, got {:#010x}) — "
                     "data was not produced by this serializer",
                     self, HEAP_NAME, wordAt(badMagic, 0))},
        // Another type fails at the type check, before the archive sees the body.
        {"type",
         [&] {
             tpm::PythonThreadMeasurement m;
             return pca::readItem(item, m);
         },
         fmt::format("{}: Type hash mismatch for type '{}' (expected {:#010x}, got {:#010x}) — "
                     "data was serialized as a different type",
                     self, THREAD_NAME, threadHash, heapHash)},
        {"one byte after the header",
         [&] {
             tpm::PythonHeapMeasurement m;
             // In this message "expected" is the hash computed over the bytes that arrived, and
             // "got" is the one stored in the header. The header was copied from the intact item,
             // so it still holds the hash of the unchanged body.
             return pca::readItem(badBody, m);
         },
         fmt::format("{}: Payload hash mismatch for type '{}' (expected {:#010x}, got {:#010x}) — "
                     "data is corrupt or truncated",
                     self, HEAP_NAME,
                     basics::serializer::detail::headerHash(std::string_view(badBody).substr(12)),
                     basics::serializer::detail::headerHash(body))},
        {"empty body",
         [&] {
             tpm::PythonHeapMeasurement m;
             // The hash of the empty body matches, so all header checks pass and the error comes
             // from the archive running out of input at the first preamble.
             return pca::readItem(emptyBody, m);
         },
         fmt::format("{}: Failed to deserialize string[0] '' to type '{}': input stream error",
                     self, HEAP_NAME)},
    };
    for (const Case& c : cases) {
        const util::Result result = c.read();
        ASSERT_TRUE(result.isError()) << c.name;
        EXPECT_EQ(result.message(), c.message) << c.name;
    }

    // Bytes after a complete body go unnoticed.
    tpm::PythonHeapMeasurement extended;
    // itemOf hashes the body together with the tail, so the payload check passes. The archive then
    // stops after the pid and the four extra bytes are never looked at.
    EXPECT_FALSE(pca::readItem(itemOf(HEAP_NAME, std::string(body) + "tail"), extended).isError());
    EXPECT_TRUE(sameValue(extended, heap));
}

/// Items that pass the header checks but break a rule of the body: each is refused with the
/// reason, and none makes the reader allocate more than the bytes it holds would justify.
TEST(PythonContentArchive, BodiesBeyondTheBoundsAreRefusedBeforeAllocating)
{
    // These three builders extend one another: samplesHead ends after the class id, capturedHead
    // after the thread vector's item version, and oneThread after one complete thread. What a case
    // appends is therefore read as the next field. Class id 2 announces a captured sample, -1 a
    // null pointer, after which the thread infos follow at once.
    const auto samplesHead = [](std::int16_t classId = 2) {
        Bytes b;
        b.preamble().i32(1).i64(2).preamble(false, 1).i16(classId);
        return b;
    };
    const auto capturedHead = [&](std::uint64_t threads) {
        Bytes b = samplesHead();
        b.preamble(true, 0).u32(0).preamble().u64(threads).u32(0);
        return b;
    };
    const auto oneThread = [&] {
        Bytes b = capturedHead(1);
        b.preamble().u64(1).u64(0).u64(0);
        return b;
    };
    // The braces make the shift a 64-bit one; a plain 1 << 60 would overflow int.
    const std::uint64_t huge = std::uint64_t{1} << 60;
    // Bytes behind a count, so that the count passes the archive's own check (an element takes
    // at least one byte) and meets the field's cap.
    const auto room = [](std::size_t bytes) { return std::string(bytes, '\0'); };

    struct Case {
        const char* name;
        std::string_view typeName;
        std::string body;
        std::string reason;
    };
    // String lengths are measured against their cap even when no bytes follow, so 2^60 is reported
    // as a length over 65536. Vector counts meet the archive's own check first, so those cases
    // need room() behind them to reach the cap. The cap on frames grows with the threads: one
    // thread allows 10000, so 10001 is refused.
    const std::vector<Case> cases{
        {"component name over 64 KiB", COMPONENT_NAME,
         Bytes().preamble().str(std::string(64 * 1024 + 1, 'n')).str("").str("").get(),
         "'name' of 65537 is more than the 65536 allowed"},
        {"component version of 2^60 bytes", COMPONENT_NAME,
         Bytes().preamble().str("numpy").u64(huge).get(),
         fmt::format("'version' of {} is more than the 65536 allowed", huge)},
        {"thread name of 2^60 bytes", SAMPLES_NAME,
         Bytes(samplesHead(-1)).preamble().u64(1).u32(0).preamble().i64(0).u64(huge).get(),
         fmt::format("'name' of {} is more than the 65536 allowed", huge)},
        {"10001 threads", SAMPLES_NAME, capturedHead(10001).get() + room(10001),
         "'threads' of 10001 is more than the 10000 allowed"},
        {"frames beyond threads times the frame limit", SAMPLES_NAME,
         Bytes(oneThread()).u64(10001).get() + room(10001),
         "'frames' of 10001 is more than the 10000 allowed"},
        // More elements than bytes left: the archive itself refuses before the field's cap.
        {"2^60 frames", SAMPLES_NAME, Bytes(oneThread()).u64(huge).get(), "input stream error"},
        {"10001 thread infos", SAMPLES_NAME,
         Bytes(samplesHead(-1)).preamble().u64(10001).u32(0).get() + room(10001),
         "'threadInfos' of 10001 is more than the 10000 allowed"},
        // A count within the bounds whose values never arrive: storage grows with the bytes.
        {"10000 frames announced, none sent", SAMPLES_NAME, Bytes(oneThread()).u64(10000).get(),
         "input stream error"},
        {"pointer of another class", SAMPLES_NAME, samplesHead(57).get(),
         "unexpected samples class id 57"},
        {"pointer to an earlier object", SAMPLES_NAME,
         Bytes(samplesHead()).preamble(true, 0).u32(1).get(), "unexpected samples object id 1"},
        {"newer pointer version", SAMPLES_NAME,
         Bytes().preamble().i32(1).i64(2).preamble(false, 2).i16(-1).get(),
         "unexpected samples pointer version 2"},
        {"newer sample version", SAMPLES_NAME, Bytes(samplesHead()).preamble(true, 1).get(),
         "unexpected samples version 1"},
        {"newer pause version", PAUSE_NAME, Bytes().preamble(false, 1).i32(5).get(),
         "class version IPCPauseAmbientSampling"},
        {"newer time point version", GC_NAME, Bytes().preamble().preamble(false, 1).get(),
         "class version std::chrono::time_point"},
        {"newer thread sample version", SAMPLES_NAME,
         Bytes(capturedHead(1)).preamble(false, 1).get(), "class version CapturedThreadSample"},
        {"array of four", GC_NAME,
         Bytes().preamble().preamble().i64(0).preamble().preamble().u64(4).get() + room(4),
         "array size too short"},
    };
    for (const Case& c : cases) {
        const std::string item = itemOf(c.typeName, c.body);
        util::Result result;
        // The item is built outside this lambda, so its own bytes do not count towards the
        // measured allocation. The result is declared outside as well, because it is examined
        // after the read.
        const auto read = [&] {
            if (c.typeName == COMPONENT_NAME) {
                PythonSoftwareComponent value;
                result = pca::readItem(item, value);
            } else if (c.typeName == SAMPLES_NAME) {
                tps::IPCStackSamples value;
                result = pca::readItem(item, value);
            } else if (c.typeName == PAUSE_NAME) {
                tps::IPCPauseAmbientSampling value;
                result = pca::readItem(item, value);
            } else {
                // Reached for GC_NAME, the one remaining type in the table. A case of a further
                // type needs its own branch; read as a GC measurement it would stop at the type
                // hash and never reach its body.
                tpm::PythonGcMeasurement value;
                result = pca::readItem(item, value);
            }
        };
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
        EXPECT_LE(allocationtest::largestAllocation(read), 128U * 1024) << c.name;
#else
        // Without the allocation counter the read still has to run, since the checks below depend
        // on its result.
        read();
#endif
        ASSERT_TRUE(result.isError()) << c.name;
        EXPECT_NE(result.message().find(c.reason), std::string::npos)
            << c.name << ": " << result.message();
    }
}

TEST(PythonContentArchive, ValuesAtTheBoundsAndShortArraysAreRead)
{
    // Exactly 65536 characters is accepted, while 65537 is refused in the test above: the cap is
    // inclusive.
    const PythonSoftwareComponent longest{std::string(64 * 1024, 'x'), "1", "/"};
    PythonSoftwareComponent component;
    ASSERT_FALSE(pca::readItem(*pca::writeItem(longest), component).isError());
    EXPECT_EQ(component, longest);

    // An array count below 3 fills only that many values.
    Bytes body;
    body.preamble().preamble().i64(0).preamble();
    // Two values are announced for three places. The array is filled with nines before the read,
    // so the result {5, 6, 9} shows that the third place is left as it was and not set to zero.
    // The other three arrays have count 0.
    body.preamble().u64(2).u64(5).u64(6);
    body.u64(0).u64(0).u64(0).u32(8);
    tpm::PythonGcMeasurement gc;
    gc.metrics.collectionCount = {9, 9, 9};
    ASSERT_FALSE(pca::readItem(itemOf(GC_NAME, body.get()), gc).isError());
    EXPECT_EQ(gc.metrics.collectionCount, (std::array<std::uint64_t, 3>{5, 6, 9}));
    EXPECT_EQ(gc.pid, 8U);

    // As many threads and frames as the bounds allow.
    tps::IPCStackSamples many;
    many.samples = std::make_shared<tps::CapturedInterpreterSample>();
    many.samples->threads.assign(pca::MAX_THREADS, tps::CapturedThreadSample{1, 0, 3});
    // Three frames per thread come to far more than a single thread would allow. The read succeeds
    // because the frame cap is multiplied by the number of threads.
    many.samples->frames.assign(3 * pca::MAX_THREADS, 42);
    many.threadInfos.assign(pca::MAX_THREADS, tps::IPCStackSampleThreadInfo{1, "worker", 2});
    tps::IPCStackSamples back;
    ASSERT_FALSE(pca::readItem(*pca::writeItem(many), back).isError());
    EXPECT_TRUE(sameValue(many, back));
}

/// Arbitrary bytes behind a valid header, and valid items with bytes changed: every read ends
/// with a value or an error, and never allocates far beyond its input.
template <typename T>
void readRandomBodies(std::string_view typeName, const std::vector<std::string>& seeds,
                      std::mt19937_64& random)
{
    // The distribution is over int because the standard does not allow char as its type; the
    // result is narrowed to a byte afterwards.
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 600; ++round) {
        std::string body;
        // Even rounds use 0 to 299 random bytes, which tend to fail early. Odd rounds change a
        // valid body, so the damage can also land deep inside the structure.
        if (round % 2 == 0) {
            body.resize(static_cast<std::size_t>(random() % 300));
            for (char& c : body) {
                c = static_cast<char>(byte(random));
            }
        } else {
            // The old header is cut off because itemOf computes a new one for the changed body.
            // The seeds must not be empty, or the modulo would divide by zero, and each needs at
            // least 12 bytes, or substr throws.
            body = seeds[random() % seeds.size()].substr(12);
            const int changes = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < changes && !body.empty(); ++i) {
                body[random() % body.size()] = static_cast<char>(byte(random));
            }
            if (random() % 4 == 0) {
                // The + 1 makes the full length a possible outcome, so the body may stay uncut,
                // and it keeps the modulo valid for an empty body.
                body.resize(static_cast<std::size_t>(random() % (body.size() + 1)));
            }
        }
        const std::string item = itemOf(typeName, body);
        const auto read = [&] {
            T value{};
            (void)pca::readItem(item, value);
        };
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
        // The failing body is printed in hex, so it can be replayed without repeating the rounds
        // before it.
        ASSERT_LE(allocationtest::largestAllocation(read), 256U * 1024)
            << typeName << " " << hex(body);
#else
        read();
#endif
    }
}

TEST(PythonContentArchive, RandomBodiesNeitherCrashNorAllocateWithoutBound)
{
    // The fixed seed makes a run repeatable. One generator is passed by reference through all the
    // calls, so adding or reordering a type changes the bodies that later types receive.
    std::mt19937_64 random(94);
    readRandomBodies<tpm::PythonGcMeasurement>(
        GC_NAME, {*pca::writeItem(envelopeOf(NANOS, tpm::PythonGcMetrics{}, 1))}, random);
    readRandomBodies<tpm::PythonHeapMeasurement>(
        HEAP_NAME, {*pca::writeItem(envelopeOf(NANOS, tpm::PythonHeapMetrics{5}, 1))}, random);
    readRandomBodies<tpm::PythonThreadMeasurement>(
        THREAD_NAME, {*pca::writeItem(envelopeOf(NANOS, tpm::PythonThreadMetrics{5}, 1))}, random);
    readRandomBodies<PythonSoftwareComponent>(
        COMPONENT_NAME, {*pca::writeItem(PythonSoftwareComponent{"a", "1.0", "/x"})}, random);
    readRandomBodies<tps::IPCPauseAmbientSampling>(
        PAUSE_NAME, {*pca::writeItem(tps::IPCPauseAmbientSampling{3})}, random);
    readRandomBodies<tps::IPCStackSamples>(
        SAMPLES_NAME,
        {*pca::writeItem(twoThreadSamples()), *pca::writeItem(tps::IPCStackSamples{})}, random);
}

TEST(PythonContentArchive, TextFormsForTheLog)
{
    tpm::PythonGcMetrics gc;
    gc.collectionCount = {1, 2, 3};
    // The three arrays that are not set print as zeros, so the test also relies on the metrics
    // starting out zeroed. The pid stands outside the inner object with the timestamp and metrics,
    // which accounts for the three closing braces.
    EXPECT_EQ(fmt::format("{}", envelopeOf(25, gc, 7)),
              R"({pid: 7, {"timestamp": "25ns", "metrics": {"collectionCount": [1, 2, 3], )"
              R"("collectedObjects": [0, 0, 0], "uncollectableObjects": [0, 0, 0], )"
              R"("collectionTimeMs": [0, 0, 0]}}})");
    EXPECT_EQ(fmt::format("{}", envelopeOf(25, tpm::PythonHeapMetrics{4}, 7)),
              R"({pid: 7, {"timestamp": "25ns", "metrics": {"allocatedBlocks": 4}}})");
    EXPECT_EQ(fmt::format("{}", PythonSoftwareComponent{"a", "1", "/l"}),
              R"({"name": "a", "version": "1", "location": "/l"})");
}

} // namespace pythoncontentarchivetest
