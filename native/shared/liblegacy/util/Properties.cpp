#include <util/Properties.h>

#include <apr_hash.h>

#include <mutex>
#include <vector>

namespace util {

Properties::Properties() : m_table(apr_hash_make(m_pool.get())), m_mutex(m_pool.get()) {}

Properties::~Properties()
{
    const std::lock_guard guard(m_mutex);
    // The table's keys are the entries' texts: collect the entries first and empty the table
    // while they still live, then free them. The table itself goes with the pool.
    std::vector<Entry*> entries;
    for (apr_hash_index_t* it = apr_hash_first(nullptr, m_table); it != nullptr;
         it = apr_hash_next(it)) {
        void* value = nullptr;
        apr_hash_this(it, nullptr, nullptr, &value);
        entries.push_back(static_cast<Entry*>(value));
    }
    apr_hash_clear(m_table);
    for (Entry* entry : entries) {
        delete entry;
    }
}

void Properties::put(const String& key, const String& value)
{
    const std::lock_guard guard(m_mutex);
    auto* existing = static_cast<Entry*>(apr_hash_get(m_table, key.c_str(), APR_HASH_KEY_STRING));
    if (existing != nullptr) {
        existing->value = value;
        return;
    }
    auto* entry = new Entry{key, value};
    // The table keeps a pointer to the key text of the entry, which lives as long as the entry.
    apr_hash_set(m_table, entry->key.c_str(), APR_HASH_KEY_STRING, entry);
}

std::optional<String> Properties::get(const String& key) const
{
    const std::lock_guard guard(m_mutex);
    const auto* entry =
        static_cast<const Entry*>(apr_hash_get(m_table, key.c_str(), APR_HASH_KEY_STRING));
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->value;
}

std::size_t Properties::size() const
{
    const std::lock_guard guard(m_mutex);
    return apr_hash_count(m_table);
}

void Properties::forEach(
    const std::function<void(const String& key, const String& value)>& visitor) const
{
    const std::lock_guard guard(m_mutex);
    for (apr_hash_index_t* it = apr_hash_first(nullptr, m_table); it != nullptr;
         it = apr_hash_next(it)) {
        void* value = nullptr;
        apr_hash_this(it, nullptr, nullptr, &value);
        const auto* entry = static_cast<const Entry*>(value);
        visitor(entry->key, entry->value);
    }
}

} // namespace util
