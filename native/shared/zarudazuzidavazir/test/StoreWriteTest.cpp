#include "CLogCapture.h"

#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Items.h>
#include <zarudazuzidavazir/ips2/KeyNames.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Snapshot.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Word-aligned store memory, filled with a pattern so that bytes a format must leave alone
// can be told from bytes it zeroed.
class Memory {
public:
    explicit Memory(std::size_t size, std::uint8_t fill = 0xAB)
        : m_words((size + 7) / 8), m_size(size)
    {
        std::memset(m_words.data(), fill, m_words.size() * 8);
    }
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(m_words.data()); }
    std::size_t size() const { return m_size; }
    std::uint32_t u32(std::size_t offset)
    {
        std::uint32_t value;
        std::memcpy(&value, data() + offset, sizeof value);
        return value;
    }
    std::uint64_t u64(std::size_t offset)
    {
        std::uint64_t value;
        std::memcpy(&value, data() + offset, sizeof value);
        return value;
    }
    void put32(std::size_t offset, std::uint32_t value)
    {
        std::memcpy(data() + offset, &value, sizeof value);
    }
    std::string text(std::size_t offset, std::size_t length)
    {
        return std::string(reinterpret_cast<const char*>(data()) + offset, length);
    }

private:
    std::vector<std::uint64_t> m_words;
    std::size_t m_size;
};

constexpr std::size_t kStore = 0x101000;

struct Accessor {
    Accessor() = default;
    ~Accessor() { ips2_accessor_close(&a); }
    ips2_accessor a{};
    ips2_accessor* operator&() { return &a; }
};

std::string blobOf(const ips2_accessor* accessor, std::uint32_t key, std::uint32_t index = 0)
{
    char* data = nullptr;
    std::size_t length = 0;
    if (ips2_accessor_get_blob_alloc(accessor, key, index, &data, &length,
                                     &ips2_default_allocator) != IPS2_OK) {
        return "<absent>";
    }
    std::string value(data, length);
    ips2_default_allocator.free(data);
    return value;
}

std::uint64_t uintOf(const ips2_accessor* accessor, std::uint32_t key, std::uint32_t index = 0)
{
    std::uint64_t value = 0;
    return ips2_accessor_get_uint64(accessor, key, index, &value) == IPS2_OK ? value : ~0ull;
}

// The layout written out by hand from the format's description, not from the code.
TEST(NewStore, Format3IsLaidOutByteForByte)
{
    Memory memory(kStore);
    Accessor accessor;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&accessor, memory.data(), kStore, 3));
    EXPECT_EQ("ZEZOZEMB", memory.text(0, 8));
    EXPECT_EQ(3u, memory.u64(8));
    EXPECT_EQ(0x101000u, memory.u32(16)) << "store size";
    EXPECT_EQ(1024u, memory.u32(20)) << "slot count";
    EXPECT_EQ(0u, memory.u32(24)) << "next_data_slot_index";
    EXPECT_EQ(28712u, memory.u32(28)) << "next_blob_offset";
    EXPECT_EQ(0x80808080u, memory.u32(32)) << "next_transaction_id";
    EXPECT_EQ(0u, memory.u32(36));
    std::size_t nonZero = 0;
    for (std::size_t i = 40; i < 28712; ++i) {
        nonZero += memory.data()[i] != 0;
    }
    EXPECT_EQ(0u, nonZero) << "commit and data slots are zeroed";
    EXPECT_EQ(0xABu, memory.data()[28712]) << "the buffer area is left alone";
    EXPECT_EQ(0xABu, memory.data()[kStore - 1]);
    EXPECT_EQ(28712u, accessor.a.buffer_area_start);
    EXPECT_EQ(1024u, accessor.a.slot_count);
    EXPECT_TRUE(accessor.a.writable);
}

TEST(NewStore, Format2IsLaidOutByteForByte)
{
    Memory memory(kStore);
    Accessor accessor;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&accessor, memory.data(), kStore, 2));
    EXPECT_EQ("ZEZOZEMB", memory.text(0, 8));
    EXPECT_EQ(2u, memory.u64(8));
    EXPECT_EQ(8240u, memory.u64(16)) << "current_offset, with the zero word behind it";
    EXPECT_EQ(0u, memory.u64(24));
    for (std::size_t entry = 0; entry < 512; ++entry) {
        ASSERT_EQ(1u, memory.u64(32 + 16 * entry)) << "free entry " << entry;
        ASSERT_EQ(0u, memory.u64(40 + 16 * entry)) << "free entry " << entry;
    }
    EXPECT_EQ(0u, memory.u64(32 + 16 * 512)) << "terminating entry";
    EXPECT_EQ(0u, memory.u64(40 + 16 * 512));
    EXPECT_EQ(0xABu, memory.data()[8240]) << "the buffer area is left alone";
}

TEST(NewStore, SizeDecidesEntryAndSlotCounts)
{
    struct Case {
        std::uint64_t version;
        std::size_t size;
        int expected;
        std::uint32_t slots;
        std::uint32_t bufferStart;
    };
    const Case cases[] = {
        {2, 47, IPS2_ERR_INVALID_ARGUMENT, 0, 0},
        {2, 48, IPS2_OK, 0, 48},
        {2, 100, IPS2_OK, 3, 96},
        {2, 8255, IPS2_OK, 512, 8240},
        {2, 8256, IPS2_OK, 512, 8240},
        {3, 39, IPS2_ERR_INVALID_ARGUMENT, 0, 0},
        {3, 40, IPS2_OK, 0, 40},
        {3, 95, IPS2_OK, 0, 40},
        {3, 96, IPS2_OK, 2, 96},
        {3, 40 + 28 * 1025, IPS2_OK, 1024, 40 + 28 * 1024},
        {4, 4096, IPS2_ERR_UNKNOWN_VERSION, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " size " + std::to_string(c.size));
        Memory memory(c.size + 8);
        Accessor accessor;
        ASSERT_EQ(c.expected,
                  ips2_accessor_init_new_store(&accessor, memory.data(), c.size, c.version));
        if (c.expected != IPS2_OK) {
            continue;
        }
        EXPECT_EQ(c.slots, accessor.a.slot_count);
        EXPECT_EQ(c.bufferStart, accessor.a.buffer_area_start);
        if (c.version == 2) {
            EXPECT_EQ(c.bufferStart, memory.u32(16));
            EXPECT_EQ(0u, memory.u64(32 + 16 * c.slots)) << "terminating entry";
        } else {
            EXPECT_EQ(c.bufferStart, memory.u32(28));
            EXPECT_EQ(c.slots, memory.u32(20));
        }
        // Reopened as an existing store, it reads the same.
        Accessor reopened;
        ASSERT_EQ(IPS2_OK,
                  ips2_accessor_init_with_store_memory(&reopened, memory.data(), c.size, 0));
        EXPECT_EQ(c.slots, reopened.a.slot_count);
        EXPECT_EQ(c.bufferStart, reopened.a.buffer_area_start);
    }
    Memory memory(64);
    Accessor accessor;
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT,
              ips2_accessor_init_new_store(&accessor, memory.data() + 4, 48, 3))
        << "misaligned base";
}

class WriteTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&m_writer, m_memory.data(), kStore,
                                                        static_cast<std::uint64_t>(GetParam())));
        ASSERT_EQ(IPS2_OK,
                  ips2_accessor_init_with_store_memory(&m_reader, m_memory.data(), kStore, 0));
    }
    Memory m_memory{kStore};
    Accessor m_writer;
    Accessor m_reader;
};

TEST_P(WriteTest, ItemsWrittenAreReadBackByOtherAccessors)
{
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&m_writer, IPS2_KEY_PGID, 0, 42));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&m_writer, IPS2_KEY_TENANT, 0, "abc", 3));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&m_writer, IPS2_KEY_GROUP_ID_ITEM, 2, "two", 3));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&m_writer, IPS2_KEY_PROXY, 0, nullptr, 0));
    EXPECT_EQ(42u, uintOf(&m_reader, IPS2_KEY_PGID));
    EXPECT_EQ("abc", blobOf(&m_reader, IPS2_KEY_TENANT));
    EXPECT_EQ("two", blobOf(&m_reader, IPS2_KEY_GROUP_ID_ITEM, 2));
    EXPECT_EQ("<absent>", blobOf(&m_reader, IPS2_KEY_GROUP_ID_ITEM, 0));
    EXPECT_EQ("", blobOf(&m_reader, IPS2_KEY_PROXY)) << "an empty blob is an item";

    // Overwriting takes new space; the old bytes stay where an earlier reader found them.
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&m_writer, IPS2_KEY_TENANT, 0, "longer", 6));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&m_writer, IPS2_KEY_PGID, 0, 43));
    EXPECT_EQ("longer", blobOf(&m_reader, IPS2_KEY_TENANT));
    EXPECT_EQ(43u, uintOf(&m_reader, IPS2_KEY_PGID));
    const std::uint32_t start = m_writer.a.buffer_area_start;
    EXPECT_EQ("abctwolonger", m_memory.text(start, 12)) << "blob space is never reused";
    std::uint32_t free = 0;
    ASSERT_EQ(IPS2_OK, m_writer.a.format_handler->get_free_blob_space(&m_writer.a, &free));
    EXPECT_EQ(kStore - start - 12, free);
}

TEST_P(WriteTest, ReadsAndWritesCheckTheirArguments)
{
    std::uint64_t value = 7;
    EXPECT_EQ(IPS2_ERR_NOT_FOUND, ips2_accessor_get_uint64(&m_reader, IPS2_KEY_HOSTID, 0, &value));
    EXPECT_EQ(0u, value) << "a missing item leaves 0";
    EXPECT_EQ(IPS2_ERR_NULL_PARAMETER,
              ips2_accessor_get_uint64(&m_reader, IPS2_KEY_HOSTID, 0, nullptr));
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT, ips2_accessor_set_uint64(&m_writer, IPS2_KEY_TENANT, 0, 1))
        << "blob key";
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT,
              ips2_accessor_set_blob(&m_writer, IPS2_KEY_PGID, 0, "x", 1))
        << "uint64 key";
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT,
              ips2_accessor_set_blob(&m_writer, IPS2_KEY_TENANT, 0, nullptr, 1));
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT,
              ips2_accessor_set_blob(&m_writer, IPS2_KEY_TENANT, 0, "x", std::size_t{1} << 32));
    EXPECT_EQ(IPS2_ERR_READ_ONLY, ips2_accessor_set_uint64(&m_reader, IPS2_KEY_PGID, 0, 1));
    EXPECT_EQ(IPS2_ERR_READ_ONLY, ips2_accessor_set_blob(&m_reader, IPS2_KEY_TENANT, 0, "x", 1));
    std::vector<char> big(kStore);
    EXPECT_EQ(IPS2_ERR_NO_BUFFER_SPACE,
              ips2_accessor_set_blob(&m_writer, IPS2_KEY_TENANT, 0, big.data(), big.size()));
    ips2_accessor closed{};
    EXPECT_EQ(IPS2_ERR_NOT_INITIALIZED, ips2_accessor_set_uint64(&closed, IPS2_KEY_PGID, 0, 1));
}

TEST_P(WriteTest, GetBlobCutsIntoTheBufferAndAlwaysTerminates)
{
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&m_writer, IPS2_KEY_TENANT, 0, "0123456789", 10));
    char buffer[5];
    std::memset(buffer, 'x', sizeof buffer);
    std::size_t length = 0;
    ASSERT_EQ(IPS2_OK, ips2_accessor_get_blob(&m_reader, IPS2_KEY_TENANT, 0, buffer, 5, &length));
    EXPECT_EQ(10u, length);
    EXPECT_EQ(std::string("0123\0", 5), std::string(buffer, 5));

    char wide[16];
    std::memset(wide, 'x', sizeof wide);
    ASSERT_EQ(IPS2_OK, ips2_accessor_get_blob(&m_reader, IPS2_KEY_TENANT, 0, wide, 16, nullptr));
    EXPECT_EQ(std::string("0123456789\0\0\0\0\0\0", 16), std::string(wide, 16));

    length = 0;
    EXPECT_EQ(IPS2_OK, ips2_accessor_get_blob(&m_reader, IPS2_KEY_TENANT, 0, nullptr, 0, &length));
    EXPECT_EQ(10u, length) << "length only";
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT,
              ips2_accessor_get_blob(&m_reader, IPS2_KEY_TENANT, 0, nullptr, 5, &length));
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(IPS2_ERR_NOT_FOUND,
              ips2_accessor_get_blob(&m_reader, IPS2_KEY_PROXY, 0, buffer, 5, &length));
    EXPECT_EQ(std::string(5, '\0'), std::string(buffer, 5));
}

TEST_P(WriteTest, EnumerateHandsOutEveryCurrentItemOnce)
{
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&m_writer, IPS2_KEY_PGID, 0, 1));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&m_writer, IPS2_KEY_TENANT, 0, "t1", 2));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&m_writer, IPS2_KEY_PGID, 0, 2));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&m_writer, IPS2_KEY_TENANT, 1, "t2", 2));
    std::vector<std::string> seen;
    auto collect = [](std::uint32_t key, std::uint32_t index, const void* data, std::uint64_t value,
                      void* user) -> int {
        auto* out = static_cast<std::vector<std::string>*>(user);
        std::string text =
            std::string(ips2_key_name(static_cast<int>(key))) + "[" + std::to_string(index) + "]=";
        text += data != nullptr ? std::string(static_cast<const char*>(data), value)
                                : std::to_string(value);
        out->push_back(text);
        return 1;
    };
    ASSERT_EQ(IPS2_OK, m_reader.a.format_handler->enumerate(&m_reader.a, collect, &seen));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<std::string>{"PGID[0]=2", "TENANT[0]=t1", "TENANT[1]=t2"}), seen);

    int calls = 0;
    auto stopAtOnce = [](std::uint32_t, std::uint32_t, const void*, std::uint64_t,
                         void* user) -> int {
        ++*static_cast<int*>(user);
        return 0;
    };
    ASSERT_EQ(IPS2_OK, m_reader.a.format_handler->enumerate(&m_reader.a, stopAtOnce, &calls));
    EXPECT_EQ(1, calls);
}

// A snapshot is a private copy: later writes do not reach it, and it cannot be written.
TEST_P(WriteTest, SnapshotKeepsTheStoreAsItWas)
{
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&m_writer, IPS2_KEY_PGID, 0, 5));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&m_writer, IPS2_KEY_TENANT, 0, "tenant", 6));
    ips2_reader reader;
    ASSERT_EQ(IPS2_OK, ips2_reader_init_memory_reader(&reader, m_memory.data(), kStore));
    ips2_snapshot snapshot;
    ASSERT_EQ(IPS2_OK, ips2_snapshot_init_from_reader(&snapshot, &reader, 0));
    EXPECT_LT(snapshot.size, kStore) << "only the used part is copied";
    EXPECT_EQ(m_writer.a.buffer_area_start + 6, snapshot.size);
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&m_writer, IPS2_KEY_PGID, 0, 6));

    Accessor copy;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_with_snapshot(&copy, &snapshot));
    EXPECT_EQ(nullptr, snapshot.data) << "the accessor owns the block now";
    EXPECT_EQ(5u, copy.a.kind);
    EXPECT_EQ(5u, uintOf(&copy, IPS2_KEY_PGID));
    EXPECT_EQ("tenant", blobOf(&copy, IPS2_KEY_TENANT));
    EXPECT_EQ(IPS2_ERR_READ_ONLY, ips2_accessor_set_blob(&copy, IPS2_KEY_TENANT, 0, "x", 1));
    EXPECT_EQ(6u, uintOf(&m_reader, IPS2_KEY_PGID));
}

INSTANTIATE_TEST_SUITE_P(Formats, WriteTest, ::testing::Values(2, 3),
                         [](const auto& info) { return "Format" + std::to_string(info.param); });

TEST(Format2Store, WritesLandInTheEntryTableAsLaidOut)
{
    Memory memory(kStore);
    Accessor writer;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&writer, memory.data(), kStore, 2));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 3, 42));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&writer, IPS2_KEY_TENANT, 0, "abc", 3));
    EXPECT_EQ((3ull << 32) | 2, memory.u64(32)) << "key word: index << 32 | key";
    EXPECT_EQ(42u, memory.u64(40));
    EXPECT_EQ(64u, memory.u64(48));
    EXPECT_EQ(8240u, memory.u64(56)) << "blob offset";
    EXPECT_EQ(65u, memory.u64(64)) << "length key";
    EXPECT_EQ(3u, memory.u64(72));
    EXPECT_EQ(1u, memory.u64(80)) << "free entries follow";
    EXPECT_EQ(8243u, memory.u32(16));
    EXPECT_EQ("abc", memory.text(8240, 3));

    Accessor transaction;
    EXPECT_EQ(IPS2_ERR_NO_TRANSACTIONS,
              ips2_accessor_init_begin_transaction(&transaction, &writer));
}

TEST(Format2Store, FullEntryTableRefusesNewItems)
{
    Memory memory(100);
    Accessor writer;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&writer, memory.data(), 100, 2));
    ASSERT_EQ(3u, writer.a.slot_count);
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&writer, IPS2_KEY_TENANT, 0, "ab", 2));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 0, 1));
    EXPECT_EQ(IPS2_ERR_NO_FREE_SLOT, ips2_accessor_set_uint64(&writer, IPS2_KEY_HOSTID, 0, 1));
    EXPECT_EQ(IPS2_OK, ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 0, 2)) << "existing item";
    EXPECT_EQ(IPS2_ERR_NO_BUFFER_SPACE,
              ips2_accessor_set_blob(&writer, IPS2_KEY_TENANT, 0, "abc", 3));
    EXPECT_EQ("ab", blobOf(&writer.a, IPS2_KEY_TENANT));
}

// Two writers that claim free entries at the same time never take the same one.
TEST(Format2Store, ConcurrentWritersKeepEveryItem)
{
    Memory memory(kStore);
    Accessor owner;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&owner, memory.data(), kStore, 2));
    auto write = [&](std::uint32_t firstIndex) {
        Accessor writer;
        ASSERT_EQ(IPS2_OK, ips2_accessor_init_with_store_memory(&writer, memory.data(), kStore, 1));
        for (std::uint32_t i = firstIndex; i < 500; i += 2) {
            ASSERT_EQ(IPS2_OK,
                      ips2_accessor_set_uint64(&writer, IPS2_KEY_GROUP_ID_ITEM_TYPE, i, i));
        }
    };
    std::thread even(write, 0);
    std::thread odd(write, 1);
    even.join();
    odd.join();
    for (std::uint32_t i = 0; i < 500; ++i) {
        ASSERT_EQ(i, uintOf(&owner.a, IPS2_KEY_GROUP_ID_ITEM_TYPE, i)) << i;
    }
}

TEST(Format3Store, EveryWriteTakesASlotAndACommit)
{
    Memory memory(kStore);
    Accessor writer;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&writer, memory.data(), kStore, 3));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 0, 10));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 0, 20));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&writer, IPS2_KEY_TENANT, 1, "abc", 3));
    const std::size_t commits = 40;
    const std::size_t slots = 40 + 4 * 1024;
    EXPECT_EQ(0x80808080u, memory.u32(commits + 0));
    EXPECT_EQ(0x80808081u, memory.u32(commits + 4));
    EXPECT_EQ(0x80808082u, memory.u32(commits + 8));
    EXPECT_EQ(0u, memory.u32(commits + 12));
    struct Slot {
        std::uint32_t commitNr, transaction, key, index;
        std::uint64_t value;
    };
    const Slot expected[] = {{1, 0x80808080u, 2, 0, 10},
                             {2, 0x80808081u, 2, 0, 20},
                             {3, 0x80808082u, 64, 1, (3ull << 32) | 28712}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::size_t at = slots + 24 * i;
        EXPECT_EQ(expected[i].commitNr, memory.u32(at));
        EXPECT_EQ(expected[i].transaction, memory.u32(at + 4));
        EXPECT_EQ(expected[i].key, memory.u32(at + 8));
        EXPECT_EQ(expected[i].index, memory.u32(at + 12));
        EXPECT_EQ(expected[i].value, memory.u64(at + 16));
    }
    EXPECT_EQ(3u, memory.u32(24)) << "next_data_slot_index";
    EXPECT_EQ(28715u, memory.u32(28)) << "next_blob_offset";
    EXPECT_EQ(0x80808083u, memory.u32(32)) << "next_transaction_id";
    EXPECT_EQ(20u, uintOf(&writer.a, IPS2_KEY_PGID));
}

TEST(Format3Store, SlotsAreNeverFreedSoTheStoreFillsUp)
{
    Memory memory(kStore);
    Accessor writer;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&writer, memory.data(), kStore, 3));
    for (std::uint64_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 0, i)) << i;
    }
    EXPECT_EQ(IPS2_ERR_NO_FREE_SLOT, ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 0, 9999));
    EXPECT_EQ(1023u, uintOf(&writer.a, IPS2_KEY_PGID));

    // A snapshot of the full store reads the same.
    ips2_reader reader;
    ASSERT_EQ(IPS2_OK, ips2_reader_init_memory_reader(&reader, memory.data(), kStore));
    ips2_snapshot snapshot;
    ASSERT_EQ(IPS2_OK, ips2_snapshot_init_from_reader(&snapshot, &reader, 0));
    Accessor copy;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_with_snapshot(&copy, &snapshot));
    EXPECT_EQ(1023u, uintOf(&copy.a, IPS2_KEY_PGID));
}

TEST(Format3Store, TransactionIdsCountInSevenBitGroupsUntilExhausted)
{
    EXPECT_EQ(0x80808180u, ips2_fmt3_next_transaction_id(0x808080FFu));
    EXPECT_EQ(0x80818080u, ips2_fmt3_next_transaction_id(0x8080FFFFu));
    EXPECT_EQ(0x81808080u, ips2_fmt3_next_transaction_id(0x80FFFFFFu));
    EXPECT_EQ(0u, ips2_fmt3_next_transaction_id(0xBFFFFFFFu));
    EXPECT_TRUE(ips2_fmt3_is_transaction_id(0xBFFFFFFFu));
    EXPECT_FALSE(ips2_fmt3_is_transaction_id(0xC0808080u)) << "bit 30 is the pending mark";
    EXPECT_FALSE(ips2_fmt3_is_transaction_id(0x80800080u));

    Memory memory(kStore);
    Accessor writer;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&writer, memory.data(), kStore, 3));
    memory.put32(32, 0xBFFFFFFFu);
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 0, 1));
    EXPECT_EQ(0u, memory.u32(32));
    EXPECT_EQ(IPS2_ERR_TRANSACTION_IDS_EXHAUSTED,
              ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 0, 2));
    Accessor transaction;
    EXPECT_EQ(IPS2_ERR_TRANSACTION_IDS_EXHAUSTED,
              ips2_accessor_init_begin_transaction(&transaction, &writer));
    memory.put32(32, 0x12345678u);
    EXPECT_EQ(IPS2_ERR_INCONSISTENT, ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 0, 2));
}

TEST(Format3Store, TransactionIsSeenByItsWriterAloneUntilCommitted)
{
    Memory memory(kStore);
    Accessor writer;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&writer, memory.data(), kStore, 3));
    Accessor reader;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_with_store_memory(&reader, memory.data(), kStore, 0));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&writer, IPS2_KEY_PGID, 0, 1));

    Accessor transaction;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_begin_transaction(&transaction, &writer));
    std::uint32_t id = 0;
    ASSERT_EQ(IPS2_OK, ips2_accessor_get_transaction_id(&transaction.a, &id));
    EXPECT_EQ(0x80808081u, id);
    EXPECT_EQ(2u, transaction.a.kind) << "a transaction accessor never frees the memory";
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&transaction, IPS2_KEY_PGID, 0, 2));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&transaction, IPS2_KEY_TENANT, 0, "t", 1));
    EXPECT_EQ(2u, uintOf(&transaction.a, IPS2_KEY_PGID)) << "own writes at once";
    EXPECT_EQ(1u, uintOf(&reader.a, IPS2_KEY_PGID));
    EXPECT_EQ("<absent>", blobOf(&reader.a, IPS2_KEY_TENANT));

    Accessor nested;
    EXPECT_EQ(IPS2_ERR_NESTED_TRANSACTION,
              ips2_accessor_init_begin_transaction(&nested, &transaction));
    EXPECT_EQ(IPS2_ERR_READ_ONLY, ips2_accessor_init_begin_transaction(&nested, &reader));
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT, ips2_accessor_commit(&writer)) << "no transaction";

    ASSERT_EQ(IPS2_OK, ips2_accessor_commit_and_close(&transaction));
    EXPECT_FALSE(ips2_accessor_is_initialized(&transaction.a));
    EXPECT_EQ(2u, uintOf(&reader.a, IPS2_KEY_PGID));
    EXPECT_EQ("t", blobOf(&reader.a, IPS2_KEY_TENANT));
    const std::size_t slots = 40 + 4 * 1024;
    EXPECT_EQ(2u, memory.u32(slots + 24)) << "both slots of the transaction carry commit 2";
    EXPECT_EQ(2u, memory.u32(slots + 48));
}

TEST(Format3Store, AbandonedTransactionStaysInvisible)
{
    Memory memory(kStore);
    Accessor writer;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&writer, memory.data(), kStore, 3));
    clogtest::CLogCapture log;
    {
        Accessor transaction;
        ASSERT_EQ(IPS2_OK, ips2_accessor_init_begin_transaction(&transaction, &writer));
        ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&transaction, IPS2_KEY_PGID, 0, 7));
    }
    EXPECT_TRUE(log.contains("IPS2 ips2_accessor_close: abandoning transaction 0x80808080"));
    EXPECT_EQ(IPS2_ERR_NOT_FOUND, writer.a.format_handler->has_item(&writer.a, IPS2_KEY_PGID, 0));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&writer, IPS2_KEY_HOSTID, 0, 8));
    EXPECT_EQ(IPS2_ERR_NOT_FOUND, writer.a.format_handler->has_item(&writer.a, IPS2_KEY_PGID, 0))
        << "a later commit does not take the abandoned slot along";
    EXPECT_EQ(8u, uintOf(&writer.a, IPS2_KEY_HOSTID));
}

// A writer that dies between taking its commit slot and stamping its data slots leaves the
// commit pending; the next writer completes it.
TEST(Format3Store, NextWriterCompletesAPendingCommit)
{
    Memory memory(kStore);
    Accessor writer;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&writer, memory.data(), kStore, 3));
    Accessor transaction;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_begin_transaction(&transaction, &writer));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&transaction, IPS2_KEY_PGID, 0, 7));
    memory.put32(40, 0x80808080u | 0x40000000u); // the commit slot taken, nothing stamped
    transaction.a.transaction_id = 0;            // the writer is gone

    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&writer, IPS2_KEY_HOSTID, 0, 8));
    const std::size_t slots = 40 + 4 * 1024;
    EXPECT_EQ(0x80808080u, memory.u32(40)) << "pending mark cleared";
    EXPECT_EQ(1u, memory.u32(slots)) << "stamped with commit 1";
    EXPECT_EQ(2u, memory.u32(slots + 24));
    EXPECT_EQ(7u, uintOf(&writer.a, IPS2_KEY_PGID));
}

TEST(Format3Store, SnapshotCountsPendingCommitsAndDropsOpenTransactions)
{
    Memory memory(kStore);
    Accessor writer;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&writer, memory.data(), kStore, 3));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&writer, IPS2_KEY_TENANT, 0, "first", 5));
    Accessor open;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_begin_transaction(&open, &writer));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_blob(&open, IPS2_KEY_TENANT, 0, "uncommitted", 11));
    Accessor pending;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_begin_transaction(&pending, &writer));
    ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&pending, IPS2_KEY_PGID, 0, 9));
    memory.put32(44, pending.a.transaction_id | 0x40000000u);
    pending.a.transaction_id = 0;

    ips2_reader reader;
    ASSERT_EQ(IPS2_OK, ips2_reader_init_memory_reader(&reader, memory.data(), kStore));
    ips2_snapshot snapshot;
    ASSERT_EQ(IPS2_OK, ips2_snapshot_init_from_reader(&snapshot, &reader, 0));
    EXPECT_EQ(28712u + 5, snapshot.size) << "ends with the last committed blob";
    Accessor copy;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_with_snapshot(&copy, &snapshot));
    EXPECT_EQ("first", blobOf(&copy.a, IPS2_KEY_TENANT));
    EXPECT_EQ(9u, uintOf(&copy.a, IPS2_KEY_PGID));
}

TEST(Readers, CheckTheirBoundsAndTheHeader)
{
    Memory memory(64);
    ips2_reader reader;
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT, ips2_reader_init_memory_reader(&reader, nullptr, 4));
    ASSERT_EQ(IPS2_OK, ips2_reader_init_memory_reader(&reader, memory.data(), 64));
    char out[16];
    EXPECT_EQ(IPS2_ERR_READER_LIMIT, reader.read(&reader, 60, out, 8));
    EXPECT_EQ(IPS2_ERR_READER_LIMIT, reader.read(&reader, 0xFFFFFFF8u, out, 16));
    EXPECT_EQ(IPS2_OK, reader.read(&reader, 64, out, 0));

    std::uint64_t version = 0;
    EXPECT_EQ(IPS2_ERR_HEADER_MISMATCH,
              ips2_get_store_version_from_reader(&reader, &version, nullptr));
    std::memcpy(memory.data(), "zezozemb", 8);
    std::uint64_t four = 4;
    std::memcpy(memory.data() + 8, &four, 8);
    EXPECT_EQ(IPS2_OK, ips2_get_store_version_from_reader(&reader, &version, nullptr))
        << "the plain magic is accepted";
    EXPECT_EQ(4u, version);
    const ips2_format_handler* handler = nullptr;
    EXPECT_EQ(IPS2_ERR_UNKNOWN_VERSION,
              ips2_get_store_version_from_reader(&reader, &version, &handler));

    // A stream reader over a file with the store at an offset.
    FILE* stream = tmpfile();
    ASSERT_NE(nullptr, stream);
    std::fwrite("xxxxZEZOZEMB\3\0\0\0\0\0\0\0", 1, 20, stream);
    ASSERT_EQ(IPS2_OK, ips2_reader_init_stream_reader(&reader, stream, 4, 16));
    EXPECT_EQ(IPS2_OK, ips2_get_store_version_from_reader(&reader, &version, &handler));
    EXPECT_EQ(3u, version);
    ASSERT_EQ(IPS2_OK, ips2_reader_init_stream_reader(&reader, stream, 4, 32));
    EXPECT_EQ(IPS2_ERR_READ_FAILED, reader.read(&reader, 8, out, 16)) << "short read";
    std::fclose(stream);
    EXPECT_EQ(IPS2_ERR_NULL_PARAMETER, ips2_reader_init_stream_reader(&reader, nullptr, 0, 4));
}

// Readers in other threads see whole values only: every transaction writes the same number to
// two items, and no reader may ever see them differ.
TEST(Format3Store, ConcurrentReadersNeverSeeAHalfCommittedTransaction)
{
    Memory memory(kStore);
    Accessor writer;
    ASSERT_EQ(IPS2_OK, ips2_accessor_init_new_store(&writer, memory.data(), kStore, 3));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread readerThread([&] {
        Accessor reader;
        ASSERT_EQ(IPS2_OK, ips2_accessor_init_with_store_memory(&reader, memory.data(), kStore, 0));
        while (!done.load()) {
            // One snapshot of the view: both values come from the same commit count only if read
            // through a snapshot; through the live store, the later read may see a newer commit,
            // so only "second >= first" holds.
            const std::uint64_t first = uintOf(&reader.a, IPS2_KEY_PGID);
            const std::uint64_t second = uintOf(&reader.a, IPS2_KEY_HOSTID);
            if (first != ~0ull && (second == ~0ull || second < first)) {
                ++torn;
            }
        }
    });
    for (std::uint64_t i = 0; i < 400; ++i) {
        Accessor transaction;
        ASSERT_EQ(IPS2_OK, ips2_accessor_init_begin_transaction(&transaction, &writer));
        ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&transaction, IPS2_KEY_PGID, 0, i));
        ASSERT_EQ(IPS2_OK, ips2_accessor_set_uint64(&transaction, IPS2_KEY_HOSTID, 0, i));
        ASSERT_EQ(IPS2_OK, ips2_accessor_commit_and_close(&transaction));
    }
    done = true;
    readerThread.join();
    EXPECT_EQ(0, torn.load());
}

} // namespace
