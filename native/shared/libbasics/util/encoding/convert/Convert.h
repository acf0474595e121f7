#pragma once

// Conversion of encoded strings between the CCSIDs the agent understands: UTF-8 (1209),
// US-ASCII (367, read as UTF-8), and UTF-16 big-endian (1201) and little-endian (1203, and
// 1205 in this machine's byte order). Any CCSID converts to itself by copying. Malformed
// input never fails a supported conversion: invalid UTF-8 becomes U+FFFD, unpaired UTF-16
// surrogates become their own three-byte sequences.

#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>

#include <cstdint>

namespace util::encoding::convert {

/// Converts `source` into `output` (text replaced, CCSID set to `targetCcsid`) and returns 0;
/// returns 1 and leaves `output` untouched when the pair of CCSIDs is not supported.
/// A source with offset ranges has them remapped by the transcoding cases.
int tryTo(const basics::string::EncodedStringView& source, std::uint16_t targetCcsid,
          basics::string::EncodedString& output);

/// Like tryTo into a new string; throws basics::encoding::conversion::UtfConversionException
/// for an unsupported pair.
basics::string::EncodedString to(const basics::string::EncodedStringView& source,
                                 std::uint16_t targetCcsid);

} // namespace util::encoding::convert
