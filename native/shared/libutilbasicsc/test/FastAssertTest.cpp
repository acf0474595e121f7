/*
 * Tests assertions that can be switched at run time. The flag is -1 while unread, then 0 or 1; the
 * first query fills it from the ZQ_FAST_ASSERT setting, and zq_fast_assert_set overrides it. Flag,
 * environment and lookup function are shared by the whole process, so the fixture resets them
 * around each test. Aborts are observed in death tests, whose child process dies in place of the
 * test.
 */
#include <zq/fastassert.h>
#include <zq/settings.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each case starts with the flag unread and the environment lookup at its default.
class ZqFastAssert : public testing::Test {
protected:
    void SetUp() override
    {
        // In this style the child starts the test binary afresh instead of only forking, so it
        // does not depend on threads of the parent.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        unsetenv("ZQ_FAST_ASSERT");
        forget();
    }
    void TearDown() override
    {
        unsetenv("ZQ_FAST_ASSERT");
        zq_settings_setGetenv(nullptr);
        // Null counts as off. Unlike the unread state, this keeps later code from looking the
        // setting up.
        zq_fast_assert_set(nullptr);
    }
    static void forget() { __atomic_store_n(&zq_fast_assert_flag, -1, __ATOMIC_RELAXED); }
};

TEST_F(ZqFastAssert, SetFromWords)
{
    struct Case {
        const char* text;
        int want;
    };
    // Case and surrounding blanks do not matter; whatever is not a word for true, such as "2",
    // "yess" or null, switches the checks off.
    const Case cases[] = {
        {" YES ", 1}, {"on", 1}, {"True", 1}, {"1", 1},     {"2", 0},
        {"no", 0},    {"", 0},   {"yess", 0}, {nullptr, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text ? tc.text : "(null)");
        EXPECT_EQ(zq_fast_assert_set(tc.text), tc.want);
        EXPECT_EQ(zq_fast_assert_enabled(), tc.want);
    }
}

TEST_F(ZqFastAssert, ReadsTheSettingOnceOnFirstUse)
{
    setenv("ZQ_FAST_ASSERT", " YES ", 1);
    // Reads the variable itself, since zq_fast_assert_enabled() would already trigger the lookup.
    EXPECT_EQ(zq_fast_assert_flag, -1);
    EXPECT_EQ(zq_fast_assert_enabled(), 1);
    unsetenv("ZQ_FAST_ASSERT");
    EXPECT_EQ(zq_fast_assert_enabled(), 1) << "the flag is kept once read";

    forget();
    EXPECT_EQ(zq_fast_assert_enabled(), 0) << "unset disables";
    forget();
    setenv("ZQ_FAST_ASSERT", "2", 1);
    EXPECT_EQ(zq_fast_assert_enabled(), 0);
}

// The utility library installs its own lookup, which may know values the process
// environment does not.
TEST_F(ZqFastAssert, InstalledLookupAnswers)
{
    // Static, because a lambda that converts to a plain function pointer cannot capture a local.
    static std::string asked;
    zq_settings_setGetenv([](const char* name) -> const char* {
        asked = name;
        return "on";
    });
    EXPECT_EQ(zq_fast_assert_enabled(), 1);
    EXPECT_EQ(asked, "ZQ_FAST_ASSERT");
    EXPECT_STREQ(zq_settings_getenv("ANYTHING"), "on");

    zq_settings_setGetenv(nullptr);
    setenv("ZQ_FAST_ASSERT", "off", 1);
    EXPECT_STREQ(zq_settings_getenv("ZQ_FAST_ASSERT"), "off");
}

TEST_F(ZqFastAssert, MacroAbortsOnlyWhileEnabled)
{
    zq_fast_assert_set("0");
    int evaluated = 0;
    // If evaluated, the condition would be 1 == 0 and abort the test as well as change the
    // counter.
    ZQ_FAST_ASSERT(++evaluated == 0);
    EXPECT_EQ(evaluated, 0) << "the condition must not even be evaluated while off";

    zq_fast_assert_set("1");
    ZQ_FAST_ASSERT(++evaluated == 1);
    EXPECT_EQ(evaluated, 1);

    // The lambda lets the macro stand as a statement inside the comma expression.
    EXPECT_DEATH((zq_fast_assert_set("1"), [] { ZQ_FAST_ASSERT(1 + 1 == 3); }()),
                 "FastAssertTest.cpp:[0-9]+: .*Assertion `1 \\+ 1 == 3' failed");
    // Enabled through the setting in the dying process itself.
    EXPECT_DEATH((setenv("ZQ_FAST_ASSERT", "yes", 1), forget(), [] { ZQ_FAST_ASSERT(false); }()),
                 "Assertion `false' failed");
}

TEST_F(ZqFastAssert, FailReplacesMissingParts)
{
    EXPECT_DEATH(zq_assert_fail("x > 0", "file.c", 12, "fn"),
                 "file.c:12: fn: Assertion `x > 0' failed");
    // A negative line number is printed as 0, and each missing text gets a placeholder in
    // parentheses.
    EXPECT_DEATH(zq_assert_fail(nullptr, nullptr, -5, nullptr),
                 "\\(file\\?\\):0: \\(function\\?\\): Assertion `\\(condition\\?\\)' failed");
    EXPECT_DEATH(zq_assert_fail_with_message(nullptr, "boom", "f.c", 1, "fn"),
                 "Assertion `\\(condition\\?\\) ~~ boom' failed");
    // Without a message the " ~~ " separator is left out too.
    EXPECT_DEATH(zq_assert_fail_with_message("a == b", nullptr, "f.c", 1, "fn"),
                 "Assertion `a == b' failed");
}

TEST_F(ZqFastAssert, ComposeCutsAndTerminates)
{
    struct Case {
        const char* condition;
        const char* message;
        size_t size;
        const char* want;
    };
    // The size includes the terminating NUL: "abc ~~ xyz" cut to size 5 keeps the four characters
    // "abc ", and size 1 leaves an empty string.
    const Case cases[] = {
        {"a == b", "why", 64, "a == b ~~ why"},
        {nullptr, "why", 64, "(condition?) ~~ why"},
        {"abc", "xyz", 5, "abc "},
        {"abc", "xyz", 1, ""},
        {"abcdef", "xyz", 4, "abc"},
    };
    for (const Case& tc : cases) {
        char buffer[64];
        // The filler makes a write behind the given size visible in the loop below.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_STREQ(zq_assert_compose(buffer, tc.size, tc.condition, tc.message), tc.want);
        for (size_t i = tc.size; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], '#') << "written past the size at " << i;
        }
    }

    const std::string longMessage(3000, 'm');
    char buffer[1024];
    zq_assert_compose(buffer, sizeof buffer, "c", longMessage.c_str());
    // The 3000 characters do not fit: 1023 characters and the NUL fill the buffer.
    EXPECT_EQ(std::strlen(buffer), 1023u);
    EXPECT_EQ(std::string(buffer, 5), "c ~~ ");
}

} // namespace
