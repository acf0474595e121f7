#pragma once

#include <util/HashableString.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace correlation {

/// Normalised statements by their cache key, so that a statement seen again is not normalised
/// again and a sensor that names a statement by its hash sends no text at all. Lookups take
/// the reader lock only and copy the entry out.
class SqlCache {
public:
    struct Entry {
        util::HashableString statement;
        std::shared_ptr<const std::string> definingOperation;
    };

    explicit SqlCache(std::size_t maxEntries = 4096) : m_maxEntries(maxEntries) {}

    std::optional<Entry> find(std::uint64_t key) const;
    /// Stores the entry unless the cache is full; returns whether it is held now.
    bool insert(std::uint64_t key, Entry entry);
    std::size_t size() const;
    void clear();

private:
    const std::size_t m_maxEntries;
    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::uint64_t, Entry> m_entries;
};

} // namespace correlation
