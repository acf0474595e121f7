// Freed attachment blocks kept for the next attachment of the same size: the next attachment
// takes the block without the C library and still starts from its constructor, the cache keeps
// no more than its bounds, a kept block stays out of bounds for the address sanitizer, and a
// child forked while other threads hand blocks in and out finds the cache usable.

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/attachments/detail/AttachmentBlockCache.h>

#include <util/HashableString.h>

#include <AllocationTestSupport.h>
#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using correlation::Attachment;
using correlation::AttachmentPool;
using correlation::detail::AttachmentBlockCache;

/// Blocks of the C library's, freed with the test.
class Blocks {
public:
    std::byte* make(std::size_t bytes)
    {
        m_blocks.push_back(static_cast<std::byte*>(::operator new(bytes)));
        return m_blocks.back();
    }
    /// Gives back to the C library what the cache refused; what it kept is the cache's.
    void refused(std::byte* block)
    {
        std::erase(m_blocks, block);
        ::operator delete(block);
    }
    void keptBy(std::byte* block) { std::erase(m_blocks, block); }
    ~Blocks()
    {
        for (std::byte* block : m_blocks) {
            ::operator delete(block);
        }
    }

private:
    std::vector<std::byte*> m_blocks;
};

TEST(AttachmentBlockCacheTest, AFreedAttachmentsBlockServesTheNextOfItsSizeAsANewOne)
{
    AttachmentBlockCache& cache = AttachmentBlockCache::process();
    cache.releaseAll();
    AttachmentPool pool(8);

    std::shared_ptr<Attachment> first =
        pool.getAttachment(correlation::attachmenttype::WEB_REQUEST);
    auto* request = dynamic_cast<correlation::WebRequestAttachment*>(first.get());
    ASSERT_NE(request, nullptr);
    request->setApplicationId(util::HashableString("app-1"));
    ASSERT_NE(request->applicationId(), nullptr);
    const void* firstAddress = first.get();
    first.reset();
    EXPECT_EQ(cache.keptBlocks(), 1u);

    std::shared_ptr<Attachment> second;
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    EXPECT_EQ(allocationtest::countAllocations(
                  [&] { second = pool.getAttachment(correlation::attachmenttype::WEB_REQUEST); }),
              0u);
#else
    second = pool.getAttachment(correlation::attachmenttype::WEB_REQUEST);
#endif
    EXPECT_EQ(second.get(), firstAddress) << "the kept block came back";
    EXPECT_EQ(cache.keptBlocks(), 0u);
    auto* again = dynamic_cast<correlation::WebRequestAttachment*>(second.get());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->applicationId(), nullptr) << "the attachment starts from its constructor";

    // Another kind, of another size, gets a block of its own.
    std::shared_ptr<Attachment> other = pool.getAttachment(correlation::attachmenttype::UNIT_TEST);
    EXPECT_NE(other.get(), firstAddress);
    other.reset();
    second.reset();
    EXPECT_EQ(cache.keptBlocks(), 2u);
    EXPECT_EQ(pool.getInUse(), 0u);
}

TEST(AttachmentBlockCacheTest, ASendingCyclesFreedAttachmentsServeTheNextCyclesRequests)
{
    // The sender frees the web request attachments of a cycle's paths at once (a worker that
    // serves 4,000 requests a second: 400 of them); the requests until the next cycle take
    // them back one by one, none from the C library.
    AttachmentBlockCache& cache = AttachmentBlockCache::process();
    cache.releaseAll();
    constexpr std::size_t CYCLE = 400;
    AttachmentPool pool(2 * CYCLE);
    std::vector<std::shared_ptr<Attachment>> attachments;
    for (std::size_t i = 0; i < CYCLE; ++i) {
        attachments.push_back(pool.getAttachment(correlation::attachmenttype::WEB_REQUEST));
        ASSERT_NE(attachments.back(), nullptr);
    }
    attachments.clear();
    EXPECT_EQ(cache.keptBlocks(), CYCLE);
    const auto takeCycle = [&] {
        for (std::size_t i = 0; i < CYCLE; ++i) {
            attachments.push_back(pool.getAttachment(correlation::attachmenttype::WEB_REQUEST));
        }
    };
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    attachments.reserve(CYCLE);
    EXPECT_EQ(allocationtest::countAllocations(takeCycle), 0u);
#else
    takeCycle();
#endif
    EXPECT_EQ(cache.keptBlocks(), 0u);
    attachments.clear();
    cache.releaseAll();
    EXPECT_EQ(cache.keptBlocks(), 0u);
}

// The bounds: blocks of one size, sizes at once, bytes altogether, the largest block kept.
TEST(AttachmentBlockCacheTest, KeepsNoMoreThanItsBoundsAndTheCallerFreesTheRest)
{
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes; // one block each, kept in this order
        std::size_t keptBlocks;
    };
    constexpr std::size_t PER_SIZE = AttachmentBlockCache::BLOCKS_PER_SIZE;
    constexpr std::size_t LARGEST = AttachmentBlockCache::LARGEST_KEPT;
    constexpr std::size_t BY_BYTES = AttachmentBlockCache::KEPT_BYTES_LIMIT / LARGEST;
    const auto repeated = [](std::size_t bytes, std::size_t n) {
        return std::vector<std::size_t>(n, bytes);
    };
    std::vector<std::size_t> fiveSizes;
    for (std::size_t i = 0; i <= AttachmentBlockCache::SIZES; ++i) {
        fiveSizes.push_back(1000 + 16 * i);
    }
    const std::vector<Case> cases = {
        {"one size, more than its room", repeated(1024, PER_SIZE + 10), PER_SIZE},
        {"a size more than the cache has places for", fiveSizes, AttachmentBlockCache::SIZES},
        {"more bytes than the limit", repeated(LARGEST, BY_BYTES + 3), BY_BYTES},
        {"a block larger than kept", {LARGEST + 16, 512}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttachmentBlockCache cache;
        Blocks blocks;
        std::size_t kept = 0;
        for (const std::size_t bytes : c.sizes) {
            std::byte* block = blocks.make(bytes);
            if (cache.keep(block, bytes)) {
                blocks.keptBy(block);
                ++kept;
            } else {
                blocks.refused(block);
            }
        }
        EXPECT_EQ(kept, c.keptBlocks);
        EXPECT_EQ(cache.keptBlocks(), c.keptBlocks);
        EXPECT_LE(cache.keptBytes(), AttachmentBlockCache::KEPT_BYTES_LIMIT);
        cache.releaseAll();
        EXPECT_EQ(cache.keptBlocks(), 0u);
    }

    // A size whose blocks were all taken gives its place to another.
    AttachmentBlockCache cache;
    Blocks blocks;
    for (std::size_t i = 0; i < AttachmentBlockCache::SIZES; ++i) {
        std::byte* block = blocks.make(2000 + 16 * i);
        ASSERT_TRUE(cache.keep(block, 2000 + 16 * i));
        blocks.keptBy(block);
    }
    std::byte* newcomer = blocks.make(3000);
    EXPECT_FALSE(cache.keep(newcomer, 3000));
    std::byte* taken = cache.take(2000);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(cache.take(2000), nullptr);
    EXPECT_TRUE(cache.keep(newcomer, 3000));
    blocks.keptBy(newcomer);
    EXPECT_EQ(cache.take(3000), newcomer);
    ::operator delete(taken);
    ::operator delete(newcomer);
    cache.releaseAll();
}

#if defined(__SANITIZE_ADDRESS__)
// A use of a freed attachment must still be found although its block is kept.
TEST(AttachmentBlockCacheTest, AKeptBlockIsOutOfBoundsUntilTakenAgain)
{
    AttachmentBlockCache cache;
    std::byte* block = static_cast<std::byte*>(::operator new(1024));
    ASSERT_TRUE(cache.keep(block, 1024));
    EXPECT_TRUE(__asan_address_is_poisoned(block));
    EXPECT_TRUE(__asan_address_is_poisoned(block + 1023));
    ASSERT_EQ(cache.take(1024), block);
    EXPECT_EQ(__asan_region_is_poisoned(block, 1024), nullptr);
    ::operator delete(block);
}
#endif

// The cache's word may be held by another thread when the process forks (a request thread
// taking a block, the sender giving one back); the child must find it free and the cache
// whole, or its first attachment waits for ever.
TEST(AttachmentBlockCacheTest, AChildForkedWhileBlocksChangeHandsTakesAndKeepsBlocks)
{
    constexpr std::size_t BYTES = 1024;
    AttachmentBlockCache cache;
    std::byte* mine = static_cast<std::byte*>(::operator new(BYTES));
    std::byte* childs = static_cast<std::byte*>(::operator new(BYTES));
    ASSERT_TRUE(cache.keep(childs, BYTES));
    const int failing = testsupport::childrenFailingWhileChanging(
        [&] {
            ASSERT_TRUE(cache.keep(mine, BYTES));
            mine = cache.take(BYTES);
            ASSERT_NE(mine, nullptr);
        },
        [&] {
            std::byte* block = cache.take(BYTES);
            return block != nullptr && cache.keep(block, BYTES) && cache.keptBlocks() >= 1;
        },
        200);
    EXPECT_EQ(failing, 0);
    ::operator delete(mine);
    cache.releaseAll();
}

} // namespace
