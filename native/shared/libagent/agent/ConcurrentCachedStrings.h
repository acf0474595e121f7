#pragma once

// The agent's string cache: a bounded, approximately least-recently-used map from a string's
// 64-bit key to the shared, immutable string, read by many threads at once. It answers the
// server's string requests and stops caching while it turns over faster than strings may age.

#include <agent/communication/Message.h>
#include <agent/communication/MessageContext.h>
#include <util/AtomicReadWriteLock.h>
#include <util/HashableString.h>
#include <util/IStringCache.h>
#include <util/LogThrottle.h>
#include <util/RuntimeProperty.h>

#include <protocols/messages/StringRequest.pb-c.h>
#include <protocols/messages/StringResponse.pb-c.h>

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent::communication {
class Dispatcher;
} // namespace agent::communication

namespace agent {

/// Wall-clock time of the string cache's entries (not the agent's clock).
class CurrentTimeProvider {
public:
    virtual ~CurrentTimeProvider() = default;
    /// Microseconds since the epoch.
    virtual std::int64_t now() const = 0;
};

/// gettimeofday.
class CurrentTimeProviderApr final : public CurrentTimeProvider {
public:
    std::int64_t now() const override;
};

using StringRequestMessage = communication::Message<Protocols__Messages__StringRequest,
                                                    protocols__messages__string_request__init>;

class ConcurrentCachedStrings final : public util::IStringCache {
public:
    /// One cached string; its address stays fixed while it is cached. Readers change only the
    /// generation (compare-and-swap), lastAccess and the list position (under the LRU word).
    struct Entry : boost::intrusive::list_base_hook<> {
        Entry(Key entryKey, std::shared_ptr<const util::HashableString> text,
              std::uint32_t entryGeneration, std::int64_t now) noexcept
            : key(entryKey), string(std::move(text)), generation(entryGeneration), lastAccess(now)
        {
        }
        const Key key;
        const std::shared_ptr<const util::HashableString> string;
        /// The access counter at the last insertion or move to the front.
        std::atomic<std::uint32_t> generation;
        /// Microseconds since the epoch of the last insertion or move to the front.
        std::atomic<std::int64_t> lastAccess;
    };

    /// maxSize entries at most; stops caching while the least recently used entry of a full
    /// cache is younger than uncachedThresholdMs. cacheWhenInline caches even while strings
    /// are sent inline. The log and the runtime configuration must outlive the cache.
    ConcurrentCachedStrings(util::Log* log, std::uint64_t maxSize, std::int64_t uncachedThresholdMs,
                            util::RuntimeConfig* runtimeConfig,
                            std::unique_ptr<CurrentTimeProvider> timeProvider,
                            bool cacheWhenInline);
    ~ConcurrentCachedStrings() override;
    ConcurrentCachedStrings(const ConcurrentCachedStrings&) = delete;
    ConcurrentCachedStrings& operator=(const ConcurrentCachedStrings&) = delete;

    void setCachingStateListener(CachingStateListener* listener) override;
    /// util::IllegalArgumentException "tempString != nullptr" for a null string. Listeners run
    /// in the putting thread while the cache is locked exclusively: they must not call back.
    Key put(Key key, std::unique_ptr<const util::HashableString> string) override;
    std::shared_ptr<const util::HashableString> get(Key key) const override;
    bool contains(Key key) const override;
    std::uint32_t size() const override;
    void addStringListener(std::uint64_t id, StringListener listener) override;
    void removeStringListener(std::uint64_t id) override;
    bool isInlineStrings() const override;
    void disableInlineStrings() override;

    /// The answer to the server's string request: one element per requested id, in request
    /// order, the text only for ids that are cached. Every part comes from the allocator;
    /// OutOfMessageBuffersException when it refuses, with nothing left allocated.
    Protocols__Messages__StringResponse*
    handleStringResolution(const communication::MessageContext<StringRequestMessage>& request,
                           communication::MessageAllocator& allocator);

    /// Registers handleStringResolution for the server's string requests; the cache must
    /// outlive the dispatcher's request handling.
    void registerStringResolutionHandler(communication::Dispatcher& dispatcher);

    /// Re-reads the debug switches (the constructor and every string request do).
    void refreshDebugFlags();

    /// Whether the fallback stopped caching.
    bool isNotCaching() const noexcept { return m_notCaching.load(std::memory_order_relaxed); }

private:
    using LruList = boost::intrusive::list<Entry, boost::intrusive::constant_time_size<true>>;

    /// Index lookup; a hit may move the entry to the front. Under the shared lock.
    Entry* find(Key key) const;
    void touch(Entry& entry) const;
    void evictLeastRecentlyUsed(bool logActivities);
    void notifyStringListeners(Key key, const std::shared_ptr<const util::HashableString>& text);
    void updateCachingState(bool logFlag, std::int64_t ageMs);
    void logConfigurationOnce(bool fallbackEnabled) const;
    /// The miss lines of a string request: one per id at debug, a count at most once a minute.
    void reportUnresolved(Key id, bool logMissing);

    std::unordered_map<Key, Entry> m_index;
    mutable util::AtomicReadWriteLock m_cacheLock;
    mutable LruList m_lruList;
    mutable std::int32_t m_lruLock = 0;
    mutable std::atomic<std::uint32_t> m_accessCounter{0};
    const std::uint64_t m_evictionTarget;
    util::Log* const m_log;
    const std::uint64_t m_maxSize;
    const std::uint32_t m_moveDistance;
    const std::int64_t m_uncachedThresholdMs;
    util::RuntimeConfig* const m_runtimeConfig;
    std::atomic<CachingStateListener*> m_stateListener{nullptr};
    std::int32_t m_throttleLock = 0;
    util::LogThrottle m_unresolvedThrottle;
    std::map<std::uint64_t, StringListener> m_listeners;
    std::int32_t m_listenersLock = 0;
    const std::unique_ptr<CurrentTimeProvider> m_timeProvider;
    const util::RuntimeBooleanProperty m_inlineStrings;
    const util::RuntimeBooleanProperty m_disableFallbackFlag;
    const util::RuntimeBooleanProperty m_logActivitiesFlag;
    const util::RuntimeBooleanProperty m_logMissesFlag;
    const bool m_cacheWhenInline;
    std::atomic<bool> m_notCaching{false};
    std::atomic<bool> m_fallbackEnabled{true};
    std::atomic<bool> m_logActivities{false};
    std::atomic<bool> m_logMisses{false};
};

} // namespace agent
