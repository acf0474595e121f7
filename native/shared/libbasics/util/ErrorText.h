#pragma once

#include <string>
#include <system_error>

namespace util {

/// The C library's words for an error number, read from its table ("Unknown error N" for a
/// number it lacks). strerror translates under the locale lock, and a child forked while one
/// thread holds it waits for good at its first locale change (a library's destructor at exit).
std::string errorNumberText(int code);

/// An error code's words: those of the table for the system and generic categories (whose
/// own message() is strerror's), the category's message for any other.
std::string errorCodeText(const std::error_code& code);

} // namespace util
