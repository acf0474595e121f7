/*
 * Checks which disks and network interfaces are filtered out by rules written as kind(os, pattern,
 * ..) and separated by semicolons. FilterRules::parse takes the inclusions, the exclusions and an
 * optional log, and replaces what an earlier parse left behind. Questions are then answered from
 * the rules and remembered until the next parse. Rules can also come from a runtime property.
 */
#include <osapi/FilterRules.h>
#include <util/RuntimeConfig.h>

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(OsapiFilterRulesTest, WildcardListsSplitTrimSortAndMatchWholeTexts)
{
    // Blanks around the commas, the empty piece and the second eth0 disappear, and sorting puts
    // docker? first.
    const osapi::WildcardList list(" veth* , docker?,, eth0 ,eth0");
    EXPECT_EQ((std::vector<std::string>{"docker?", "eth0", "veth*"}), list.alternatives);
    EXPECT_TRUE(list.matches("veth1a2b"));
    EXPECT_TRUE(list.matches("docker0"));
    // A question mark stands for exactly one character, so the two digits of docker10 are too
    // many.
    EXPECT_FALSE(list.matches("docker10"));
    EXPECT_FALSE(list.matches("eth01"));
    EXPECT_FALSE(list.matches("Eth0")) << "case-sensitive";
}

TEST(OsapiFilterRulesTest, InclusionsBeatExclusions)
{
    osapi::FilterRules rules;
    ASSERT_TRUE(rules.parse("", "", nullptr));
    EXPECT_FALSE(rules.isDiskFiltered("tmpfs", "/run"));
    EXPECT_FALSE(rules.isNicFiltered("eth0"));

    // The fields are the os, the file system type and the mount point. Both rules match tmpfs on
    // /run and the inclusion wins; ext4 matches neither and stays.
    ASSERT_TRUE(rules.parse("disk(linux, tmpfs, /run)", "disk(*, tmpfs, *)", nullptr));
    EXPECT_TRUE(rules.isDiskFiltered("tmpfs", "/dev/shm"));
    EXPECT_FALSE(rules.isDiskFiltered("tmpfs", "/run"));
    EXPECT_FALSE(rules.isDiskFiltered("ext4", "/"));

    ASSERT_TRUE(rules.parse("", "nic(linux, docker*, veth*)", nullptr));
    EXPECT_TRUE(rules.isNicFiltered("docker0"));
    EXPECT_TRUE(rules.isNicFiltered("veth1a2b"));
    EXPECT_FALSE(rules.isNicFiltered("eth0"));

    ASSERT_TRUE(rules.parse("nic(linux, *)", "", nullptr));
    EXPECT_FALSE(rules.isNicFiltered("eth0")) << "inclusions alone filter nothing";

    // The kind is accepted in upper case and with blanks inside the parentheses, but the os name
    // must match in case.
    ASSERT_TRUE(rules.parse("", "NIC( linux , lo );nic(Linux, eth0);ip(10.*)", nullptr));
    EXPECT_TRUE(rules.isNicFiltered("lo"));
    EXPECT_FALSE(rules.isNicFiltered("eth0")) << "a rule for another os has no effect";
    EXPECT_EQ(1U, rules.ipRules.size());

    ASSERT_TRUE(rules.parse(";;nic(linux,eth1);", "", nullptr));
    EXPECT_EQ(1U, rules.nicInclusions.size());
}

TEST(OsapiFilterRulesTest, BadRulesAreLoggedAndSkipped)
{
    // In turn: a disk rule with a field too few, an unknown kind, no parentheses, no comma, and
    // parentheses in the wrong order.
    for (const char* bad :
         {"disk(linux, ext4)", "foo(linux, x)", "nic linux, x", "nic(linux x)", "nic)linux, x("}) {
        SCOPED_TRACE(bad);
        threadtest::CapturingLog log(util::Log::LEVEL_FINEST);
        osapi::FilterRules rules;
        // The bad rule stands between two good ones, so parse must report failure and yet keep the
        // rules on both sides.
        const std::string text = std::string("nic(linux, a);") + bad + ";nic(linux, b)";
        EXPECT_FALSE(rules.parse("", text, &log));
        EXPECT_TRUE(rules.isNicFiltered("a"));
        EXPECT_TRUE(rules.isNicFiltered("b"));
        EXPECT_TRUE(log.contains("Error parsing exclusion rule '" + std::string(bad) + "' from '" +
                                     text + "'",
                                 util::Log::LEVEL_WARNING));
    }
}

TEST(OsapiFilterRulesTest, AnswersAreCachedUntilTheNextParse)
{
    osapi::FilterRules rules;
    ASSERT_TRUE(rules.parse("", "disk(linux, ext4, /data*)", nullptr));
    EXPECT_TRUE(rules.isDiskFiltered("ext4", "/data1"));
    rules.diskExclusions.clear(); // a second question must not match again
    EXPECT_TRUE(rules.isDiskFiltered("ext4", "/data1"));
    // The cache key joins the kind and the values asked about with bars.
    EXPECT_EQ(1U, rules.decisions.count("disk|ext4|/data1"));
    ASSERT_TRUE(rules.parse("", "", nullptr));
    EXPECT_TRUE(rules.decisions.empty());
    EXPECT_FALSE(rules.isDiskFiltered("ext4", "/data1"));
}

TEST(OsapiFilterRulesTest, BuiltFromTheRuntimeProperties)
{
    // Without a configuration there are simply no rules.
    EXPECT_TRUE(osapi::FilterRules(nullptr, nullptr).nicExclusions.empty());
    util::RuntimeConfig config;
    config.registerString(osapi::FilterRules::EXCLUSIONS_PROPERTY, "");
    config.setString(osapi::FilterRules::EXCLUSIONS_PROPERTY, "nic(linux, docker0)",
                     util::RuntimeConfig::PRIORITY_DEFAULT, false);
    const osapi::FilterRules rules(&config, nullptr);
    EXPECT_TRUE(rules.isNicFiltered("docker0"));
    EXPECT_FALSE(rules.isNicFiltered("eth0"));
}

} // namespace
