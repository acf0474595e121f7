#pragma once

// The fixed text forms in which the tracing core's log lines show handles, strings, numbers,
// durations and time stamps. Support tooling reads these lines, so the forms must not change.
// Every function is pure: it returns a text and neither logs nor throws.

#include <correlation/Handles.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <string>

namespace util {
class HashableString;
}

namespace correlation {
class AttachmentValue;
class CaptureValue;
struct SendState;
} // namespace correlation

namespace correlation::logging {

/// Options of getTimeString (the bits of basics::time::formatTimestamp).
inline constexpr unsigned TIME_WITH_ZONE = 1;
inline constexpr unsigned TIME_LOCAL = 2;

/// nanos / divisor rounded to the nearest integer, ties to even, for either sign (the wire
/// form of times: milliseconds of start times, microseconds of durations).
std::int64_t roundHalfEven(std::int64_t nanos, std::int64_t divisor);
/// "0x" and 16 lower-case hex digits.
std::string getHexString(std::uint64_t value);
std::string getLinkHandleString(HLink link);
std::string getPathHandleString(HTrelline path);
/// 32 lower-case hex digits.
std::string getTraceIdString(std::span<const std::uint8_t, 16> traceId);
/// "<rounded percentage>%(<part>/<whole>)"; 0% for a whole of 0.
std::string getPercentString(std::uint64_t part, std::uint64_t whole);
/// Decimal with "'" between groups of three digits: 1'234'567.
std::string getGroupedString(std::int64_t value);
std::string getGroupedUnsignedString(std::uint64_t value);
std::string getNanosecondsString(std::int64_t nanos);
/// value / divisor (divisor > 0) rounded to the nearest integer, ties to even, for either sign.
std::int64_t roundHalfEven(std::int64_t value, std::int64_t divisor);
/// Rounded to whole microseconds (milliseconds), ties to even.
std::string getMicrosecondsString(std::int64_t nanos);
std::string getMillisecondsString(std::int64_t nanos);
/// "ExtTicks(<ticks>)" and/or " ExtCpuTime(<ns text>)" for the values that are not negative.
std::string getExtTimesString(std::int64_t ticks, std::int64_t cpuNanos);
/// "YYYY-MM-DD HH:MM:SS.mmm" of nanoseconds since the epoch, with the zone under TIME_WITH_ZONE;
/// a negative or unrepresentable time as "<n>ns".
std::string getTimeString(std::int64_t nanosSinceEpoch, unsigned options);
std::string getTimestampString(std::int64_t nanosSinceEpoch);
const char* getCcsidName(std::uint16_t ccsid);
/// At most 128 bytes of the text in readable form, "..." when cut.
std::string getHashableStringPreview(const util::HashableString& value);
/// "(H=<hash>,'<preview>',<ccsid>)" and its variants, with the ".UNAVAIL" and ".TRUNC" marks.
std::string getHashableStringText(const util::HashableString& value);
/// "INTEGER(5)", "STRING(...)", "MAP(Key(...),Val(...))" and so on; empty for an unknown kind.
/// A string or map value without its strings fails its accessor's assertion.
std::string getAttachmentValueString(const AttachmentValue& value);
/// "Log(BOOLEAN(TRUE))", "Log(STRING(...))" and so on; a string type without its text fails the
/// "hasString()" assertion.
std::string getCaptureValueString(const CaptureValue& value);

/// The names of the set flags in their fixed order, each followed by a blank; empty for none.
std::string getSendStateString(SendState state);

} // namespace correlation::logging

namespace correlation::logging {

// Captured values (attachment fields, statements, header texts) come from the monitored
// application and may hold personal data or control characters; log lines show them only by
// length and hash.

/// "(len=<n>,H=<hash>,<ccsid>)" with the ".UNAVAIL" and ".TRUNC" marks; never the text.
std::string getCapturedStringText(const util::HashableString& value);
/// getAttachmentValueString with every text in the form of getCapturedStringText.
std::string getCapturedValueString(const AttachmentValue& value);

} // namespace correlation::logging

namespace correlation::logging {
/// Outside text made safe for one log line: control characters and bytes above 0x7e as
/// "\xNN", cut to at most maxBytes source bytes with "..." behind.
std::string getEscapedText(std::string_view text, std::size_t maxBytes = 128);
} // namespace correlation::logging

namespace correlation {
class Attachment;
} // namespace correlation

namespace correlation::logging {
/// "HAttachment(<hex id>,<kind name>)", with " field(<field name>)" for a field id that is not
/// negative. A null attachment fails the "attachment!=nullptr" assertion.
std::string getAttachmentIdString(const Attachment* attachment, std::int32_t field);
} // namespace correlation::logging
