/*
 * Pins down the osapi error category, a single shared object that gives each code a text and a
 * portable condition. A table walks through known and unknown codes, and the second test shows
 * that equal numbers from different categories stay distinct. The category's text also ends up in
 * the printed form of a util::Result.
 */
#include <osapi/ErrorCategory.h>
#include <util/Result.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(OsapiErrorCategoryTest, MessagesAndConditionsOfEveryCode)
{
    const std::error_category& category = osapi::getErrorCategory();
    EXPECT_STREQ("osapi", category.name());
    EXPECT_EQ(&category, &osapi::getErrorCategory());

    struct Case {
        int code;
        const char* message;
        std::error_condition condition;
    };
    // Codes outside 1 to 5 map to themselves within the osapi category, so they never equal a
    // generic errno condition.
    const Case cases[] = {
        {1, "not implemented on linux-x86-64", {EOPNOTSUPP, std::generic_category()}},
        {2, "not supported on linux-x86-64", {EOPNOTSUPP, std::generic_category()}},
        {3, "required input not available", std::errc::invalid_argument},
        {4, "invalid data", {EINVAL, std::generic_category()}},
        {5, "unrecoverable error", {ENOTRECOVERABLE, std::generic_category()}},
        {0, "unknown", {0, category}},
        {6, "unknown", {6, category}},
        {7, "unknown", {7, category}},
        {-1, "unknown", {-1, category}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.message, category.message(c.code));
        EXPECT_EQ(c.condition, category.default_error_condition(c.code));
    }
}

TEST(OsapiErrorCategoryTest, CodesAreToldApartByCategory)
{
    const std::error_code osapiCode = osapi::ErrorCode::InvalidData;
    // Equality of error codes compares the category as well as the number, so a system error 4 is
    // something else.
    EXPECT_NE(osapiCode, std::error_code(4, std::system_category()));
    EXPECT_EQ(osapiCode, std::errc::invalid_argument) << "through the default condition";

    const util::Result notImplemented(1, osapi::getErrorCategory(), "systemMemoryCommitLimit");
    EXPECT_EQ("systemMemoryCommitLimit: not implemented on linux-x86-64 (osapi:1)",
              notImplemented.toString());
}

} // namespace
