#pragma once

#include <resourceattributes/ResourceAttributeTypes.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace resourceattributes {

struct ResourceAttributeRecord {
    std::string key;
    /// UTF-8.
    std::string value;
    Domain domain = Domain::predefined;
    Realm realm = Realm::General;
    /// 0 for every record added here; copied with the record.
    std::uint64_t reserved = 0;
    Source source = Source::unknown;
    /// Follows from the key (categoryOfKey).
    Category category = Category::unspecified;
    std::uint8_t priority = 0;
};

/// primaryQuarnTag for "primary_tags." keys, varnholdexID for "zq.varnholdex." keys,
/// primaryQuarnField for the ten primary field keys, else unspecified.
Category categoryOfKey(std::string_view key) noexcept;

/// A flat list of attribute records with their metadata, in insertion order and by key (equal
/// keys allowed, in insertion order). Filled once, then shared read-only; not locked.
class ResourceAttributeStorage {
public:
    using const_iterator = std::vector<ResourceAttributeRecord>::const_iterator;

    /// False for an empty key or value; otherwise appends the record (category from the key).
    bool add(Domain domain, const std::string& key, Realm realm, const std::string& utf8Value,
             std::uint8_t priority, Source source);
    bool contains(const std::string& key) const { return m_byKey.contains(key); }
    /// The records of the key, in insertion order.
    std::vector<const ResourceAttributeRecord*> findAll(const std::string& key) const;

    std::size_t size() const noexcept { return m_records.size(); }
    bool empty() const noexcept { return m_records.empty(); }
    const_iterator begin() const noexcept { return m_records.begin(); }
    const_iterator end() const noexcept { return m_records.end(); }

private:
    std::vector<ResourceAttributeRecord> m_records;
    /// Key to position in m_records; a multimap keeps equal keys in insertion order.
    std::multimap<std::string, std::size_t, std::less<>> m_byKey;
};

} // namespace resourceattributes
