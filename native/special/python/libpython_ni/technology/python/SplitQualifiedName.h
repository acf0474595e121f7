#pragma once

#include <basics/string/EncodedString.h>

#include <utility>

namespace technology::python {

/// Splits a function's qualified name ("Outer.Inner.method") at its last '.' into class name
/// and method name; without a dot the class name is empty. Both parts keep the CCSID of the
/// qualified name, and their flag is clear.
std::pair<basics::string::EncodedString, basics::string::EncodedString>
splitQualifiedName(const basics::string::EncodedString& qualifiedName);

} // namespace technology::python
