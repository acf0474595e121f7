/*
 * Builds the fallback text for enum numbers without a name: "Type" and 7 give "Type(7)", and a
 * formatting failure is absorbed.
 */
#include <agent/metrics/detail/EnumText.h>

#include <fmt/format.h>

namespace agent::metrics::detail {

std::string unknownEnumText(std::string_view typeName, std::int64_t value)
{
    std::string text(typeName);
    try {
        text += fmt::format("({})", value);
    } catch (...) {
        text += "(<conversion-exception>)";
    }
    return text;
}

} // namespace agent::metrics::detail
