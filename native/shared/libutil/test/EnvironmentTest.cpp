#include "InProcStoreTestSupport.h"

#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/ThrowWithLocation.h>

#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zq/settings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override { util::detail::resetEnvironmentForTesting(); }

    void TearDown() override
    {
        m_store.uninstall();
        for (const auto& name : m_variables) {
            unsetenv(name.c_str());
        }
        util::detail::resetEnvironmentForTesting();
    }

    // Sets a variable in the live environment before the snapshot is taken.
    void setVariable(const std::string& name, const char* value)
    {
        setenv(name.c_str(), value, 1);
        m_variables.push_back(name);
    }

    void installStore() { m_store.install(); }

    void record(const std::string& block)
    {
        m_store.clear().putBlob(IPS2_KEY_ENVIRONMENT, block);
        installStore();
    }

    storetest::Format2Store m_store;
    std::vector<std::string> m_variables;
};

using namespace std::string_literals;

TEST_F(EnvironmentTest, RecordedBlockComesBeforeTheProcessEnvironment)
{
    record("ZQ_ENVTEST_A=from-store\0ZQ_VAR_CONFIG_DIR=/store/dir\0"s);
    setVariable("ZQ_ENVTEST_A", "from-env");
    setVariable("ZQ_ENVTEST_B", "only-env");
    setVariable("ZQ_VAR_CONFIG_DIR", "/live/dir");

    const char* a = util::getenv("ZQ_ENVTEST_A");
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("from-store", a);
    EXPECT_TRUE(m_store.contains(a)) << "the value is served from the store, not copied";
    EXPECT_STREQ("only-env", util::getenv("ZQ_ENVTEST_B"));
    EXPECT_STREQ("/live/dir", util::getenv("ZQ_VAR_CONFIG_DIR"))
        << "the config directory is never taken from the recorded block";
    EXPECT_EQ(nullptr, util::getenv("ZQ_ENVTEST_MISSING"));
    EXPECT_EQ(nullptr, util::getenv(nullptr));
}

TEST_F(EnvironmentTest, StoreWithoutRecordedBlockLeavesTheProcessEnvironment)
{
    installStore(); // a valid store, but without an environment item
    setVariable("ZQ_ENVTEST_A", "from-env");
    EXPECT_STREQ("from-env", util::getenv("ZQ_ENVTEST_A"));
}

TEST_F(EnvironmentTest, PrefixedLookupPrefersZqOverZembo)
{
    struct Case {
        const char* name;
        std::string block;
        std::vector<std::pair<const char*, const char*>> live;
        const char* value;
        const char* variable;
    };
    const Case cases[] = {
        {"ZEMBO_ only", "", {{"ZEMBO_ENVTEST_X", "1"}}, "1", "ZEMBO_ENVTEST_X"},
        {"both set", "", {{"ZQ_ENVTEST_X", "2"}, {"ZEMBO_ENVTEST_X", "1"}}, "2", "ZQ_ENVTEST_X"},
        {"empty ZQ_ counts as set",
         "",
         {{"ZQ_ENVTEST_X", ""}, {"ZEMBO_ENVTEST_X", "1"}},
         "",
         "ZQ_ENVTEST_X"},
        {"ZQ_ in the environment beats ZEMBO_ in the store",
         "ZEMBO_ENVTEST_X=store\0"s,
         {{"ZQ_ENVTEST_X", "env"}},
         "env",
         "ZQ_ENVTEST_X"},
        {"ZQ_ in the store beats ZEMBO_ in the environment",
         "ZQ_ENVTEST_X=store\0"s,
         {{"ZEMBO_ENVTEST_X", "env"}},
         "store",
         "ZQ_ENVTEST_X"},
        {"neither", "", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        util::detail::resetEnvironmentForTesting();
        record(c.block);
        for (const auto& [name, value] : c.live) {
            setVariable(name, value);
        }
        EXPECT_EQ(c.value, util::environment::getPrefixedVariable("ENVTEST_X"));
        EXPECT_EQ(c.variable, util::environment::getPrefixedVariableName("ENVTEST_X"));
        for (const auto& [name, value] : c.live) {
            unsetenv(name);
        }
    }
}

TEST_F(EnvironmentTest, ChangesAfterTheSnapshotAreNotSeen)
{
    setVariable("ZQ_ENVTEST_OLD", "before");
    ASSERT_STREQ("before", util::getenv("ZQ_ENVTEST_OLD")); // takes the snapshot

    setVariable("ZQ_ENVTEST_NEW", "after");
    setVariable("ZQ_ENVTEST_OLD", "changed");

    EXPECT_EQ(nullptr, util::getenv("ZQ_ENVTEST_NEW"));
    EXPECT_EQ(std::nullopt, util::environment::get("ZQ_ENVTEST_NEW"));
    EXPECT_STREQ("before", util::getenv("ZQ_ENVTEST_OLD"));
    EXPECT_EQ("before", util::environment::get("ZQ_ENVTEST_OLD"));

    // Only the live listing sees the application's changes.
    const auto strings = util::environment::get_strings();
    EXPECT_THAT(strings, ::testing::Contains("ZQ_ENVTEST_NEW=after"));
    EXPECT_THAT(strings, ::testing::Contains("ZQ_ENVTEST_OLD=changed"));
}

TEST_F(EnvironmentTest, BlockScanSkipsMalformedEntriesAndMatchesWholeNames)
{
    record("NOEQUALS\0\0ENVTEST_XY=long\0ENVTEST_X=short\0=nameless\0ENVTEST_TAIL=unterminated"s);
    setVariable("ENVTEST_SNAPXY", "1");

    EXPECT_STREQ("short", util::getenv("ENVTEST_X")) << "scan goes on past empty entries";
    EXPECT_STREQ("long", util::getenv("ENVTEST_XY"));
    EXPECT_EQ(nullptr, util::getenv("ENVTEST_")) << "a prefix of a name is not the name";
    EXPECT_EQ(nullptr, util::getenv("NOEQUALS"));
    EXPECT_EQ(nullptr, util::getenv("ENVTEST_TAIL")) << "an entry without its zero byte ends it";
    EXPECT_EQ(nullptr, util::getenv("ENVTEST_SNAPX")) << "the snapshot matches whole names too";
}

TEST_F(EnvironmentTest, ConcurrentFirstLookupsShareOneSnapshot)
{
    setVariable("ZQ_ENVTEST_SHARED", "v");
    constexpr int kThreads = 8;
    std::vector<const char*> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&results, i] { results[i] = util::getenv("ZQ_ENVTEST_SHARED"); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_NE(nullptr, results[0]);
    for (const char* result : results) {
        EXPECT_EQ(results[0], result);
    }
}

TEST_F(EnvironmentTest, PlainCLayerReadsItsSettingsThroughTheLookup)
{
    record("ZQ_ENVTEST_C_SETTING=recorded\0"s);
    EXPECT_STREQ("recorded", zq_settings_getenv("ZQ_ENVTEST_C_SETTING"));
}

TEST_F(EnvironmentTest, ListingWithoutEnvironmentArrayThrows)
{
    char** saved = environ;
    environ = nullptr;
    try {
        util::environment::get_strings();
        environ = saved;
        FAIL() << "no exception";
    } catch (const util::BaseException& e) {
        environ = saved;
        EXPECT_STREQ("BaseException", e.getName());
        EXPECT_EQ("environ NULL", e.getMessage());
        const auto* location = util::detail::findThrowLocation(e);
        ASSERT_NE(nullptr, location);
        EXPECT_STREQ("std::vector<std::__cxx11::basic_string<char> > "
                     "util::environment::get_strings()",
                     location->getFunction());
        EXPECT_THAT(location->getFile(), ::testing::EndsWith("util/Environment.cpp"));
    }
}

} // namespace
