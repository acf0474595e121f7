#include <agent/resourceattributes/ResourceAttributes.h>

#include <agent/resourceattributes/PrimaryFieldsAndTags.h>

#include <util/Log.h>
#include <util/Masking.h>

#include <functional>
#include <initializer_list>
#include <optional>

namespace agent::resourceattributes {

namespace {

using Range = AttributeTable::Range;
using Values = AttributeTable::Values;
using Selector = std::function<Range(const Values&)>;

Selector byGenerality(bool mostGeneral)
{
    return mostGeneral ? &AttributeTable::mostGeneralRange : &AttributeTable::mostSpecificRange;
}

Selector byRealm(Realm realm, bool fallback)
{
    return [realm, fallback](const Values& values) {
        return fallback ? AttributeTable::realmRangeWithFallback(values, realm)
                        : AttributeTable::realmRange(values, realm);
    };
}

const AttributeValue* firstOf(std::initializer_list<const AttributeTable*> tables,
                              const std::string& key, const Selector& select)
{
    for (const AttributeTable* table : tables) {
        if (const Values* values = table->find(key)) {
            const Range range = select(*values);
            if (!range.empty()) {
                return &*range.begin();
            }
        }
    }
    return nullptr;
}

void appendRange(ResourceAttributes::Entries& out, const std::string& key, const Range& range,
                 bool allValues)
{
    for (const AttributeValue& value : range) {
        out.emplace_back(key, &value);
        if (!allValues) {
            return;
        }
    }
}

ResourceAttributes::Entries collect(std::initializer_list<const AttributeTable*> tables,
                                    const std::string& prefix, const Selector& select,
                                    bool allValues)
{
    std::size_t keys = 0;
    for (const AttributeTable* table : tables) {
        keys += table->size();
    }
    ResourceAttributes::Entries out;
    out.reserve(keys);
    for (const AttributeTable* table : tables) {
        for (const auto& [key, values] : table->entries()) {
            // The secondary order does not keep keys of one prefix together, so every key is
            // tested.
            if (key.starts_with(prefix)) {
                appendRange(out, key, select(values), allValues);
            }
        }
    }
    return out;
}

/// The value as UTF-8, or nothing (with the warning) when it cannot be converted.
std::optional<std::string> utf8Of(util::Log* log, const std::string& key,
                                  const basics::string::EncodedString& value)
{
    std::optional<std::string> text = ::resourceattributes::utf8TextOf(value);
    if (!text && util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "Cannot convert Primary Quarn Field '{}' to UTF8: '{}'", key,
                                value.text());
    }
    return text;
}

} // namespace

bool ResourceAttributes::add(bool secondary, const std::string& key, const AttributeValue& value,
                             InsertMode mode)
{
    if (key.empty() || value.value.empty()) {
        return false;
    }
    const bool primaryTag = key.starts_with(::resourceattributes::PRIMARY_TAG_PREFIX);
    AttributeTable& target = secondary ? m_secondary : m_primary;
    bool charge = false;
    if (!secondary) {
        if (m_secondary.contains(key)) {
            // Moving a key up to the primary table costs nothing.
            m_secondary.erase(key);
        } else {
            charge = primaryTag && !m_primary.contains(key);
        }
    } else {
        if (m_primary.contains(key)) {
            return false;
        }
        charge = primaryTag && !m_secondary.contains(key);
    }
    if (charge) {
        if (m_primaryTagBudget <= 0) {
            return false;
        }
        --m_primaryTagBudget;
    }
    return target.insert(key, value, mode);
}

const AttributeValue* ResourceAttributes::findAttribute(const std::string& key,
                                                        bool mostGeneral) const
{
    return firstOf({&m_primary, &m_secondary}, key, byGenerality(mostGeneral));
}

const AttributeValue* ResourceAttributes::findAttributeForRealm(const std::string& key, Realm realm,
                                                                bool fallback) const
{
    return firstOf({&m_primary, &m_secondary}, key, byRealm(realm, fallback));
}

const AttributeValue* ResourceAttributes::findAttributeForRealm(bool secondary,
                                                                const std::string& key,
                                                                Realm realm, bool fallback) const
{
    return firstOf({secondary ? &m_secondary : &m_primary}, key, byRealm(realm, fallback));
}

ResourceAttributes::Entries ResourceAttributes::getAttributeValues(const std::string& key,
                                                                   bool mostGeneral) const
{
    Entries out;
    const Selector select = byGenerality(mostGeneral);
    for (const AttributeTable* table : {&m_primary, &m_secondary}) {
        if (const Values* values = table->find(key)) {
            appendRange(out, key, select(*values), true);
        }
    }
    return out;
}

ResourceAttributes::Entries ResourceAttributes::collectAttributes(bool mostGeneral,
                                                                  bool allValues) const
{
    return collect({&m_primary, &m_secondary}, {}, byGenerality(mostGeneral), allValues);
}

ResourceAttributes::Entries ResourceAttributes::collectAttributesForRealm(bool secondary,
                                                                          Realm realm,
                                                                          bool fallback,
                                                                          bool allValues) const
{
    return collect({secondary ? &m_secondary : &m_primary}, {}, byRealm(realm, fallback),
                   allValues);
}

ResourceAttributes::Entries
ResourceAttributes::collectAttributesWithPrefix(const std::string& prefix, bool mostGeneral,
                                                bool allValues) const
{
    return collect({&m_primary, &m_secondary}, prefix, byGenerality(mostGeneral), allValues);
}

ResourceAttributes::Entries
ResourceAttributes::collectAttributesWithPrefixForRealm(const std::string& prefix, Realm realm,
                                                        bool fallback, bool allValues) const
{
    return collect({&m_primary, &m_secondary}, prefix, byRealm(realm, fallback), allValues);
}

ResourceAttributes::Entries
ResourceAttributes::collectAttributesWithPrefixForRealm(bool secondary, const std::string& prefix,
                                                        Realm realm, bool fallback,
                                                        bool allValues) const
{
    return collect({secondary ? &m_secondary : &m_primary}, prefix, byRealm(realm, fallback),
                   allValues);
}

ResourceAttributes::PrimaryFieldsAndTags
ResourceAttributes::getPrimaryFieldsAndTags(util::Log* log) const
{
    const Entries tags = collectAttributesWithPrefix(
        std::string(::resourceattributes::PRIMARY_TAG_PREFIX), false, false);
    PrimaryFieldsAndTags out;
    out.reserve(tags.size() + 6);
    for (const std::string_view field : PRIMARY_FIELD_KEYS) {
        const std::string key(field);
        if (const AttributeValue* value = findAttribute(key, false)) {
            if (auto text = utf8Of(log, key, value->value)) {
                out.emplace_back(key, std::move(*text));
            }
        }
    }
    for (const auto& [key, value] : tags) {
        if (auto text = utf8Of(log, key, value->value)) {
            out.emplace_back(key, std::move(*text));
        }
    }
    return out;
}

std::string_view loggableValue(std::string_view key, std::string_view value) noexcept
{
    try {
        return util::isSecretSettingName(key) ? "<hidden>" : value;
    } catch (...) {
        return "<hidden>";
    }
}

namespace {

void appendAttributeTable(std::string& out, const AttributeTable& table)
{
    out += '{';
    bool first = true;
    for (const auto& [key, values] : table.entries()) {
        for (const AttributeValue& value : values) {
            if (!first) {
                out += ", ";
            }
            first = false;
            fmt::format_to(std::back_inserter(out), "{}={}@{}", key,
                           loggableValue(key, value.value.text()), value.realm);
        }
    }
    out += '}';
}

} // namespace

std::string toString(const ResourceAttributes& attributes)
{
    std::string out =
        fmt::format("{{\"free\": {}, \"predefined\": ", attributes.getPrimaryTagBudget());
    appendAttributeTable(out, attributes.primary());
    out += ", \"customer\": ";
    appendAttributeTable(out, attributes.secondary());
    out += '}';
    return out;
}

} // namespace agent::resourceattributes
