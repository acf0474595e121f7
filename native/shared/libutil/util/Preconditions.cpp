/*
 * Builds the messages for failed checks and throws them. The assertion macros call
 * fastAssertFailed first and throwAssertionFailed second, so the exception is reached only when
 * the hook returns.
 */
#include <util/Preconditions.h>

#include <zq/fastassert.h>

#include <fmt/format.h>

#include <string>

namespace util::detail {

void throwIndexOutOfBounds(const char* indexName, std::uint64_t index, const char* boundName,
                           std::uint64_t bound, const char* text)
{
    // Names "i" and "size" with values 7 and 4 and the text "row" give "(i) which is 7 > (size)
    // which is 4; row".
    std::string message =
        fmt::format("({}) which is {} > ({}) which is {}", indexName, index, boundName, bound);
    if (text != nullptr) {
        message += "; ";
        message += text;
    }
    // The location macros expand here, so the reported place is this helper and not the failed
    // check.
    throwWithLocation(IndexOutOfBoundsException(std::move(message)), __PRETTY_FUNCTION__, __FILE__,
                      __LINE__, 0);
}

int fastAssertFailed(const char* condition, const char* file, int line, const char* function,
                     const char* text) noexcept
{
    const int enabled = zq_fast_assert_enabled();
    if (enabled != 0) {
        zq_assert_fail_with_message(condition, text, file, line, function);
    }
    return enabled;
}

void throwAssertionFailed(const char* condition, const char* text, const char* function,
                          const char* file, int line)
{
    std::string message = fmt::format("Assertion \"{}\" failed.", condition);
    if (text != nullptr) {
        message += ' ';
        message += text;
    }
    // One helper frame (this one) between the assertion site and the throw.
    throwWithLocation(AssertionErrorException(std::move(message)), function, file, line, 1);
}

} // namespace util::detail
