/*
 * Checks how endpoint text becomes ordered groups of URLs and how the same text is rated as an
 * address preference. Braces enclose groups, semicolons separate endpoints and '*' marks a
 * preferred one; every expected URL ends in /communication. Ordering is tested with and without a
 * preferred endpoint, because only the latter involves a varying choice.
 */
#include "TestSupport.h"

#include <agent/ServerUrls.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using agent::ServerUrlGroups;
using configtest::RecordingLog;
using Line = RecordingLog::Line;

TEST(ServerUrls, PreferredEndpointsLeadTheirGroupAndTheirGroupLeadsTheList)
{
    struct Case {
        const char* text;
        ServerUrlGroups groups;
    };
    // In the second row b2 and b3 are both starred, yet only b2, the first of them, moves ahead of
    // b1; its group then passes the a group, which has no star.
    const std::vector<Case> cases = {
        {"h1:9999/communication;*https://h2/",
         {{"https://h2/communication", "http://h1:9999/communication"}}},
        {"{http://a1;http://a2}{http://b1; * http://b2/communication ;*http://b3}",
         {{"http://b2/communication", "http://b1/communication", "http://b3/communication"},
          {"http://a1/communication", "http://a2/communication"}}},
        // Without a preferred endpoint a first group of one URL keeps the order.
        {"{http://x}{http://y;http://z}",
         {{"http://x/communication"}, {"http://y/communication", "http://z/communication"}}},
        // Empty pieces, empty endpoints and a lone '*' name nothing.
        {" { ; } {  } ;; {*} ", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        RecordingLog log;
        EXPECT_EQ(agent::parseServerUrlGroups(c.text, &log), c.groups) << c.text;
    }
}

// The credentials stay in the resulting URL and are hidden only in the message, which quotes the
// endpoint without its '*' but with its trailing slash.
TEST(ServerUrls, AMissingSchemeIsReportedWithoutCredentials)
{
    RecordingLog log;
    const ServerUrlGroups groups =
        agent::parseServerUrlGroups("*h1:9999/communication;user:pw@h3/", &log);
    EXPECT_EQ(groups, (ServerUrlGroups{
                          {"http://h1:9999/communication", "http://user:pw@h3/communication"}}));
    EXPECT_THAT(
        log.lines(),
        ::testing::ElementsAre(
            Line{"No protocol for endpoint \"h1:9999/communication\" specified, defaulting to http",
                 util::Log::LEVEL_INFO},
            Line{"No protocol for endpoint \"<hidden>@h3/\" specified, defaulting to http",
                 util::Log::LEVEL_INFO}));
}

TEST(ServerUrls, WithoutAPreferredEndpointOneUrlOfTheFirstGroupMovesToTheFront)
{
    const std::vector<std::string> urls = {"http://p/communication", "http://q/communication",
                                           "http://r/communication"};
    std::set<std::string> leaders;
    // With an even pick, 200 rounds miss one of the three leaders with a chance of about 3 *
    // (2/3)^200, which is negligible.
    for (int round = 0; round < 200; ++round) {
        const ServerUrlGroups groups =
            agent::parseServerUrlGroups("{http://p;http://q;http://r}{http://s}", nullptr);
        ASSERT_EQ(groups.size(), 2u);
        EXPECT_EQ(groups[1], std::vector<std::string>{"http://s/communication"});
        const std::vector<std::string>& first = groups[0];
        ASSERT_EQ(first.size(), 3u);
        // A swap of the front with the picked URL: the others keep their places.
        std::vector<std::string> swapped = urls;
        const auto picked = std::find(swapped.begin(), swapped.end(), first[0]);
        // Swapping with end() would be undefined, so an unknown leader stops the test here.
        ASSERT_NE(picked, swapped.end());
        std::iter_swap(swapped.begin(), picked);
        // If r is picked, the result must be r, q, p; a rotation would give r, p, q and fail.
        EXPECT_EQ(first, swapped);
        leaders.insert(first[0]);
    }
    EXPECT_EQ(leaders.size(), 3u);
}

// Absent text gives 2, a starred endpoint 1 and text without a star 0; empty text counts as
// present.
TEST(ServerUrls, ServerAddressPreference)
{
    EXPECT_EQ(agent::serverAddressPreferenceOf(std::nullopt, nullptr), 2);
    EXPECT_EQ(agent::serverAddressPreferenceOf("http://a;*http://b", nullptr), 1);
    EXPECT_EQ(agent::serverAddressPreferenceOf("http://a;http://b", nullptr), 0);
    EXPECT_EQ(agent::serverAddressPreferenceOf("", nullptr), 0);
}

} // namespace
