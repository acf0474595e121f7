#include <correlation/attachments/SqlCache.h>

#include <mutex>

namespace correlation {

std::optional<SqlCache::Entry> SqlCache::find(std::uint64_t key) const
{
    std::shared_lock lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool SqlCache::insert(std::uint64_t key, Entry entry)
{
    std::unique_lock lock(m_mutex);
    auto it = m_entries.find(key);
    if (it != m_entries.end()) {
        it->second = std::move(entry);
        return true;
    }
    if (m_entries.size() >= m_maxEntries) {
        return false;
    }
    m_entries.emplace(key, std::move(entry));
    return true;
}

std::size_t SqlCache::size() const
{
    std::shared_lock lock(m_mutex);
    return m_entries.size();
}

void SqlCache::clear()
{
    std::unique_lock lock(m_mutex);
    m_entries.clear();
}

} // namespace correlation
