#include <agent/multiprocess/NoOpStringCache.h>

#include <gtest/gtest.h>

#include <memory>

namespace noopstringcachetest {

// Through the interface, as the tracing core sees it: a refused put keeps texts inline.
TEST(NoOpStringCacheTest, AWorkersCacheKeepsNothingAndSendsStringsInline)
{
    agent::multiprocess::NoOpStringCache noop;
    util::IStringCache& cache = noop;
    int calls = 0;
    cache.addStringListener(1, [&](std::uint64_t, auto) { ++calls; });
    EXPECT_EQ(cache.put(5, std::make_unique<const util::HashableString>("five")), 0u);
    EXPECT_EQ(cache.get(5), nullptr);
    EXPECT_FALSE(cache.contains(5));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(calls, 0);
    cache.disableInlineStrings();
    EXPECT_TRUE(cache.isInlineStrings());
}

} // namespace noopstringcachetest
