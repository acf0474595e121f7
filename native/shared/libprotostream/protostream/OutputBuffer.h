#pragma once

// The buffer of the single-pass protocol writer. Every field is appended back to front: the
// value bytes first, then (for length-delimited fields) the length, then the tag, so that a
// nested message is complete, with its length known, when its own tag is appended. The
// finished message is the byte reversal of the content. One buffer is reused for many
// messages.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace protostream {

class IStringObserver;

class OutputBuffer {
public:
    static constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

    enum WireType : std::uint32_t { VARINT = 0, FIXED64 = 1, LENGTH_DELIMITED = 2, FIXED32 = 5 };

    /// A buffer with room for initialCapacity bytes (0 allowed).
    explicit OutputBuffer(std::size_t initialCapacity);
    ~OutputBuffer();
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    /// The number of bytes a varint of v takes, from its highest set bit, without a loop.
    static constexpr std::uint32_t varintSize(std::uint64_t v) noexcept
    {
        const auto highestBit = static_cast<std::uint32_t>(63 - std::countl_zero(v | 1));
        return (highestBit * 37 + 259) >> 8;
    }

    /// n writable bytes at the end; the block at least doubles when it must grow.
    std::uint8_t* reserve(std::size_t n)
    {
        if (n > m_capacity - m_size) [[unlikely]] {
            grow(n);
        }
        std::uint8_t* p = m_data + m_size;
        m_size += n;
        return p;
    }

    /// A bare varint; the current length is not changed. Returns its byte count.
    std::uint32_t writeVarint32(std::uint32_t v) { return writeVarint64(v); }
    std::uint32_t writeVarint64(std::uint64_t v)
    {
        // Tags, lengths and most values take one byte: no loop for them.
        if (v < 0x80) {
            *reserve(1) = static_cast<std::uint8_t>(v);
            return 1;
        }
        const std::uint32_t count = varintSize(v);
        std::uint8_t* p = reserve(count);
        std::uint8_t* q = p + count;
        do {
            *--q = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        } while (v != 0);
        p[0] &= 0x7f;
        return count;
    }

    // Field writers: each adds what it appended to the current length and returns the new
    // current length.

    /// Negative values as their sign-extended 64-bit form (10 bytes).
    std::uint32_t writeInt32Field(std::uint32_t field, std::int32_t v)
    {
        if (static_cast<std::uint32_t>(v) < 0x80 && tag(field, VARINT) < 0x80) {
            return writeTwoBytes(static_cast<std::uint8_t>(v), tag(field, VARINT));
        }
        std::uint32_t n = v >= 0 ? writeVarint32(static_cast<std::uint32_t>(v))
                                 : writeVarint64(static_cast<std::uint64_t>(std::int64_t{v}));
        n += writeVarint32(tag(field, VARINT));
        return m_currentLength += n;
    }
    std::uint32_t writeUInt32Field(std::uint32_t field, std::uint32_t v)
    {
        if (v < 0x80 && tag(field, VARINT) < 0x80) {
            return writeTwoBytes(static_cast<std::uint8_t>(v), tag(field, VARINT));
        }
        const std::uint32_t n = writeVarint32(v) + writeVarint32(tag(field, VARINT));
        return m_currentLength += n;
    }
    /// Zigzag: small negative values stay small.
    std::uint32_t writeSInt32Field(std::uint32_t field, std::int32_t v)
    {
        return writeUInt32Field(field, (static_cast<std::uint32_t>(v) << 1) ^
                                           static_cast<std::uint32_t>(v >> 31));
    }
    /// Also for signed 64-bit values, whose negatives take 10 bytes.
    std::uint32_t writeUInt64Field(std::uint32_t field, std::uint64_t v)
    {
        if (v < 0x80 && tag(field, VARINT) < 0x80) {
            return writeTwoBytes(static_cast<std::uint8_t>(v), tag(field, VARINT));
        }
        const std::uint32_t n = writeVarint64(v) + writeVarint32(tag(field, VARINT));
        return m_currentLength += n;
    }
    std::uint32_t writeBoolField(std::uint32_t field, bool b)
    {
        return writeInt32Field(field, b ? 1 : 0);
    }
    std::uint32_t writeFixed32Field(std::uint32_t field, std::uint32_t v)
    {
        const std::uint32_t big = byteswapIfLittle(v);
        std::memcpy(reserve(4), &big, 4);
        return m_currentLength += 4 + writeVarint32(tag(field, FIXED32));
    }
    /// Doubles pass their IEEE bits.
    std::uint32_t writeFixed64Field(std::uint32_t field, std::uint64_t v)
    {
        writeRawFixed64(v);
        return m_currentLength += 8 + writeVarint32(tag(field, FIXED64));
    }
    /// 8 value bytes only: no tag, the current length unchanged.
    void writeRawFixed64(std::uint64_t v)
    {
        const std::uint64_t big = byteswapIfLittle(v);
        std::memcpy(reserve(8), &big, 8);
    }

    std::uint32_t writeLengthDelimitedField(std::uint32_t field, std::size_t length,
                                            const void* bytes)
    {
        const auto len = static_cast<std::uint32_t>(length);
        const auto* src = static_cast<const std::uint8_t*>(bytes);
        const std::uint32_t fieldTag = tag(field, LENGTH_DELIMITED);
        if (len <= 127 && fieldTag <= 127) {
            std::uint8_t* p = reserve(std::size_t{len} + 2);
            copyReversed(p, src, len);
            p[len] = static_cast<std::uint8_t>(len);
            p[len + 1] = static_cast<std::uint8_t>(fieldTag);
            return m_currentLength += len + 2;
        }
        copyReversed(reserve(len), src, len);
        const std::uint32_t n = len + writeVarint32(len) + writeVarint32(fieldTag);
        return m_currentLength += n;
    }
    /// A nested message under the field whose only content is one length-delimited field of
    /// at most 125 bytes: the bytes pushMessageStart, writeLengthDelimitedField and
    /// finishNestedField give, in one step. The field tags must take one byte each.
    std::uint32_t writeSmallNestedBytesField(std::uint32_t fieldTag, std::uint32_t innerTag,
                                             const void* bytes, std::uint32_t len)
    {
        std::uint8_t* p = reserve(std::size_t{len} + 4);
        copyReversed(p, static_cast<const std::uint8_t*>(bytes), len);
        p[len] = static_cast<std::uint8_t>(len);
        p[len + 1] = static_cast<std::uint8_t>(innerTag);
        p[len + 2] = static_cast<std::uint8_t>(len + 2);
        p[len + 3] = static_cast<std::uint8_t>(fieldTag);
        return m_currentLength += len + 4;
    }

    /// writeSmallNestedBytesField for `second`, then for `first`, in one step (the same
    /// bytes): `first` leads on the wire.
    std::uint32_t writeSmallNestedBytesFieldPair(std::uint32_t firstTag, const void* first,
                                                 std::uint32_t firstLength, std::uint32_t secondTag,
                                                 const void* second, std::uint32_t secondLength,
                                                 std::uint32_t innerTag)
    {
        std::uint8_t* p = reserve(std::size_t{firstLength} + secondLength + 8);
        copyReversed(p, static_cast<const std::uint8_t*>(second), secondLength);
        p += secondLength;
        p[0] = static_cast<std::uint8_t>(secondLength);
        p[1] = static_cast<std::uint8_t>(innerTag);
        p[2] = static_cast<std::uint8_t>(secondLength + 2);
        p[3] = static_cast<std::uint8_t>(secondTag);
        p += 4;
        copyReversed(p, static_cast<const std::uint8_t*>(first), firstLength);
        p += firstLength;
        p[0] = static_cast<std::uint8_t>(firstLength);
        p[1] = static_cast<std::uint8_t>(innerTag);
        p[2] = static_cast<std::uint8_t>(firstLength + 2);
        p[3] = static_cast<std::uint8_t>(firstTag);
        return m_currentLength += firstLength + secondLength + 8;
    }

    /// Bytes already in wire order (the body of a finished message), taken into the current
    /// message unchanged.
    std::uint32_t writeRawBytes(const void* bytes, std::size_t length)
    {
        copyReversed(reserve(length), static_cast<const std::uint8_t*>(bytes), length);
        return m_currentLength += static_cast<std::uint32_t>(length);
    }
    /// Cut to the string length limit, without regard to character boundaries.
    std::uint32_t writeLengthDelimitedFieldLimited(std::uint32_t field, std::size_t length,
                                                   const void* bytes)
    {
        if (length > m_stringLengthLimit) {
            length = static_cast<std::size_t>(m_stringLengthLimit);
        }
        return writeLengthDelimitedField(field, length, bytes);
    }

    /// Packed repeated fields: nothing for no elements; elements from the last to the first,
    /// 32-bit integers as plain varints (a negative one takes 5 bytes), 64-bit values (and
    /// doubles, by their IEEE bits) as fixed64; then the length and the tag.
    template <class T>
    std::uint32_t writePackedVarint32Field(std::uint32_t field, const T* values, std::size_t count)
    {
        static_assert(sizeof(T) <= 4 && std::is_integral_v<T>);
        if (count == 0) {
            return m_currentLength;
        }
        std::uint32_t elementBytes = 0;
        for (std::size_t i = count; i-- > 0;) {
            elementBytes += writeVarint32(static_cast<std::uint32_t>(values[i]));
        }
        return finishPacked(field, elementBytes);
    }
    template <class T>
    std::uint32_t writePackedFixed64Field(std::uint32_t field, const T* values, std::size_t count)
    {
        static_assert(sizeof(T) == 8);
        if (count == 0) {
            return m_currentLength;
        }
        for (std::size_t i = count; i-- > 0;) {
            writeRawFixed64(std::bit_cast<std::uint64_t>(values[i]));
        }
        return finishPacked(field, static_cast<std::uint32_t>(count * 8));
    }

    /// Opens a nested message.
    void pushMessageStart()
    {
        m_startStack.push_back(m_currentLength);
        m_currentLength = 0;
    }
    /// Closes the innermost nested message under the field.
    std::uint32_t finishNestedField(std::uint32_t field)
    {
        const std::uint32_t nested = m_currentLength;
        const std::uint32_t fieldTag = tag(field, LENGTH_DELIMITED);
        std::uint32_t n = 2;
        if (nested < 0x80 && fieldTag < 0x80) {
            std::uint8_t* p = reserve(2);
            p[0] = static_cast<std::uint8_t>(nested);
            p[1] = static_cast<std::uint8_t>(fieldTag);
        } else {
            n = writeVarint32(nested) + writeVarint32(fieldTag);
        }
        const std::uint32_t saved = m_startStack.back();
        m_startStack.pop_back();
        return m_currentLength = saved + nested + n;
    }

    /// Where the buffer stands; rollBack returns to it.
    struct Mark {
        std::size_t size;
        std::uint32_t currentLength;
        std::size_t openMessages;
    };
    Mark mark() const noexcept { return Mark{m_size, m_currentLength, m_startStack.size()}; }
    /// Drops what was appended since the mark, with the nested messages opened since, so that a
    /// part that turns out not to fit is built in place and taken back without a copy. Encoders
    /// opened since the mark must be closed before.
    void rollBack(const Mark& mark) noexcept
    {
        m_size = mark.size;
        m_currentLength = mark.currentLength;
        while (m_startStack.size() > mark.openMessages) {
            m_startStack.pop_back();
        }
    }

    /// Starts a new message. With NO_LIMIT, or while the block has not grown past the capacity
    /// of the last reallocating reset, the block is kept; otherwise it is replaced by one of
    /// the given capacity. Open nested messages are not touched.
    void reset(std::uint64_t capacity);
    /// Empties the buffer and drops the observer; block and open nested messages stay.
    void clear() noexcept
    {
        m_size = 0;
        m_currentLength = 0;
        m_stringObserver = nullptr;
    }
    /// The finished message into destination (room for size() bytes), then reset(capacity).
    void copyReversedTo(void* destination, std::uint64_t capacity);

    const std::uint8_t* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    std::size_t capacity() const noexcept { return m_capacity; }
    std::size_t nominalCapacity() const noexcept { return m_nominalCapacity; }
    std::uint32_t currentLength() const noexcept { return m_currentLength; }
    std::size_t openMessages() const noexcept { return m_startStack.size(); }

    IStringObserver* getStringObserver() const noexcept { return m_stringObserver; }
    void setStringObserver(IStringObserver* observer) noexcept { m_stringObserver = observer; }
    std::uint64_t getStringLengthLimit() const noexcept { return m_stringLengthLimit; }
    void setStringLengthLimit(std::uint64_t limit) noexcept { m_stringLengthLimit = limit; }

    static constexpr std::uint32_t tag(std::uint32_t field, WireType type) noexcept
    {
        return (field << 3) | type;
    }

    /// Copies length bytes of source to destination in reverse order. Every message passes
    /// here at least once, so it goes eight bytes at a time (a byte swap of each word).
    static void copyReversed(std::uint8_t* destination, const std::uint8_t* source,
                             std::size_t length) noexcept
    {
        const std::uint8_t* s = source + length;
        std::size_t i = 0;
        for (; length - i >= 8; i += 8) {
            s -= 8;
            std::uint64_t word;
            std::memcpy(&word, s, 8);
            word = __builtin_bswap64(word);
            std::memcpy(destination + i, &word, 8);
        }
        for (; i < length; ++i) {
            destination[i] = *--s;
        }
    }

private:
    /// A one-byte value and its one-byte tag.
    std::uint32_t writeTwoBytes(std::uint8_t value, std::uint32_t fieldTag)
    {
        std::uint8_t* p = reserve(2);
        p[0] = value;
        p[1] = static_cast<std::uint8_t>(fieldTag);
        return m_currentLength += 2;
    }

    template <class T>
    static T byteswapIfLittle(T v) noexcept
    {
        if constexpr (std::endian::native == std::endian::little) {
            if constexpr (sizeof(T) == 8) {
                return __builtin_bswap64(v);
            } else {
                return __builtin_bswap32(v);
            }
        } else {
            return v;
        }
    }

    void grow(std::size_t n);

    std::uint32_t finishPacked(std::uint32_t field, std::uint32_t elementBytes)
    {
        const std::uint32_t n = elementBytes + writeVarint32(elementBytes) +
                                writeVarint32(tag(field, LENGTH_DELIMITED));
        return m_currentLength += n;
    }

    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    std::size_t m_nominalCapacity = 0;
    std::vector<std::uint32_t> m_startStack;
    std::uint32_t m_currentLength = 0;
    IStringObserver* m_stringObserver = nullptr;
    std::uint64_t m_stringLengthLimit = NO_LIMIT;
};

} // namespace protostream
