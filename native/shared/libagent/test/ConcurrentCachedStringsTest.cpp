#include <agent/ConcurrentCachedStrings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ConcurrentCachedStringsTest, NewStringsReachTheListenersInKeyOrderOnce)
{
    agent::ConcurrentCachedStrings strings;
    std::vector<std::string> calls;
    int first = 0;
    int second = 0;
    // Keys are addresses: the listener under the lower address is called first.
    const void* low = &first < &second ? static_cast<const void*>(&first) : &second;
    const void* high = low == &first ? static_cast<const void*>(&second) : &first;
    strings.addListener(high, [&](std::int64_t key, auto text) {
        calls.push_back("high " + std::to_string(key) + " " + text->text());
    });
    strings.addListener(low, [&](std::int64_t key, auto text) {
        calls.push_back("low " + std::to_string(key) + " " + text->text());
    });
    strings.addListener(low, [&](std::int64_t, auto) { calls.push_back("replaced"); });

    EXPECT_EQ(strings.put(7, std::make_unique<util::HashableString>("seven")), 7);
    EXPECT_EQ(strings.put(7, std::make_unique<util::HashableString>("again")), 7);
    EXPECT_EQ(strings.get(7)->text(), "seven"); // the first string of a key stays
    EXPECT_EQ(calls, (std::vector<std::string>{"low 7 seven", "high 7 seven"}));

    strings.removeListener(high);
    EXPECT_EQ(strings.put(0, std::make_unique<util::HashableString>("none")), 0);
    EXPECT_EQ(strings.put(8, nullptr), 0);
    strings.put(-8, std::make_unique<util::HashableString>("minus"));
    EXPECT_EQ(calls.back(), "low -8 minus");
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(strings.get(0), nullptr);
}

} // namespace
