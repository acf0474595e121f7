#include <correlation/attachments/SqlCache.h>

#include <util/detail/SpinLockWord.h>

namespace correlation {

using util::detail::SpinWordGuard;

std::shared_ptr<const SqlCache::Entry> SqlCache::find(std::uint64_t key) const
{
    SpinWordGuard lock(m_lock);
    auto it = m_entries.find(key);
    return it != m_entries.end() ? it->second : nullptr;
}

void SqlCache::insert(std::uint64_t key, Entry entry)
{
    // Made outside the lock; dropped again when the key is taken.
    auto made = std::make_shared<const Entry>(std::move(entry));
    // The entries of a full cache are released after the lock.
    std::unordered_map<std::uint64_t, std::shared_ptr<const Entry>> dropped;
    SpinWordGuard lock(m_lock);
    if (m_entries.size() >= m_maxEntries) {
        dropped.swap(m_entries);
    }
    m_entries.emplace(key, std::move(made));
}

std::size_t SqlCache::size() const
{
    SpinWordGuard lock(m_lock);
    return m_entries.size();
}

void SqlCache::clear()
{
    SpinWordGuard lock(m_lock);
    m_entries.clear();
}

} // namespace correlation
