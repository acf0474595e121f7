#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {

/// The string cache of attachment texts and names: values held as a cache id resolve to their
/// text here.
class IStringCache {
public:
    virtual ~IStringCache() = default;

    /// The text of a cache id; empty for an id the cache does not know. The view stays valid
    /// while the cache lives.
    virtual std::string_view resolve(std::uint32_t id) const = 0;
    /// Whether strings are sent inline rather than as hash references.
    virtual bool sendsStringsInline() const = 0;
    /// Strings held in the cache.
    virtual std::size_t size() const = 0;
};

} // namespace util
