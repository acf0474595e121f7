// The attachment pool under threads: the in-use count is right however allocations, releases,
// held spin words and the deferred-release retries interleave, a pool going away waits for
// the attachments its holders still keep, and the deferred ones are released without a heap
// block (a request thread's next attachment releases them). An attachment and its shared
// pointer's control block share one heap block, which outlives whichever of the two goes first.

#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/attachments/detail/AttachmentBlockCache.h>

#include <util/detail/SpinLockWord.h>

#include <AllocationTestSupport.h>
#include <WaitUntil.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using correlation::Attachment;
using correlation::AttachmentPool;

constexpr std::int32_t RACE_KIND = correlation::attachmenttype::UNIT_TEST;

/// Attachments handed from the threads that made them to the threads that drop them.
class Handover {
public:
    void put(std::shared_ptr<Attachment> attachment)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queue.push_back(std::move(attachment));
    }
    std::shared_ptr<Attachment> take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_queue.empty()) {
            return nullptr;
        }
        std::shared_ptr<Attachment> attachment = std::move(m_queue.front());
        m_queue.pop_front();
        return attachment;
    }

private:
    std::mutex m_mutex;
    std::deque<std::shared_ptr<Attachment>> m_queue;
};

TEST(AttachmentPoolRaceTest, TheInUseCountComesBackToZeroWhateverTheInterleaving)
{
    constexpr std::uint32_t LIMIT = 64;
    constexpr int MAKERS = 4;
    constexpr int DROPPERS = 3;
    constexpr int ROUNDS = 3000;
    AttachmentPool pool(LIMIT);
    Handover handover;
    std::atomic<int> makersLeft{MAKERS};
    std::atomic<std::uint32_t> highest{0};
    std::atomic<int> shortages{0};
    std::atomic<std::size_t> mostDeferred{0};

    std::vector<std::thread> threads;
    for (int m = 0; m < MAKERS; ++m) {
        threads.emplace_back([&, m] {
            for (int i = 0; i < ROUNDS; ++i) {
                std::shared_ptr<Attachment> attachment;
                try {
                    attachment = pool.getAttachment(RACE_KIND);
                } catch (const correlation::PoolShortageException&) {
                    shortages.fetch_add(1);
                    std::this_thread::yield();
                    continue;
                }
                std::uint32_t seen = pool.getInUse();
                std::uint32_t high = highest.load();
                while (seen > high && !highest.compare_exchange_weak(high, seen)) {
                }
                // Let go of it while its word is held: by this thread (every other round, so
                // the deferred list is always used) or by a dropper, racing with this thread.
                Attachment* raw = attachment.get();
                correlation::AttachmentLockGuard guard(raw);
                if ((i + m) % 2 == 0) {
                    handover.put(attachment);
                }
                attachment.reset();
                raw->setChanged(i % 3 == 0);
                std::size_t deferred = pool.getDeferredCount();
                std::size_t most = mostDeferred.load();
                while (deferred > most && !mostDeferred.compare_exchange_weak(most, deferred)) {
                }
                if (i % 7 == 0) {
                    std::this_thread::yield();
                }
                guard.unlock();
            }
            makersLeft.fetch_sub(1);
        });
    }
    for (int d = 0; d < DROPPERS; ++d) {
        threads.emplace_back([&] {
            while (makersLeft.load() > 0) {
                if (std::shared_ptr<Attachment> attachment = handover.take()) {
                    attachment.reset();
                } else {
                    std::this_thread::yield();
                }
            }
            while (handover.take() != nullptr) {
            }
        });
    }
    // The sender thread's part: retrying the deferred list while everything runs.
    std::thread sender([&] {
        while (makersLeft.load() > 0) {
            pool.releaseDeferred();
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    sender.join();
    pool.releaseDeferred();

    EXPECT_EQ(pool.getDeferredCount(), 0u);
    EXPECT_EQ(pool.getInUse(), 0u) << "an attachment stayed counted";
    // The check and the increment are separate steps: racing makers may pass the limit by
    // their number, never by more.
    EXPECT_LE(highest.load(), LIMIT + MAKERS);
    EXPECT_GT(mostDeferred.load(), 0u) << "the deferred list was never used";
}

TEST(AttachmentPoolRaceTest, APoolGoingAwayWaitsForTheAttachmentsItsHoldersKeep)
{
    std::atomic<bool> held{false};
    std::atomic<bool> letGo{false};
    std::thread holder;
    {
        AttachmentPool pool(4);
        std::shared_ptr<Attachment> attachment = pool.getAttachment(RACE_KIND);
        Attachment* raw = attachment.get();
        holder = std::thread([&, raw] {
            util::detail::spinLockAcquire(raw->lockWord());
            held = true;
            while (!letGo.load()) {
                std::this_thread::yield();
            }
            // Still in the attachment while the pool is being destroyed on the other thread.
            raw->setChanged(false);
            util::detail::spinLockRelease(raw->lockWord());
        });
        EXPECT_TRUE(testsupport::waitUntil([&] { return held.load(); },
                                           "the holder to take the attachment's word"));
        attachment.reset();
        EXPECT_EQ(pool.getDeferredCount(), 1u);
        EXPECT_EQ(pool.getInUse(), 1u);
        letGo = true;
        // The destructor waits for the holder, then destroys it (the sanitizers see a use after
        // free or a leak otherwise).
    }
    holder.join();
}

// An attachment whose last owner goes while its word is held (here by the dropping thread
// itself) waits in the deferred list; the next attachment taken releases the list: more than
// a batch of them in one call, and without a heap block on the taking thread (a request thread
// calls it on the request path).
TEST(AttachmentPoolRaceTest, DeferredAttachmentsAreReleasedInOneCallWithoutAHeapBlock)
{
    constexpr std::size_t HELD = 40;
    AttachmentPool pool(2 * HELD);
    std::array<Attachment*, HELD> held{};
    for (Attachment*& raw : held) {
        std::shared_ptr<Attachment> attachment = pool.getAttachment(RACE_KIND);
        raw = attachment.get();
        util::detail::spinLockAcquire(raw->lockWord());
        attachment.reset();
    }
    ASSERT_EQ(pool.getDeferredCount(), HELD);
    ASSERT_EQ(pool.getInUse(), HELD);
    for (Attachment* raw : held) {
        util::detail::spinLockRelease(raw->lockWord());
    }
    std::size_t left = HELD;
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    EXPECT_EQ(allocationtest::countAllocations([&] { left = pool.releaseDeferred(); }), 0u);
#else
    left = pool.releaseDeferred();
#endif
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(pool.getDeferredCount(), 0u);
    EXPECT_EQ(pool.getInUse(), 0u);

    // One still held stays listed and counted; the others go.
    std::shared_ptr<Attachment> kept = pool.getAttachment(RACE_KIND);
    Attachment* raw = kept.get();
    util::detail::spinLockAcquire(raw->lockWord());
    kept.reset();
    std::shared_ptr<Attachment> gone = pool.getAttachment(RACE_KIND);
    EXPECT_EQ(pool.getDeferredCount(), 1u);
    EXPECT_EQ(pool.getInUse(), 2u);
    gone.reset();
    EXPECT_EQ(pool.releaseDeferred(), 1u);
    EXPECT_EQ(pool.getInUse(), 1u);
    util::detail::spinLockRelease(raw->lockWord());
    EXPECT_EQ(pool.releaseDeferred(), 0u);
    EXPECT_EQ(pool.getInUse(), 0u);
}

// The pool's pair is one heap block (the attachment with its control block ahead of it), for
// the kind every web request takes as for the plainest. The attachment's own constructor
// allocates nothing for these kinds, so one block is the pair, and none once a freed block of
// the size is kept.
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
TEST(AttachmentPoolBlockTest, AnAttachmentAndItsControlBlockTakeOneHeapBlock)
{
    AttachmentPool pool(4);
    for (const std::int32_t kind : {RACE_KIND, correlation::attachmenttype::WEB_REQUEST}) {
        correlation::detail::AttachmentBlockCache::process().releaseAll();
        std::shared_ptr<Attachment> attachment;
        EXPECT_EQ(allocationtest::countAllocations(
                      [&] { attachment = pool.getAttachment(kind); }),
                  1u)
            << "kind " << kind;
        ASSERT_NE(attachment, nullptr);
        EXPECT_EQ(attachment->getType(), kind);
        attachment.reset();
        EXPECT_EQ(allocationtest::countAllocations([&] { attachment = pool.getAttachment(kind); }),
                  0u)
            << "kind " << kind << ", its freed block kept";
        EXPECT_EQ(attachment->getType(), kind);
    }
}
#endif

// The block lives as long as the later of its two owners (the sanitizers see a block freed too
// early as a use after free, and one never freed as a leak): a weak pointer keeps the control
// block after the attachment has gone; the deferred list keeps the attachment after its control
// block has gone; an attachment never handed out frees its block alone.
TEST(AttachmentPoolBlockTest, TheBlockOutlivesWhicheverOfItsOwnersGoesFirst)
{
    AttachmentPool pool(4);

    std::shared_ptr<Attachment> strong = pool.getAttachment(RACE_KIND);
    std::weak_ptr<Attachment> weak = strong;
    strong.reset();
    EXPECT_EQ(pool.getInUse(), 0u) << "the attachment went with its last owner";
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(weak.lock(), nullptr);
    weak.reset();

    std::shared_ptr<Attachment> held = pool.getAttachment(RACE_KIND);
    std::weak_ptr<Attachment> watcher = held;
    Attachment* raw = held.get();
    util::detail::spinLockAcquire(raw->lockWord());
    held.reset();
    watcher.reset();
    ASSERT_EQ(pool.getDeferredCount(), 1u);
    // Its control block is gone; the attachment, in the same block, is still whole.
    EXPECT_EQ(raw->getType(), RACE_KIND);
    util::detail::spinLockRelease(raw->lockWord());
    EXPECT_EQ(pool.releaseDeferred(), 0u);
    EXPECT_EQ(pool.getInUse(), 0u);

    std::unique_ptr<Attachment> alone = correlation::constructAttachment(RACE_KIND);
    ASSERT_NE(alone, nullptr);
    alone.reset();
    std::shared_ptr<Attachment> converted(correlation::constructAttachment(RACE_KIND));
    converted.reset();
}

} // namespace
