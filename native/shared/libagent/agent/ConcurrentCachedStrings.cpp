/*
 * Keeps strings by key in a hash index whose entries are also linked into a recency list. Lookups
 * share the cache lock and may run together, so they change the list only under a separate spin
 * word; put takes the cache lock exclusively because it inserts and erases. A put into a full
 * cache first judges from the oldest entry's age whether caching should pause, then evicts,
 * inserts and tells the listeners. String requests are answered through the ordinary lookup. The
 * cache lock is taken before the LRU or listener word, not after.
 */
#include <agent/ConcurrentCachedStrings.h>

#include <agent/communication/Dispatcher.h>
#include <util/IllegalArgumentException.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ReadLockGuard.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>
#include <util/detail/SpinLockWord.h>

#include <sys/time.h>

#include <mutex>
#include <tuple>
#include <utility>

namespace agent {

namespace {

using util::detail::SpinWordGuard;

constexpr std::int64_t UNRESOLVED_LOG_INTERVAL_NANOS = 60LL * 1000 * 1000 * 1000;

/// The fallback setting last written to the log by any cache of the process; -1 before the
/// first line.
std::atomic<int> loggedFallbackSetting{-1};

void logString(util::Log* log, const char* format, std::uint64_t key,
               const util::HashableString& text)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logPrintf(log, util::Log::LEVEL_DEBUG, format, static_cast<unsigned long>(key),
                             text.text().c_str(), static_cast<unsigned>(text.ccsid()));
    }
}

} // namespace

std::int64_t CurrentTimeProviderApr::now() const
{
    // Widening the seconds before multiplying keeps the product in 64 bits; 2 s and 5 us give
    // 2000005.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The eviction target is one below the maximum, so evicting down to it leaves room for one
// insertion: 1000 gives 999, and 0 stays 0 instead of wrapping. The move distance is an eighth of
// the maximum, 125 for 1000; below 8 it is 0 and each hit refreshes its entry. Members are
// initialised in declaration order, so the null check on the configuration runs before the
// properties are registered with it. The index reservation is capped at 1048576 so that a huge
// maximum does not claim its memory up front.
ConcurrentCachedStrings::ConcurrentCachedStrings(util::Log* log, std::uint64_t maxSize,
                                                 std::int64_t uncachedThresholdMs,
                                                 util::RuntimeConfig* runtimeConfig,
                                                 std::unique_ptr<CurrentTimeProvider> timeProvider,
                                                 bool cacheWhenInline)
    : m_evictionTarget(maxSize == 0 ? 0 : maxSize - 1), m_log(log), m_maxSize(maxSize),
      m_moveDistance(static_cast<std::uint32_t>(maxSize / 8)),
      m_uncachedThresholdMs(uncachedThresholdMs),
      m_runtimeConfig(UTIL_REQUIRE_NOT_NULL(runtimeConfig)),
      m_unresolvedThrottle(UNRESOLVED_LOG_INTERVAL_NANOS),
      m_timeProvider(timeProvider != nullptr ? std::move(timeProvider)
                                             : std::make_unique<CurrentTimeProviderApr>()),
      m_inlineStrings(runtimeConfig->registerBoolean("correlation.inlineStrings", false)),
      m_disableFallbackFlag(
          runtimeConfig->registerBoolean("debugDisableNoCachingFallbackNative", false)),
      m_logActivitiesFlag(
          runtimeConfig->registerBoolean("debugLogStringCacheActivitiesNative", false)),
      m_logMissesFlag(
          runtimeConfig->registerBoolean("debugLogStringDontCacheAndCacheMissesNative", false)),
      m_cacheWhenInline(cacheWhenInline)
{
    // No rehash while full: a put then only allocates its entry.
    m_index.reserve(static_cast<std::size_t>(maxSize < (1U << 20) ? maxSize : (1U << 20)));
    refreshDebugFlags();
}

ConcurrentCachedStrings::~ConcurrentCachedStrings()
{
    // The list only links entries that the index owns, so they are unhooked here before the index
    // destroys them.
    m_lruList.clear();
}

// Copies the properties into atomics that put can read cheaply. A changed property therefore takes
// effect at the next refresh, not at the next put. The fallback property is a "disable" switch and
// is stored inverted.
void ConcurrentCachedStrings::refreshDebugFlags()
{
    m_fallbackEnabled.store(!m_disableFallbackFlag.get(), std::memory_order_relaxed);
    m_logActivities.store(m_logActivitiesFlag.get(), std::memory_order_relaxed);
    m_logMisses.store(m_logMissesFlag.get(), std::memory_order_relaxed);
}

void ConcurrentCachedStrings::setCachingStateListener(CachingStateListener* listener)
{
    // Pairs with the acquire load in updateCachingState, so a putting thread sees the listener
    // fully built. Null turns the notification off.
    m_stateListener.store(listener, std::memory_order_release);
}

bool ConcurrentCachedStrings::isInlineStrings() const
{
    return m_inlineStrings.get();
}

void ConcurrentCachedStrings::disableInlineStrings()
{
    m_runtimeConfig->setBoolean("correlation.inlineStrings", false,
                                util::RuntimeConfig::PRIORITY_DEFAULT, false);
}

void ConcurrentCachedStrings::logConfigurationOnce(bool fallbackEnabled) const
{
    const int setting = fallbackEnabled ? 1 : 0;
    // The plain load spares the usual put a write to a variable shared by all caches; the exchange
    // then picks one thread when several see a new setting. The setting counts as written even if
    // info is off, so the line is not made up for later.
    if (loggedFallbackSetting.load(std::memory_order_relaxed) == setting ||
        loggedFallbackSetting.exchange(setting) == setting) {
        return;
    }
    if (!util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        return;
    }
    if (fallbackEnabled) {
        util::Log::logPrintf(
            m_log, util::Log::LEVEL_INFO,
            "Stringcache: Maximum Size = %lu, 'No Caching' fallback is enabled, threshold %ld ms",
            static_cast<unsigned long>(m_maxSize), static_cast<long>(m_uncachedThresholdMs));
    } else {
        util::Log::logPrintf(m_log, util::Log::LEVEL_INFO,
                             "Stringcache: Maximum Size = %lu, 'No Caching' fallback is disabled",
                             static_cast<unsigned long>(m_maxSize));
    }
}

// Returns the key if the string is in the cache afterwards, otherwise 0: while strings are sent
// inline, for key 0, or while the fallback has paused caching. Key 0 can therefore never name a
// cached string.
ConcurrentCachedStrings::Key
ConcurrentCachedStrings::put(Key key, std::unique_ptr<const util::HashableString> tempString)
{
    UTIL_REQUIRE_ARGUMENT(tempString != nullptr);
    if (!m_cacheWhenInline && isInlineStrings()) {
        return 0;
    }
    const bool fallbackEnabled = m_fallbackEnabled.load(std::memory_order_relaxed);
    const bool logActivities = m_logActivities.load(std::memory_order_relaxed);
    const bool logMisses = m_logMisses.load(std::memory_order_relaxed);
    logConfigurationOnce(fallbackEnabled);

    std::lock_guard exclusive(m_cacheLock);
    const std::int64_t now = m_timeProvider->now();
    // Age of the list's last entry, converted from microseconds: now 5000000 and last access
    // 2000000 give 3000 ms. It counts from the entry's last move to the front, which can be
    // earlier than its last lookup.
    const std::int64_t ageMs =
        m_lruList.empty()
            ? 0
            : (now - m_lruList.back().lastAccess.load(std::memory_order_relaxed)) / 1000;
    const bool full = m_index.size() >= m_maxSize;
    // Runs before the early returns below, since a paused cache neither inserts nor evicts: it
    // stays full, its oldest entry ages, and these repeated checks are what lets caching resume.
    if (fallbackEnabled && full) {
        updateCachingState(logActivities, ageMs);
    }
    if (key == 0) {
        return 0;
    }
    // Testing the switch together with the state means that disabling the fallback lets puts cache
    // again at once, even if caching was paused.
    if (fallbackEnabled && m_notCaching.load(std::memory_order_relaxed)) {
        if (logActivities || logMisses) {
            logString(m_log,
                      "CachedStrings::put(NOT CACHED) return INVALID_HASH, KEY(0x%016lx) "
                      "Str('%s',CCSID=%u)",
                      key, *tempString);
        }
        return 0;
    }
    // Shared ownership lets readers keep a string they got after its entry is evicted.
    std::shared_ptr<const util::HashableString> text(std::move(tempString));
    if (full) {
        // Before the existence check, so a put of a cached key into a full cache still makes
        // room.
        while (m_index.size() > m_evictionTarget && !m_lruList.empty()) {
            evictLeastRecentlyUsed(logActivities);
        }
    }
    // Builds the entry in place, as its atomics cannot be moved, and the map keeps its address
    // fixed for the list links. If the key exists, the old entry keeps its string, age and list
    // position, and the new text is dropped.
    auto [position, inserted] =
        m_index.try_emplace(key, key, text, m_accessCounter.load(std::memory_order_relaxed), now);
    if (!inserted) {
        if (logActivities) {
            logString(m_log,
                      "CachedStrings::put(exist,return KEY), KEY(0x%016lx) Str('%s',CCSID=%u)", key,
                      *text);
        }
        return key;
    }
    Entry& entry = position->second;
    // The counter advances with each insertion and each refresh, so the difference to an entry's
    // generation tells roughly how far the entry has sunk in the list.
    m_accessCounter.fetch_add(1, std::memory_order_relaxed);
    {
        // The exclusive cache lock already keeps lookups away, but size reads the list under this
        // word alone.
        SpinWordGuard lru(m_lruLock);
        m_lruList.push_front(entry);
    }
    notifyStringListeners(key, entry.string);
    if (logActivities) {
        logString(m_log, "CachedStrings::put(added,return KEY), KEY(0x%016lx) Str('%s',CCSID=%u)",
                  key, *entry.string);
    }
    return key;
}

// Needs the exclusive cache lock and a non-empty list. The entry leaves the list before the index
// frees it, or the list would point into freed memory.
void ConcurrentCachedStrings::evictLeastRecentlyUsed(bool logActivities)
{
    Entry& victim = m_lruList.back();
    if (logActivities) {
        logString(m_log, "CachedStrings::put() erase from LRU, KEY(0x%016lx) Str('%s',CCSID=%u)",
                  victim.key, *victim.string);
    }
    {
        SpinWordGuard lru(m_lruLock);
        m_lruList.pop_back();
    }
    const Key key = victim.key; // erase must not read the key out of the node it frees
    m_index.erase(key);
}

void ConcurrentCachedStrings::notifyStringListeners(
    Key key, const std::shared_ptr<const util::HashableString>& text)
{
    // Held during the calls, so a listener that adds or removes listeners would wait for itself.
    SpinWordGuard guard(m_listenersLock);
    for (const auto& [id, listener] : m_listeners) {
        listener(key, text);
    }
}

void ConcurrentCachedStrings::updateCachingState(bool logFlag, std::int64_t ageMs)
{
    const bool notCaching = m_notCaching.load(std::memory_order_relaxed);
    // Exactly at the threshold nothing changes. With 10000 ms, an oldest entry of 4000 ms pauses
    // caching and one of 12000 ms resumes it.
    const bool stop = !notCaching && ageMs < m_uncachedThresholdMs;
    const bool start = notCaching && ageMs > m_uncachedThresholdMs;
    if (!stop && !start) {
        return;
    }
    // One of the two flags is set here, so stop is also the new state: true for a pause, false for
    // a resumption. The listener below runs under the exclusive cache lock and must not use the
    // cache's lookups or put.
    m_notCaching.store(stop, std::memory_order_relaxed);
    if (CachingStateListener* listener = m_stateListener.load(std::memory_order_acquire)) {
        listener->onCachingStateChanged(stop);
    }
    if (logFlag && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logPrintf(
            m_log, util::Log::LEVEL_DEBUG,
            "CachedStrings: %s caching, startUncachedThresholdMs=%ld reached, cacheAgeMs=%ld, "
            "LRU-size=%u",
            stop ? "STOP" : "START", static_cast<long>(m_uncachedThresholdMs),
            static_cast<long>(ageMs), size());
    }
}

ConcurrentCachedStrings::Entry* ConcurrentCachedStrings::find(Key key) const
{
    const auto found = m_index.find(key);
    if (found == m_index.end()) {
        return nullptr;
    }
    // The entry is not changed through the index: only its atomics and its list position,
    // which the LRU word guards.
    Entry& entry = const_cast<Entry&>(found->second);
    touch(entry);
    return &entry;
}

// Refreshes an entry only after enough other insertions and refreshes, which spares frequent hits
// the LRU word. With a distance of 125, an entry of generation 40 stays put until the counter
// reaches 165. The unsigned difference survives a counter wrap: 5 minus 4294967290 is 11.
void ConcurrentCachedStrings::touch(Entry& entry) const
{
    std::uint32_t generation = entry.generation.load(std::memory_order_relaxed);
    if (m_accessCounter.load(std::memory_order_relaxed) - generation < m_moveDistance) {
        return;
    }
    const std::uint32_t newGeneration = m_accessCounter.fetch_add(1, std::memory_order_relaxed);
    // Of several readers that saw the same old generation, one succeeds and does the move; the
    // others leave with their lookup still valid.
    if (!entry.generation.compare_exchange_strong(generation, newGeneration,
                                                  std::memory_order_relaxed)) {
        return; // another reader moves it
    }
    entry.lastAccess.store(m_timeProvider->now(), std::memory_order_relaxed);
    // Readers hold the cache lock only shared, so this word keeps two of them from relinking the
    // list at once.
    SpinWordGuard lru(m_lruLock);
    if (&m_lruList.front() != &entry) {
        m_lruList.splice(m_lruList.begin(), m_lruList, m_lruList.iterator_to(entry));
    }
}

std::shared_ptr<const util::HashableString> ConcurrentCachedStrings::get(Key key) const
{
    util::ReadLockGuard shared(m_cacheLock);
    const Entry* entry = find(key);
    // The pointer is copied while the lock is held, so the string outlives a later eviction.
    return entry != nullptr ? entry->string : nullptr;
}

bool ConcurrentCachedStrings::contains(Key key) const
{
    util::ReadLockGuard shared(m_cacheLock);
    // Counts as a use: like get, it can move the entry to the front and renew its age.
    return find(key) != nullptr;
}

// Counts the list instead of the index, so it needs no cache lock and updateCachingState can call
// it while put holds that lock.
std::uint32_t ConcurrentCachedStrings::size() const
{
    SpinWordGuard lru(m_lruLock);
    return static_cast<std::uint32_t>(m_lruList.size());
}

void ConcurrentCachedStrings::addStringListener(std::uint64_t id, StringListener listener)
{
    SpinWordGuard guard(m_listenersLock);
    // An id already registered keeps its first listener; the new one is ignored.
    m_listeners.try_emplace(id, std::move(listener));
}

// Waits for a notification in progress, so once this returns the listener is neither running nor
// called again.
void ConcurrentCachedStrings::removeStringListener(std::uint64_t id)
{
    SpinWordGuard guard(m_listenersLock);
    m_listeners.erase(id);
}

Protocols__Messages__StringResponse* ConcurrentCachedStrings::handleStringResolution(
    const communication::MessageContext<StringRequestMessage>& request,
    communication::MessageAllocator& allocator)
{
    using communication::MessageAllocator;
    using communication::MessageBase;
    using communication::UnpackedMessagePointer;
    refreshDebugFlags();
    // The holder frees the partly built response if a later allocation throws; release hands it
    // over only when complete.
    UnpackedMessagePointer<Protocols__Messages__StringResponse> response(
        MessageAllocator::allocateMessage<Protocols__Messages__StringResponse,
                                          protocols__messages__string_response__init>(allocator));
    const bool logMissing = m_logActivities.load(std::memory_order_relaxed) ||
                            m_logMisses.load(std::memory_order_relaxed);
    // A request without a message gives an empty response.
    const std::size_t count = request.get() != nullptr ? request->n_id : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Key id = request->id[i];
        // Goes through the normal lookup, so a string the server asks for can be refreshed in the
        // list.
        const std::shared_ptr<const util::HashableString> text = get(id);
        UnpackedMessagePointer<Protocols__Dispatching__String> element;
        if (text != nullptr) {
            // The CCSID is marked present only when it is not UTF-8.
            element.reset(
                MessageBase::createString(allocator, text->data(), text->length(), text->ccsid()));
            if (text->truncated()) {
                element->has_truncated = 1;
                element->truncated = 1;
            }
        } else {
            element.reset(
                MessageAllocator::allocateMessage<Protocols__Dispatching__String,
                                                  protocols__dispatching__string__init>(allocator));
            reportUnresolved(id, logMissing);
        }
        // Set for cached and missing ids alike; an element with a hash but no text marks an id
        // that could not be resolved.
        element->has_hash = 1;
        element->hash = id;
        MessageBase::appendRepeated(allocator, response->message, response->n_message, element);
    }
    return response.release();
}

void ConcurrentCachedStrings::reportUnresolved(Key id, bool logMissing)
{
    if (logMissing && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG,
                             "CachedStrings::handleStringResolution (NOT resolved) KEY(0x%016lx)",
                             static_cast<unsigned long>(id));
    }
    std::uint64_t unresolved = 0;
    {
        // The count is copied under the same word as the throttle's decision, before another
        // thread can change it, and the line is written after the word is released so that nobody
        // spins during log output.
        SpinWordGuard guard(m_throttleLock);
        if (!m_unresolvedThrottle.shouldLog()) {
            return;
        }
        unresolved = m_unresolvedThrottle.lastCount;
    }
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_INFO,
                             "CachedStrings: Could NOT resolve %lu strings.",
                             static_cast<unsigned long>(unresolved));
    }
}

void ConcurrentCachedStrings::registerStringResolutionHandler(communication::Dispatcher& dispatcher)
{
    dispatcher.registerRequestHandler(
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__STRING_RESOLUTION,
        [this](const communication::BaseMessageContext& request,
               communication::MessageAllocator& allocator) -> ProtobufCMessage* {
            // The base is the first member of a protobuf-c message, so this is the response's own
            // address in the generic type the handler must return.
            return &handleStringResolution(
                        communication::MessageContext<StringRequestMessage>(request), allocator)
                        ->base;
        },
        false, &protocols__messages__string_request__descriptor);
}

} // namespace agent
