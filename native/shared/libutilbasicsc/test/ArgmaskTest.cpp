#include <zq/argmask.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> copied(char** block)
{
    std::vector<std::string> out;
    for (char** argument = block; argument != nullptr && *argument != nullptr; ++argument) {
        out.emplace_back(*argument);
    }
    std::free(block);
    return out;
}

char** failingRule(char* const*)
{
    return nullptr;
}

// This library alone has no masking rule: nothing but the program's name is shown.
TEST(ZqArgmask, WithoutARuleEveryArgumentButTheProgramIsHidden)
{
    ASSERT_FALSE(zq_argmask_isInstalled());
    char program[] = "python";
    char option[] = "--password";
    char value[] = "hunter2";
    char* arguments[] = {program, option, value, nullptr};
    EXPECT_EQ(copied(zq_argmask_copy(arguments)),
              (std::vector<std::string>{"python", "<hidden>", "<hidden>"}));
    char* none[] = {nullptr};
    EXPECT_TRUE(copied(zq_argmask_copy(none)).empty());
    EXPECT_EQ(zq_argmask_copy(nullptr), nullptr);
}

// A rule that cannot make its copy gives none: the caller shows nothing rather than the line.
TEST(ZqArgmask, AFailedCopyIsNull)
{
    zq_argmask_install(&failingRule);
    char program[] = "python";
    char* arguments[] = {program, nullptr};
    EXPECT_EQ(zq_argmask_copy(arguments), nullptr);
    zq_argmask_install(nullptr);
}

} // namespace
