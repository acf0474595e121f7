/*
 * Checks the process-wide store of bootstrap version and agent core path, its limits, and how the
 * agent core reads the version back for its startup log and its version record. The setters work
 * on no object, so what one test stores is still there in the next. The first two tests check the
 * unset state and so must run before anything else in the process calls those setters. The last
 * test depends on an environment variable instead of the store.
 */
#include <technology/python/Bootstrap.h>

#include <agent/AgentVersion.h>
#include <agent/StartupInformation.h>

#include <AgentLogTestSupport.h>
#include <EnvironmentTestSupport.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tp = technology::python;

TEST(Bootstrap, VersionStoreKeepsAtMost32LabelCharacters)
{
    // Before any call the label is the placeholder and the flag is clear.
    auto initial = tp::getBootstrapVersion();
    EXPECT_EQ(initial.label, "UNKNOWN");
    EXPECT_FALSE(initial.bootstrapped);
    EXPECT_FALSE(tp::isBootstrapped());

    const std::string longLabel(40, 'a');
    tp::setBootstrapVersion(1, 2, 3, 4, longLabel.c_str());
    auto v = tp::getBootstrapVersion();
    EXPECT_EQ(v.label, std::string(32, 'a'));
    EXPECT_TRUE(v.bootstrapped);
    EXPECT_TRUE(tp::isBootstrapped());
    // Each number gets its own decimal digit, 1000 + 200 + 30 + 4, so swapped fields would change
    // the sum.
    EXPECT_EQ(v.major * 1000 + v.minor * 100 + v.revision * 10 + v.build, 1234);

    // A shorter label must replace the 32 characters stored before, with none of them left behind
    // it.
    tp::setBootstrapVersion(5, 6, 7, 8, "x");
    EXPECT_EQ(tp::getBootstrapVersion().label, "x");

    // A null label is ignored rather than dereferenced.
    tp::setBootstrapVersion(9, 9, 9, 9, nullptr);
    EXPECT_EQ(tp::getBootstrapVersion().label, "x");
    EXPECT_EQ(tp::getBootstrapVersion().major, 9);
}

TEST(Bootstrap, AgentCorePathIsBounded)
{
    EXPECT_FALSE(tp::isAgentCorePathSet());
    tp::setAgentCorePath(nullptr);
    EXPECT_FALSE(tp::isAgentCorePathSet());

    const std::string longPath(3000, 'p');
    tp::setAgentCorePath(longPath.c_str());
    EXPECT_TRUE(tp::isAgentCorePathSet());
    // An overlong path is cut from 3000 to 2047 characters and still counts as set.
    EXPECT_EQ(tp::getAgentCorePath().size(), 2047u);

    tp::setAgentCorePath("/opt/agent");
    EXPECT_EQ(tp::getAgentCorePath(), "/opt/agent");
}

TEST(Bootstrap, TheAgentCoreShowsTheStoredVersion)
{
    // The build number, or the label in its place when there is none.
    const struct {
        int build;
        const char* shown;
    } cases[] = {{4, "1.2.3.4"}, {0, "1.2.3.rc"}, {-1, "1.2.3.rc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        tp::setBootstrapVersion(1, 2, 3, c.build, "rc");
        EXPECT_EQ(tp::getBootstrapVersionText(), c.shown);
        // A new log for each case, so the single line expected below can't come from an earlier
        // one.
        logtest::KeepingAgentLog log;
        agent::logStartupInformation(&log, "Agent for ", "PYTHON");
        const auto lines = log.containing("Bootstrap version ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Bootstrap version " + std::string(11, '.') + " " + c.shown);
    }
}

TEST(Bootstrap, TheIdentificationReadsTheStoredNumbersAndLabel)
{
    tp::setBootstrapVersion(2, 5, 7, 11, "beta");
    const std::optional<agent::AgentVersion> record = agent::getBootstrapVersionRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->major, 2U);
    EXPECT_EQ(record->minor, 5U);
    EXPECT_EQ(record->revision, 7U);
    // The text is the label even though build 11 is positive, unlike the version text, where such
    // a build takes the label's place.
    EXPECT_EQ(record->text, std::optional<std::string>("beta"));
}

TEST(Bootstrap, OnlyTypesThatMayAskRunInStandaloneMode)
{
    const struct {
        std::int32_t type;
        bool supported;
    } cases[] = {{0, true},  {1, true},   {4, false}, {13, false}, {14, false}, {18, false},
                 {21, true}, {25, false}, {26, true}, {27, false}, {-1, false}};
    for (const char* standalone : {"true", "false"}) {
        envtest::ScopedVariables env;
        env.set("ZQ_STANDALONE", standalone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.type) + " " + standalone);
            // Support depends on the type alone, so both passes expect the same answer: type 4 is
            // refused even under "true", while type 0 is supported even under "false".
            EXPECT_EQ(tp::isStandaloneConfigRequestSupported(c.type), c.supported);
            // The environment decides for the types that may ask.
            EXPECT_EQ(tp::isStandaloneMode(c.type),
                      c.supported && std::string(standalone) == "true");
        }
    }
}
