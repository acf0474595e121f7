#pragma once

// The rules a dimension key and value must satisfy, what each handler does with a pair that
// breaks them, and how an admitted pair goes into the two sets.
//
// Whatever the handler and the switches, a pair is never admitted when it could change the
// structure of a line: keys must keep the key rule (printable ASCII without blank, "=" and
// backslash only escaped), and string values may hold no control character or line or
// paragraph separator. String values are escaped when they are written (Kvp.h).

#include <vornv2/Dimensions.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util {
class Log;
}

namespace vornv2 {
class VornV2Options;
}

namespace vornv2::detail {

inline constexpr std::size_t MAX_KEY_BYTES = 350;
inline constexpr std::size_t MAX_VALUE_BYTES = 2048;

/// 1 to 350 bytes of 0x21..0x7E; "=" only after an unescaped backslash; a backslash escapes
/// exactly the next byte, which is "=" or a backslash.
bool isValidDimensionKey(std::string_view key) noexcept;

/// The key rule without its length limit: what a key needs so that it cannot change the
/// structure of a line.
bool keepsLineStructure(std::string_view key) noexcept;

/// The first problem of the text decoded as UTF-8: a malformed, overlong, surrogate or too
/// large sequence, or a code point of the categories Cc, Cf, Co, Cs, Cn, Zl or Zp.
StringValidityError checkStringValidity(std::string_view text) noexcept;

/// Whether the text holds a byte below 0x20, DEL, a C1 control (U+0080..U+009F) or U+2028 /
/// U+2029: what could break a line even where values are not validated.
bool holdsLineBreakingCharacter(std::string_view text) noexcept;

/// The admitted text of one string value or list element, or nothing when it is dropped;
/// throws vornv2::Exception under raise.
std::optional<std::string> getValidDimensionValue(util::Log* log,
                                                  std::shared_ptr<VornV2Options> options,
                                                  std::string_view value,
                                                  InvalidDataHandler dataHandler);

/// The admitted pair, or nothing when it is dropped; throws vornv2::Exception under raise.
std::optional<std::pair<std::string, Kvp>>
getValidDimension(util::Log* log, const std::shared_ptr<VornV2Options>& options,
                  std::string_view key, const Kvp& value, InvalidKeyHandler keyHandler,
                  InvalidDataHandler dataHandler);

/// Stores an admitted pair; true when it was stored (false for a removal or a customer pair
/// that an own one shadows).
bool setDimension(DimensionTarget target, std::string key, Kvp value, OwnDimensions& own,
                  CustomerDimensions& customer);

/// getValidDimension, then setDimension of the admitted pair into the sets.
void admitDimension(util::Log* log, const std::shared_ptr<VornV2Options>& options,
                    DimensionTarget target, std::string_view key, const Kvp& value,
                    InvalidKeyHandler keyHandler, InvalidDataHandler dataHandler,
                    OwnDimensions& own, CustomerDimensions& customer);

/// How many pairs of each set a line carries under the options' limits (unlimited without
/// options).
std::pair<std::size_t, std::size_t> writtenDimensionCounts(const VornV2Options* options,
                                                           const OwnDimensions& own,
                                                           const CustomerDimensions& customer);

/// Appends the first nOwn own pairs, then the first nCustomer customer pairs, as key=value
/// separated by ",".
void appendDimensions(fmt::appender out, const OwnDimensions& own, std::size_t nOwn,
                      const CustomerDimensions& customer, std::size_t nCustomer);

} // namespace vornv2::detail
