/*
 * Checks which hardware entries AdditionalHardwareInformationProvider writes into an
 * OsiInformation message, in what order, and how its cache behaves. A test sets up an osapi::Info,
 * and the fixture's build() creates a message, lets the provider fill it, copies the entries into
 * plain values and frees the message. The provider lives as long as one test, so the order of
 * builds within a test matters: what an earlier build cached decides what a later one returns.
 * Most tests replace the real hardware reader with a settable record and use its read count to
 * tell a cached answer from a fresh read.
 */
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/module/AdditionalHardwareInformationProvider.h>
#include <osapi/Info.h>
#include <util/Result.h>

#include <LogTestSupport.h>

#include <protocols/messages/AnyValue.pb-c.h>
#include <topology/OsiInformation.pb-c.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace hardwareinformationtest {

using agent::communication::MessageAllocator;
using agent::module::AdditionalHardwareInformationProvider;
using OsiMessage =
    agent::communication::Message<Topology__OsiInformation, topology__osi_information__init>;
using Value = std::variant<std::string, std::int64_t>;
using Entries = std::vector<std::pair<std::string, Value>>;

// Protobuf binary data carries its length and no terminator, so the string is built from both and
// keeps embedded zero bytes.
std::string bytes(const ProtobufCBinaryData& data)
{
    return std::string(reinterpret_cast<const char*>(data.data), data.len);
}

/// An OS reader whose hardware record the test sets, and which counts the reads.
class HardwareInfo final : public osapi::Info {
public:
    util::Result systemHardware(osapi::info::Hardware& out,
                                const osapi::info::ProcessorSources&) const override
    {
        // Counted before the failure check, so a failed read counts too.
        reads.fetch_add(1);
        if (fail) {
            // On failure `out` stays untouched; the text ends up in the provider's log line.
            return util::Result("no hardware here");
        }
        out = hardware;
        return {};
    }

    // Plain fields, so a test changes them between builds and not while one runs.
    osapi::info::Hardware hardware;
    bool fail = false;
    // Mutable because the override is const, and atomic because one test builds from a second
    // thread.
    mutable std::atomic<int> reads{0};
};

// GoogleTest makes a new fixture for each test, so a test starts with an empty cache and a read
// count of its own.
class HardwareInformationTest : public ::testing::Test {
protected:
    /// The additionalSystemInfo of one build into `with`, in order; the message is freed.
    Entries build(const osapi::Info& info, bool everyCall, MessageAllocator& with,
                  util::Log* log = nullptr)
    {
        Topology__OsiInformation* message = OsiMessage::create(with);
        // The default ProcessorSources is enough here, since HardwareInfo ignores that argument
        // and the real reader is called with the same default for comparison.
        provider.addTo(*message, info, osapi::info::ProcessorSources{}, log, with, everyCall);
        Entries out;
        for (std::size_t i = 0; i < message->n_additionalsysteminfo; ++i) {
            const Protocols__Messages__KeyValue* entry = message->additionalsysteminfo[i];
            const std::string key = bytes(entry->key->value);
            // The union member to read depends on value_case; anything that is not an integer is
            // taken as text, the one other kind these tests expect.
            if (entry->value->value_case == PROTOCOLS__MESSAGES__ANY_VALUE__VALUE_INT_VALUE) {
                out.emplace_back(key, entry->value->intvalue);
            } else {
                out.emplace_back(key, bytes(entry->value->stringvalue->value));
            }
        }
        // The entries were copied into `out` above, because freeing the message also releases the
        // memory its keys and values point to.
        MessageAllocator::freeMessage(&message->base, with);
        EXPECT_EQ(0U, with.getAllocatedSize()) << "the copies belong to the message alone";
        return out;
    }
    Entries build(const osapi::Info& info, bool everyCall = false)
    {
        return build(info, everyCall, allocator);
    }

    // A map keeps the first of two equal keys, so a map smaller than its entry list reveals a
    // duplicate.
    static std::map<std::string, Value> asMap(const Entries& entries)
    {
        return {entries.begin(), entries.end()};
    }

    // A processor that yields eight entries: three texts, two core counts, the maximum frequency
    // and two cache sizes. The minimum frequency and the L3 size keep their defaults and yield
    // none.
    static osapi::info::Processor processor(std::size_t i)
    {
        osapi::info::Processor p;
        p.id = fmt::format("CPU{}", i);
        p.vendor = "Intel";
        p.model = "Intel(R) Xeon(R) Platinum 8375C CPU @ 2.90GHz";
        p.physicalCores = 32;
        p.virtualCores = 64;
        // Larger than a signed 32-bit integer can hold (2,147,483,647), so a narrowed value would
        // show up in the comparison.
        p.maxFrequency = 3'500'000'000;
        p.cacheL1 = 2'621'440;
        p.cacheL2 = 41'943'040;
        return p;
    }

    MessageAllocator allocator{1 << 22};
    AdditionalHardwareInformationProvider provider;
};

TEST_F(HardwareInformationTest, ThisContainersHardwareInItsOrder)
{
    const osapi::Info info;
    osapi::info::Hardware hardware;
    // A separate read of the same machine gives the values to compare with; the asserts stop the
    // test before processors[0] is used on an empty list.
    ASSERT_FALSE(info.systemHardware(hardware, osapi::info::ProcessorSources{}).isError());
    ASSERT_FALSE(hardware.processors.empty()) << "/proc/cpuinfo names a processor";

    const Entries entries = build(info);
    ASSERT_GE(entries.size(), 2U);
    const std::int64_t memory = info.immutableSystemMemoryPhysicalTotal().get();
    ASSERT_GT(memory, 0);
    EXPECT_EQ((std::pair<std::string, Value>{"system.memory.size", memory}), entries[0]);
    EXPECT_EQ((std::pair<std::string, Value>{"system.architecture", std::string("x86")}),
              entries[1]);
    const auto byKey = asMap(entries);
    const osapi::info::Processor& first = hardware.processors[0];
    EXPECT_EQ(Value(first.id), byKey.at("system.processor[0].id"));
    if (!first.model.empty()) {
        EXPECT_EQ(Value(first.model), byKey.at("system.processor[0].model"));
    }
    // An optional number is written only when it has a value, while for the L3 size zero means
    // absent.
    EXPECT_EQ(first.virtualCores.has_value(),
              byKey.count("system.processor[0].cores.virtual") == 1);
    EXPECT_EQ(first.cacheL3 != 0, byKey.count("system.processor[0].cache.l3.size") == 1);
    // Indexes start at 0, so the processor count itself is the first index that must not appear.
    EXPECT_EQ(0U, byKey.count(fmt::format("system.processor[{}].id", hardware.processors.size())));
    // Every key is written once.
    EXPECT_EQ(entries.size(), byKey.size());
}

TEST_F(HardwareInformationTest, EmptyTextsAndMissingNumbersAreLeftOut)
{
    HardwareInfo info;
    info.hardware.systemVendor = "ACME";
    info.hardware.productSerial = "S-1";
    info.hardware.productName = "Model 9";
    info.hardware.boardVendor = "Boards Inc";
    osapi::info::Processor p = processor(0);
    p.minFrequency.reset();
    p.cacheL3 = 0;
    p.vendor.clear();
    info.hardware.processors.push_back(p);
    logtest::RecordingLog log;

    const Entries entries = build(info, false, allocator, &log);
    const Entries expected{
        {"system.architecture", std::string("x86")},
        {"system.vendor", std::string("ACME")},
        {"system.serial", std::string("S-1")},
        {"system.model", std::string("Model 9")},
        {"system.board.vendor", std::string("Boards Inc")},
        {"system.processor[0].id", std::string("CPU0")},
        {"system.processor[0].model", p.model},
        {"system.processor[0].cores.physical", std::int64_t{32}},
        {"system.processor[0].cores.virtual", std::int64_t{64}},
        {"system.processor[0].frequency.max", std::int64_t{3'500'000'000}},
        {"system.processor[0].cache.l1.size", std::int64_t{2'621'440}},
        {"system.processor[0].cache.l2.size", std::int64_t{41'943'040}},
    };
    // The memory size comes from this machine; the rest from the record.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ("system.memory.size", entries[0].first);
    // Compared as a list, so order counts as well as content, and an extra key such as the cleared
    // vendor would fail.
    EXPECT_EQ(expected, Entries(entries.begin() + 1, entries.end()));
    EXPECT_TRUE(log.contains("createOsiInformationAdditionalHardwareInformation: key "
                             "'system.board.serial': arg is empty, not adding",
                             util::Log::LEVEL_DEBUG));
    EXPECT_TRUE(log.contains("createOsiInformationAdditionalHardwareInformation: key "
                             "'system.vendor': adding 'ACME'",
                             util::Log::LEVEL_DEBUG));
}

TEST_F(HardwareInformationTest, ManyProcessorsStopAtTheSizeCapWithOneThrottledLine)
{
    HardwareInfo info;
    const std::size_t count = 1000;
    for (std::size_t i = 0; i < count; ++i) {
        info.hardware.processors.push_back(processor(i));
    }
    // The rule: key plus value text plus 1 per entry, summed until it passes the cap.
    std::size_t sum = 0;
    // Number of whole processors that fit, which is also the index of the first one dropped.
    std::size_t kept = 0;
    for (; kept < count; ++kept) {
        const osapi::info::Processor p = processor(kept);
        const std::string prefix = fmt::format("system.processor[{}].", kept);
        std::size_t size = 0;
        for (const auto& [key, value] :
             std::vector<std::pair<std::string, std::string>>{{"id", p.id},
                                                              {"vendor", p.vendor},
                                                              {"model", p.model},
                                                              {"cores.physical", "32"},
                                                              {"cores.virtual", "64"},
                                                              {"frequency.max", "3500000000"},
                                                              {"cache.l1.size", "2621440"},
                                                              {"cache.l2.size", "41943040"}}) {
            size += prefix.size() + key.size() + value.size() + 1;
        }
        // A sum exactly at the limit still fits. With the 30464 bytes named in the log line,
        // processors 0 to 9 take 330 each and those from 10 on take 339, so 90 processors make
        // 3300 + 80 * 339 = 30420. The next would make 30759, so kept is 90.
        if (sum + size > AdditionalHardwareInformationProvider::PROCESSOR_SIZE_LIMIT) {
            // The logged size includes the processor that broke the limit, 30759 in this example.
            sum += size;
            break;
        }
        sum += size;
    }
    // These bounds keep `kept - 1` a valid index and make sure something is dropped, without which
    // no line would be expected.
    ASSERT_GT(kept, 10U);
    ASSERT_LT(kept, count);

    // The line's throttle is per thread: a thread of its own sees its first line.
    logtest::RecordingLog log;
    Entries first;
    Entries second;
    // Both builds reread the hardware and hit the cap again, so a single line proves the throttle
    // and not the cache. The join must come before the results are read.
    std::thread([&] {
        first = build(info, true, allocator, &log);
        second = build(info, true, allocator, &log);
    }).join();
    const auto byKey = asMap(first);
    // The last key of the last kept processor is there and the first key of the next is not:
    // processors are dropped whole, never cut in the middle.
    EXPECT_EQ(1U, byKey.count(fmt::format("system.processor[{}].cache.l2.size", kept - 1)));
    EXPECT_EQ(0U, byKey.count(fmt::format("system.processor[{}].id", kept)));
    EXPECT_EQ(first, second);
    const std::string line = fmt::format(
        "createOsiInformationAdditionalHardwareInformation: processor information size ({}) "
        "exceeds limit of 30464 bytes, dropping {}/{} processors",
        sum, count - kept, count);
    EXPECT_TRUE(log.contains(line, util::Log::LEVEL_INFO)) << line;
    EXPECT_EQ(1U, log.containing("exceeds limit of").size()) << "once a day per thread";
}

TEST_F(HardwareInformationTest, TheHardwareIsReadOnceUnlessEveryCallIsAsked)
{
    HardwareInfo info;
    info.hardware.systemVendor = "first";
    const Entries once = build(info);
    info.hardware.systemVendor = "second";
    // The record has changed, but without everyCall the provider answers from its cache, so the
    // old vendor returns and the count stays at 1.
    EXPECT_EQ(once, build(info));
    EXPECT_EQ(once, build(info));
    EXPECT_EQ(1, info.reads.load());

    const Entries reread = build(info, true);
    EXPECT_EQ(2, info.reads.load());
    EXPECT_EQ(Value(std::string("second")), asMap(reread).at("system.vendor"));
    // A failed reread keeps what was cached.
    info.fail = true;
    EXPECT_EQ(reread, build(info, true));
    // The failed attempt did reach the reader: one first read, one reread, one failure.
    EXPECT_EQ(3, info.reads.load());
}

TEST_F(HardwareInformationTest, AFailedFirstReadLeavesNoEntriesForGood)
{
    HardwareInfo info;
    info.fail = true;
    logtest::RecordingLog log;
    EXPECT_TRUE(build(info, false, allocator, &log).empty()) << "not even the architecture";
    EXPECT_TRUE(log.contains("createOsiInformationAdditionalHardwareInformation: Could not get "
                             "hardware information: no hardware here",
                             util::Log::LEVEL_INFO));
    // The reader works again, yet the failed first read counts as computed, so a build without
    // everyCall neither retries nor adds entries.
    info.fail = false;
    EXPECT_TRUE(build(info).empty());
    EXPECT_EQ(1, info.reads.load());
    EXPECT_TRUE(provider.isComputed());
}

TEST_F(HardwareInformationTest, TheCachedEntriesOutliveTheAllocatorOfTheBuildThatReadThem)
{
    HardwareInfo info;
    info.hardware.systemVendor = "ACME";
    info.hardware.processors = {processor(0), processor(1)};
    auto firstAllocator = std::make_unique<MessageAllocator>(1 << 20);
    const Entries first = build(info, false, *firstAllocator);
    // Nothing of the cache stays in the allocator of the build that read the hardware ...
    EXPECT_EQ(0U, firstAllocator->getAllocatedSize());
    // Destroys the first allocator while the provider still holds its cache, so a cached pointer
    // into it would now dangle.
    firstAllocator.reset();
    // ... so later builds and the provider's end never touch it (AddressSanitizer watches).
    MessageAllocator secondAllocator(1 << 20);
    EXPECT_EQ(first, build(info, false, secondAllocator));
    // Rereading replaces the cached entries, which also exercises releasing the old ones after
    // their first allocator is gone.
    EXPECT_EQ(first, build(info, true, secondAllocator));
    EXPECT_EQ(3U + 2 * 8, provider.cachedEntryCount()) << "memory, architecture, vendor, 2 x 8";
}

TEST_F(HardwareInformationTest, ACopyWithoutMemoryThrowsAndLeavesTheCacheWhole)
{
    HardwareInfo info;
    info.hardware.processors = {processor(0)};
    // Fills the cache first, so the failure below happens while copying cached entries and not
    // while reading hardware.
    const Entries whole = build(info);
    // Large enough for the empty message, which is created outside the EXPECT_THROW, but too small
    // for the copies of all entries.
    MessageAllocator tight(2048);
    Topology__OsiInformation* message = OsiMessage::create(tight);
    EXPECT_THROW(provider.addTo(*message, info, {}, nullptr, tight, false),
                 agent::communication::OutOfMessageBuffersException);
    // The message must still be freeable after the throw; a size of 0 afterwards shows that no
    // partial copy was left behind.
    MessageAllocator::freeMessage(&message->base, tight);
    EXPECT_EQ(0U, tight.getAllocatedSize());
    EXPECT_EQ(whole, build(info));
}

} // namespace hardwareinformationtest
