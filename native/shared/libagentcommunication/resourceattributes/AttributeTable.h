#pragma once

#include <basics/string/EncodedString.h>
#include <resourceattributes/ResourceAttributeTypes.h>

#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>

namespace resourceattributes {

/// The key prefix of primary tags (the rest of the key is the tag name).
inline constexpr std::string_view PRIMARY_TAG_PREFIX = "primary_tags.";

/// One value of a key, valid in one realm.
struct AttributeValue {
    Realm realm = Realm::General;
    basics::string::EncodedString value;
};

/// How a value joins the values a key already has.
enum class InsertMode : std::uint8_t {
    /// Refused when the key has a value of the same realm.
    keepExisting = 0,
    /// Takes the place of the first value of the same realm.
    replaceRealm = 1,
    /// Refused only when the same value is there in the same realm.
    addValue = 2,
};

/// The value's text in UTF-8; nothing when its CCSID cannot be converted.
std::optional<std::string> utf8TextOf(const basics::string::EncodedString& value);

/// Keys beginning with "primary_tags." first, then those beginning with "zq.", then the rest;
/// plain byte order within each group.
bool primaryFirstLess(std::string_view a, std::string_view b) noexcept;

/// Keys with their values, ordered by key; a key's values are ordered by realm (the same
/// realm's values next to each other), then by the encoded string's order. A key is present
/// only with at least one value. Not locked: filled by one thread, then only read.
class AttributeTable {
public:
    /// Orders the values by realm, and lets a value set be searched by realm alone.
    struct ValueLess {
        using is_transparent = void;
        bool operator()(const AttributeValue& a, const AttributeValue& b) const noexcept
        {
            return a.realm != b.realm ? a.realm < b.realm : a.value < b.value;
        }
        bool operator()(const AttributeValue& a, Realm b) const noexcept { return a.realm < b; }
        bool operator()(Realm a, const AttributeValue& b) const noexcept { return a < b.realm; }
    };

    struct KeyLess {
        bool primaryFirst = false;
        bool operator()(const std::string& a, const std::string& b) const noexcept
        {
            return primaryFirst ? primaryFirstLess(a, b) : a < b;
        }
    };

    using Values = std::multiset<AttributeValue, ValueLess>;
    using Map = std::map<std::string, Values, KeyLess>;
    using Range = std::ranges::subrange<Values::const_iterator>;

    /// primaryFirst chooses primaryFirstLess as the key order instead of plain byte order.
    explicit AttributeTable(bool primaryFirst = false) : m_map(KeyLess{primaryFirst}) {}

    /// False for an empty value text and when the mode refuses the value. A value equal to
    /// values already there goes after them.
    bool insert(const std::string& key, const AttributeValue& value, InsertMode mode);
    void erase(const std::string& key) { m_map.erase(key); }
    /// The key's values, or null.
    const Values* find(const std::string& key) const;
    bool contains(const std::string& key) const { return m_map.contains(key); }
    const Map& entries() const noexcept { return m_map; }
    std::size_t size() const noexcept { return m_map.size(); }

    /// The values of the highest realm present.
    static Range mostSpecificRange(const Values& values);
    /// The values of the lowest realm present.
    static Range mostGeneralRange(const Values& values);
    /// The values of the realm; empty when it has none.
    static Range realmRange(const Values& values, Realm realm);
    /// The values of the realm, else those of the highest realm below it that has values;
    /// never those of a more specific realm.
    static Range realmRangeWithFallback(const Values& values, Realm realm);

private:
    Map m_map;
};

} // namespace resourceattributes
