#pragma once

#include <resourceattributes/AttributeTable.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::resourceattributes {

using ::resourceattributes::AttributeTable;
using ::resourceattributes::AttributeValue;
using ::resourceattributes::InsertMode;
using ::resourceattributes::Realm;

/// The collected resource attributes of the process in two tables: the primary one (predefined
/// attributes, plain key order) and the secondary one (customer-defined attributes, primary tags
/// and "zq." keys first). A key is never in both. Lookups search the primary table first.
/// Filled by one thread, then shared and only read: the value pointers of lookups stay valid
/// while the object lives.
class ResourceAttributes {
public:
    using Entry = std::pair<std::string, const AttributeValue*>;
    using Entries = std::vector<Entry>;
    /// The reported primary fields and tags, UTF-8 keys and values.
    using PrimaryFieldsAndTags = std::vector<std::pair<std::string, std::string>>;

    /// primaryTagBudget: how many distinct primary tag keys may still be added (0 or less: none).
    explicit ResourceAttributes(std::int32_t primaryTagBudget)
        : m_primaryTagBudget(primaryTagBudget)
    {
    }

    /// Adds to the secondary or the primary table. Refused (false) for an empty key or value, for
    /// a secondary key the primary table holds, and for a new primary tag key beyond the budget.
    /// A primary add takes a key out of the secondary table with all its values, at no charge.
    bool add(bool secondary, const std::string& key, const AttributeValue& value, InsertMode mode);

    /// The first value of the key's most general (or most specific) realm; null when none.
    const AttributeValue* findAttribute(const std::string& key, bool mostGeneral) const;
    /// The first value of the realm (or, with fallback, of the nearest more general realm).
    const AttributeValue* findAttributeForRealm(const std::string& key, Realm realm,
                                                bool fallback) const;
    /// The same in one table only: the secondary one when secondary is true, else the primary.
    const AttributeValue* findAttributeForRealm(bool secondary, const std::string& key,
                                                Realm realm, bool fallback) const;
    /// Every value of the chosen range of the key, of both tables in turn.
    Entries getAttributeValues(const std::string& key, bool mostGeneral) const;

    Entries collectAttributes(bool mostGeneral, bool allValues) const;
    /// From the secondary table when secondary is true, else from the primary table.
    Entries collectAttributesForRealm(bool secondary, Realm realm, bool fallback,
                                      bool allValues) const;
    /// Keys beginning with the prefix (an empty prefix matches every key).
    Entries collectAttributesWithPrefix(const std::string& prefix, bool mostGeneral,
                                        bool allValues) const;
    Entries collectAttributesWithPrefixForRealm(const std::string& prefix, Realm realm,
                                                bool fallback, bool allValues) const;
    /// The same in one table only, in that table's order.
    Entries collectAttributesWithPrefixForRealm(bool secondary, const std::string& prefix,
                                                Realm realm, bool fallback,
                                                bool allValues) const;

    /// The primary fields in their fixed order, then the primary tags; a value that does not
    /// convert to UTF-8 is left out with a warning.
    PrimaryFieldsAndTags getPrimaryFieldsAndTags(util::Log* log) const;

    std::int32_t getPrimaryTagBudget() const noexcept { return m_primaryTagBudget; }
    const AttributeTable& primary() const noexcept { return m_primary; }
    const AttributeTable& secondary() const noexcept { return m_secondary; }

private:
    std::int32_t m_primaryTagBudget;
    AttributeTable m_primary{false};
    AttributeTable m_secondary{true};
};

/// The value as a log line may show it: "<hidden>" when the key speaks of a token, password,
/// secret or key (attribute values come from the environment, files and the server).
std::string_view loggableValue(std::string_view key, std::string_view value) noexcept;

/// {"free": <budget>, "predefined": {<key>=<value>@<realm>, …}, "customer": {…}}: every value
/// of both tables in their order, secret values hidden as loggableValue hides them.
std::string toString(const ResourceAttributes& attributes);

} // namespace agent::resourceattributes

template <>
struct fmt::formatter<agent::resourceattributes::ResourceAttributes>
    : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const agent::resourceattributes::ResourceAttributes& attributes,
                FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::formatter<std::string_view>::format(toString(attributes), ctx);
    }
};
