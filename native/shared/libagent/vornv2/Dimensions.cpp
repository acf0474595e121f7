/*
 * Implements the order of customer dimensions and the names of the string check's errors.
 */
#include <vornv2/Dimensions.h>

namespace vornv2::detail {

// Each prefix test decides only when exactly one key has the prefix, which keeps this a strict
// ordering as std::map requires: "primary_tags.z" < "zq.b" < "a".
bool customerDimensionLess(std::string_view a, std::string_view b) noexcept
{
    const bool aPrimary = a.starts_with("primary_tags.");
    const bool bPrimary = b.starts_with("primary_tags.");
    if (aPrimary != bPrimary) {
        return aPrimary;
    }
    const bool aOwnPrefix = a.starts_with("zq.");
    const bool bOwnPrefix = b.starts_with("zq.");
    if (aOwnPrefix != bOwnPrefix) {
        return aOwnPrefix;
    }
    return a < b;
}

} // namespace vornv2::detail

const char*
util::EnumNames<vornv2::StringValidityError>::shortName(vornv2::StringValidityError value) noexcept
{
    switch (value) {
    case vornv2::StringValidityError::invalidCategory:
        return "invalidCategory";
    case vornv2::StringValidityError::invalidUTF8Sequence:
        return "invalidUTF8Sequence";
    // Also reached for valid, which gets a null pointer, not a name.
    default:
        return nullptr;
    }
}
