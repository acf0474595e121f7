#include <agent/ConcurrentCachedStrings.h>

#include <mutex>

namespace agent {

std::int64_t ConcurrentCachedStrings::put(std::int64_t key,
                                          std::unique_ptr<const util::HashableString> text)
{
    if (key == 0 || text == nullptr) {
        return 0;
    }
    std::shared_ptr<const util::HashableString> shared(std::move(text));
    {
        std::lock_guard guard(m_cacheLock);
        if (!m_strings.emplace(key, shared).second) {
            return key;
        }
    }
    std::lock_guard guard(m_listenersLock);
    for (const auto& [listenerKey, listener] : m_listeners) {
        listener(key, shared);
    }
    return key;
}

std::shared_ptr<const util::HashableString> ConcurrentCachedStrings::get(std::int64_t key) const
{
    std::lock_guard guard(m_cacheLock);
    const auto found = m_strings.find(key);
    return found != m_strings.end() ? found->second : nullptr;
}

void ConcurrentCachedStrings::addListener(const void* key, Listener listener)
{
    std::lock_guard guard(m_listenersLock);
    m_listeners.emplace(key, std::move(listener));
}

void ConcurrentCachedStrings::removeListener(const void* key)
{
    std::lock_guard guard(m_listenersLock);
    m_listeners.erase(key);
}

} // namespace agent
