#include <util/encoding/convert/Convert.h>

#include <basics/encoding/conversion/UtfConversion.h>
#include <basics/encoding/conversion/UtfConversionException.h>

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace util::encoding::convert {

namespace {

namespace conversion = basics::encoding::conversion;
using basics::string::EncodedString;
using basics::string::EncodedStringView;

bool isUtf8Source(std::uint16_t ccsid)
{
    return ccsid == ccsid::ASCII7 || ccsid == ccsid::UTF8;
}

bool isUtf16Le(std::uint16_t ccsid)
{
    return ccsid == ccsid::UTF16LE || ccsid == ccsid::UTF16;
}

enum class Route { copy, utf8ToBe, utf8ToLe, beToUtf8, leToUtf8, swapBytes, unsupported };

Route routeFor(std::uint16_t from, std::uint16_t to)
{
    if (from == to || (from == ccsid::ASCII7 && to == ccsid::UTF8) ||
        (isUtf16Le(from) && isUtf16Le(to))) {
        return Route::copy;
    }
    if (isUtf8Source(from)) {
        if (to == ccsid::UTF16BE) {
            return Route::utf8ToBe;
        }
        if (isUtf16Le(to)) {
            return Route::utf8ToLe;
        }
        return Route::unsupported;
    }
    if (to == ccsid::UTF8) {
        if (from == ccsid::UTF16BE) {
            return Route::beToUtf8;
        }
        if (isUtf16Le(from)) {
            return Route::leToUtf8;
        }
        return Route::unsupported;
    }
    if ((from == ccsid::UTF16BE && isUtf16Le(to)) || (isUtf16Le(from) && to == ccsid::UTF16BE)) {
        return Route::swapBytes;
    }
    return Route::unsupported;
}

// Output as long as the input, each pair of bytes swapped; an odd last byte becomes 0.
void swapPairs(const char* in, std::size_t length, std::string& out)
{
    out.assign(length, '\0');
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
    }
}

void convert(Route route, const EncodedStringView& source, EncodedString& output)
{
    const char* data = source.data();
    const std::size_t length = source.length();
    const std::uint64_t rangeCount = source.rangeCount();
    conversion::OffsetRange* ranges = source.ranges();
    switch (route) {
    case Route::copy:
        output.text().assign(source.bytes());
        break;
    case Route::swapBytes:
        swapPairs(data, length, output.text());
        break;
    case Route::utf8ToBe:
        if (rangeCount != 0) {
            conversion::utf8ToUtf16Be(data, length, output, conversion::REPLACEMENT_CHARACTER,
                                      rangeCount, ranges);
        } else {
            conversion::utf8ToUtf16Be(data, length, output, conversion::REPLACEMENT_CHARACTER);
        }
        break;
    case Route::utf8ToLe:
        if (rangeCount != 0) {
            conversion::utf8ToUtf16Le(data, length, output, conversion::REPLACEMENT_CHARACTER,
                                      rangeCount, ranges);
        } else {
            conversion::utf8ToUtf16Le(data, length, output, conversion::REPLACEMENT_CHARACTER);
        }
        break;
    case Route::beToUtf8:
        if (rangeCount != 0) {
            conversion::utf16BeToUtf8(data, length / 2, output.text(), rangeCount, ranges);
        } else {
            conversion::utf16BeToUtf8(data, length / 2, output.text());
        }
        break;
    case Route::leToUtf8:
        if (rangeCount != 0) {
            conversion::utf16ToUtf8(data, length / 2, output.text(), rangeCount, ranges);
        } else {
            conversion::utf16ToUtf8(data, length / 2, output.text());
        }
        break;
    case Route::unsupported:
        break;
    }
}

} // namespace

int tryTo(const EncodedStringView& source, std::uint16_t targetCcsid, EncodedString& output)
{
    const Route route = routeFor(source.ccsid(), targetCcsid);
    if (route == Route::unsupported) {
        return 1;
    }
    // Converting a string into itself (or a view into its own bytes) must not read what the
    // conversion has already overwritten.
    const auto in = reinterpret_cast<std::uintptr_t>(source.data());
    const auto buffer = reinterpret_cast<std::uintptr_t>(output.text().data());
    if (source.length() != 0 && in < buffer + output.text().capacity() + 1 &&
        buffer < in + source.length()) {
        EncodedString fresh;
        fresh.setFlag(output.flag());
        convert(route, source, fresh);
        output = std::move(fresh);
    } else {
        convert(route, source, output);
    }
    output.setCcsid(targetCcsid);
    return 0;
}

EncodedString to(const EncodedStringView& source, std::uint16_t targetCcsid)
{
    EncodedString result;
    if (tryTo(source, targetCcsid, result) != 0) {
        throw conversion::UtfConversionException(
            fmt::format("[util::encoding::convert::to] Cannot convert from CCSID {} into {}: {}",
                        source.ccsid(), targetCcsid, "unsupported CCSID"));
    }
    return result;
}

} // namespace util::encoding::convert
