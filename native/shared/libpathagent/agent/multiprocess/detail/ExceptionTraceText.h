#pragma once

#include <util/BaseException.h>
#include <util/stacktrace/StackTraceText.h>

#include <string>

namespace agent::multiprocess::detail {

/// The stack trace an exception captured, as text, or "unavailable" when it carries none; for
/// the receive loops' warnings about a command that failed.
inline std::string exceptionTraceText(const util::BaseException& exception)
{
    const auto& trace = exception.getStackTrace();
    if (trace == nullptr) {
        return "unavailable";
    }
    return util::stacktrace::formatStackTrace(*trace, "", true, false);
}

} // namespace agent::multiprocess::detail
