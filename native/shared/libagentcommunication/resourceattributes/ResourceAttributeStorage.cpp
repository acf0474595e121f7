/*
 * Appends attribute records to a vector and indexes them by key in a multimap that holds
 * positions. Each add changes both together, and a lookup goes from the key through the positions
 * to the records.
 */
#include <resourceattributes/ResourceAttributeStorage.h>

#include <agent/resourceattributes/PrimaryFieldsAndTags.h>
#include <resourceattributes/AttributeTable.h>

namespace resourceattributes {

Category categoryOfKey(std::string_view key) noexcept
{
    if (key.starts_with(PRIMARY_TAG_PREFIX)) {
        return Category::primaryQuarnTag;
    }
    // Only this longer prefix gives the varnholdexID category; a key such as "zq.other" goes on to
    // the primary field test.
    if (key.starts_with("zq.varnholdex.")) {
        return Category::varnholdexID;
    }
    return agent::resourceattributes::isPrimaryFieldKey(key) ? Category::primaryQuarnField
                                                             : Category::unspecified;
}

bool ResourceAttributeStorage::add(Domain domain, const std::string& key, Realm realm,
                                   const std::string& utf8Value, std::uint8_t priority,
                                   Source source)
{
    if (key.empty() || utf8Value.empty()) {
        return false;
    }
    ResourceAttributeRecord record;
    record.key = key;
    record.value = utf8Value;
    record.domain = domain;
    record.realm = realm;
    record.source = source;
    record.category = categoryOfKey(key);
    record.priority = priority;
    m_records.push_back(std::move(record));
    try {
        // Positions stay right when the vector grows and moves its records, as pointers would not.
        // The upper bound as hint puts a repeated key behind its equals.
        m_byKey.emplace_hint(m_byKey.upper_bound(key), key, m_records.size() - 1);
    } catch (...) {
        // Without this the record would be iterated and counted but not found by its key.
        m_records.pop_back();
        throw;
    }
    return true;
}

// The pointers go into the vector, so a later add that makes it grow leaves them dangling.
std::vector<const ResourceAttributeRecord*>
ResourceAttributeStorage::findAll(const std::string& key) const
{
    std::vector<const ResourceAttributeRecord*> out;
    const auto [first, last] = m_byKey.equal_range(key);
    for (auto it = first; it != last; ++it) {
        out.push_back(&m_records[it->second]);
    }
    return out;
}

} // namespace resourceattributes
