// The path pool and the pool reports: limits and the ignored allowance, reuse without
// freeing, admission of new paths and its skip reasons, thresholds, load level and POOL text.

#include "CorrelationFixture.h"

#include <correlation/SubPathPool.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/subpath/AttachmentTable.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/core/SharedCommonStates.h>

#include <AllocationTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace correlation;
using correlationtest::CorrelationFixture;
using testing::Contains;
using testing::HasSubstr;

/// A pool on its own, with the settings and counters the tracing core gives it.
struct PoolHarness {
    std::atomic<std::uint32_t> limit{10};
    std::atomic<std::uint32_t> localLimit{3};
    std::atomic<std::uint32_t> allowance{0};
    CorrelationState::PoolData data;
    SubPathPool pool;

    explicit PoolHarness(std::uint32_t keepMax = 2048)
        : pool({&limit, 256, keepMax, &data.values[0], &data.values[1]},
               {&localLimit, 0, keepMax, &data.values[4], &data.values[5]}, &allowance,
               &data.values[2], &data.values[3])
    {
    }

    std::vector<SubPath*> take(int n, int kind = SubPathPool::ORDINARY)
    {
        std::vector<SubPath*> paths;
        for (int i = 0; i < n; ++i) {
            SubPath* p = pool.allocate(kind);
            if (p == nullptr) {
                break;
            }
            paths.push_back(p);
        }
        return paths;
    }
};

TEST(SubPathPoolTest, LimitsAndIgnoredAllowance)
{
    PoolHarness h;
    std::vector<SubPath*> paths = h.take(11);
    EXPECT_EQ(paths.size(), 10u) << "the eleventh ordinary path is refused";
    EXPECT_EQ(h.take(4, SubPathPool::LOCAL).size(), 3u) << "local paths have their own limit";

    // Ignored paths make room only within the allowance.
    h.pool.countIgnored(*paths[0]);
    EXPECT_EQ(h.pool.allocate(SubPathPool::ORDINARY), nullptr);
    h.allowance = 2;
    SubPath* extra = h.pool.allocate(SubPathPool::ORDINARY);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(h.pool.allocate(SubPathPool::ORDINARY), nullptr) << "(in use - ignored) == limit";
    h.pool.countIgnored(*paths[1]);
    ASSERT_NE(h.pool.allocate(SubPathPool::ORDINARY), nullptr);
    EXPECT_EQ(h.pool.getInUse(), 12);
    EXPECT_EQ(h.pool.allocate(SubPathPool::ORDINARY), nullptr) << "in use == limit + allowance";
    EXPECT_EQ(h.pool.getFillPercent(), 100u);
    EXPECT_EQ(h.pool.getCapacity(), 12u);
}

TEST(SubPathPoolTest, AnIgnoredPathIsCountedOnceHoweverOftenItIsMet)
{
    PoolHarness h;
    std::vector<SubPath*> paths = h.take(2);
    for (int i = 0; i < 5; ++i) {
        h.pool.countIgnored(*paths[0]);
    }
    EXPECT_EQ(h.pool.getIgnoredCount(), 1);
    EXPECT_EQ(h.data.values[3].load(), 0) << "the peak takes the count before the increment";
    h.pool.release(paths[0]);
    EXPECT_EQ(h.pool.getIgnoredCount(), 0);
    // A released ignored path whose count went elsewhere never drives the count below 0.
    h.pool.countIgnored(*paths[1]);
    h.data.values[2] = 0;
    h.pool.release(paths[1]);
    EXPECT_EQ(h.pool.getIgnoredCount(), 0);
    EXPECT_EQ(h.pool.getInUse(), 0);
    EXPECT_EQ(h.data.values[1].load(), 1) << "ordinary peak";
}

TEST(SubPathPoolTest, ReleasedObjectsAreReusedAndNeverFreed)
{
    PoolHarness h(2);
    h.limit = 5;
    std::vector<SubPath*> paths = h.take(5);
    const std::set<SubPath*> first(paths.begin(), paths.end());
    for (SubPath* p : paths) {
        p->setTagId(1);
        p->setMultiplicityExponent(3);
        h.pool.release(p);
    }
    EXPECT_EQ(h.pool.getFreeCount(SubPathPool::ORDINARY), 2u) << "keepMax ready objects";
    // The others are kept all the same: a lock-free lookup may still read one.
    std::vector<SubPath*> again = h.take(5);
    EXPECT_EQ(std::set<SubPath*>(again.begin(), again.end()), first);
    for (SubPath* p : again) {
        EXPECT_EQ(p->tagId(), -1) << "released objects come back in their default state";
        EXPECT_EQ(p->multiplicityExponent(), 0);
    }
    // A local path goes back to its own sub-pool.
    SubPath* local = h.pool.allocate(SubPathPool::LOCAL);
    h.pool.release(local);
    EXPECT_EQ(h.pool.getFreeCount(SubPathPool::LOCAL), 1u);
    EXPECT_EQ(h.pool.getLocalInUse(), 0);
}

// A path the pool made serves a request's attachments from room it was born with: a path
// that had none on its earlier requests (ordinary in a process whose other paths carry none)
// takes no heap block for its first ones either.
TEST(SubPathPoolTest, APathsFirstAttachmentsTakeNoHeapBlockWhateverItServedBefore)
{
    PoolHarness h;
    AttachmentPool attachments(16);
    SubPath* path = h.pool.allocate(SubPathPool::ORDINARY);
    ASSERT_NE(path, nullptr);
    h.pool.release(path);
    // Twice: on the first request with attachments, and on the next, whose table holds the
    // first one's emptied entries.
    for (int request = 0; request < 2; ++request) {
        SubPath* again = h.pool.allocate(SubPathPool::ORDINARY);
        ASSERT_EQ(again, path) << "the released object serves the next path";
        std::vector<std::shared_ptr<Attachment>> made;
        for (std::size_t i = 0; i < AttachmentTable::BIRTH_ROOM; ++i) {
            made.push_back(attachments.getAttachment(attachmenttype::UNIT_TEST));
        }
        std::vector<HAttachment> handles;
        handles.reserve(made.size());
        const auto registerAll = [&] {
            for (std::shared_ptr<Attachment>& attachment : made) {
                handles.push_back(again->registerAttachment(std::move(attachment)));
            }
        };
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
        EXPECT_EQ(allocationtest::countAllocations(registerAll), 0u) << "request " << request;
#else
        registerAll();
#endif
        for (HAttachment handle : handles) {
            EXPECT_TRUE(again->attachmentTable().isValid(handle)) << "request " << request;
        }
        h.pool.release(again);
        EXPECT_EQ(attachments.getInUse(), 0u) << "the path's release lets its attachments go";
    }
}

TEST(SubPathPoolTest, APathAnApiCallStillHoldsWaitsForALaterRelease)
{
    PoolHarness h;
    SubPath* held = h.pool.allocate(SubPathPool::ORDINARY);
    held->setTagId(4);
    held->setHandle(123);
    held->accessWord().store(1);
    h.pool.release(held);
    EXPECT_EQ(held->handle(), 0u) << "the handle goes at once";
    EXPECT_EQ(held->tagId(), 4) << "the content stays while the call holds it";
    EXPECT_EQ(h.pool.getDeferredCount(), 1u);
    EXPECT_EQ(h.pool.getInUse(), 0);
    held->accessWord().store(0);
    h.pool.release(h.pool.allocate(SubPathPool::ORDINARY));
    EXPECT_EQ(h.pool.getDeferredCount(), 0u);
    EXPECT_EQ(held->tagId(), -1);
}

TEST(SubPathPoolTest, ShardsLendFreeObjectsBeforeANewOneIsMade)
{
    PoolHarness h;
    std::vector<SubPath*> first;
    for (int i = 0; i < 4; ++i) {
        first.push_back(h.pool.allocate(SubPathPool::ORDINARY, 3));
    }
    for (SubPath* p : first) {
        h.pool.release(p);
    }
    EXPECT_EQ(h.pool.getFreeCount(SubPathPool::ORDINARY), 4u);
    // A thread of another shard takes them over rather than making objects of its own.
    std::set<SubPath*> again;
    for (int i = 0; i < 4; ++i) {
        again.insert(h.pool.allocate(SubPathPool::ORDINARY, 6));
    }
    EXPECT_EQ(again, std::set<SubPath*>(first.begin(), first.end()));
    EXPECT_EQ(h.pool.getInUse(), 4);
    for (SubPath* p : again) {
        h.pool.release(p);
    }
    std::size_t made = 0;
    h.pool.forEachPathAfterFork([&made](SubPath&) { ++made; });
    EXPECT_EQ(made, 4u);
}

TEST(SubPathPoolTest, ManyReleasedAtOnceComeBackLikeSingleReleases)
{
    PoolHarness h;
    std::vector<SubPath*> paths = h.take(6);
    std::vector<SubPath*> local = h.take(2, SubPathPool::LOCAL);
    for (SubPath* p : paths) {
        p->setTagId(7);
    }
    h.pool.countIgnored(*paths[1]);
    paths[2]->accessWord().store(1); // an API call still holds this one
    std::vector<SubPath*> batch = paths;
    batch.insert(batch.end(), local.begin(), local.end());
    batch.push_back(nullptr);
    h.pool.releaseAll(batch);
    EXPECT_EQ(h.pool.getInUse(), 0);
    EXPECT_EQ(h.pool.getLocalInUse(), 0);
    EXPECT_EQ(h.pool.getIgnoredCount(), 0);
    EXPECT_EQ(h.pool.getDeferredCount(), 1u);
    EXPECT_EQ(h.pool.getFreeCount(SubPathPool::ORDINARY), 5u);
    EXPECT_EQ(h.pool.getFreeCount(SubPathPool::LOCAL), 2u);
    EXPECT_EQ(paths[2]->tagId(), 7) << "held: left as it is";
    EXPECT_EQ(paths[0]->tagId(), -1);
    EXPECT_EQ(paths[0]->handle(), 0u);
    paths[2]->accessWord().store(0);
    h.pool.releaseAll(std::vector<SubPath*>{});
    h.pool.release(h.pool.allocate(SubPathPool::ORDINARY));
    EXPECT_EQ(h.pool.getDeferredCount(), 0u) << "a later release finds it free";
    EXPECT_EQ(h.pool.getFreeCount(SubPathPool::ORDINARY), 6u);
}

TEST(SubPathPoolTest, ThreadsTakingAndReleasingAtOnceKeepCountsAndObjectsTight)
{
    PoolHarness h;
    h.limit = 1000;
    constexpr int THREADS = 8;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&h, &refused, t] {
            for (int i = 0; i < 5000; ++i) {
                SubPath* p = h.pool.allocate(SubPathPool::ORDINARY, static_cast<std::uint32_t>(t));
                if (p == nullptr) {
                    refused.fetch_add(1);
                    continue;
                }
                EXPECT_EQ(p->tagId(), -1) << "a taken object is in its default state";
                p->setTagId(t);
                h.pool.release(p);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(h.pool.getInUse(), 0);
    std::size_t made = 0;
    h.pool.forEachPathAfterFork([&made](SubPath&) { ++made; });
    // Each thread holds one object at a time, and one may be on its way back while another
    // thread makes a new one: the objects made stay near twice the threads, never near the
    // 40,000 takes.
    EXPECT_LE(made, std::size_t{3 * THREADS});
    EXPECT_EQ(h.pool.getFreeCount(SubPathPool::ORDINARY), made);
}

TEST(SubPathPoolTest, PathsReleasedInBatchesWhileThreadsTakeThemAreHandedOutOnceEach)
{
    // The sending thread gives batches back while tracing threads of other shards take the
    // paths at once: a path is filed once and reaches one taker at a time.
    PoolHarness h;
    h.limit = 100000;
    std::mutex handOff;
    std::vector<SubPath*> ended;
    std::atomic<bool> stop{false};
    std::atomic<int> twice{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t) {
        takers.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                SubPath* p = h.pool.allocate(SubPathPool::ORDINARY, static_cast<std::uint32_t>(t));
                ASSERT_NE(p, nullptr);
                if (p->tagId() != -1) {
                    twice.fetch_add(1);
                }
                p->setTagId(t);
                std::lock_guard lock(handOff);
                ended.push_back(p);
            }
        });
    }
    std::thread sender([&] {
        std::vector<SubPath*> batch;
        while (!stop.load() || !batch.empty()) {
            batch.clear();
            {
                std::lock_guard lock(handOff);
                batch.swap(ended);
            }
            h.pool.releaseAll(batch);
            if (batch.empty()) {
                std::this_thread::yield();
            }
        }
    });
    for (std::thread& taker : takers) {
        taker.join();
    }
    stop.store(true);
    sender.join();
    h.pool.releaseAll(ended);
    EXPECT_EQ(twice.load(), 0);
    EXPECT_EQ(h.pool.getInUse(), 0);
    std::size_t made = 0;
    h.pool.forEachPathAfterFork([&made](SubPath&) { ++made; });
    // Taking every object made gives each exactly once: none was filed twice.
    std::set<SubPath*> all;
    for (std::size_t i = 0; i < made; ++i) {
        all.insert(h.pool.allocate(SubPathPool::ORDINARY));
    }
    EXPECT_EQ(all.size(), made);
    EXPECT_EQ(all.count(nullptr), 0u);
}

struct PoolsHarness : CorrelationFixture {
    CorrelationState::PoolData& poolData() { return *state.getPoolData(); }
    std::int64_t counter(CorrelationState::Counter which)
    {
        return state.counters().values[which].load();
    }
    void set(const char* key, int value) { config.setInteger(key, value, 100, false); }
};

class CorrelationPoolsTest : public ::testing::Test, public PoolsHarness {};

TEST_F(CorrelationPoolsTest, AdmissionNamesTheFirstFailingReason)
{
    const struct {
        const char* name;
        std::function<void(PoolsHarness&)> setUp;
        const char* reason;
        CorrelationState::Counter counter;
    } cases[] = {
        {"shared resource limit",
         [](auto& t) { t.core->sharedCommonStates()->setResourceLimitReached(true); },
         "Agent reached resource limit (dispatcher via Multiprocesshandler)",
         CorrelationState::SKIPPED_AGENT_RESOURCE},
        {"dispatcher", [](auto& t) { t.agentState.resourceLimit = true; },
         "Agent reached resource limit (dispatcher)", CorrelationState::SKIPPED_AGENT_RESOURCE},
        {"nodes at 80 %", [](auto& t) { t.poolData().values[6] = 800; },
         "Correlation Node pool is on limit", CorrelationState::SKIPPED_NODE_POOL},
        {"attachments", [](auto& t) { t.attachmentPool.bindLimit(nullptr); },
         "Correlation Attachment pool is exhausted", CorrelationState::SKIPPED_ATTACHMENT_POOL},
        {"path pool",
         [](auto& t) {
             t.config.setInteger("correlation.absoluteSubPathLimit", 0, 100, false);
             t.config.setInteger("correlation.additionalIgnoredSubPaths", 0, 100, false);
             t.core->onRuntimeConfigUpdate(std::nullopt);
         },
         "Correlation Path pool is exhausted", CorrelationState::SKIPPED_PATH_POOL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolsHarness t;
        t.config.setInteger("correlation.absoluteNodeLimit", 1000, 100, false);
        static correlation::SharedCommonStates::Record record;
        record.resourceLimitReached = 0;
        t.sharedCommonStates = std::make_unique<SharedCommonStates>(&record);
        t.build();
        EXPECT_TRUE(t.core->allocateSubPath(1)) << "nothing at a limit yet";
        c.setUp(t);
        EXPECT_FALSE(t.core->allocateSubPath(1));
        EXPECT_EQ(t.counter(c.counter), 1);
        EXPECT_THAT(t.log.texts(), Contains(HasSubstr(std::string("(last reason: ") + c.reason)));
    }
}

TEST_F(CorrelationPoolsTest, SkipReportComesOncePerWideningInterval)
{
    build();
    agentState.resourceLimit = true;
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(core->allocateSubPath(100));
    }
    const auto reports = [this] {
        int n = 0;
        for (const auto& line : log.lines()) {
            if (line.text.rfind("PATH-CREATION-SKIPPED: ", 0) == 0) {
                EXPECT_EQ(line.level, util::Log::LEVEL_WARNING);
                ++n;
            }
        }
        return n;
    };
    EXPECT_EQ(reports(), 1);
    EXPECT_THAT(log.texts(),
                Contains(HasSubstr("PATH-CREATION-SKIPPED: Currently 1 of 100 (1 %) paths skipped "
                                   "due to resource limitations (last reason: Agent reached "
                                   "resource limit (dispatcher))")));
    // Each report doubles the interval, up to an hour.
    EXPECT_EQ(core->reportThrottle(Correlation::PATH_CREATION_SKIPPED).interval, 60'000'000'000LL);
    // No report while fewer paths were counted than skipped.
    CorrelationFixture few;
    few.agentState.resourceLimit = true;
    few.build();
    few.core->allocateSubPath(0);
    for (const auto& text : few.log.texts()) {
        EXPECT_EQ(text.find("PATH-CREATION-SKIPPED"), std::string::npos);
    }
}

TEST_F(CorrelationPoolsTest, ThresholdsAndLoadLevel)
{
    set("correlation.absoluteSubPathLimit", 99);
    set("correlation.absoluteLocalPathLimit", 10);
    set("correlation.absoluteNodeLimit", 1000);
    build();
    EXPECT_FALSE(core->poolThresholdReached(true).has_value());
    EXPECT_EQ(core->getLoadLevel(), 1);
    EXPECT_EQ(core->getResourceUsagePercent(), 0u);

    poolData().values[0] = 80; // paths: 80 * 100 / (99 + 1) = 80
    const auto reached = core->poolThresholdReached(true);
    ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(reached->value(), "MainPath Pool threshold of 80% reached: 81%(80/99)");
    EXPECT_FALSE(core->poolThresholdReached(false)->has_value());
    EXPECT_EQ(core->getLoadLevel(), 2);
    EXPECT_EQ(core->getResourceUsagePercent(), 80u);

    // Ignored paths do not load the pool; local paths and nodes do.
    poolData().values[2] = 40;
    EXPECT_EQ(core->getLoadLevel(), 1);
    poolData().values[4] = 6;
    EXPECT_EQ(core->getLoadLevel(), 2);
    poolData().values[0] = 0;
    poolData().values[2] = 0;
    poolData().values[4] = 9;
    EXPECT_EQ(core->poolThresholdReached(true)->value(),
              "LocalPath Pool threshold of 80% reached: 90%(9/10)");
    poolData().values[4] = 0;
    poolData().values[6] = 990;
    EXPECT_THAT(core->poolThresholdReached(true)->value(), HasSubstr("Node Pool threshold"));
    EXPECT_EQ(core->getResourceUsagePercent(), 99u);
}

TEST_F(CorrelationPoolsTest, PoolTextAndItsSinceLastMaxima)
{
    set("correlation.absoluteSubPathLimit", 100);
    set("correlation.additionalIgnoredSubPaths", 50);
    set("correlation.absoluteLocalPathLimit", 10);
    set("correlation.absoluteNodeLimit", 1000);
    build();
    SubPathUniquePtr a = core->allocateSubPath(1);
    SubPathUniquePtr b = core->allocateSubPath(1);
    SubPathUniquePtr c = core->allocateSubPath(1);
    core->countIgnoredPath(*c);
    c.reset();
    poolData().values[6] = 250;
    poolData().values[7] = 300;
    const std::string text = core->getPoolString();
    // Limits are scaled by the lane count (4 lanes: factor 1; ignored allowance factor 2).
    EXPECT_EQ(text.substr(0, text.find(" ACCESSOR[")),
              "POOL[Path=1%(2/200) Max(2/2), SmpPath=2%(2/100), IgnPath=0%(0/200) Max(0/0)), "
              "Local=0%(0/10) Max(0/0), IgnCtx=0%(0/25000) Max(0/0), Node=25%(250/1000) "
              "Max(300/300), Att=0%(1/200000), Link=0, RelPath=0] CACHE[Method=0, Str=0, "
              "Sql=0, HostN=0]")
        << text;
    EXPECT_THAT(text, HasSubstr("ACCESSOR[ALL=0%(0/"));
    const std::string second = core->getPoolString();
    EXPECT_THAT(second, HasSubstr("Path=1%(2/200) Max(0/2)"));
    EXPECT_THAT(second, HasSubstr("Node=25%(250/1000) Max(0/300)"));
}

TEST_F(CorrelationPoolsTest, DisabledPoolingKeepsOneObject)
{
    config.setBoolean("correlation.test.disableNodePathPools", true, 100, false);
    build();
    std::vector<SubPathUniquePtr> paths;
    for (int i = 0; i < 3; ++i) {
        paths.push_back(core->allocateSubPath(1));
    }
    paths.clear();
    EXPECT_EQ(core->pathPool().getFreeCount(SubPathPool::ORDINARY), 1u);
    EXPECT_EQ(core->pathsInUse(), 0u);
}

} // namespace
