#include <util/AtomicOnce.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AtomicOnceTest, RunsOnceAndRefusesANestedCall)
{
    util::AtomicOnce once;
    int runs = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { once.run([&] { ++runs; }); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(once.isDone());

    util::AtomicOnce nested;
    std::string message;
    try {
        nested.run([&] { nested.run([] {}); });
    } catch (const util::RecursionException& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("AtomicOnce: recursive call detected"), std::string::npos);
    EXPECT_FALSE(nested.isDone()) << "a failed run leaves the once to do";
    nested.run([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

} // namespace
