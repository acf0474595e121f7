#pragma once

#include <util/AprPool.h>
#include <util/Mutex.h>

#include <apr_hash.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace util {

/// The bytes of a key as the table hashes and compares them: a type with a c_str() and a
/// length().
struct TextKeyBytes {
    template <class K>
    std::string_view operator()(const K& key) const noexcept
    {
        return {key.c_str(), key.length()};
    }
};

/// A hash table of copies of keys and values in an APR hash table (APR's default hash function
/// over the key's bytes), with its own pool and a recursive mutex that every access takes: a
/// reader walking the table may read it again from inside the walk. Iteration order is the
/// table's. Not copyable.
template <class K, class V, class KeyBytes = TextKeyBytes>
class HashMap {
public:
    HashMap() : m_table(apr_hash_make_custom(m_pool.get(), &apr_hashfunc_default)), m_mutex(m_pool)
    {
    }

    ~HashMap()
    {
        const std::lock_guard guard(m_mutex);
        // The table points into the entries' keys: empty it while they still live, then free
        // them. The table itself goes with the pool.
        std::vector<Entry*> entries;
        for (apr_hash_index_t* it = apr_hash_first(nullptr, m_table); it != nullptr;
             it = apr_hash_next(it)) {
            entries.push_back(entryAt(it));
        }
        apr_hash_clear(m_table);
        for (Entry* entry : entries) {
            delete entry;
        }
    }

    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;

    /// Replaces the value of an existing key, else inserts copies of both.
    void put(const K& key, const V& value)
    {
        const std::lock_guard guard(m_mutex);
        if (Entry* existing = find(key); existing != nullptr) {
            existing->value = value;
            return;
        }
        auto* entry = new Entry{key, value};
        // The table keeps a pointer to the entry's own key bytes, which live as long as it.
        const std::string_view bytes = KeyBytes{}(entry->key);
        apr_hash_set(m_table, bytes.data(), static_cast<apr_ssize_t>(bytes.size()), entry);
    }

    std::optional<V> get(const K& key) const
    {
        const std::lock_guard guard(m_mutex);
        const Entry* entry = find(key);
        return entry != nullptr ? std::optional<V>(entry->value) : std::nullopt;
    }

    bool contains(const K& key) const
    {
        const std::lock_guard guard(m_mutex);
        return find(key) != nullptr;
    }

    /// Takes the key out; false when it was not there.
    bool remove(const K& key)
    {
        const std::lock_guard guard(m_mutex);
        Entry* entry = find(key);
        if (entry == nullptr) {
            return false;
        }
        const std::string_view bytes = KeyBytes{}(entry->key);
        apr_hash_set(m_table, bytes.data(), static_cast<apr_ssize_t>(bytes.size()), nullptr);
        delete entry;
        return true;
    }

    std::size_t size() const
    {
        const std::lock_guard guard(m_mutex);
        return apr_hash_count(m_table);
    }

    /// Calls the visitor with every key and value while holding the mutex. The visitor must
    /// not add or remove keys.
    void forEach(const std::function<void(const K& key, const V& value)>& visitor) const
    {
        const std::lock_guard guard(m_mutex);
        for (apr_hash_index_t* it = apr_hash_first(nullptr, m_table); it != nullptr;
             it = apr_hash_next(it)) {
            const Entry* entry = entryAt(it);
            visitor(entry->key, entry->value);
        }
    }

    /// The mutex that guards the table, for a caller that holds it across several calls.
    Lock& mutex() const noexcept { return m_mutex; }

private:
    struct Entry {
        K key;
        V value;
    };

    static Entry* entryAt(apr_hash_index_t* it) noexcept
    {
        void* value = nullptr;
        apr_hash_this(it, nullptr, nullptr, &value);
        return static_cast<Entry*>(value);
    }

    Entry* find(const K& key) const
    {
        const std::string_view bytes = KeyBytes{}(key);
        return static_cast<Entry*>(
            apr_hash_get(m_table, bytes.data(), static_cast<apr_ssize_t>(bytes.size())));
    }

    AprPool m_pool;
    apr_hash_t* m_table;
    mutable Mutex m_mutex;
};

} // namespace util
