/*
 * Decodes counted fields from a byte view whose first pointer is the read position. The methods
 * work on a local copy of the view and store the advanced position back only once the whole field
 * has been checked, so a failed read leaves the caller's view where it was. Texts share one bounds
 * check, and failures end in one throwing helper.
 */
#include <agent/multiprocess/PrimitiveSerializer.h>

#include <agent/multiprocess/CommandFrame.h>

#include <util/Preconditions.h>

namespace agent::multiprocess {

namespace {
constexpr const char* BYTES_FIT = "srcBuffer.first + sl <= srcBuffer.second";
} // namespace

// Declared [[noreturn]], so the last call must not return: the readers carry on below their checks
// as if the condition held.
void PrimitiveSerializer::failRead(const char* condition, const char* text, const char* function,
                                   int line)
{
    ::util::detail::fastAssertFailed(condition, __FILE__, line, function, text);
    ::util::detail::throwAssertionFailed(condition, text, function, __FILE__, line);
}

std::string_view PrimitiveSerializer::countedBytes(ByteView& srcBuffer, const char* reader,
                                                   const char* function, int line)
{
    ByteView rest(srcBuffer.first, srcBuffer.second);
    const auto sl = toInt<std::uint32_t>(rest);
    // Compared as a count, not as pointers: a hostile length must not wrap the pointer.
    if (static_cast<std::size_t>(rest.second - rest.first) < sl) {
        failRead(BYTES_FIT, reader, function, line);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(rest.first), sl);
    srcBuffer.first = rest.first + sl;
    return bytes;
}

std::uint32_t PrimitiveSerializer::toCount(ByteView& srcBuffer, std::size_t minElementBytes)
{
    ByteView rest(srcBuffer.first, srcBuffer.second);
    const auto count = toInt<std::uint32_t>(rest);
    // Taken after the count itself is read. With 20 bytes left and a minimum of 6, 20 / 6 gives 3,
    // so a count of 3 passes and 4 fails. A minimum of 0 leaves only the fixed cap.
    const auto left = static_cast<std::size_t>(rest.second - rest.first);
    // Divided, not multiplied: the product of a hostile count could wrap.
    if (count > MAX_COMMAND_LIST_ELEMENTS ||
        (minElementBytes != 0 && count > left / minElementBytes)) {
        failRead("count <= MAX_COMMAND_LIST_ELEMENTS && count * minElementBytes <= "
                 "srcBuffer.second - srcBuffer.first",
                 "PrimitiveSerializer::toCount", __PRETTY_FUNCTION__, __LINE__);
    }
    srcBuffer.first = rest.first;
    return count;
}

std::string PrimitiveSerializer::toString(ByteView& srcBuffer)
{
    // Copies the bytes, so the result may outlive the payload.
    return std::string(
        countedBytes(srcBuffer, "PrimitiveSerializer::toString", __PRETTY_FUNCTION__, __LINE__));
}

std::string_view PrimitiveSerializer::toStringView(ByteView& srcBuffer)
{
    return countedBytes(srcBuffer, "PrimitiveSerializer::toStringView", __PRETTY_FUNCTION__,
                        __LINE__);
}

basics::string::EncodedString PrimitiveSerializer::toEncodedString(ByteView& srcBuffer)
{
    // The text can fit while its CCSID does not: with length 3 and 4 bytes after it, the text is
    // read from the copy, then the 2-byte read throws and srcBuffer still points at the length.
    ByteView rest(srcBuffer.first, srcBuffer.second);
    const std::string_view bytes =
        countedBytes(rest, "PrimitiveSerializer::toEncodedString", __PRETTY_FUNCTION__, __LINE__);
    const auto ccsid = toInt<std::uint16_t>(rest);
    srcBuffer.first = rest.first;
    return basics::string::EncodedString(bytes.data(), bytes.size(), ccsid);
}

} // namespace agent::multiprocess
