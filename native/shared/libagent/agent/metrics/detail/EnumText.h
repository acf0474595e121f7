#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::metrics::detail {

/// The text of an enumeration value without a name: the type name and the number in
/// parentheses; "<conversion-exception>" stands in for a number that cannot be formatted.
std::string unknownEnumText(std::string_view typeName, std::int64_t value);

} // namespace agent::metrics::detail
