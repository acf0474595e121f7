#include <util/HexDump.h>

#include <basics/string/Hex.h>

#include <iterator>
#include <string_view>

namespace util {

namespace {

void appendPrintable(std::string& out, const std::uint8_t* begin, const std::uint8_t* end)
{
    out += ' ';
    for (const std::uint8_t* byte = begin; byte != end; ++byte) {
        out += (*byte >= 0x20 && *byte < 0x7f) ? static_cast<char>(*byte) : '.';
    }
}

} // namespace

std::string toHexDump(const std::uint8_t* begin, const std::uint8_t* end, std::size_t groupSize,
                      std::size_t lineSize, bool withText, char separator)
{
    std::string out;
    if (begin == nullptr || end == nullptr || end <= begin) {
        return out;
    }
    const std::uint8_t* lineStart = begin;
    std::size_t position = 0;
    for (const std::uint8_t* byte = begin; byte != end; ++byte) {
        if (lineSize != 0 && position == lineSize) {
            if (withText) {
                appendPrintable(out, lineStart, byte);
            }
            out += '\n';
            lineStart = byte;
            position = 0;
        }
        if (groupSize != 0 && position != 0 && position % groupSize == 0) {
            out += separator;
        }
        basics::string::formatHex(
            std::string_view(reinterpret_cast<const char*>(byte), 1), std::back_inserter(out));
        ++position;
    }
    if (withText) {
        appendPrintable(out, lineStart, end);
    }
    return out;
}

} // namespace util
