#pragma once

// Typed key-value entries (protocols.messages.KeyValue) of the OS information message, built
// part by part from the message allocator of the message they will join. An entry is owned by
// its pointer until the caller attaches it; a refused allocation throws
// OutOfMessageBuffersException with the size asked for and gives back every part built so far.

#include <agent/communication/Message.h>

#include <protocols/messages/AnyValue.pb-c.h>

#include <cstdint>
#include <string_view>

namespace agent::module {

class KeyValueFactory {
public:
    using KeyValuePointer = communication::UnpackedMessagePointer<Protocols__Messages__KeyValue>;
    using AnyValuePointer = communication::UnpackedMessagePointer<Protocols__Messages__AnyValue>;
    using ArrayValuePointer =
        communication::UnpackedMessagePointer<Protocols__Messages__ArrayValue>;

    explicit KeyValueFactory(communication::MessageAllocator& allocator) noexcept
        : m_allocator(&allocator)
    {
    }

    // Keys are UTF-8 texts.
    KeyValuePointer create(std::string_view key, bool value);
    KeyValuePointer create(std::string_view key, std::int64_t value);
    /// The array moves into the entry (also when the entry cannot be built: it is freed then).
    KeyValuePointer create(std::string_view key, ArrayValuePointer value);
    /// util::IllegalArgumentException "ccsidVal != util::ccsid::CCSID_INVALID" for CCSID 0.
    KeyValuePointer create(std::string_view key, std::string_view value, std::uint16_t ccsid);
    /// A UTF-8 text value.
    KeyValuePointer create(std::string_view key, std::string_view value);
    /// A zero-terminated UTF-8 text value; null is the empty text.
    KeyValuePointer create(std::string_view key, const char* value);

    /// An empty array for the array form of create.
    ArrayValuePointer createArray();
    /// Appends a text value to an array of this allocator (CCSID rule as for create).
    void appendText(Protocols__Messages__ArrayValue& array, std::string_view value,
                    std::uint16_t ccsid);

private:
    AnyValuePointer createAnyValue(const char* memberName);
    AnyValuePointer createTextValue(std::string_view value, std::uint16_t ccsid);
    KeyValuePointer createEntry(std::string_view key, AnyValuePointer value);

    communication::MessageAllocator* m_allocator;
};

} // namespace agent::module
