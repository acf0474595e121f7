#pragma once

// The handlers that decide what happens to a dimension key or value that breaks the rules, the
// result of the string check, the set a dimension goes to, and the two ordered dimension sets
// that every resource, builder and metric holds.

#include <vornv2/Kvp.h>

#include <util/EnumFormatter.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vornv2 {

/// accept: taken unchanged; skip: checked, a bad key drops the pair with a warning; raise:
/// checked, a bad key throws; normalize: rewritten into a valid key, dropped when that fails.
enum class InvalidKeyHandler : std::uint8_t { accept = 0, skip = 1, raise = 2, normalize = 3 };

/// As InvalidKeyHandler, for string values and list elements.
enum class InvalidDataHandler : std::uint8_t { accept = 0, skip = 1, raise = 2, normalize = 3 };

enum class StringValidityError : std::uint8_t {
    valid = 0,
    invalidCategory = 1,
    invalidUTF8Sequence = 2,
};

/// own: the producer's dimension, which wins over a customer one; customer: added only when no
/// own dimension has the key; customerOverride: replaces an own dimension of the key.
enum class DimensionTarget : std::uint8_t { own = 0, customer = 1, customerOverride = 2 };

namespace detail {

/// Keys beginning "primary_tags." first, then those beginning "zq.", each group in byte order.
bool customerDimensionLess(std::string_view a, std::string_view b) noexcept;

struct CustomerDimensionOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept
    {
        return customerDimensionLess(a, b);
    }
};

} // namespace detail

/// The own set, in byte order of the keys.
using OwnDimensions = std::map<std::string, Kvp, std::less<>>;
/// The customer set, in customer order (primary tags are cut last).
using CustomerDimensions = std::map<std::string, Kvp, detail::CustomerDimensionOrder>;

} // namespace vornv2

template <>
struct util::EnumNames<vornv2::StringValidityError> {
    static constexpr std::string_view NAME = "StringValidityError";
    static const char* shortName(vornv2::StringValidityError value) noexcept;
};

template <>
struct fmt::formatter<vornv2::StringValidityError>
    : util::EnumFormatter<vornv2::StringValidityError> {
};
