#pragma once

// Turns the repeated strings of a response into small integer ids: each distinct string
// (bytes, CCSID and flag) gets the next id from 0, and the cache can then be sent as one
// protocols.messages.shared.EmbeddedStringCache message whose entries are in id order.
// Used by one thread at a time; no lock.

#include <basics/string/EncodedString.h>

#include <cstdint>
#include <memory>

struct Protocols__Messages__Shared__EmbeddedStringCache;

namespace agent::communication {
class MessageAllocator;
}

namespace util::protobuf {

class EmbeddedStringCache {
public:
    class Impl;

    /// Frees a message built by createMessage through the allocator it came from.
    struct MessageDeleter {
        void operator()(Protocols__Messages__Shared__EmbeddedStringCache* message) const noexcept;
    };
    using MessagePointer =
        std::unique_ptr<Protocols__Messages__Shared__EmbeddedStringCache, MessageDeleter>;

    EmbeddedStringCache();
    ~EmbeddedStringCache();
    EmbeddedStringCache(const EmbeddedStringCache&) = delete;
    EmbeddedStringCache& operator=(const EmbeddedStringCache&) = delete;

    /// The id of the string: the one it already has, or the next one. AssertionErrorException
    /// when the cache already holds INT32_MAX strings.
    std::int32_t put(const basics::string::EncodedString& string);

    /// Number of strings held.
    std::size_t size() const noexcept;

    /// The cache as a message whose entries are the strings in id order, every part drawn from
    /// the allocator. OutOfMessageBuffersException when the allocator refuses; nothing is left
    /// allocated then.
    MessagePointer createMessage(agent::communication::MessageAllocator& allocator) const;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace util::protobuf
