#include <util/Result.h>

#include <ForkedChildren.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <sstream>
#include <system_error>

namespace {

std::string viaStream(const util::Result& r)
{
    std::ostringstream out;
    out << r;
    return out.str();
}

// Every result must print the same text through all three paths.
void expectText(const util::Result& r, const std::string& expected)
{
    EXPECT_EQ(r.toString(), expected);
    EXPECT_EQ(viaStream(r), expected);
    EXPECT_EQ(fmt::format("{}", r), expected);
}

std::string systemText(int code)
{
    return std::system_category().message(code);
}

TEST(Result, SuccessIsDefaultAndMovedFrom)
{
    util::Result ok;
    EXPECT_TRUE(ok.isSuccess());
    expectText(ok, "Success");

    util::Result failed("boom");
    util::Result taken(std::move(failed));
    EXPECT_TRUE(failed.isSuccess()); // NOLINT(bugprone-use-after-move): moved-from is success
    expectText(failed, "Success");
    expectText(taken, "boom");
}

TEST(Result, TextForms)
{
    struct Case {
        util::Result result;
        std::string expected;
    };
    const Case cases[] = {
        {util::Result("message only"), "message only"},
        {util::Result(0, std::generic_category(), "code zero"), "code zero"},
        {util::Result(2, std::system_category(), "open"), "open: " + systemText(2) + " (system:2)"},
        {util::Result(std::make_error_code(std::errc::permission_denied), "stat"),
         "stat: " + std::generic_category().message(EACCES) +
             " (generic:" + std::to_string(EACCES) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_TRUE(c.result.isError());
        expectText(c.result, c.expected);
    }
}

// An error number's text never holds the C library's locale lock: the agent's metrics thread
// writes such texts on every period, and a child forked while one is being made would wait for
// good at its first locale change (a library's destructor frees a locale at its exit). An
// unknown number still reads as the C library words it.
TEST(Result, ErrorTextsLeaveForkedChildrenTheLocaleLock)
{
    const util::Result missing(ENOENT, std::system_category(), "realpath");
    const int failing = testsupport::childrenFailingWhileChanging(
        [&] { EXPECT_FALSE(missing.toString().empty()); },
        // Takes the lock as a writer, as freelocale does.
        [] { return std::setlocale(LC_ALL, "C") != nullptr; }, 200);
    EXPECT_EQ(failing, 0) << "a child forked while the text was made did not end";
    expectText(util::Result(4242, std::generic_category(), "odd"),
               "odd: Unknown error 4242 (generic:4242)");
}

// The "{}" form is the text's too: a log line that formats a failure must not take the lock.
TEST(Result, FormattedErrorsLeaveForkedChildrenTheLocaleLock)
{
    const util::Result missing(ENOENT, std::system_category(), "realpath");
    const int failing = testsupport::childrenFailingWhileChanging(
        [&] { EXPECT_EQ(fmt::format("{}", missing), missing.toString()); },
        [] { return std::setlocale(LC_ALL, "C") != nullptr; }, 200);
    EXPECT_EQ(failing, 0) << "a child forked while the text was formatted did not end";
}

TEST(Result, FromErrnoReadsErrnoFirst)
{
    errno = 13;
    const auto r = util::Result::fromErrno("");
    EXPECT_EQ(r.code(), 13);
    EXPECT_EQ(&r.category(), &std::system_category());
    expectText(r, ": " + systemText(13) + " (system:13)");

    errno = 2;
    expectText(util::Result::fromErrno("open"), "open: " + systemText(2) + " (system:2)");
}

TEST(Result, CopiesAreIndependent)
{
    auto source = std::make_unique<util::Result>(5, std::system_category(), "read");
    util::Result copy(*source);
    util::Result assigned;
    assigned = *source;
    const std::string expected = "read: " + systemText(5) + " (system:5)";
    source.reset();
    expectText(copy, expected);
    expectText(assigned, expected);

    util::Result target("old");
    target = std::move(copy);
    expectText(target, expected);
    expectText(copy, "Success"); // NOLINT(bugprone-use-after-move)
    target = target;             // self-assignment keeps the record
    expectText(target, expected);
}

TEST(Result, FormatRefusesSpecification)
{
    const util::Result r("x");
    try {
        (void)fmt::format(fmt::runtime("{:x}"), r);
        FAIL() << "a format specification must be refused";
    } catch (const fmt::format_error& e) {
        EXPECT_STREQ(e.what(), "ParseNothing: invalid format, not empty");
    }
}

} // namespace
