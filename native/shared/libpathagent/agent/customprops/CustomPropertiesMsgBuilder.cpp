#include <agent/customprops/CustomPropertiesMsgBuilder.h>

#include <agent/config/structured/ApplicationAttributes.h>
#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/Log.h>
#include <util/ProcessGroupIdResult.h>
#include <util/SplitKeyValuePairs.h>
#include <virtualization/cloud/gce/DetectGce.h>
#include <virtualization/paas/cf/CloudFoundry.h>
#include <virtualization/paas/kubernetes/Kubernetes.h>

#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include <customprops/ApplicationVersion.pb-c.h>
#include <customprops/AutoTagKey.pb-c.h>
#include <customprops/CustomEntityProperties.pb-c.h>
#include <customprops/CustomPgMetadata.pb-c.h>
#include <customprops/CustomProperty.pb-c.h>
#include <me/MEIdProto.pb-c.h>
#include <technologies/Technology.pb-c.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace agent::customprops {

namespace {

using communication::MessageAllocator;
using communication::MessageBase;
using communication::RepeatedGrowth;
using communication::UnpackedMessagePointer;

constexpr std::uint16_t UTF8_CCSID = 1209;
constexpr Protocols__Global__AUTOTAGCONTEXT NO_TAG_CONTEXT =
    PROTOCOLS__GLOBAL__AUTO__TAG__CONTEXT__AUTO_TAG_CONTEXT_UNKNOWN;
constexpr Protocols__Global__CUSTOMPGMETADATASOURCE NO_METADATA_SOURCE =
    PROTOCOLS__GLOBAL__CUSTOM__PG__METADATA__SOURCE__CUSTOM_PG_METADATA_SOURCE_UNKNOWN;
constexpr Protocols__Global__CUSTOMPGMETADATASOURCE ENV_VARIABLE_SOURCE =
    PROTOCOLS__GLOBAL__CUSTOM__PG__METADATA__SOURCE__CUSTOM_PG_METADATA_SOURCE_ENV_VARIABLE;

/// The App Engine variables; all of them must be set, all but the memory size are sent.
constexpr const char* APP_ENGINE_REQUIRED[] = {"GAE_INSTANCE", "GAE_MEMORY_MB", "GAE_SERVICE",
                                               "GAE_VERSION", "GOOGLE_CLOUD_PROJECT"};
constexpr const char* APP_ENGINE_SENT[] = {"GAE_INSTANCE", "GAE_SERVICE", "GAE_VERSION",
                                           "GOOGLE_CLOUD_PROJECT"};

template <class T, void (*Init)(T*)>
UnpackedMessagePointer<T> newRecord(MessageAllocator& allocator)
{
    return UnpackedMessagePointer<T>(communication::Message<T, Init>::create(allocator));
}

Protocols__Dispatching__String* utf8String(MessageAllocator& allocator, std::string_view text)
{
    return MessageBase::createString(allocator, text.data(), text.size(), UTF8_CCSID);
}

/// A group of properties for one monitored entity, appended to the message, which owns it.
Customprops__CustomEntityProperties& appendGroup(MessageAllocator& allocator,
                                                 Customprops__CustomProperties& message,
                                                 Me__METypeProto type, std::uint64_t id)
{
    auto group =
        newRecord<Customprops__CustomEntityProperties, customprops__custom_entity_properties__init>(
            allocator);
    group->meid = communication::Message<Me__MEIdProto, me__meid_proto__init>::create(allocator);
    group->meid->metype = type;
    group->meid->longid = id;
    Customprops__CustomEntityProperties& added = *group;
    MessageBase::appendRepeated(allocator, message.customentityproperties,
                                message.n_customentityproperties, group);
    return added;
}

/// A new property of the group, which owns it already.
Customprops__CustomProperty& appendProperty(MessageAllocator& allocator,
                                            Customprops__CustomEntityProperties& group,
                                            Me__MEAttributeProto attribute)
{
    auto property =
        newRecord<Customprops__CustomProperty, customprops__custom_property__init>(allocator);
    property->has_meattribute = 1;
    property->meattribute = attribute;
    Customprops__CustomProperty& added = *property;
    MessageBase::appendRepeated(allocator, group.properties, group.n_properties, property);
    return added;
}

void appendAutoTags(MessageAllocator& allocator, Customprops__CustomEntityProperties& group,
                    const KeyValueMap& tags, Protocols__Global__AUTOTAGCONTEXT context)
{
    for (const auto& [key, value] : tags) {
        Customprops__CustomProperty& property =
            appendProperty(allocator, group, ME__MEATTRIBUTE_PROTO__AUTO_TAGS_V2);
        property.autotagkey =
            communication::Message<Customprops__AutoTagKey,
                                   customprops__auto_tag_key__init>::create(allocator);
        property.autotagkey->autotagcontext = context;
        property.autotagkey->key = utf8String(allocator, key);
        property.value = utf8String(allocator, cutValue(value));
    }
}

void appendMetadata(MessageAllocator& allocator, Customprops__CustomEntityProperties& group,
                    const KeyValueMap& metadata, Protocols__Global__CUSTOMPGMETADATASOURCE source)
{
    for (const auto& [key, value] : metadata) {
        Customprops__CustomProperty& property =
            appendProperty(allocator, group, ME__MEATTRIBUTE_PROTO__CUSTOM_PG_METADATA);
        property.custompgmetadatavalue =
            communication::Message<Customprops__CustomPgMetadata,
                                   customprops__custom_pg_metadata__init>::create(allocator);
        property.custompgmetadatavalue->source = source;
        property.custompgmetadatavalue->key = utf8String(allocator, key);
        property.custompgmetadatavalue->value = utf8String(allocator, cutValue(value));
    }
}

/// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot start one.
std::size_t sequenceLength(unsigned char lead) noexcept
{
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xC0) {
        return 0; // a continuation byte
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    if (lead < 0xF8) {
        return 4;
    }
    return 0; // five or six bytes announced, or 0xFE and 0xFF
}

enum class Platform { NONE, CLOUD_FOUNDRY, KUBERNETES };

} // namespace

std::string_view cutValue(std::string_view value) noexcept
{
    if (value.size() <= VALUE_LIMIT) {
        return value;
    }
    std::size_t end = 0;
    for (std::size_t characters = 0; characters < VALUE_LIMIT && end < value.size(); ++characters) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(value[end]));
        if (length == 0 || length > value.size() - end) {
            break;
        }
        end += length;
    }
    return value.substr(0, end);
}

KeyValueMap parseEnvironmentTags(const std::string& text)
{
    KeyValueMap tags;
    for (auto& [key, value] : util::splitKeyValuePairs(text, " ", "=")) {
        tags.emplace(std::move(key), std::move(value)); // a key seen before keeps its value
    }
    return tags;
}

PlatformLabelReaders platformLabelReaders()
{
    PlatformLabelReaders readers;
    readers.cloudFoundry = [](KeyValueMap& labels, KeyValueMap& annotations) {
        virtualization::paas::cf::getLabelsAndAnnotations(labels, annotations);
    };
    readers.kubernetes = [](const std::atomic_bool& abort, const char* podName, KeyValueMap& labels,
                            KeyValueMap& annotations) {
        virtualization::paas::kubernetes::getLabelsAndAnnotations(abort, podName, labels,
                                                                  annotations);
    };
    readers.googleComputeEngine = [](const std::atomic_bool& abort, util::Log* log,
                                     std::vector<std::string>& tags, KeyValueMap& attributes) {
        if (!virtualization::cloud::gce::getTagsAndAttributes(abort, log, tags, attributes)) {
            return false;
        }
        // An App Engine flexible setting of the instance, not metadata of the process group.
        attributes.erase("gae_publish_ports");
        return true;
    };
    return readers;
}

struct CustomPropertiesMsgBuilder::PlatformLabels {
    KeyValueMap labels;
    KeyValueMap annotations;
    Protocols__Global__AUTOTAGCONTEXT context = NO_TAG_CONTEXT;
    Protocols__Global__CUSTOMPGMETADATASOURCE source = NO_METADATA_SOURCE;
};

CustomPropertiesMsgBuilder::CustomPropertiesMsgBuilder(
    const ::ProcessGroupIdResult* processGroupIdResult, util::Log* log,
    PlatformLabelReaders readers)
    : m_processGroupIdResult(processGroupIdResult), m_log(log),
      m_environmentTags(parseEnvironmentTags(util::environment::getPrefixedVariable("TAGS"))),
      m_readers(std::move(readers))
{
    for (auto& [key, value] : config::structured::buildApplicationAttributes(
             config::structured::APPLICATION_ATTRIBUTES_BY_PRIMARY_NAME)) {
        m_environmentTags.emplace(key, std::move(value));
    }
    try {
        if (m_readers.cloudFoundry) {
            m_readers.cloudFoundry(m_cloudFoundryLabels, m_cloudFoundryAnnotations);
        }
    } catch (const std::exception&) {
        // There is no log to tell it yet; what was read stays.
    }
}

void CustomPropertiesMsgBuilder::init(util::Log* log, KeyValueMap customProperties,
                                      util::RuntimeBooleanProperty debugLog)
{
    m_log = log;
    m_customProperties = std::move(customProperties);
    m_debugLog = std::move(debugLog);
}

Customprops__CustomProperties* CustomPropertiesMsgBuilder::createProcessGroupTechnologies(
    MessageAllocator& allocator, const std::vector<ProcessGroupTechnology>& technologies) const
{
    auto message =
        newRecord<Customprops__CustomProperties, customprops__custom_properties__init>(allocator);
    message->has_contenttype = 1;
    message->contenttype = PROTOCOLS__DISPATCHING__CONTENT__TYPE__CUSTOM_PROPERTIES;
    Customprops__CustomEntityProperties& group = appendGroup(
        allocator, *message, ME__METYPE_PROTO__PROCESS_GROUP_INSTANCE,
        m_processGroupIdResult != nullptr ? m_processGroupIdResult->groupInstanceId : 0);
    for (const ProcessGroupTechnology& entry : technologies) {
        Customprops__CustomProperty& property =
            appendProperty(allocator, group, ME__MEATTRIBUTE_PROTO__PROCESS_GROUP_TECHS);
        property.technologyvalue =
            communication::Message<Technologies__Technology,
                                   technologies__technology__init>::create(allocator);
        Technologies__Technology& technology = *property.technologyvalue;
        technology.tech_case = TECHNOLOGIES__TECHNOLOGY__TECH_KNOWN_TECH;
        technology.knowntech = static_cast<Technologies__KNOWNTECHNOLOGY>(entry.technology);
        technology.edition = MessageBase::createString(allocator, entry.edition);
        technology.version = MessageBase::createString(allocator, entry.version);
    }
    return message.release();
}

CustomPropertiesMsgBuilder::PlatformLabels CustomPropertiesMsgBuilder::readPlatformLabels()
{
    PlatformLabels platform;
    const PgIdItem* marker = util::findProcessGroupItem(
        m_processGroupIdResult,
        {PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME, PG_ID_CALC_INPUT_KEY_KUBERNETES_BASEPODNAME});
    const Platform kind = marker == nullptr ? Platform::NONE
                          : marker->key == PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME
                              ? Platform::CLOUD_FOUNDRY
                              : Platform::KUBERNETES;
    try {
        if (kind == Platform::CLOUD_FOUNDRY) {
            platform.context = PROTOCOLS__GLOBAL__AUTO__TAG__CONTEXT__AUTO_TAG_CONTEXT_CLOUDFOUNDRY;
            platform.source =
                PROTOCOLS__GLOBAL__CUSTOM__PG__METADATA__SOURCE__CUSTOM_PG_METADATA_SOURCE_CLOUDFOUNDRY;
            platform.labels = m_cloudFoundryLabels;
            platform.annotations = m_cloudFoundryAnnotations;
        } else if (kind == Platform::KUBERNETES) {
            platform.context = PROTOCOLS__GLOBAL__AUTO__TAG__CONTEXT__AUTO_TAG_CONTEXT_KUBERNETES;
            platform.source =
                PROTOCOLS__GLOBAL__CUSTOM__PG__METADATA__SOURCE__CUSTOM_PG_METADATA_SOURCE_KUBERNETES_ANNOTATION;
            const PgIdItem* pod = util::findProcessGroupItem(
                m_processGroupIdResult, {PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME});
            if (m_readers.kubernetes) {
                m_readers.kubernetes(m_shutDown, pod != nullptr ? pod->value : nullptr,
                                     platform.labels, platform.annotations);
            }
        } else if (util::isStandalone(m_processGroupIdResult)) {
            platform.context =
                PROTOCOLS__GLOBAL__AUTO__TAG__CONTEXT__AUTO_TAG_CONTEXT_GOOGLE_COMPUTE_ENGINE;
            platform.source =
                PROTOCOLS__GLOBAL__CUSTOM__PG__METADATA__SOURCE__CUSTOM_PG_METADATA_SOURCE_GOOGLE_COMPUTE_ENGINE;
            std::vector<std::string> tags;
            KeyValueMap attributes;
            if (m_readers.googleComputeEngine &&
                m_readers.googleComputeEngine(m_shutDown, m_debugLog.get() ? m_log : nullptr, tags,
                                              attributes)) {
                for (std::string& tag : tags) {
                    platform.labels.emplace(std::move(tag), std::string());
                }
                platform.annotations = std::move(attributes);
            }
        }
    } catch (const std::exception& e) {
        logReadFailure(util::getExceptionMessage(e));
        platform.source = NO_METADATA_SOURCE;
    }
    return platform;
}

void CustomPropertiesMsgBuilder::logReadFailure(const std::string& text)
{
    if (m_debugLog.get()) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG, "CustomPropertiesMsgBuilder: {}",
                                    text);
        }
        return;
    }
    m_readFailureLogged.run([this, &text] {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO, "CustomPropertiesMsgBuilder: {}",
                                    text);
        }
    });
}

CustomPropertiesMsgBuilder::MessagePointer
CustomPropertiesMsgBuilder::addCustomProperties(MessageAllocator& allocator, MessagePointer message)
{
    PlatformLabels platform = readPlatformLabels();

    KeyValueMap appEngine;
    std::optional<std::string> appEngineVersion;
    bool allSet = true;
    for (const char* name : APP_ENGINE_REQUIRED) {
        allSet = allSet && util::getenv(name) != nullptr;
    }
    if (allSet) {
        for (const char* name : APP_ENGINE_SENT) {
            appEngine.emplace(name, util::getenv(name));
        }
        appEngineVersion = util::getenv("GAE_VERSION");
    }

    if (m_environmentTags.empty() && platform.labels.empty() && platform.annotations.empty() &&
        appEngine.empty() && m_customProperties.empty()) {
        return message;
    }
    if (message == nullptr) {
        message.reset(
            communication::Message<Customprops__CustomProperties,
                                   customprops__custom_properties__init>::create(allocator));
    }
    const std::uint64_t groupId =
        m_processGroupIdResult != nullptr ? m_processGroupIdResult->groupId : 0;
    const std::uint64_t instanceId =
        m_processGroupIdResult != nullptr ? m_processGroupIdResult->groupInstanceId : 0;
    for (const auto& [type, id] :
         {std::pair(ME__METYPE_PROTO__PROCESS_GROUP, groupId),
          std::pair(ME__METYPE_PROTO__PROCESS_GROUP_INSTANCE, instanceId)}) {
        if (!m_environmentTags.empty()) {
            appendAutoTags(allocator, appendGroup(allocator, *message, type, id), m_environmentTags,
                           PROTOCOLS__GLOBAL__AUTO__TAG__CONTEXT__AUTO_TAG_CONTEXT_ENVIRONMENT);
        }
        if (!platform.labels.empty()) {
            appendAutoTags(allocator, appendGroup(allocator, *message, type, id), platform.labels,
                           platform.context);
        }
        if (!m_customProperties.empty()) {
            appendMetadata(allocator, appendGroup(allocator, *message, type, id),
                           m_customProperties, ENV_VARIABLE_SOURCE);
        }
        if (!platform.annotations.empty()) {
            appendMetadata(allocator, appendGroup(allocator, *message, type, id),
                           platform.annotations, platform.source);
        }
        if (!appEngine.empty()) {
            appendMetadata(allocator, appendGroup(allocator, *message, type, id), appEngine,
                           ENV_VARIABLE_SOURCE);
        }
    }
    if (appEngineVersion.has_value()) {
        Customprops__CustomProperty& property = appendProperty(
            allocator,
            appendGroup(allocator, *message, ME__METYPE_PROTO__PROCESS_GROUP_INSTANCE, instanceId),
            ME__MEATTRIBUTE_PROTO__RECENT_APPLICATION_VERSIONS);
        property.applicationversion =
            communication::Message<Customprops__ApplicationVersion,
                                   customprops__application_version__init>::create(allocator);
        property.applicationversion->name = utf8String(allocator, "GAE_VERSION");
        property.applicationversion->version = utf8String(allocator, *appEngineVersion);
    }
    return message;
}

} // namespace agent::customprops
