#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class HashableString;

/// The string cache of attachment texts and names: trace data refers to a cached string by its
/// 64-bit key instead of repeating the text. The order of the virtual operations is fixed
/// (implementations in other components rely on it): add new ones at the end.
class IStringCache {
public:
    using Key = std::uint64_t;
    using StringListener = std::function<void(Key key, std::shared_ptr<const HashableString>)>;

    /// Told when the cache stops caching (true: it turns over faster than strings may age) and
    /// when it starts again (false).
    class CachingStateListener {
    public:
        virtual ~CachingStateListener() = default;
        virtual void onCachingStateChanged(bool stopped) = 0;
    };

    virtual ~IStringCache() = default;

    /// The listener is not owned; null removes it.
    virtual void setCachingStateListener(CachingStateListener* listener) = 0;
    /// Caches the string under the key: the key to refer to it by, or 0 when it was not cached.
    virtual Key put(Key key, std::unique_ptr<const HashableString> string) = 0;
    /// The cached string of the key; empty when the key is not cached.
    virtual std::shared_ptr<const HashableString> get(Key key) const = 0;
    virtual bool contains(Key key) const = 0;
    /// Strings held in the cache.
    virtual std::uint32_t size() const = 0;
    /// Calls the listener with every string newly cached; an id that has one keeps it.
    virtual void addStringListener(std::uint64_t id, StringListener listener) = 0;
    virtual void removeStringListener(std::uint64_t id) = 0;
    /// Whether strings are sent inline rather than as key references.
    virtual bool isInlineStrings() const = 0;
    /// Strings go by key from now on.
    virtual void disableInlineStrings() = 0;
};

} // namespace util
