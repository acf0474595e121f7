#pragma once

#include <string>

namespace util {

/// The readable form of a mangled type or symbol name, or the name itself when it cannot be
/// demangled (a null name gives the empty text).
std::string demangle(const char* mangled);

} // namespace util
