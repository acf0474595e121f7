#include <util/AprException.h>

#include <util/Result.h>

#include <apr_errno.h>
#include <apr_general.h>

#include <cerrno>
#include <string_view>

namespace util {

AprException::AprException(apr_status_t status)
    : BaseException(aprErrorText(status)), m_status(status)
{
}

AprException::AprException(apr_status_t status, const std::string& text)
    : BaseException(text + ": " + aprErrorText(status)), m_status(status)
{
}

const char* AprException::getName() const noexcept
{
    return "AprException";
}

std::string AprException::aprErrorText(apr_status_t status)
{
    // An operating-system error's words come from the C library's table (errorNumberText):
    // apr_strerror would ask strerror_r, which translates under the locale lock (a periodic
    // lock-file check fails this way).
    if (status > 0 && status < APR_OS_START_ERROR) {
        return errorNumberText(status);
    }
    if (status >= APR_OS_START_SYSERR && status < APR_OS_START_SYSERR + APR_OS_ERRSPACE_SIZE) {
        return errorNumberText(status - APR_OS_START_SYSERR);
    }
    char buffer[1024] = {};
    const char* text = apr_strerror(status, buffer, sizeof buffer);
    if (text == nullptr || *text == '\0') {
        return "apr_strerror(" + std::to_string(status) + ") failed";
    }
    std::string result(text);
    // APR's catch-all text does not say which code it was given.
    if (std::string_view(result) == "APR does not understand this error code") {
        result += " (" + std::to_string(status) + ")";
    }
    return result;
}

std::string AprException::describeStatus(apr_status_t status)
{
    return aprErrorText(status) + " (" + std::to_string(status) + ")";
}

std::string AprException::filePathText(const std::string& path)
{
    return "File/Path='" + path + "' ";
}

std::string AprException::filePathText(const std::string& from, const std::string& to)
{
    return "File/Path='" + from + "' to '" + to + "' ";
}

void AprException::throwFromOsError(const char* text)
{
    // Before anything that allocates or formats can overwrite it.
    const apr_status_t status = errno;
    UTIL_THROW(AprException(status, text != nullptr ? std::string(text) : std::string()));
}

} // namespace util
