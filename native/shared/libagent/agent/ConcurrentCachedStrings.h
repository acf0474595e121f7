#pragma once

// The agent's cache of strings by 64-bit key, so far without a size bound: it keeps every
// string put into it and tells its listeners about each new one.

#include <util/HashableString.h>
#include <util/SpinLock.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

namespace agent {

class ConcurrentCachedStrings {
public:
    using Listener =
        std::function<void(std::int64_t key, std::shared_ptr<const util::HashableString> text)>;

    ConcurrentCachedStrings() = default;
    ConcurrentCachedStrings(const ConcurrentCachedStrings&) = delete;
    ConcurrentCachedStrings& operator=(const ConcurrentCachedStrings&) = delete;

    /// Caches the string under the key unless the key is cached already (the cached string
    /// stays), then calls every listener with a new one, under the listener lock. Returns the
    /// key; 0 (no string) for a null string or the key 0.
    std::int64_t put(std::int64_t key, std::unique_ptr<const util::HashableString> text);

    /// The cached string, or null.
    std::shared_ptr<const util::HashableString> get(std::int64_t key) const;

    /// Adds the callback under the key unless the key has one (the first stays). Listeners are
    /// called in the order of their keys while the listener lock is held: they must not call
    /// back into this cache's listener operations.
    void addListener(const void* key, Listener listener);
    void removeListener(const void* key);

private:
    mutable util::SpinLock m_cacheLock;
    std::unordered_map<std::int64_t, std::shared_ptr<const util::HashableString>> m_strings;
    util::SpinLock m_listenersLock;
    std::map<const void*, Listener> m_listeners;
};

} // namespace agent
