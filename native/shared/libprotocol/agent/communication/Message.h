#pragma once

// The typed wrapper of an older protocol message: a protobuf-c record type T with its init
// function, and the helpers that fill such records from a message allocator.

#include <agent/communication/MessageAllocator.h>

#include <protocols/dispatching/String.pb-c.h>

#include <cstdint>

namespace agent::communication {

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

private:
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
};

} // namespace agent::communication
