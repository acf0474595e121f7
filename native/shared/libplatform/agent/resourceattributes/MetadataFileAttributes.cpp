#include <agent/resourceattributes/detail/CollectionSteps.h>

#include <agent/IAgentModule.h>
#include <agent/resourceattributes/PrimaryFieldsAndTags.h>
#include <util/Log.h>
#include <util/ProcessGroupIdResult.h>
#include <zarudazuzidavazir/pg/Enrichment.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace agent::resourceattributes::detail {

namespace {

constexpr int PREDEFINED_CODE = 1;
constexpr int SECTION_HOST_TAGS = 1;
constexpr int SECTION_HOST_CUSTOM_METADATA = 2;

// What the readers' callbacks need; one per collection, used for both sources.
struct MetadataReading {
    CollectionContext& context;
    std::string_view label;
    std::uint8_t priority;
    Source source;
    std::map<std::string, Realm, std::less<>> realms;
    int prefixMode = 0;
};

int addMetadataEntry(MetadataReading* reading, int domainCode, std::string_view key,
                     std::string_view value)
{
    if (reading == nullptr) {
        return 1;
    }
    if (key.empty() && value.empty()) {
        return 0;
    }
    try {
        const Domain domain = domainCode == PREDEFINED_CODE ? Domain::predefined
                                                            : Domain::customerDefined;
        const auto realm = reading->realms.find(key);
        const AttributeDescriptor descriptor{
            domain, realm != reading->realms.end() ? realm->second : Realm::Host,
            reading->priority, reading->source};
        const std::string keyText(key);
        if (addAttribute(reading->context.sink, keyText, value, descriptor) &&
            util::Log::isLoggable(reading->context.debug, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(reading->context.debug, util::Log::LEVEL_DEBUG,
                                    "Resource Attribute from {}: [{}:{}:{}]", reading->label,
                                    ::resourceattributes::name(domain), keyText,
                                    loggableValue(keyText, value));
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

int onEnrichmentEntry(int domainCode, const char* keyBegin, const char* keyEnd,
                      const char* valueBegin, const char* valueEnd, void* user)
{
    return addMetadataEntry(static_cast<MetadataReading*>(user), domainCode,
                            std::string_view(keyBegin, static_cast<std::size_t>(keyEnd - keyBegin)),
                            std::string_view(valueBegin,
                                             static_cast<std::size_t>(valueEnd - valueBegin)));
}

int onHostEntry(int domainCode, int section, const char* keyBegin, const char* keyEnd,
                const char* valueBegin, const char* valueEnd, void* user)
{
    auto* reading = static_cast<MetadataReading*>(user);
    const std::string_view key(keyBegin, static_cast<std::size_t>(keyEnd - keyBegin));
    const std::string_view value(valueBegin, static_cast<std::size_t>(valueEnd - valueBegin));
    if (reading == nullptr ||
        (section != SECTION_HOST_TAGS && section != SECTION_HOST_CUSTOM_METADATA)) {
        return addMetadataEntry(reading, domainCode, key, value);
    }
    try {
        switch (reading->prefixMode) {
        case 0:
            // Only keys that may become primary leave these sections unprefixed.
            return isPrimaryFieldOrTagKey(key) ? addMetadataEntry(reading, domainCode, key, value)
                                               : 0;
        case 1: {
            const std::string prefixed =
                (section == SECTION_HOST_TAGS ? "host.tags." : "host.custom_metadata.") +
                std::string(key);
            return addMetadataEntry(reading, domainCode, prefixed, value) |
                   addMetadataEntry(reading, domainCode, key, value);
        }
        default:
            return addMetadataEntry(reading, domainCode, key, value);
        }
    } catch (...) {
        return 1;
    }
}

void readHostMetadata(MetadataReading& reading)
{
    reading.label = "Host File";
    reading.priority = 60;
    reading.source = Source::hostFile;
    reading.realms.clear();
    (void)pg_readHostMetadata(&onHostEntry, &reading);
}

} // namespace

void addMetadataFileAttributes(CollectionContext& context, bool readHostFile, bool prioritizeHost,
                               int hostPrefixMode)
{
    MetadataReading reading{context, {}, 0, Source::unknown, {}, hostPrefixMode};
    if (readHostFile && prioritizeHost) {
        readHostMetadata(reading);
    }
    if (const ProcessGroupIdResult* result = context.agent.getProcessGroupIdResult()) {
        reading.label = "Enrichment Metadata";
        reading.priority = 50;
        reading.source = Source::enrichmentMetadata;
        reading.realms = {{"zq.entity.kubernetes_cluster", Realm::Container},
                          {"zq.entity.process_group_instance", Realm::Process},
                          {"zq.entity.process_group", Realm::Process}};
        PgEnrichmentIds ids{};
        ids.hostId = result->hostId;
        ids.groupId = result->groupId;
        ids.groupInstanceId = result->groupInstanceId;
        const std::string hostGroup(result->hostGroup,
                                    ::strnlen(result->hostGroup, sizeof result->hostGroup));
        ids.hostGroup = hostGroup.c_str();
        (void)pg_readEnrichmentMetadata(&ids, &onEnrichmentEntry, &reading);
    }
    if (readHostFile && !prioritizeHost) {
        readHostMetadata(reading);
    }
}

} // namespace agent::resourceattributes::detail
