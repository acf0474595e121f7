#pragma once

// The typed wrapper of an older protocol message: a protobuf-c record type T with its init
// function, and the helpers that fill such records from a message allocator.

#include <agent/communication/MessageAllocator.h>
#include <basics/string/EncodedString.h>

#include <protocols/dispatching/String.pb-c.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace agent::communication {

/// Frees a protobuf-c record of a message allocator, with all it holds, into that allocator.
struct UnpackedMessageDeleter {
    template <class T>
    void operator()(T* message) const noexcept
    {
        freeUnpackedMessage(&message->base);
    }
};

/// Owns a record while it is being built, so that a failure on the way gives every part back.
template <class T>
using UnpackedMessagePointer = std::unique_ptr<T, UnpackedMessageDeleter>;

/// How a repeated field of a hand-built record grows (see MessageBase::appendRepeated).
enum class RepeatedGrowth { DOUBLING, BLOCKS_OF_EIGHT };

/// Helpers shared by every message type.
class MessageBase {
public:
    /// A new protocols.dispatching.String record holding length bytes of text (none for 0) and
    /// the CCSID, which is only marked present when it is not 1209 (the field's default).
    /// OutOfMessageBuffersException with the record size or the length when the allocator
    /// refuses; nothing stays allocated then.
    static Protocols__Dispatching__String* createString(MessageAllocator& allocator,
                                                        const char* text, std::size_t length,
                                                        std::uint16_t ccsid);

    /// A String record of an encoded string: all of its bytes and its CCSID, as above.
    static Protocols__Dispatching__String* createString(MessageAllocator& allocator,
                                                        const basics::string::EncodedString& text)
    {
        return createString(allocator, text.data(), text.length(), text.ccsid());
    }

    /// The same, with the text read as a C string would be: up to its first zero byte.
    static Protocols__Dispatching__String* createCString(MessageAllocator& allocator,
                                                         const basics::string::EncodedString& text)
    {
        return createString(allocator, text.data(), strnlen(text.data(), text.length()),
                            text.ccsid());
    }

    /// Stores a new String record of the encoded text in a String field (all of its bytes; the
    /// CCSID only when it is not 1209). util::IllegalArgumentException
    /// "ccsidVal != util::ccsid::CCSID_INVALID" for a text without encoding, and
    /// OutOfMessageBuffersException when the allocator refuses; nothing stays allocated then.
    static void setRequired(MessageAllocator& allocator, Protocols__Dispatching__String*& field,
                            const basics::string::EncodedString& text);

    /// Sets an optional String field of a message: nothing for a null text (the field stays
    /// absent); a negative length (-1) means strlen(text). Every part comes from the allocator,
    /// which must be the one of the whole message.
    template <class M>
    static void setString(M* message, MessageAllocator& allocator,
                          Protocols__Dispatching__String* M::*field, const char* text,
                          std::uint16_t ccsid, std::int64_t length = -1)
    {
        if (text != nullptr) {
            message->*field = createString(allocator, text, textLength(text, length), ccsid);
        }
    }

    /// A copy of a message (with all it holds) in the allocator, made by packing it and
    /// unpacking the bytes there. util::IllegalStateException "buffer.available() == length"
    /// when packing does not give the announced size; OutOfMessageBuffersException with the
    /// packed size when the allocator has no room.
    static ProtobufCMessage* copy(const ProtobufCMessage& message, MessageAllocator& allocator);

    template <class T>
    static T* copy(const T& message, MessageAllocator& allocator)
    {
        return reinterpret_cast<T*>(copy(message.base, allocator));
    }

    /// Appends one entry to a repeated field of a record built by hand. The array holds eight
    /// entries at first and doubles whenever the count reaches its size (a count of eight or a
    /// power of two above), so a reply of n entries copies O(n) bytes in all, not O(n^2): the
    /// size follows from the count, nothing else is stored. The longer array comes from the
    /// allocator, which must be the one of the whole message, and the entries are moved over.
    /// OutOfMessageBuffersException without a count when the allocator refuses; the field is
    /// left as it was. With RepeatedGrowth::BLOCKS_OF_EIGHT the array grows by eight entries
    /// whenever the count is a multiple of eight instead: no spare room beyond seven entries,
    /// for lists that are built often and stay short.
    template <class T>
    static void appendRepeated(MessageAllocator& allocator, T*& array, std::size_t& count, T value,
                               RepeatedGrowth growth = RepeatedGrowth::DOUBLING)
    {
        const bool full = growth == RepeatedGrowth::DOUBLING
                              ? count == 0 || (count >= REPEATED_STEP && (count & (count - 1)) == 0)
                              : count % REPEATED_STEP == 0;
        if (full) {
            const std::size_t size = growth == RepeatedGrowth::DOUBLING && count != 0
                                         ? 2 * count
                                         : count + REPEATED_STEP;
            auto* grown = static_cast<T*>(allocator.alloc(size * sizeof(T)));
            if (grown == nullptr) {
                throw OutOfMessageBuffersException();
            }
            if (count > 0) {
                std::memcpy(grown, array, count * sizeof(T));
                allocator.free(array);
            }
            array = grown;
        }
        array[count] = value;
        ++count;
    }

    /// Appends a record being built to a repeated field, which owns it from then on; when the
    /// field cannot grow the record stays with the pointer.
    template <class T>
    static void appendRepeated(MessageAllocator& allocator, T**& array, std::size_t& count,
                               UnpackedMessagePointer<T>& record,
                               RepeatedGrowth growth = RepeatedGrowth::DOUBLING)
    {
        appendRepeated(allocator, array, count, record.get(), growth);
        record.release();
    }

private:
    static constexpr std::size_t REPEATED_STEP = 8;

    static std::size_t textLength(const char* text, std::int64_t length) noexcept;
};

/// A protobuf-c message type: the record T and its init function.
template <class T, void (*Init)(T*)>
class Message : public MessageBase {
public:
    using Type = T;

    /// One initialised record from the allocator; OutOfMessageBuffersException when refused.
    static T* create(MessageAllocator& allocator)
    {
        return MessageAllocator::allocateMessage<T, Init>(allocator);
    }

    /// The type's protobuf-c descriptor.
    static const ProtobufCMessageDescriptor* descriptor() noexcept
    {
        T record;
        Init(&record);
        return record.base.descriptor;
    }
};

} // namespace agent::communication
