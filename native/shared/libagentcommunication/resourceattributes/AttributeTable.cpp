/*
 * Keeps each key's values in a set ordered by realm and picks out the run of values that belongs
 * to one realm. An insert finds or creates the key's set, and the mode has a say only when the key
 * was there before. The range functions work on such a set, as found in the table, and return
 * iterators into it, so a range is usable only while the values it covers stay in place.
 */
#include <resourceattributes/AttributeTable.h>

#include <basics/encoding/conversion/UtfConversionException.h>
#include <util/encoding/convert/Convert.h>

#include <iterator>

namespace resourceattributes {

namespace {

int groupOf(std::string_view key) noexcept
{
    if (key.starts_with(PRIMARY_TAG_PREFIX)) {
        return 0;
    }
    return key.starts_with("zq.") ? 1 : 2;
}

} // namespace

std::optional<std::string> utf8TextOf(const basics::string::EncodedString& value)
{
    // Text already marked as UTF-8 is returned as it stands, without a check of its bytes.
    if (value.ccsid() == util::ccsid::UTF8) {
        return value.text();
    }
    try {
        return util::encoding::convert::to(basics::string::EncodedStringView(value),
                                           util::ccsid::UTF8)
            .text();
    } catch (const basics::encoding::conversion::UtfConversionException&) {
        return std::nullopt;
    }
}

// The group decides before the text does: "primary_tags.z" (group 0) comes before "zq.a" (group
// 1), and that before "a" (group 2).
bool primaryFirstLess(std::string_view a, std::string_view b) noexcept
{
    const int groupA = groupOf(a);
    const int groupB = groupOf(b);
    return groupA != groupB ? groupA < groupB : a < b;
}

bool AttributeTable::insert(const std::string& key, const AttributeValue& value, InsertMode mode)
{
    // This must come before try_emplace, which would otherwise leave a new key with no values
    // behind.
    if (value.value.empty()) {
        return false;
    }
    auto [node, created] = m_map.try_emplace(key);
    Values& values = node->second;
    // A key just created has no values, so no mode could refuse or replace anything.
    if (!created) {
        switch (mode) {
        case InsertMode::addValue: {
            const auto [first, last] = values.equal_range(value);
            if (first != last) {
                return false;
            }
            break;
        }
        case InsertMode::keepExisting:
            if (values.contains(value.realm)) {
                return false;
            }
            break;
        case InsertMode::replaceRealm: {
            // Only the first of the realm's values makes way; the others stay.
            const auto first = values.lower_bound(value.realm);
            if (first != values.end() && first->realm == value.realm) {
                values.erase(first);
            }
            break;
        }
        }
    }
    values.insert(value);
    return true;
}

const AttributeTable::Values* AttributeTable::find(const std::string& key) const
{
    const auto found = m_map.find(key);
    return found == m_map.end() ? nullptr : &found->second;
}

AttributeTable::Range AttributeTable::mostSpecificRange(const Values& values)
{
    // The set is ordered by realm, so its last value has the highest one. An empty set has no last
    // value to look at.
    return values.empty() ? Range{values.end(), values.end()}
                          : realmRange(values, std::prev(values.end())->realm);
}

AttributeTable::Range AttributeTable::mostGeneralRange(const Values& values)
{
    return values.empty() ? Range{values.end(), values.end()}
                          : realmRange(values, values.begin()->realm);
}

AttributeTable::Range AttributeTable::realmRange(const Values& values, Realm realm)
{
    const auto [first, last] = values.equal_range(realm);
    return {first, last};
}

AttributeTable::Range AttributeTable::realmRangeWithFallback(const Values& values, Realm realm)
{
    const auto first = values.lower_bound(realm);
    if (first != values.end() && first->realm == realm) {
        return realmRange(values, realm);
    }
    // Nothing lies below the realm asked for. With values in Host and Technology only, Process
    // falls back to Host, while General ends here with an empty range.
    if (first == values.begin()) {
        return {values.end(), values.end()};
    }
    return realmRange(values, std::prev(first)->realm);
}

} // namespace resourceattributes
