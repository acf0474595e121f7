#pragma once

#include <string_view>

namespace util::detail {

/// The qualified function name inside a compiler's pretty-function text: no return type, no
/// parameter list, no template arguments of a function template, and for a lambda the name of
/// the function that encloses it. The result is a view into the text.
std::string_view shortFunctionName(std::string_view prettyFunction) noexcept;

/// The class (or namespace) part of shortFunctionName; "::" for a function at global scope.
std::string_view classNameOfPrettyFunction(std::string_view prettyFunction) noexcept;

} // namespace util::detail
