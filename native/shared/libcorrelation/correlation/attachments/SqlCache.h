#pragma once

#include <util/HashableString.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace correlation {

/// Normalised statements by their cache key, so that a statement seen again is not normalised
/// again and a sensor that names a statement by its hash sends no text at all. Entries never
/// change and are shared with their readers, so an entry stays valid for a reader while the
/// cache is emptied.
class SqlCache {
public:
    struct Entry {
        /// The string key of the normalised statement.
        std::uint64_t key = 0;
        util::HashableString statement;
        /// The statement's defining operation ("SELECT", ...); may be empty.
        std::string definingOperation;
    };

    explicit SqlCache(std::size_t maxEntries = 4096) : m_maxEntries(maxEntries) {}

    std::shared_ptr<const Entry> find(std::uint64_t key) const;
    /// Stores the entry under the key unless one is there already (that one stays). A full
    /// cache is emptied first: statements that keep coming back are soon cached again, and no
    /// bookkeeping of their use is needed.
    void insert(std::uint64_t key, Entry entry);
    std::size_t size() const;
    std::size_t maxEntries() const noexcept { return m_maxEntries; }
    void clear();

private:
    const std::size_t m_maxEntries;
    mutable std::int32_t m_lock = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<const Entry>> m_entries;
};

} // namespace correlation
