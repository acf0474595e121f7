// The link table: handle values, slot reuse, stale handles, the full table and the removal of
// links nobody claimed.

#include <correlation/CoarseClock.h>
#include <correlation/LinkAccessor.h>
#include <correlation/linking/ForeignLink.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace correlation;

std::shared_ptr<Link> newLink()
{
    return ForeignLink::create("tag", 1209);
}

HLink tableHandle(std::uint64_t generation, std::uint32_t slot)
{
    return static_cast<HLink>(generation << 32 | (slot + 1));
}

TEST(LinkAccessorTest, HandlesNameSlotAndGeneration)
{
    LinkAccessor table;
    auto first = newLink();
    EXPECT_EQ(table.store(first), tableHandle(1, 0));
    EXPECT_EQ(first->getHandle(), tableHandle(1, 0));
    EXPECT_EQ(table.store(newLink()), tableHandle(2, 1));

    // A freed slot is used first; its old handle then finds nothing.
    EXPECT_EQ(table.take(tableHandle(1, 0)), first);
    EXPECT_EQ(table.store(newLink()), tableHandle(3, 0));
    EXPECT_FALSE(table.get(tableHandle(1, 0)));
    EXPECT_FALSE(table.take(tableHandle(1, 0)));
    EXPECT_TRUE(table.get(tableHandle(3, 0)));

    // A link that already has a handle, no link, handles without slot bits.
    EXPECT_EQ(table.store(first), INVALID_LINK);
    EXPECT_EQ(table.store(nullptr), INVALID_LINK);
    EXPECT_FALSE(table.get(static_cast<HLink>(std::uint64_t{3} << 32)));
    EXPECT_FALSE(table.get(tableHandle(1, 60000)));
    EXPECT_EQ(table.usedCount(), 2u);
}

TEST(LinkAccessorTest, SecondHandleAfterFirstDeletedReusesSlotZero)
{
    LinkAccessor table;
    const HLink h1 = table.store(newLink());
    table.take(h1);
    EXPECT_EQ(table.store(newLink()), tableHandle(2, 0));
}

TEST(LinkAccessorTest, GrowsToTheLimitAndRefusesBeyondIt)
{
    LinkAccessor table;
    std::vector<HLink> handles;
    for (std::uint32_t i = 0; i < LinkAccessor::MAX_SLOTS; ++i) {
        const HLink h = table.store(newLink());
        ASSERT_NE(h, INVALID_LINK) << i;
        handles.push_back(h);
    }
    EXPECT_EQ(table.slotCount(), LinkAccessor::MAX_SLOTS);
    EXPECT_EQ(table.store(newLink()), INVALID_LINK);
    ASSERT_TRUE(table.take(handles[1234]));
    const HLink again = table.store(newLink());
    EXPECT_EQ(again & 0xFFFF, 1235);
    EXPECT_EQ(table.store(newLink()), INVALID_LINK);
}

TEST(LinkAccessorTest, DeleteUnownedLeavesSharedAndYoungLinks)
{
    constexpr std::int64_t MAX_AGE = 120'000'000'000;
    LinkAccessor table;
    const std::int64_t created = CoarseClock::now();
    const HLink lonely = table.store(newLink());
    auto shared = newLink();
    const HLink held = table.store(shared);

    EXPECT_EQ(table.deleteUnowned(MAX_AGE, created + MAX_AGE), 0u); // not older than the age
    EXPECT_EQ(table.deleteUnowned(MAX_AGE, created + MAX_AGE + 1), 1u);
    EXPECT_FALSE(table.get(lonely));
    EXPECT_TRUE(table.get(held));
    EXPECT_EQ(table.usedCount(), 1u);
}

TEST(LinkAccessorTest, ThreadsStoreLookUpAndTakeConcurrently)
{
    LinkAccessor table;
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    // The sweeper removes only links nobody else holds: the workers keep theirs.
    std::thread sweeper([&] {
        while (!done.load()) {
            table.deleteUnowned(-1, CoarseClock::now());
            const auto seen = table.get(tableHandle(1, 0));
            if (seen && seen->getHandle() == 0) {
                failed = true;
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int round = 0; round < 500; ++round) {
                std::shared_ptr<Link> mine = newLink();
                const HLink h = table.store(mine);
                if (h == INVALID_LINK || table.get(h) != mine || table.take(h) != mine ||
                    table.get(h)) {
                    failed = true;
                }
                // An unheld link may be swept at any time: only its own handle may find it.
                const HLink loose = table.store(newLink());
                const auto found = table.get(loose);
                if (found && found->getHandle() != loose) {
                    failed = true;
                }
                table.take(loose);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    done = true;
    sweeper.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(table.usedCount(), 0u);
}

} // namespace
