#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace util {

class HashableString;

/// The string cache of attachment texts and names: trace data refers to a cached string by its
/// 64-bit key instead of repeating the text.
class IStringCache {
public:
    virtual ~IStringCache() = default;

    /// The text of a cache id; empty for an id the cache does not know. The view stays valid
    /// while the cache lives.
    virtual std::string_view resolve(std::uint32_t id) const = 0;
    /// Whether strings are sent inline rather than as key references; the keys then resolve
    /// to their texts here.
    virtual bool isInlineStrings() const = 0;
    /// Strings held in the cache.
    virtual std::size_t size() const = 0;
    /// Caches the string under the key: the key to refer to it by, or 0 when it was not cached.
    virtual std::uint64_t put(std::uint64_t key, std::unique_ptr<const HashableString> string) = 0;
    /// The cached string of the key; empty when the key is not cached.
    virtual std::shared_ptr<const HashableString> get(std::uint64_t key) const = 0;
    virtual bool contains(std::uint64_t key) const = 0;
};

} // namespace util
