#include <agent/communication/AgentId64.h>

#include <util/BaseException.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace agent::communication {
namespace {

using basics::random::VmGenerationCounter;

TEST(AgentId64Test, CopiesShareOneId)
{
    AgentId64 id(true, VmGenerationCounter(nullptr));
    const AgentId64 copy = id;
    EXPECT_FALSE(copy.isValid());
    id.initialize();
    EXPECT_TRUE(copy.isValid());
    EXPECT_EQ(copy.get(), id.get());
    const std::uint64_t first = id.get();
    id.initialize();
    EXPECT_EQ(id.get(), first) << "a second initialize keeps the first id";
}

TEST(AgentId64Test, DeferredIdFailsUntilDrawn)
{
    const AgentId64 id(true, VmGenerationCounter(nullptr));
    try {
        id.get();
        FAIL() << "a deferred id has no value";
    } catch (const util::BaseException& error) {
        EXPECT_STREQ(error.getMessage().c_str(), "Agent ID not yet initialized");
    }
}

TEST(AgentId64Test, VmGenerationChangeDrawsADeferredId)
{
    volatile std::int32_t counter = 1;
    const AgentId64 id(true, VmGenerationCounter(&counter));
    EXPECT_THROW(id.get(), util::BaseException);
    counter = 2;
    const std::uint64_t drawn = id.get();
    EXPECT_TRUE(id.isValid());
    counter = 3;
    EXPECT_EQ(id.get(), drawn) << "a valid id never changes";
}

TEST(AgentId64Test, IdsDifferAndCompareUnsigned)
{
    std::set<std::uint64_t> ids;
    for (int i = 0; i < 16; ++i) {
        ids.insert(AgentId64().get());
    }
    EXPECT_EQ(ids.size(), 16u);
    // Order follows get() as unsigned numbers: the top bit makes an id greater, not negative.
    const AgentId64 top = AgentId64::fromValue(0x8000000000000000ULL);
    const AgentId64 small = AgentId64::fromValue(1);
    EXPECT_TRUE(small < top);
    EXPECT_FALSE(top < small);
    EXPECT_EQ(AgentId64::fromValue(6699).get(), 6699u);
}

TEST(AgentId64Test, ConcurrentInitializationDrawsOnce)
{
    const AgentId64 id(true, VmGenerationCounter(nullptr));
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            AgentId64 copy = id;
            copy.initialize();
            seen[t] = copy.get();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const std::uint64_t value : seen) {
        EXPECT_EQ(value, seen[0]);
    }
}

} // namespace
} // namespace agent::communication
