#pragma once

namespace util {
class Log;
} // namespace util

namespace technology::python {

/// Writes the exception in flight at severe level under the name of the failed operation (an
/// export's name, or "createAgent"). Only inside a catch handler; never throws.
void logCurrentException(util::Log* log, const char* name) noexcept;

} // namespace technology::python
