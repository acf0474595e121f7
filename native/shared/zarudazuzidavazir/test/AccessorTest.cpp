/*
 * Lays out store images by hand in formats 2 and 3, opens them through the ips2 accessor and
 * checks which values, blobs and error codes come back. A test fills a StoreImage with one of the
 * layout functions, copies blob bytes behind the tables, then opens it, mostly through openStore,
 * which hands the address over in the global g_base and a test getter. Lookups then go through the
 * function table in m_accessor.format_handler. A blob pointer leads into the image itself, so the
 * image has to outlive its use. Tests that open several images in a loop close the accessor before
 * the next one, and TearDown closes the last and removes the getter.
 */
#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Layout.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Store memory laid out by hand, the way the OS agent leaves it: a mapping of its own, which
// the test can make read-only.
class StoreImage {
public:
    // An anonymous mapping starts zero-filled and page-aligned. The layouts rely on the zeros:
    // commit slots, values of free entries and blob bytes they do not write read as 0. If mapping
    // fails the constructor throws, so the destructor never sees MAP_FAILED.
    StoreImage()
        : m_memory(static_cast<std::uint8_t*>(mmap(nullptr, IPS2_STORE_SIZE, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
    {
        if (m_memory == MAP_FAILED) {
            throw std::runtime_error("cannot map a store");
        }
    }
    ~StoreImage() { munmap(m_memory, IPS2_STORE_SIZE); }
    // A copy would share the mapping, and the second destructor would unmap it again.
    StoreImage(const StoreImage&) = delete;
    StoreImage& operator=(const StoreImage&) = delete;

    std::uint8_t* data() { return m_memory; }

    // From here on any write into the store faults.
    void makeReadOnly()
    {
        if (mprotect(m_memory, IPS2_STORE_SIZE, PROT_READ) != 0) {
            throw std::runtime_error("mprotect failed");
        }
    }
    std::vector<std::uint8_t> bytes() const
    {
        return std::vector<std::uint8_t>(m_memory, m_memory + IPS2_STORE_SIZE);
    }

    // Writes just the magic and the version and leaves the rest of the header as it is, so it can
    // be called again on a finished layout to change the form of the magic. XOR with 0x20 flips
    // the case of an ASCII letter; by default the flipped form is written.
    void header(std::uint64_t version, bool upperCase = true)
    {
        for (unsigned i = 0; i < IPS2_MAGIC_SIZE; ++i) {
            m_memory[i] = static_cast<std::uint8_t>(IPS2_MAGIC[i] ^ (upperCase ? 0x20 : 0));
        }
        put64(IPS2_OFFSET_VERSION, version);
    }

    // Offsets are in bytes from the start of the store. Copying with memcpy keeps the access valid
    // for any alignment; the value lands in the byte order of the host, and offset plus size must
    // stay within IPS2_STORE_SIZE.
    void put32(std::uint32_t offset, std::uint32_t value)
    {
        std::memcpy(m_memory + offset, &value, sizeof value);
    }
    void put64(std::uint32_t offset, std::uint64_t value)
    {
        std::memcpy(m_memory + offset, &value, sizeof value);
    }
    std::uint32_t get32(std::uint32_t offset) const
    {
        std::uint32_t value;
        std::memcpy(&value, m_memory + offset, sizeof value);
        return value;
    }

private:
    std::uint8_t* m_memory;
};

// Format 2: entries in order, then the blobs behind the table.
struct Fmt2Entry {
    std::uint32_t key;
    std::uint32_t index;
    std::uint64_t value;
};

// Writes header, entries, free entries and the end marker, but no blob bytes; the caller copies
// those in at the offsets its entries name. currentOffset is the end of the used buffer area,
// counted from the start of the store and not from the start of the buffer area.
void layoutFormat2(StoreImage& store, const std::vector<Fmt2Entry>& entries,
                   std::uint32_t freeEntries, std::uint32_t currentOffset)
{
    store.header(2);
    std::uint32_t offset = IPS2_FMT2_HEADER_SIZE;
    for (const auto& entry : entries) {
        // The key takes the low 32 bits of the first word and the index the high 32, so key 5 with
        // index 1 is stored as 0x0000000100000005.
        store.put64(offset, (std::uint64_t{entry.index} << 32) | entry.key);
        store.put64(offset + 8, entry.value);
        offset += IPS2_FMT2_ENTRY_SIZE;
    }
    for (std::uint32_t i = 0; i < freeEntries; ++i) {
        store.put64(offset, IPS2_KEY_EMPTY);
        offset += IPS2_FMT2_ENTRY_SIZE;
    }
    // The end marker takes a table place of its own behind the free entries, which is why
    // fmt2BufferStart counts one entry more than it is given.
    store.put64(offset, IPS2_KEY_END);
    store.put32(IPS2_FMT2_OFFSET_CURRENT_OFFSET, currentOffset);
}

// The sum is a 32-byte header, 16 bytes for each entry and 16 for the end marker: 2 entries give
// 32 + 32 + 16 = 80. Free entries have to be included in entryCount.
std::uint32_t fmt2BufferStart(std::uint32_t entryCount)
{
    return 16 * entryCount + 48;
}

// Format 3 with a small slot table.
constexpr std::uint32_t kSlots = 8;
// Each slot costs 28 bytes: 4 in the commit table and 24 in the data table (four 32-bit fields and
// one 64-bit value). With 8 slots the buffer area starts 224 bytes behind the header.
constexpr std::uint32_t kFmt3BufferStart = IPS2_FMT3_HEADER_SIZE + kSlots * 28;

struct Fmt3Slot {
    std::uint32_t commitNr;
    std::uint32_t transactionId;
    std::uint32_t key;
    std::uint32_t index;
    std::uint64_t value;
};

// The data slots follow the whole commit table, used or not: slot 1 lies 8 * 4 + 24 = 56 bytes
// behind the header.
std::uint32_t dataSlotOffset(std::uint32_t slot)
{
    return IPS2_FMT3_HEADER_SIZE + kSlots * IPS2_FMT3_COMMIT_SLOT_SIZE +
           slot * IPS2_FMT3_DATA_SLOT_SIZE;
}

// commits[i] goes into commit slot i, which stands for commit number i + 1; a data slot with
// commitNr 0 has not been stamped yet. Neither list may be longer than kSlots, or it would run
// into the area behind it. storeSize only sets the header field, the mapping keeps its full size.
// Blob bytes are left to the caller.
void layoutFormat3(StoreImage& store, const std::vector<Fmt3Slot>& slots,
                   const std::vector<std::uint32_t>& commits, std::uint32_t nextBlobOffset,
                   std::uint32_t storeSize = IPS2_STORE_SIZE)
{
    store.header(3);
    store.put32(IPS2_FMT3_OFFSET_STORE_SIZE, storeSize);
    store.put32(IPS2_FMT3_OFFSET_SLOT_COUNT, kSlots);
    store.put32(IPS2_FMT3_OFFSET_NEXT_DATA_SLOT_INDEX, static_cast<std::uint32_t>(slots.size()));
    store.put32(IPS2_FMT3_OFFSET_NEXT_BLOB_OFFSET, nextBlobOffset);
    store.put32(IPS2_FMT3_OFFSET_NEXT_TRANSACTION_ID, 0x80808090u);
    for (std::uint32_t i = 0; i < commits.size(); ++i) {
        store.put32(IPS2_FMT3_HEADER_SIZE + 4 * i, commits[i]);
    }
    for (std::uint32_t i = 0; i < slots.size(); ++i) {
        const std::uint32_t offset = dataSlotOffset(i);
        store.put32(offset + IPS2_FMT3_SLOT_OFFSET_COMMIT_NR, slots[i].commitNr);
        store.put32(offset + IPS2_FMT3_SLOT_OFFSET_TRANSACTION_ID, slots[i].transactionId);
        store.put32(offset + IPS2_FMT3_SLOT_OFFSET_KEY, slots[i].key);
        store.put32(offset + IPS2_FMT3_SLOT_OFFSET_INDEX, slots[i].index);
        store.put64(offset + IPS2_FMT3_SLOT_OFFSET_VALUE, slots[i].value);
    }
}

// Format 3 packs a blob reference into one value, length in the high half and offset in the low
// half: offset 0x100 with length 3 becomes 0x0000000300000100. Format 2 instead keeps the length
// in an entry of its own.
std::uint64_t blobValue(std::uint32_t offset, std::uint32_t length)
{
    return (std::uint64_t{length} << 32) | offset;
}

// The hook takes a plain function, which cannot carry a captured address, so the address to report
// travels through this global. It is shared by the whole process and reset in TearDown.
void* g_base = nullptr;
void* baseGetter()
{
    return g_base;
}

class AccessorTest : public ::testing::Test {
protected:
    // Runs after the test body, when its StoreImage locals are already unmapped, so closing must
    // not touch the store. It also runs for tests whose open failed, where the accessor is still
    // all zero.
    void TearDown() override
    {
        ips2_accessor_close(&m_accessor);
        ips2_set_base_pointer_getter_for_testing(nullptr);
        g_base = nullptr;
    }

    // Can be called repeatedly, since it replaces the base each time. An accessor that was opened
    // successfully is closed by the tests before they open the next store.
    int openStore(void* base)
    {
        g_base = base;
        ips2_set_base_pointer_getter_for_testing(baseGetter);
        return ips2_accessor_init_for_current_process(&m_accessor, 0);
    }

    // Reads item 8 the way the environment lookup does.
    int readEnvironment(std::string& out)
    {
        void* data = nullptr;
        std::uint32_t length = 0;
        const int rc = m_accessor.format_handler->get_blob_ptr(&m_accessor, IPS2_KEY_ENVIRONMENT, 0,
                                                               0, &data, &length);
        // The bytes are copied out because data points into the store. On any other result out
        // keeps its former content, so a caller expecting an empty string must pass in an empty
        // one.
        if (rc == IPS2_OK) {
            out.assign(static_cast<const char*>(data), length);
        }
        return rc;
    }

    // Compares the raw bytes with a zero-initialised accessor, so a base, size or handler left
    // behind by a failed open or a close shows up.
    bool isZeroed() const
    {
        const ips2_accessor zero{};
        return std::memcmp(&m_accessor, &zero, sizeof zero) == 0;
    }

    ips2_accessor m_accessor{};
};

// The explicit length keeps the embedded NULs: two variables of 3 characters, each with its
// terminator, make 8 bytes. Built from the literal alone the string would end after "A=1".
const std::string kBlock("A=1\0B=2\0", 8);

TEST_F(AccessorTest, ProcessWithoutStoreReportsNoStore)
{
    // The OS agent's getter is not linked into the test, so only the test hook can supply a
    // store; without it the process has none.
    EXPECT_EQ(IPS2_ERR_NO_STORE, ips2_accessor_init_for_current_process(&m_accessor, 0));
    EXPECT_TRUE(isZeroed());
    EXPECT_EQ(IPS2_ERR_NULL_PARAMETER, ips2_accessor_init_for_current_process(nullptr, 0));
}

TEST_F(AccessorTest, UnreadableAddressesFromTheGetterMeanNoStore)
{
    const long page = sysconf(_SC_PAGESIZE);
    // A PROT_NONE page is mapped but faults on reading. The open therefore has to find out that
    // the address is unusable without a plain read, which would kill the test process.
    void* noAccess = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, noAccess);

    EXPECT_EQ(IPS2_ERR_NO_STORE, openStore(nullptr));
    EXPECT_EQ(IPS2_ERR_NO_STORE, openStore(noAccess));
    EXPECT_TRUE(isZeroed());

    munmap(noAccess, page);
}

TEST_F(AccessorTest, ReadOnlyMappingOfAStoreIsRead)
{
    StoreImage store;
    const std::uint32_t start = fmt2BufferStart(2);
    layoutFormat2(
        store, {{IPS2_KEY_ENVIRONMENT, 0, start}, {IPS2_KEY_ENVIRONMENT_LENGTH, 0, kBlock.size()}},
        0, start + static_cast<std::uint32_t>(kBlock.size()));
    // The blob has to be in place before makeReadOnly, after which this copy would fault. From
    // then on a write by the open or the lookup ends the test with a signal.
    std::memcpy(store.data() + start, kBlock.data(), kBlock.size());
    store.makeReadOnly();

    ASSERT_EQ(IPS2_OK, openStore(store.data()));
    std::string block;
    EXPECT_EQ(IPS2_OK, readEnvironment(block));
    EXPECT_EQ(kBlock, block);
}

// The probe that proves the store's address usable must leave the store alone: its owner writes
// into it at any time, and a value copied out and back in would undo such a write.
TEST_F(AccessorTest, AddressProbeNeverWritesIntoTheStore)
{
    StoreImage store;
    auto* word = reinterpret_cast<std::uint64_t*>(store.data());
    constexpr std::uint64_t kWrites = 1u << 21;
    std::atomic<bool> done{false};
    std::thread owner([&] {
        // The word starts at 0, so after 2^21 increments it must hold exactly 2097152. A probe
        // that read the word and wrote it back could overwrite increments made in between, and the
        // final count would come out lower.
        for (std::uint64_t i = 0; i < kWrites; ++i) {
            __atomic_fetch_add(word, 1, __ATOMIC_RELAXED);
        }
        done = true;
    });
    int probes = 0;
    int otherResults = 0;
    while (!done) {
        // The word is a counter, not the magic, so every open ends right after the probe.
        if (openStore(store.data()) != IPS2_ERR_HEADER_MISMATCH) {
            // Counted here and checked after the join: leaving the test from inside the loop would
            // destroy a joinable std::thread, which calls std::terminate.
            ++otherResults;
        }
        ++probes;
    }
    owner.join();
    EXPECT_EQ(0, otherResults);
    EXPECT_EQ(kWrites, __atomic_load_n(word, __ATOMIC_RELAXED)) << "after " << probes << " probes";
}

TEST_F(AccessorTest, ReadsEnvironmentBlockOfFormat2InPlace)
{
    for (const bool upperCase : {true, false}) {
        SCOPED_TRACE(upperCase ? "inverted magic" : "plain magic");
        StoreImage store;
        // Four entries and three free ones put the buffer area at 16 * 7 + 48 = 160. A reader that
        // stopped counting at the first free entry would arrive at a smaller start and fail the
        // check of buffer_area_start below.
        const std::uint32_t start = fmt2BufferStart(4 + 3); // free entries count too
        layoutFormat2(store,
                      {{IPS2_KEY_PGID, 0, 42},
                       {IPS2_KEY_ENVIRONMENT, 0, start},
                       {IPS2_KEY_ENVIRONMENT_LENGTH, 0, kBlock.size()},
                       {IPS2_KEY_HOSTID, 0, 7}},
                      3, start + static_cast<std::uint32_t>(kBlock.size()));
        // layoutFormat2 has already written the default magic, so this call must come after it to
        // select the form under test.
        store.header(2, upperCase);
        std::memcpy(store.data() + start, kBlock.data(), kBlock.size());

        ASSERT_EQ(IPS2_OK, openStore(store.data()));
        EXPECT_EQ(store.data(), m_accessor.base);
        EXPECT_EQ(2u, m_accessor.format_handler->version);
        EXPECT_EQ(start, m_accessor.buffer_area_start);

        void* data = nullptr;
        std::uint32_t length = 0;
        ASSERT_EQ(IPS2_OK, m_accessor.format_handler->get_blob_ptr(
                               &m_accessor, IPS2_KEY_ENVIRONMENT, 0, 0, &data, &length));
        EXPECT_EQ(store.data() + start, data) << "the block is served in place, not copied";
        EXPECT_EQ(kBlock, std::string(static_cast<const char*>(data), length));

        std::uint64_t value = 0;
        EXPECT_EQ(IPS2_OK,
                  m_accessor.format_handler->get_uint64(&m_accessor, IPS2_KEY_HOSTID, 0, &value));
        EXPECT_EQ(7u, value);
        EXPECT_EQ(IPS2_ERR_NOT_FOUND,
                  m_accessor.format_handler->has_item(&m_accessor, IPS2_KEY_TENANT, 0));

        // Closing inside the loop lets the next round start from a zeroed accessor, before this
        // round's store is unmapped.
        ips2_accessor_close(&m_accessor);
        EXPECT_TRUE(isZeroed());
    }
}

TEST_F(AccessorTest, Format2BlobOutsideTheUsedBufferAreaIsRefused)
{
    struct Case {
        const char* name;
        std::uint32_t offset;
        std::uint32_t length;
        std::uint64_t lengthEntry;
        int expected;
    };
    const std::uint32_t start = fmt2BufferStart(2);
    // With two entries the buffer area starts at 80 and its used part ends at 88. Offset 64 is
    // where the end marker lies, and 84 + 8 = 92 passes the end. A length of 2^32 cut to 32 bits
    // would become 0 and look like a valid empty blob, so it has to be checked at full width.
    const Case cases[] = {
        {"inside", start, 8, 8, IPS2_OK},
        {"before buffer area", start - 16, 8, 8, IPS2_ERR_INCONSISTENT},
        {"past current offset", start + 4, 8, 8, IPS2_ERR_INCONSISTENT},
        {"length beyond 32 bits", start, 8, 1ull << 32, IPS2_ERR_INCONSISTENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreImage store;
        layoutFormat2(
            store,
            {{IPS2_KEY_ENVIRONMENT, 0, c.offset}, {IPS2_KEY_ENVIRONMENT_LENGTH, 0, c.lengthEntry}},
            0, start + 8);
        ASSERT_EQ(IPS2_OK, openStore(store.data()));
        std::string block;
        EXPECT_EQ(c.expected, readEnvironment(block));
        ips2_accessor_close(&m_accessor);
    }
}

// A format 2 blob needs both its offset entry and its length entry. With the second one absent the
// item counts as not found, which is a different answer from an inconsistent store.
TEST_F(AccessorTest, Format2BlobWithoutLengthEntryIsAbsent)
{
    StoreImage store;
    const std::uint32_t start = fmt2BufferStart(1);
    layoutFormat2(store, {{IPS2_KEY_ENVIRONMENT, 0, start}}, 2, start + 8);
    ASSERT_EQ(IPS2_OK, openStore(store.data()));
    std::string block;
    EXPECT_EQ(IPS2_ERR_NOT_FOUND, readEnvironment(block));
}

TEST_F(AccessorTest, Format3ServesTheVisibleValue)
{
    // Two blobs in the buffer area: "old" and "new".
    const std::uint32_t oldAt = kFmt3BufferStart;
    const std::uint32_t newAt = kFmt3BufferStart + 8;
    const std::uint32_t end = kFmt3BufferStart + 16;
    // The three ids lie below the next transaction id 0x80808090 that layoutFormat3 writes, so
    // they all count as already handed out.
    const std::uint32_t t1 = 0x80808080u;
    const std::uint32_t t2 = 0x80808081u;
    const std::uint32_t t3 = 0x80808082u;

    struct Case {
        const char* name;
        std::vector<Fmt3Slot> slots;
        std::vector<std::uint32_t> commits;
        int expected;
        const char* value;
    };
    // The highest visible commit number wins. A stamped slot counts only if its number is within
    // the commit table: number 3 with one commit is not visible. An unstamped slot counts only if
    // its transaction has a pending commit, and then takes that commit's place: t3 pending in
    // commit slot 1 ranks as 2 and beats 1, while t1 pending in commit slot 0 ranks as 1 and loses
    // to t2 with 2. In the last case the blob ends at end - 2 + 3, one byte past the used area.
    const Case cases[] = {
        {"one committed write",
         {{1, t1, IPS2_KEY_ENVIRONMENT, 0, blobValue(oldAt, 3)}},
         {t1},
         IPS2_OK,
         "old"},
        {"later commit wins",
         {{1, t1, IPS2_KEY_ENVIRONMENT, 0, blobValue(oldAt, 3)},
          {2, t2, IPS2_KEY_ENVIRONMENT, 0, blobValue(newAt, 3)}},
         {t1, t2},
         IPS2_OK,
         "new"},
        {"uncommitted write of another transaction is invisible",
         {{1, t1, IPS2_KEY_ENVIRONMENT, 0, blobValue(oldAt, 3)},
          {0, t2, IPS2_KEY_ENVIRONMENT, 0, blobValue(newAt, 3)}},
         {t1},
         IPS2_OK,
         "old"},
        {"nothing committed",
         {{0, t1, IPS2_KEY_ENVIRONMENT, 0, blobValue(oldAt, 3)}},
         {},
         IPS2_ERR_NOT_FOUND,
         ""},
        {"other index only",
         {{1, t1, IPS2_KEY_ENVIRONMENT, 1, blobValue(oldAt, 3)}},
         {t1},
         IPS2_ERR_NOT_FOUND,
         ""},
        {"pending commit counts as committed",
         {{1, t1, IPS2_KEY_ENVIRONMENT, 0, blobValue(oldAt, 3)},
          {0, t3, IPS2_KEY_ENVIRONMENT, 0, blobValue(newAt, 3)}},
         {t1, t3 | IPS2_FMT3_COMMIT_PENDING},
         IPS2_OK,
         "new"},
        {"pending commit ranks by its commit slot",
         {{0, t1, IPS2_KEY_ENVIRONMENT, 0, blobValue(newAt, 3)},
          {2, t2, IPS2_KEY_ENVIRONMENT, 0, blobValue(oldAt, 3)}},
         {t1 | IPS2_FMT3_COMMIT_PENDING, t2},
         IPS2_OK,
         "old"},
        {"pending commit half stamped by a writer that died",
         {{1, t1, IPS2_KEY_ENVIRONMENT, 0, blobValue(oldAt, 3)},
          {2, t3, IPS2_KEY_PGID, 0, 5},
          {0, t3, IPS2_KEY_ENVIRONMENT, 0, blobValue(newAt, 3)}},
         {t1, t3 | IPS2_FMT3_COMMIT_PENDING},
         IPS2_OK,
         "new"},
        {"slot of a transaction committed after the view began is invisible",
         {{1, t1, IPS2_KEY_ENVIRONMENT, 0, blobValue(oldAt, 3)},
          {3, t2, IPS2_KEY_ENVIRONMENT, 0, blobValue(newAt, 3)}},
         {t1},
         IPS2_OK,
         "old"},
        {"blob past the used buffer area",
         {{1, t1, IPS2_KEY_ENVIRONMENT, 0, blobValue(end - 2, 3)}},
         {t1},
         IPS2_ERR_INCONSISTENT,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreImage store;
        layoutFormat3(store, c.slots, c.commits, end);
        std::memcpy(store.data() + oldAt, "old", 3);
        std::memcpy(store.data() + newAt, "new", 3);
        ASSERT_EQ(IPS2_OK, openStore(store.data()));
        EXPECT_EQ(3u, m_accessor.format_handler->version);
        EXPECT_EQ(kFmt3BufferStart, m_accessor.buffer_area_start);
        std::string block;
        EXPECT_EQ(c.expected, readEnvironment(block));
        // Holds for the failing cases too: block is new in each round and readEnvironment leaves
        // it untouched on an error, so it stays empty.
        EXPECT_EQ(c.value, block);
        ips2_accessor_close(&m_accessor);
    }
}

// The store may be mapped read-only (a reader of another process's store, a copy): a reader
// works out what a pending commit makes visible and never stamps it into the store.
TEST_F(AccessorTest, Format3ReaderSeesPendingCommitWithoutWriting)
{
    const std::uint32_t t1 = 0x80808080u;
    const std::uint32_t t2 = 0x80808081u;
    StoreImage store;
    // Commit slot 1 holds t2 as pending, so its two unstamped slots count as commit 2: PGID reads
    // 20 instead of 10 and HOSTID reads 30. Transaction t1 + 5 has no commit slot, so NODEID is
    // not found. The values are plain integers, so the used buffer area is empty.
    layoutFormat3(store,
                  {{1, t1, IPS2_KEY_PGID, 0, 10},
                   {0, t2, IPS2_KEY_PGID, 0, 20},
                   {0, t2, IPS2_KEY_HOSTID, 0, 30},
                   {0, t1 + 5, IPS2_KEY_NODEID, 0, 40}},
                  {t1, t2 | IPS2_FMT3_COMMIT_PENDING}, kFmt3BufferStart);
    const std::vector<std::uint8_t> before = store.bytes();
    // The snapshot is taken first and the protection set before the open, so both the open and the
    // lookups run against memory that cannot be written.
    store.makeReadOnly();

    ASSERT_EQ(IPS2_OK,
              ips2_accessor_init_with_store_memory(&m_accessor, store.data(), IPS2_STORE_SIZE, 0));
    const ips2_format_handler* handler = m_accessor.format_handler;
    std::uint64_t value = 0;
    EXPECT_EQ(IPS2_OK, handler->get_uint64(&m_accessor, IPS2_KEY_HOSTID, 0, &value));
    EXPECT_EQ(30u, value);
    EXPECT_EQ(IPS2_OK, handler->get_uint64(&m_accessor, IPS2_KEY_PGID, 0, &value));
    EXPECT_EQ(20u, value);
    EXPECT_EQ(IPS2_OK, handler->has_item(&m_accessor, IPS2_KEY_HOSTID, 0));
    EXPECT_EQ(IPS2_ERR_NOT_FOUND, handler->has_item(&m_accessor, IPS2_KEY_NODEID, 0));
    EXPECT_TRUE(before == store.bytes()) << "the reader wrote into the store";
}

TEST_F(AccessorTest, Format3WindowIsLimitedToTheStoreSize)
{
    const std::uint32_t t1 = 0x80808080u;
    const std::uint32_t storeSize = 4096;
    StoreImage store;
    // The blob occupies bytes 4088 to 4095 and ends exactly at the declared store size, which is
    // still allowed.
    layoutFormat3(store, {{1, t1, IPS2_KEY_ENVIRONMENT, 0, blobValue(storeSize - 8, 8)}}, {t1},
                  storeSize, storeSize);
    ASSERT_EQ(IPS2_OK, openStore(store.data()));
    EXPECT_EQ(storeSize, m_accessor.accessible_size);
    std::string block;
    EXPECT_EQ(IPS2_OK, readEnvironment(block));

    ips2_accessor_close(&m_accessor);
    // Only the value of data slot 0 changes: 4092 + 8 = 4100 lies 4 bytes past the declared size,
    // so the same lookup must now fail. The open itself still succeeds, as blob ranges are checked
    // on lookup.
    store.put64(dataSlotOffset(0) + IPS2_FMT3_SLOT_OFFSET_VALUE, blobValue(storeSize - 4, 8));
    ASSERT_EQ(IPS2_OK, openStore(store.data()));
    EXPECT_EQ(IPS2_ERR_INCONSISTENT, readEnvironment(block));
}

TEST_F(AccessorTest, RefusesStoresItCannotRead)
{
    struct Case {
        const char* name;
        void (*prepare)(StoreImage&);
        int expected;
    };
    // Each case spoils one thing. Flipping 0x20 in the first byte leaves a magic that matches
    // neither of the two accepted forms as a whole. Seven slots need less room than the eight laid
    // out, so that refusal concerns the count itself, while 200 slots need 200 * 28 = 5600 bytes
    // and cannot fit into 4096.
    const Case cases[] = {
        {"no magic", [](StoreImage& s) { s.put64(0, 0x1122334455667788ull); },
         IPS2_ERR_HEADER_MISMATCH},
        {"mixed-case magic",
         [](StoreImage& s) {
             s.header(3);
             s.data()[0] ^= 0x20;
         },
         IPS2_ERR_HEADER_MISMATCH},
        {"unknown version", [](StoreImage& s) { s.header(4); }, IPS2_ERR_UNKNOWN_VERSION},
        {"odd slot count",
         [](StoreImage& s) {
             layoutFormat3(s, {}, {}, kFmt3BufferStart);
             s.put32(IPS2_FMT3_OFFSET_SLOT_COUNT, 7);
         },
         IPS2_ERR_INVALID_ARGUMENT},
        {"slot count beyond the store",
         [](StoreImage& s) {
             layoutFormat3(s, {}, {}, kFmt3BufferStart, 4096);
             s.put32(IPS2_FMT3_OFFSET_SLOT_COUNT, 200);
         },
         IPS2_ERR_INVALID_ARGUMENT},
        {"store size below the header",
         [](StoreImage& s) { layoutFormat3(s, {}, {}, kFmt3BufferStart, 16); },
         IPS2_ERR_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreImage store;
        c.prepare(store);
        EXPECT_EQ(c.expected, openStore(store.data()));
        EXPECT_TRUE(isZeroed());
    }
}

TEST_F(AccessorTest, StoreMemoryArgumentsAreChecked)
{
    StoreImage store;
    // The valid magic and version let the 24-byte case below get as far as the check of the
    // format's own header size. Eight bytes cannot hold the magic and the 64-bit version together,
    // hence the different error there.
    store.header(2);
    EXPECT_EQ(IPS2_ERR_NULL_PARAMETER,
              ips2_accessor_init_with_store_memory(&m_accessor, nullptr, 4096, 0));
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT,
              ips2_accessor_init_with_store_memory(&m_accessor, store.data(), 0, 0));
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT,
              ips2_accessor_init_with_store_memory(&m_accessor, store.data(), 1ull << 32, 0));
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT,
              ips2_accessor_init_with_store_memory(&m_accessor, store.data() + 4, 4096, 0));
    EXPECT_EQ(IPS2_ERR_READER_LIMIT,
              ips2_accessor_init_with_store_memory(&m_accessor, store.data(), 8, 0));
    EXPECT_EQ(IPS2_ERR_INVALID_ARGUMENT,
              ips2_accessor_init_with_store_memory(&m_accessor, store.data(), 24, 0))
        << "a format 2 header is 32 bytes";
    EXPECT_TRUE(isZeroed());
}

TEST_F(AccessorTest, ClosedAccessorServesNothing)
{
    StoreImage store;
    layoutFormat2(store, {}, 4, fmt2BufferStart(0));
    ASSERT_EQ(IPS2_OK, openStore(store.data()));
    // The handler is fetched before the close, which zeroes the accessor and with it this pointer.
    // The table itself stays usable, and its functions have to notice the closed accessor.
    const ips2_format_handler* handler = m_accessor.format_handler;
    ips2_accessor_close(&m_accessor);
    ips2_accessor_close(nullptr);

    // Non-null and non-zero starting values, so that the checks below prove the failing call
    // cleared both outputs.
    void* data = &data;
    std::uint32_t length = 5;
    EXPECT_EQ(IPS2_ERR_NOT_INITIALIZED,
              handler->get_blob_ptr(&m_accessor, IPS2_KEY_ENVIRONMENT, 0, 0, &data, &length));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0u, length);
}

} // namespace
