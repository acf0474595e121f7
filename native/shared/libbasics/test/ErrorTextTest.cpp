#include <util/ErrorText.h>

#include <basics/format/ErrorCodeFormatter.h>

#include <ForkedChildren.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <future>
#include <string>
#include <system_error>

namespace {

TEST(ErrorText, CodesReadInTheWordsOfTheirCategory)
{
    struct Case {
        std::error_code code;
        std::string expected;
    };
    const Case cases[] = {
        {{ECONNREFUSED, std::system_category()}, std::strerror(ECONNREFUSED)},
        {{ENOENT, std::generic_category()}, std::strerror(ENOENT)},
        {{4242, std::system_category()}, "Unknown error 4242"},
        {{-3, std::generic_category()}, "Unknown error -3"},
        // A category of its own keeps its own words.
        {std::make_error_code(std::future_errc::no_state),
         std::make_error_code(std::future_errc::no_state).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(util::errorCodeText(c.code), c.expected);
    }
    EXPECT_EQ(util::errorNumberText(EACCES), std::strerror(EACCES));
}

// A worker whose companion went away logs each refused connection's error code; a child the
// process forked meanwhile must not inherit the C library's locale lock held (strerror
// translates under it), or it waits for good at its first locale change.
TEST(ErrorText, FormattedCodesLeaveForkedChildrenTheLocaleLock)
{
    const std::error_code refused(ECONNREFUSED, std::system_category());
    const int failing = testsupport::childrenFailingWhileChanging(
        [&] { EXPECT_FALSE(fmt::format("{}", refused).empty()); },
        // Takes the lock as a writer, as freelocale does.
        [] { return std::setlocale(LC_ALL, "C") != nullptr; }, 200);
    EXPECT_EQ(failing, 0) << "a child forked while an error code was formatted did not end";
}

} // namespace
