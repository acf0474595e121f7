/*
 * Gathers attributes from one or two record tables, or from a list of OpenTelemetry pairs, into a
 * container where a later add under the same key wins, so the order of the calls in collect
 * decides which source a key ends up with. The exact-key steps take the first table that holds the
 * key, while the prefix and executable steps walk through both tables and let the second overwrite
 * the first. A collection changes no state of the object.
 */
#include <agent/CorrelationResourceAttributeCollector.h>

#include <correlation/CaptureValue.h>
#include <resourceattributes/ResourceAttributeStorage.h>
#include <util/HashableString.h>
#include <util/Log.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

namespace agent {

namespace {

using Record = ::resourceattributes::ResourceAttributeRecord;

/// The first value of the key in the first table that holds it.
const Record*
findFirst(const std::vector<const ::resourceattributes::ResourceAttributeStorage*>& tables,
          std::string_view key)
{
    // With the tables in the order primary, secondary, a key held by both yields the primary's
    // record. A record with an empty value still counts as found and ends the search.
    for (const auto* table : tables) {
        const auto found = table->findAll(std::string(key));
        if (!found.empty()) {
            return found.front();
        }
    }
    return nullptr;
}

/// Every addition replaces an attribute of the same key; a full container drops it silently.
void addText(correlation::ResourceAttributes& out, std::string_view key, const std::string& value)
{
    (void)out.add(util::HashableString(key),
                  correlation::CaptureValue(util::HashableString(value)));
}

} // namespace

CorrelationResourceAttributeCollector::CorrelationResourceAttributeCollector(
    util::Log* log, std::string language, std::string version,
    util::RuntimeBooleanProperty primaryFieldsDisabled,
    util::RuntimeBooleanProperty topologyEnrichmentDisabled)
    : m_log(log), m_language(std::move(language)), m_version(std::move(version)),
      m_primaryFieldsDisabled(std::move(primaryFieldsDisabled)),
      m_topologyEnrichmentDisabled(std::move(topologyEnrichmentDisabled))
{
}

correlation::ResourceAttributes
CorrelationResourceAttributeCollector::collect(const Storage& primary,
                                               const Storage* secondary) const
{
    // The primary table must come first: findFirst prefers the earlier table, the overwriting
    // loops the later one.
    Tables tables{&primary};
    if (secondary != nullptr) {
        tables.push_back(secondary);
    }
    Out out;
    addTelemetrySdkAttributes(out);
    addProcessExecutableAttributes(out, tables);
    if (!m_topologyEnrichmentDisabled.get()) {
        addPrefixedAttributes(out, tables, TOPOLOGY_PREFIX);
    }
    // With the switch on, this block is skipped and isExcluded also keeps "azure.subscription",
    // "azure.location" and "azure.resource.group" out of the later text step, which lists them
    // again.
    if (!m_primaryFieldsDisabled.get()) {
        addPrefixedAttributes(out, tables, PRIMARY_TAGS_PREFIX);
        addStringAttributes(out, tables, PRIMARY_FIELDS);
    }
    addIntegerAttributes(out, tables);
    addStringAttributes(out, tables, STRING_ATTRIBUTES);
    return out;
}

correlation::ResourceAttributes CorrelationResourceAttributeCollector::collectFromOpenTelemetry(
    const OpenTelemetryPairs* list) const
{
    Out out;
    if (list == nullptr) {
        return out;
    }
    for (const auto& [key, value] : *list) {
        if (key.empty() || value.empty()) {
            continue;
        }
        (void)out.add(key, correlation::CaptureValue(value));
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                    "CorrelationResourceAttributeCollector: Got Resource Attribute "
                                    "from OTEL Env Vars [{}:{}]",
                                    key.text(), value.text());
        }
    }
    return out;
}

bool CorrelationResourceAttributeCollector::parseInteger(std::string_view text,
                                                         std::int64_t& value) noexcept
{
    // from_chars takes an optional "-" and digits, never "+" or blanks; the whole text must go.
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    // "-42" gives -42. "42 " stops before the blank and fails, and "9223372036854775808" is out of
    // range. On "12x" the value is already set to 12 although the result is false, so callers must
    // go by the result.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    return ec == std::errc() && ptr == end;
}

bool CorrelationResourceAttributeCollector::isExcluded(std::string_view key) const
{
    return m_primaryFieldsDisabled.get() &&
           std::find(PRIMARY_FIELDS.begin(), PRIMARY_FIELDS.end(), key) != PRIMARY_FIELDS.end();
}

void CorrelationResourceAttributeCollector::addTelemetrySdkAttributes(Out& out) const
{
    addText(out, "telemetry.sdk.language", m_language);
    addText(out, "telemetry.sdk.name", "sorbanix");
    addText(out, "telemetry.sdk.version", m_version);
}

void CorrelationResourceAttributeCollector::addProcessExecutableAttributes(
    Out& out, const Tables& tables) const
{
    // Each table's value in turn: the secondary table's is the one that stays.
    for (const auto* table : tables) {
        // A key may have several records from different realms; the first one of the Process realm
        // is taken. A table without such a record leaves the earlier table's value in place.
        for (const std::string_view key : {"process.executable.name", "process.executable.path"}) {
            for (const Record* record : table->findAll(std::string(key))) {
                if (record->realm == ::resourceattributes::Realm::Process) {
                    addText(out, key, record->value);
                    break;
                }
            }
        }
    }
}

void CorrelationResourceAttributeCollector::addPrefixedAttributes(Out& out, const Tables& tables,
                                                                  std::string_view prefix) const
{
    for (const auto* table : tables) {
        // The set is per table: the first record of a key wins within a table, the later table
        // wins across tables. With the values 1 and 2 in the primary and 3 in the secondary, 1 is
        // added, 2 is skipped and 3 replaces 1.
        std::set<std::string, std::less<>> seen;
        for (const Record& record : *table) {
            if (!record.key.starts_with(prefix) || !seen.insert(record.key).second ||
                isExcluded(record.key)) {
                continue;
            }
            addText(out, record.key, record.value);
        }
    }
}

template <std::size_t N>
void CorrelationResourceAttributeCollector::addStringAttributes(
    Out& out, const Tables& tables, const std::array<std::string_view, N>& keys) const
{
    for (const std::string_view key : keys) {
        if (isExcluded(key)) {
            continue;
        }
        if (const Record* record = findFirst(tables, key)) {
            addText(out, key, record->value);
        }
    }
}

void CorrelationResourceAttributeCollector::addIntegerAttributes(Out& out,
                                                                 const Tables& tables) const
{
    for (const std::string_view key : INTEGER_ATTRIBUTES) {
        // The first hit decides: if its text is no number, the key is left out, even when the
        // secondary table holds a usable value.
        const Record* record = findFirst(tables, key);
        if (record == nullptr || isExcluded(key)) {
            continue;
        }
        std::int64_t value = 0;
        if (!parseInteger(record->value, value)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "Skipping resource attribute [{}: '{}'] (int parse failed)",
                                    key, record->value);
            continue;
        }
        (void)out.add(util::HashableString(key), correlation::CaptureValue(value));
    }
}

} // namespace agent
