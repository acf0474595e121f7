/*
 * Holds a shared list of resource attributes and writes its tail, with a hash, into sub-path
 * metadata. A list comes in through set, which drops the cached bytes when it replaces the old
 * one; writeTo then encodes the chosen entries once and reuses the bytes while list and limit stay
 * the same. List, hashes and cache share one spin lock, so work that need not be under it, such as
 * logging and writing to the encoder, is done on copies after its release.
 */
#include <correlation/node/SubPathResourceAttributes.h>

#include <protostream/OutputBuffer.h>
#include <protostream/attachment/SpanAttribute.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <algorithm>

namespace correlation {

// The size seeds the hash and each step mixes in one attribute before multiplying, so the order of
// the entries matters. A null entry counts as 0 but still takes a step. An empty list hashes to
// the seed, not to 0.
std::uint64_t SubPathResourceAttributes::hashOf(const List& attributes) noexcept
{
    std::uint64_t h = 0xcbf29ce484222325ULL ^ attributes.size();
    for (const auto& attribute : attributes) {
        h = (h ^ (attribute ? attribute->hash() : 0)) * 0x100000001b3ULL;
    }
    return h;
}

void SubPathResourceAttributes::lockForFork(void* self) noexcept
{
    util::detail::spinLockAcquire(static_cast<SubPathResourceAttributes*>(self)->m_lock);
}

void SubPathResourceAttributes::unlockAfterFork(void* self) noexcept
{
    util::detail::spinLockRelease(static_cast<SubPathResourceAttributes*>(self)->m_lock);
}

bool SubPathResourceAttributes::set(List&& attributes)
{
    const std::uint64_t newHash = hashOf(attributes);
    // Declared before the guard, so it is destroyed after the guard: the replaced attributes are
    // freed once the lock is released.
    List old;
    util::detail::SpinWordGuard lock(m_lock);
    // Equal hashes count as equal lists, provided both are empty or both are not. On a new object
    // m_hash is 0, which differs from the hash of an empty list, so even a first empty list is
    // taken and returns true.
    if (newHash == m_hash && !m_attributes.empty() == !attributes.empty()) {
        return false;
    }
    old.swap(m_attributes);
    m_attributes = std::move(attributes);
    m_hash = newHash;
    // Empty bytes force writeTo to encode again, whatever limit it is called with.
    m_serialized.clear();
    m_cacheHash = 0;
    m_cacheLimit = 0;
    return true;
}

SubPathResourceAttributes::List SubPathResourceAttributes::get(std::uint64_t* hash) const
{
    // List and hash are read under one lock, so they belong together; calling get and hash
    // separately could straddle a set.
    util::detail::SpinWordGuard lock(m_lock);
    if (hash != nullptr) {
        *hash = m_hash;
    }
    return m_attributes;
}

std::uint64_t SubPathResourceAttributes::hash() const
{
    util::detail::SpinWordGuard lock(m_lock);
    return m_hash;
}

std::string SubPathResourceAttributes::serialized() const
{
    util::detail::SpinWordGuard lock(m_lock);
    return m_serialized;
}

void SubPathResourceAttributes::setSerialized(std::string bytes)
{
    util::detail::SpinWordGuard lock(m_lock);
    m_serialized = std::move(bytes);
}

namespace {

/// The body of a SubPathResourceAttributes message in wire order: one SpanAttributeMessage per
/// attribute, in list order, its value (the first text) before its key on the wire.
std::string encodeAttributes(const SubPathResourceAttributes::List& attributes)
{
    constexpr std::size_t INITIAL = 256;
    protostream::OutputBuffer buffer(INITIAL);
    {
        protostream::protocols::messages::SubPathResourceAttributesEncoder root(buffer);
        // Back to front: the last attribute first.
        for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
            const Attribute& attribute = **it;
            auto message = root.startAttributes();
            message.writeAttributeKey(attribute.getKey());
            // The first text of the attribute: its value, or the first text of its array.
            const CaptureValue* text = attribute.getValue().hasString() ? &attribute.getValue()
                                                                         : nullptr;
            // An attribute without a text value falls back to its array: for 5, "a", "b" the text
            // "a" is written. If no text is found, the message carries the key alone.
            if (text == nullptr && attribute.getArray()) {
                for (const CaptureValue& value : *attribute.getArray()) {
                    if (value.hasString()) {
                        text = &value;
                        break;
                    }
                }
            }
            if (text != nullptr) {
                message.writeStringContent(text->getString());
            }
            message.close();
        }
    }
    // The encoder's scope has ended by now, so the size covers the finished message.
    std::string bytes(buffer.size(), '\0');
    buffer.copyReversedTo(bytes.data(), INITIAL);
    return bytes;
}

} // namespace

bool SubPathResourceAttributes::writeTo(
    protostream::protocols::messages::SubPathMetaDataMessageEncoder& encoder, std::uint32_t limit,
    util::Log& log)
{
    if (limit == 0) {
        return false;
    }
    std::string bytes;
    std::uint64_t hash = 0;
    std::size_t recomputed = 0;
    bool didRecompute = false;
    {
        util::detail::SpinWordGuard lock(m_lock);
        if (m_attributes.empty()) {
            return false;
        }
        // The limit is part of the cache's key, since it decides which entries are encoded.
        if (limit != m_cacheLimit || m_serialized.empty()) {
            // A limit above the list's size takes the whole list. With five attributes and a limit
            // of 3, entries 2, 3 and 4 are taken, counted from 0.
            const std::size_t taken = std::min<std::size_t>(limit, m_attributes.size());
            const List last(m_attributes.end() - static_cast<std::ptrdiff_t>(taken),
                            m_attributes.end());
            // The hash sent runs over the entries from last to first, so it can differ from hash()
            // even when the whole list is taken. Hashing in list order would change the value on
            // the wire.
            const List reversed(last.rbegin(), last.rend());
            const std::uint64_t newHash = hashOf(reversed);
            // A new limit may select the same entries, as 10 and then 20 do for a list of five.
            // The bytes are then kept and just the limit is updated.
            if (newHash != m_cacheHash || m_serialized.empty()) {
                m_serialized = encodeAttributes(last);
                m_cacheHash = newHash;
            }
            m_cacheLimit = limit;
            recomputed = taken;
            didRecompute = true;
        }
        bytes = m_serialized;
        hash = m_cacheHash;
    }
    if (didRecompute && util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                                "Recomputed cache for subpath resource attributes with {} entries "
                                "({} bytes).",
                                recomputed, bytes.size());
    }
    if (bytes.empty()) {
        return false;
    }
    // Back to front: the hash (34) ends up before the attributes (33) on the wire.
    auto attributes = encoder.startResourceAttributes();
    // The cached bytes are already a complete message body with its field tags, so they go in raw.
    attributes.buffer().writeRawBytes(bytes.data(), bytes.size());
    attributes.close();
    encoder.writeResourceAttributesHash(hash);
    return true;
}

} // namespace correlation
