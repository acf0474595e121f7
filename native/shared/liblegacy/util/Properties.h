#pragma once

#include <util/AprPool.h>
#include <util/Mutex.h>
#include <util/String.h>

#include <cstddef>
#include <functional>
#include <optional>

struct apr_hash_t;

namespace util {

/// A table of text properties (key to value) in an APR hash table. Every access takes the
/// table's recursive mutex, so readers and writers may be on different threads, and a reader
/// walking the table may read it again from inside the walk. Iteration order is unordered.
class Properties {
public:
    Properties();
    ~Properties();
    Properties(const Properties&) = delete;
    Properties& operator=(const Properties&) = delete;

    /// Replaces the value of an existing key, else inserts copies of both.
    void put(const String& key, const String& value);
    std::optional<String> get(const String& key) const;
    std::size_t size() const;
    /// Calls the visitor with every key and value while holding the mutex.
    void forEach(const std::function<void(const String& key, const String& value)>& visitor) const;
    /// The mutex that guards the table, for a caller that holds it across several calls.
    Lock& mutex() const noexcept { return m_mutex; }

private:
    struct Entry {
        String key;
        String value;
    };

    AprPool m_pool;
    apr_hash_t* m_table;
    mutable Mutex m_mutex;
};

} // namespace util
