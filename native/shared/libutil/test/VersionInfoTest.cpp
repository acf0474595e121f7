#include <util/version/VersionInfo.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <regex>
#include <string>

namespace {

TEST(UtilVersionInfo, PartsDescribeOneBuild)
{
    const char* version = util::version::getVersionString();
    const char* timestamp = util::version::getBuildTimestamp();
    ASSERT_NE(version, nullptr);
    ASSERT_NE(timestamp, nullptr);

    // The time stamp is the tail of the version text, not a copy.
    EXPECT_GE(timestamp, version);
    EXPECT_EQ(timestamp + std::strlen(timestamp), version + std::strlen(version));
    EXPECT_EQ(std::string(version),
              fmt::format("{}.{}.{}.{}", util::version::getMajor(), util::version::getMinor(),
                          util::version::getRevision(), timestamp));

    EXPECT_TRUE(std::regex_match(timestamp, std::regex("[0-9]{8}-[0-9]{6}"))) << timestamp;
    const std::string date = util::version::getBuildDate();
    const std::string ts = timestamp;
    EXPECT_EQ(date, ts.substr(0, 4) + "." + ts.substr(4, 2) + "." + ts.substr(6, 2) + " " +
                        ts.substr(9, 2) + ":" + ts.substr(11, 2) + ":" + ts.substr(13, 2));
    EXPECT_TRUE(std::regex_match(util::version::getCommitId(), std::regex("[0-9a-f]{40}")))
        << util::version::getCommitId();
    EXPECT_GE(util::version::getMajor(), 1);
}

} // namespace
