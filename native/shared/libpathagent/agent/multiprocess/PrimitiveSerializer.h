#pragma once

// The field encoding of worker-to-companion commands: packed, no padding, native byte order
// (worker and companion always share the host). A text is its 32-bit byte count and the
// bytes; an encoded text adds its 16-bit CCSID; a list is a 32-bit count and the elements.

#include <agent/multiprocess/ByteView.h>
#include <basics/string/EncodedString.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace agent::multiprocess {

/// The reading side. A read that does not fit in the view throws util::AssertionErrorException
/// and consumes nothing.
class PrimitiveSerializer {
public:
    template <typename T>
    static T toInt(ByteView& srcBuffer)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (static_cast<std::size_t>(srcBuffer.second - srcBuffer.first) < sizeof(T)) [[unlikely]] {
            failRead("srcBuffer.first + sizeof(T) <= srcBuffer.second",
                     "PrimitiveSerializer::toInt", __PRETTY_FUNCTION__, __LINE__);
        }
        if constexpr (std::is_same_v<T, bool>) {
            // Any byte but 0 is true: a byte of another value must not become an invalid bool.
            const bool value = *srcBuffer.first != 0;
            srcBuffer.first += 1;
            return value;
        } else {
            T value;
            std::memcpy(&value, srcBuffer.first, sizeof(T));
            srcBuffer.first += sizeof(T);
            return value;
        }
    }

    /// The 32-bit element count of a list whose elements take at least `minElementBytes` each:
    /// fails unless the elements can fit in the rest of the view and the count is at most
    /// MAX_COMMAND_LIST_ELEMENTS, so a hostile count costs nothing before its elements arrive.
    static std::uint32_t toCount(ByteView& srcBuffer, std::size_t minElementBytes);
    static std::string toString(ByteView& srcBuffer);
    /// Points into the payload: valid while the frame lives.
    static std::string_view toStringView(ByteView& srcBuffer);
    /// The flag of the text is not carried and reads as false.
    static basics::string::EncodedString toEncodedString(ByteView& srcBuffer);

    /// Throws the reader's assertion failure, located at the reader.
    [[noreturn]] static void failRead(const char* condition, const char* text, const char* function,
                                      int line);

private:
    /// The counted bytes at the view's position, or the failure with the reader's text; the
    /// view is advanced only on success.
    static std::string_view countedBytes(ByteView& srcBuffer, const char* reader,
                                         const char* function, int line);
};

/// The writing side: appends to an event's frame buffer.
namespace wire {

using Buffer = std::vector<unsigned char>;

/// Fewest bytes a text and an encoded text take on the wire: their length (and CCSID).
inline constexpr std::size_t MIN_TEXT_BYTES = 4;
inline constexpr std::size_t MIN_ENCODED_TEXT_BYTES = 6;

template <typename T>
inline void appendInt(Buffer& buffer, const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    buffer.insert(buffer.end(), bytes, bytes + sizeof(T));
}

inline void appendBytes(Buffer& buffer, std::string_view bytes)
{
    appendInt(buffer, static_cast<std::uint32_t>(bytes.size()));
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

inline void appendEncodedString(Buffer& buffer, const basics::string::EncodedString& text)
{
    appendBytes(buffer, text.bytes());
    appendInt(buffer, text.ccsid());
}

/// Bytes an encoded text takes on the wire.
inline std::size_t encodedStringSize(const basics::string::EncodedString& text)
{
    return MIN_ENCODED_TEXT_BYTES + text.length();
}

} // namespace wire

} // namespace agent::multiprocess
