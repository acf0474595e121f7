/*
 * Turns the tracing core's values into log text. Numbers go through grouped, and the microsecond
 * and millisecond texts are rounded by roundHalfEven first. The value functions switch on the kind
 * and hand strings to getHashableStringText, which shows a preview, while the captured variants
 * use getCapturedStringText, which shows length and hash instead. Both string forms are ended by
 * closeStringText. No state is kept between calls, so the functions need no call order.
 */
#include <correlation/LoggingFacilities.h>

#include <correlation/AttachmentValue.h>
#include <correlation/CaptureValue.h>
#include <correlation/SendState.h>

#include <basics/string/Hex.h>
#include <basics/time/Timestamp.h>
#include <util/HashableString.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

namespace correlation::logging {

namespace {

// The marks that end the text of a captured or hashable string, and its closing parenthesis.
std::string closeStringText(std::string text, const util::HashableString& value)
{
    // The caller has opened the parenthesis. Both marks can appear together, as in
    // ".UNAVAIL.TRUNC)".
    if (value.unavailable()) {
        text += ".UNAVAIL";
    }
    if (value.truncated()) {
        text += ".TRUNC";
    }
    text += ")";
    return text;
}

// Counts source bytes, not characters: 128 bytes of UTF-16 give 64 characters, and 128 bytes in
// the hex form give 256 digits. It is even, so the cut does not split a UTF-16 code unit.
constexpr std::size_t PREVIEW_BYTES = 128;

// Code page 37 to ASCII; characters without an ASCII form become '?'.
constexpr std::array<unsigned char, 256> EBCDIC_TO_ASCII = {
    0x00, 0x01, 0x02, 0x03, 0x3f, 0x09, 0x3f, 0x7f, 0x3f, 0x3f, 0x3f, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x3f, 0x3f, 0x08, 0x3f, 0x18, 0x19, 0x3f, 0x3f, 0x1c, 0x1d, 0x1e, 0x1f,
    0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x0a, 0x17, 0x1b, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x05, 0x06, 0x07,
    0x3f, 0x3f, 0x16, 0x3f, 0x3f, 0x3f, 0x3f, 0x04, 0x3f, 0x3f, 0x3f, 0x3f, 0x14, 0x15, 0x3f, 0x1a,
    0x20, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x2e, 0x3c, 0x28, 0x2b, 0x7c,
    0x26, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x21, 0x24, 0x2a, 0x29, 0x3b, 0x3f,
    0x2d, 0x2f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x2c, 0x25, 0x5f, 0x3e, 0x3f,
    0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x60, 0x3a, 0x23, 0x40, 0x27, 0x3d, 0x22,
    0x3f, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,
    0x3f, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x70, 0x71, 0x72, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,
    0x3f, 0x7e, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,
    0x5e, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x5b, 0x5d, 0x3f, 0x3f, 0x3f, 0x3f,
    0x7b, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,
    0x7d, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,
    0x5c, 0x3f, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f,
};

// Writes the digits of the magnitude from the right into a 32-byte buffer, a "'" before every
// further group of three, then the sign.
std::string grouped(std::uint64_t magnitude, bool negative)
{
    // Large enough for either sign: 20 digits and 6 marks for the largest unsigned value, or 19
    // digits, 6 marks and a sign for the smallest signed one, 26 characters in both cases.
    char buffer[32];
    char* end = buffer + sizeof(buffer);
    char* out = end;
    int digits = 0;
    // The body runs at least once, so that 0 gives "0" and not an empty text.
    do {
        // The mark is written only when another digit follows, so 100 stays "100" while 1000
        // becomes "1'000".
        if (digits != 0 && digits % 3 == 0) {
            *--out = '\'';
        }
        *--out = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        ++digits;
    } while (magnitude != 0);
    if (negative) {
        *--out = '-';
    }
    return std::string(out, end);
}

// The fallback of getTimeString for times it cannot show as a date; unlike getNanosecondsString it
// does not group the digits.
std::string plainNanos(std::int64_t nanos)
{
    return fmt::format("{}ns", nanos);
}

} // namespace

std::int64_t roundHalfEven(std::int64_t nanos, std::int64_t divisor)
{
    // Division truncates toward zero and the remainder takes the sign of nanos, so -3500 / 1000
    // gives -3 and -500. That is why each sign has its own branch below.
    std::int64_t quotient = nanos / divisor;
    const std::int64_t remainder = nanos % divisor;
    // Exact for the even divisors 1000 and 1000000 that the callers here pass.
    const std::int64_t half = divisor / 2;
    // A tie moves only an odd quotient: 2500 by 1000 stays 2, 3500 becomes 4, and on the negative
    // side -2500 stays -2 and -3500 becomes -4.
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) {
        ++quotient;
    } else if (remainder < -half || (remainder == -half && (quotient & 1) != 0)) {
        --quotient;
    }
    return quotient;
}

std::string getHexString(std::uint64_t value)
{
    // The width of 18 includes the "0x", which leaves 16 digits: 255 gives 0x00000000000000ff.
    return fmt::format("{:#018x}", value);
}

std::string getLinkHandleString(HLink link)
{
    return fmt::format("HLink({})", getHexString(static_cast<std::uint64_t>(link)));
}

std::string getPathHandleString(HTrelline path)
{
    return fmt::format("HTrelline({})", getHexString(path));
}

std::string getTraceIdString(std::span<const std::uint8_t, 16> traceId)
{
    return basics::string::toHex(
        std::string_view(reinterpret_cast<const char*>(traceId.data()), traceId.size()));
}

std::string getPercentString(std::uint64_t part, std::uint64_t whole)
{
    std::int64_t percent = 0;
    // Avoids a division by zero; a part of 5 and a whole of 0 give "0%(5/0)".
    if (whole != 0) {
        // The part passes through float, so a large one is rounded to 24 significant bits before
        // the division. The printed part and whole stay exact.
        const double value =
            static_cast<double>(static_cast<float>(part)) * 100.0 / static_cast<double>(whole);
        // Halves round away from zero here, unlike in roundHalfEven: 1 of 8 is 12.5 and shows as
        // 13%. Nothing limits the result to 100, so 3 of 2 shows as 150%.
        percent = static_cast<std::int64_t>(std::llround(value));
    }
    return fmt::format("{}%({}/{})", percent, part, whole);
}

std::string getGroupedString(std::int64_t value)
{
    const bool negative = value < 0;
    // Negated in unsigned arithmetic, so that the smallest value has its magnitude too.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return grouped(magnitude, negative);
}

std::string getGroupedUnsignedString(std::uint64_t value)
{
    return grouped(value, false);
}

std::string getNanosecondsString(std::int64_t nanos)
{
    return getGroupedString(nanos) + "ns";
}

std::string getMicrosecondsString(std::int64_t nanos)
{
    // Rounds before grouping: 1234567890 ns gives "1'234'568us", and the tie 2500 ns gives "2us".
    return getGroupedString(roundHalfEven(nanos, 1000)) + "us";
}

std::string getMillisecondsString(std::int64_t nanos)
{
    return getGroupedString(roundHalfEven(nanos, 1000000)) + "ms";
}

std::string getExtTimesString(std::int64_t ticks, std::int64_t cpuNanos)
{
    std::string text;
    if (ticks >= 0) {
        text = fmt::format("ExtTicks({})", ticks);
    }
    if (cpuNanos >= 0) {
        // The blank belongs to this part, so the text starts with a blank when ticks is negative.
        // With 5 and 1500 the result is "ExtTicks(5) ExtCpuTime(1'500ns)"; with two negative
        // values it is empty.
        text += fmt::format(" ExtCpuTime({})", getNanosecondsString(cpuNanos));
    }
    return text;
}

std::string getTimeString(std::int64_t nanosSinceEpoch, unsigned options)
{
    // Returning early keeps the division and remainder below from yielding negative parts.
    if (nanosSinceEpoch < 0) {
        return plainNanos(nanosSinceEpoch);
    }
    const auto seconds = static_cast<std::time_t>(nanosSinceEpoch / 1000000000);
    // Cut, not rounded: 1234567890123 ns gives 1234 seconds and 567 milliseconds.
    const std::int64_t millis = (nanosSinceEpoch % 1000000000) / 1000000;
    std::string text;
    try {
        text = basics::time::formatTimestamp(seconds, millis, 1000, options);
    } catch (const std::exception&) {
        // A local year the offset text cannot show: the plain form below.
    }
    // The text is still empty if the formatter threw, so the failure and an empty result share
    // this fallback.
    return text.empty() ? plainNanos(nanosSinceEpoch) : text;
}

std::string getTimestampString(std::int64_t nanosSinceEpoch)
{
    return getTimeString(nanosSinceEpoch, 0);
}

const char* getCcsidName(std::uint16_t ccsid)
{
    return util::ccsid::toString(ccsid);
}

std::string getHashableStringPreview(const util::HashableString& value)
{
    const std::string_view bytes = value.bytes();
    // Without bytes the hash stands in for the text; "<empty>" appears only when the hash is 0 as
    // well.
    if (bytes.empty()) {
        return value.hash() == 0 ? std::string("<empty>") : getHexString(value.hash());
    }
    const bool cut = bytes.size() > PREVIEW_BYTES;
    const std::string_view head = bytes.substr(0, PREVIEW_BYTES);
    std::string text;
    switch (value.ccsid()) {
    case util::ccsid::ASCII7:
    case util::ccsid::UTF8:
        text.assign(head);
        break;
    case util::ccsid::EBCDIC:
        text.reserve(head.size());
        for (const char c : head) {
            // The cast keeps the index within 0 to 255; where char is signed, a byte such as 0xC1
            // would otherwise give a negative index.
            text.push_back(static_cast<char>(EBCDIC_TO_ASCII[static_cast<unsigned char>(c)]));
        }
        break;
    case util::ccsid::UTF16BE:
    case util::ccsid::UTF16LE:
    case util::ccsid::UTF16: {
        // The low-order byte of each code unit: the second one in big-endian order.
        const std::size_t first = value.ccsid() == util::ccsid::UTF16BE ? 1 : 0;
        text.reserve(head.size() / 2 + 1);
        // Only every second byte is read, so the high-order byte has no influence: big-endian 00
        // 41 shows "A", and so does 01 41. UTF16 without a stated order is read as little-endian.
        for (std::size_t i = first; i < head.size(); i += 2) {
            const auto byte = static_cast<unsigned char>(head[i]);
            text.push_back(byte >= 127 ? '?' : static_cast<char>(byte));
        }
        break;
    }
    default:
        // In an encoding not handled above the bytes cannot be read as text, so they are shown as
        // hex.
        text = basics::string::toHex(head);
        break;
    }
    if (cut) {
        text += "...";
    }
    return text;
}

std::string getHashableStringText(const util::HashableString& value)
{
    const bool hasText = !value.empty();
    // A hash of 0 counts as no hash, which selects the NOHASH or the EMPTY form.
    const bool hasHash = value.hash() != 0;
    std::string text = "(";
    if (hasText && hasHash) {
        text += fmt::format("H={},'{}',{}", getHexString(value.hash()),
                            getHashableStringPreview(value), getCcsidName(value.ccsid()));
    } else if (hasText) {
        text += fmt::format("'{}',{},NOHASH", getHashableStringPreview(value),
                            getCcsidName(value.ccsid()));
    } else if (hasHash) {
        // Here only the hash is known. The value's own ccsid is not consulted; the name printed is
        // that of CCSID_INVALID.
        text +=
            fmt::format("H={},CACHED:'{}',{}", getHexString(value.hash()),
                        getHashableStringPreview(value), getCcsidName(util::ccsid::CCSID_INVALID));
    } else {
        text += "EMPTY";
    }
    return closeStringText(std::move(text), value);
}

std::string getAttachmentValueString(const AttachmentValue& value)
{
    using Type = AttachmentValue::Type;
    // There is no default label, so a compiler that warns about unhandled enumerators can report a
    // kind added later. Until it gets a case, such a kind ends in the empty text below.
    switch (value.getType()) {
    case Type::UNINITIALIZED:
        return "UNINITIALIZED";
    case Type::INTEGER:
        return fmt::format("INTEGER({})", value.getInteger());
    case Type::STRING:
        return "STRING" + getHashableStringText(value.getString());
    case Type::MAP:
        return fmt::format("MAP(Key{},Val{})", getHashableStringText(value.getMapKey()),
                           getHashableStringText(value.getMapValue()));
    case Type::DOUBLE:
        return fmt::format("DOUBLE({})", value.getDouble());
    case Type::COMPLEX:
        return "COMPLEX(...)";
    case Type::BYTEARRAY:
        return "BYTEARRAY(...)";
    case Type::FLOAT:
        return fmt::format("FLOAT({})", value.getFloat());
    case Type::SHARED_PTR:
        return "SHARED_PTR(...)";
    }
    return {};
}

std::string getCaptureValueString(const CaptureValue& value)
{
    using namespace instrumentation::core;
    std::string text = "Log(";
    switch (value.getType()) {
    case CAPTURE_TYPE_BOOLEAN:
        text += fmt::format("BOOLEAN({})", value.getBool() ? "TRUE" : "FALSE");
        break;
    case CAPTURE_TYPE_CHARACTER:
        // The width of 6 includes the "0x", so the code unit 0x41 shows as WCHAR(0x0041).
        text += fmt::format("WCHAR({:#06x})", static_cast<std::uint16_t>(value.getWchar()));
        break;
    case CAPTURE_TYPE_INTEGER:
        text += fmt::format("INTEGER({})", value.getInt64());
        break;
    case CAPTURE_TYPE_DOUBLE:
        text += fmt::format("DOUBLE({})", value.getDouble());
        break;
    case CAPTURE_TYPE_STRING:
        // Checked before getString, so a string type without its text fails here with this
        // condition named.
        UTIL_ASSERT(value.hasString());
        text += "STRING" + getHashableStringText(value.getString());
        break;
    case CAPTURE_TYPE_NULL:
        text += "NULL";
        break;
    case CAPTURE_TYPE_FLOAT:
        text += fmt::format("FLOAT({})", value.getFloat());
        break;
    default:
        text += "INVALID ARGUMENT TYPE";
        break;
    }
    text += ")";
    return text;
}

std::string getSendStateString(SendState state)
{
    // The array order fixes the order of the names in the text, whatever the flag values are. A
    // flag without an entry here is left out of the text.
    static constexpr std::pair<std::uint32_t, const char*> names[] = {
        {SendState::FINISHED, "FINISHED "},
        {SendState::UPDATED, "UPDATED "},
        {SendState::V2_UPDATED, "V2_UPDATED "},
        {SendState::ENFORCE_FINALIZE_ALL_MAIN, "ENFORCE_FINALIZE_ALL_MAIN "},
        {SendState::FINALIZE_ALL_FINALIZABLE_MAIN, "FINALIZE_ALL_FINALIZABLE_MAIN "},
        {SendState::IGNORE_DELAY, "IGNORE_DELAY "},
        {SendState::DELETE_WITHOUT_PROCESSING, "DELETE_WITHOUT_PROCESSING "},
    };
    std::string text;
    for (const auto& [flag, name] : names) {
        if (state.has(flag)) {
            text += name;
        }
    }
    return text;
}

} // namespace correlation::logging

namespace correlation::logging {

std::string getCapturedStringText(const util::HashableString& value)
{
    // The preview function is not called here, so the text itself does not reach the log line. The
    // parenthesis opened here is closed by closeStringText.
    std::string text = fmt::format("(len={},H={},{}", value.length(),
                                   getHexString(value.getHash()), getCcsidName(value.ccsid()));
    return closeStringText(std::move(text), value);
}

std::string getCapturedValueString(const AttachmentValue& value)
{
    using Type = AttachmentValue::Type;
    switch (value.getType()) {
    case Type::STRING:
        return "STRING" + getCapturedStringText(value.getString());
    case Type::MAP:
        return fmt::format("MAP(Key{},Val{})", getCapturedStringText(value.getMapKey()),
                           getCapturedStringText(value.getMapValue()));
    // The remaining kinds are shown by getAttachmentValueString as they are. A new kind that
    // carries text needs its own case above, or its text would be logged through this branch.
    default:
        return getAttachmentValueString(value);
    }
}

} // namespace correlation::logging

namespace correlation::logging {

std::string getEscapedText(std::string_view text, std::size_t maxBytes)
{
    const bool cut = text.size() > maxBytes;
    const std::string_view head = text.substr(0, maxBytes);
    std::string out;
    out.reserve(head.size() + 3);
    for (const char c : head) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5c, so that a "\x0a" written out in the source text
        // cannot be mistaken for an escaped line feed.
        if (byte < 0x20 || byte > 0x7e || c == '\\') {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out.push_back(c);
        }
    }
    // The limit counts source bytes, so the output can be longer: each escaped byte takes four
    // characters, and the dots add three.
    if (cut) {
        out += "...";
    }
    return out;
}

} // namespace correlation::logging
