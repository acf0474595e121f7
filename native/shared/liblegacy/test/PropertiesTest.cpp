/*
 * Checks that a second put on a key replaces its value without adding an entry, and that forEach
 * visits what is stored.
 */
#include <util/Properties.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace propertiestest {

TEST(PropertiesTest, PutReplacesAndEveryEntryIsVisited)
{
    util::Properties properties;
    properties.put("a", "1");
    properties.put("b", "2");
    properties.put("a", "3");
    EXPECT_EQ(properties.size(), 2U);
    EXPECT_STREQ(properties.get("a")->c_str(), "3");
    EXPECT_FALSE(properties.get("c").has_value());
    // The walk has no fixed order, so the pairs go into a sorted map before the comparison.
    std::map<std::string, std::string> seen;
    properties.forEach([&](const util::String& key, const util::String& value) {
        seen[key.c_str()] = value.c_str();
        // The mutex is recursive: a reader may read again inside the walk.
        EXPECT_TRUE(properties.get(key).has_value());
    });
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
}

} // namespace propertiestest
