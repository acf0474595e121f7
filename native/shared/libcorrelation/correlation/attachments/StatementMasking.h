#pragma once

// Masking of the literal values in JSON-like statements, as document and key-value databases
// write them: captured statements keep their structure but carry no data.

#include <util/HashableString.h>

#include <cstdint>

namespace correlation {

namespace statementmasking {
inline constexpr std::uint8_t QUOTED_STRINGS = 0x01; ///< '…' and "…" values
inline constexpr std::uint8_t NUMBERS = 0x02;        ///< a '-' or digit and the digits and dots after it
inline constexpr std::uint8_t BOOLEANS = 0x04;       ///< true and false
inline constexpr std::uint8_t NULLS = 0x08;          ///< null
inline constexpr std::uint8_t DROP_WHITE_SPACE = 0x10; ///< white space outside quotes
} // namespace statementmasking

/// The text with the values selected by `options` replaced by '?' (quoted ones keep their
/// quotes). A value starts after ':' or '=' outside quotes. UTF-8 and ASCII texts are scanned
/// by bytes, others through UTF-16 and back in their own character set; an empty text or one
/// that does not convert comes back unchanged.
util::HashableString maskStatementValues(const util::HashableString& text, std::uint8_t options);

} // namespace correlation
