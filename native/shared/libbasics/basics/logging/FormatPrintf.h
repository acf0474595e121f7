#pragma once

#include <cstdarg>
#include <string>

namespace basics::logging {

// The complete printf-style text, formatted by the library's own engine (not the C library).
// The caller's argument list is not consumed. Throws std::bad_alloc when the text outgrows
// the memory available.
std::string formatPrintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

} // namespace basics::logging
