#include <util/protobuf/EmbeddedStringCache.h>

#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <util/Preconditions.h>

#include <protocols/dispatching/String.pb-c.h>
#include <protocols/messages/shared/EmbeddedStringCache.pb-c.h>

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace util::protobuf {

namespace {

struct TextHash {
    std::size_t operator()(const basics::string::EncodedString& string) const noexcept
    {
        return std::hash<std::string_view>{}(string.bytes());
    }
};

using agent::communication::MessageAllocator;

} // namespace

class EmbeddedStringCache::Impl {
public:
    std::vector<basics::string::EncodedString> strings;
    std::unordered_map<basics::string::EncodedString, std::int32_t, TextHash> stringMap;
};

EmbeddedStringCache::EmbeddedStringCache() : m_impl(std::make_unique<Impl>()) {}

EmbeddedStringCache::~EmbeddedStringCache() = default;

std::int32_t EmbeddedStringCache::put(const basics::string::EncodedString& string)
{
    auto& stringMap = m_impl->stringMap;
    if (!stringMap.empty()) {
        if (auto found = stringMap.find(string); found != stringMap.end()) {
            return found->second;
        }
    }
    UTIL_ASSERT(stringMap.size() < (2147483647));
    const auto id = static_cast<std::int32_t>(m_impl->strings.size());
    m_impl->strings.push_back(string);
    stringMap.emplace(string, id);
    return id;
}

std::size_t EmbeddedStringCache::size() const noexcept
{
    return m_impl->strings.size();
}

void EmbeddedStringCache::MessageDeleter::operator()(
    Protocols__Messages__Shared__EmbeddedStringCache* message) const noexcept
{
    agent::communication::freeUnpackedMessage(&message->base);
}

EmbeddedStringCache::MessagePointer
EmbeddedStringCache::createMessage(MessageAllocator& allocator) const
{
    MessagePointer message(
        MessageAllocator::allocateMessage<Protocols__Messages__Shared__EmbeddedStringCache,
                                          protocols__messages__shared__embedded_string_cache__init>(
            allocator));
    for (const auto& string : m_impl->strings) {
        // The text up to its first zero byte, as a C string would be read.
        agent::communication::UnpackedMessagePointer<Protocols__Dispatching__String> record(
            agent::communication::MessageBase::createCString(allocator, string));
        agent::communication::MessageBase::appendRepeated(allocator, message->string,
                                                          message->n_string, record);
    }
    return message;
}

} // namespace util::protobuf
