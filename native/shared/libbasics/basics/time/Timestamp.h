#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace basics::time {

/// Flags of formatTimestamp.
inline constexpr unsigned TIMESTAMP_WITH_ZONE = 1; ///< append " UTC" or the local offset
inline constexpr unsigned TIMESTAMP_LOCAL = 2;     ///< local time instead of UTC

/// "YYYY-MM-DD HH:MM:SS", then, unless the scale is 1, a point and the fraction zero-padded to
/// one digit less than the scale has (1000: three digits), then with TIMESTAMP_WITH_ZONE " UTC"
/// or, for local time, a blank and utcOffsetText. An instant that cannot be broken down gives
/// the empty text. With both flags, an instant whose local year lies outside 1400..9999
/// throws std::out_of_range (see utcOffsetText).
std::string formatTimestamp(std::time_t instant, std::int64_t fraction, std::int64_t fractionScale,
                            unsigned flags);

/// The local zone's offset from UTC at that instant: "UTC+0100", "UTC-0530"; "UTC+????" when
/// the instant has no local time or the offset is a day or more. Throws std::out_of_range
/// when the local year lies outside 1400..9999.
std::string utcOffsetText(std::time_t instant);

/// utcOffsetText of the current moment, daylight-saving time included.
std::string localTimezoneText();

/// The offset text for an offset in seconds east of UTC; seconds of the offset are dropped.
std::string formatUtcOffset(std::int64_t offsetSeconds);

} // namespace basics::time
