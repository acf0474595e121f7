#pragma once

#include <util/BaseException.h>
#include <util/ThrowWithLocation.h>

#include <apr_errno.h>

#include <string>

namespace util {

/// A failed APR call or system call, with its status (an errno value where the
/// failure came from a system call). The message ends in APR's text for the status.
class AprException : public BaseException {
public:
    /// Message: APR's text for the status.
    explicit AprException(apr_status_t status);
    /// Message: the text, ": ", APR's text for the status.
    AprException(apr_status_t status, const std::string& text);
    /// Message: taken as it is, for callers that composed it themselves.
    AprException(const std::string& message, apr_status_t status)
        : BaseException(message), m_status(status)
    {
    }

    const char* getName() const noexcept override;

    apr_status_t getStatus() const noexcept { return m_status; }

    /// APR's text for a status; never empty.
    static std::string aprErrorText(apr_status_t status);
    /// APR's text followed by the status in parentheses, for log lines.
    static std::string describeStatus(apr_status_t status);
    /// "File/Path='<path>' ", the prefix of file operation messages.
    static std::string filePathText(const std::string& path);
    /// "File/Path='<from>' to '<to>' ".
    static std::string filePathText(const std::string& from, const std::string& to);

    /// Throws for the errno present on entry, with the text as the message's start.
    [[noreturn]] static void throwFromOsError(const char* text);

    /// Nothing for success; otherwise throws naming the file.
    static void checkFileOperation(apr_status_t status, const std::string& path)
    {
        if (status != APR_SUCCESS) [[unlikely]] {
            UTIL_THROW(AprException(status, filePathText(path)));
        }
    }

    /// Nothing for success; otherwise throws naming both files (rename, copy).
    static void checkFileOperation(apr_status_t status, const std::string& from,
                                   const std::string& to)
    {
        if (status != APR_SUCCESS) [[unlikely]] {
            UTIL_THROW(AprException(status, filePathText(from, to)));
        }
    }

private:
    apr_status_t m_status;
};

} // namespace util
