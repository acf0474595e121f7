#include <agent/resourceattributes/ResourceAttributeCollector.h>

#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/config/structured/ApplicationAttributes.h>
#include <agent/resourceattributes/CloudAttributes.h>
#include <agent/resourceattributes/EnrichmentMappings.h>
#include <agent/resourceattributes/PlatformEnvironmentAttributes.h>
#include <agent/resourceattributes/detail/CollectionSteps.h>
#include <util/Log.h>

#include <atomic>

namespace agent::resourceattributes {

namespace {

constexpr const char* DEBUG_SWITCH_NAME = "debugLogResourceAttributesCollectorNative";
constexpr const char* ADDITIONAL_FOR_IDENTIFICATION =
    "optionAdditionalResourceAttributesForIdentificationMsgNative";
constexpr const char* ALLOW_PRIMARY_FIELDS_VIA_TAGS =
    "optionAllowPrimaryQuarnsFieldsViaZqTagsNative";

constexpr AttributeDescriptor OTEL{Domain::customerDefined, Realm::Process, 80,
                                   Source::otelEnvVar};
constexpr AttributeDescriptor CLOUD{Domain::predefined, Realm::Host, 30, Source::cloudDetection};
constexpr AttributeDescriptor DEPLOYMENT{Domain::customerDefined, Realm::General, 20,
                                         Source::kiroDeployment};
constexpr AttributeDescriptor CENTRAL_CONFIG{Domain::customerDefined, Realm::Host, 0,
                                             Source::centralConfigEnrichment};

void debugLine(const CollectionContext& context, const char* format, std::string_view key,
               std::string_view value)
{
    if (util::Log::isLoggable(context.debug, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(context.debug, util::Log::LEVEL_DEBUG, fmt::runtime(format), key,
                                loggableValue(key, value));
    }
}

template <typename... Args>
void debugf(const CollectionContext& context, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(context.debug, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(context.debug, util::Log::LEVEL_DEBUG, format,
                                std::forward<Args>(args)...);
    }
}

bool flag(util::RuntimeConfig& runtime, const char* name, bool defaultValue)
{
    return runtime.registerBoolean(name, defaultValue).get();
}

} // namespace

ResourceAttributeCollector::ResourceAttributeCollector(IAgentModule& agent)
    : m_agent(agent),
      m_debug(agent.getLog(), agent.getRuntimeConfig().registerBoolean(DEBUG_SWITCH_NAME, false)),
      m_additionalForIdentification(
          agent.getRuntimeConfig().registerBoolean(ADDITIONAL_FOR_IDENTIFICATION, true)),
      m_allowPrimaryFieldsViaTags(
          agent.getRuntimeConfig().registerBoolean(ALLOW_PRIMARY_FIELDS_VIA_TAGS, true))
{
}

void ResourceAttributeCollector::collect(ResourceAttributes& set, CollectFor purpose) const
{
    SetSink sink(set);
    collect(sink, purpose);
}

void ResourceAttributeCollector::collect(::resourceattributes::ResourceAttributeStorageBuilder& builder,
                                         CollectFor purpose) const
{
    StorageSink sink(builder);
    collect(sink, purpose);
}

std::shared_ptr<ResourceAttributes>
ResourceAttributeCollector::collectAttributes(CollectFor purpose) const
{
    util::RuntimeConfig& runtime = m_agent.getRuntimeConfig();
    const std::int32_t budget =
        flag(runtime, "debugDisablePrimaryQuarnFieldsAndTagsNative", false)
            ? 0
            : runtime.registerInteger("optionMaxNumPrimaryQuarnTags", 20).get();
    auto set = std::make_shared<ResourceAttributes>(budget);
    collect(*set, purpose);
    return set;
}

std::shared_ptr<::resourceattributes::ResourceAttributeStorage>
ResourceAttributeCollector::collectStorage(CollectFor purpose) const
{
    ::resourceattributes::ResourceAttributeStorageBuilder builder(m_agent.getLog());
    collect(builder, purpose);
    return ::resourceattributes::makeSharedStorage(builder);
}

void installResourceAttributeCollector()
{
    setResourceAttributeCollectorFactory(
        [](IAgentModule& agent) -> std::unique_ptr<IResourceAttributeCollector> {
            return std::make_unique<ResourceAttributeCollector>(agent);
        });
}

void ResourceAttributeCollector::collect(AttributeSink& sink, CollectFor requested) const
{
    util::RuntimeConfig& runtime = m_agent.getRuntimeConfig();
    CollectionContext context{sink, requested, m_agent, runtime, m_agent.getLog(),
                              m_debug.getLog()};
    debugf(context, "Collecting Resource Attributes for {}", toString(requested));
    if (requested == CollectFor::IdentificationMessage && !m_additionalForIdentification.get()) {
        context.purpose = CollectFor::Enrichment;
        debugf(context, "Collecting additional Resource Attributes for IdentificationMessage is disabled, "
              "falling back to collecting for {}",
              toString(context.purpose));
    }
    const bool identification = context.purpose == CollectFor::IdentificationMessage;

    addOpenTelemetryAttributes(context);
    detail::addProcessGroupAttributes(context);

    const int hostPrefixMode =
        !identification ? 0 : (flag(runtime, "optionDisableHostMetadataPrefixNative", false) ? 2 : 1);
    detail::addMetadataFileAttributes(context, requested != CollectFor::MetadatafileCreation,
                                      flag(runtime, "optionPrioritizeHostOverProcessMdNative", false),
                                      hostPrefixMode);

    addPlatformEnvironmentAttributes(context);
    addCloudAttributes(context);
    addDeploymentAttributes(context);

    if (m_agent.usesSorbanixProtocol()) {
        const Configuration* configuration = m_agent.getConfiguration();
        detail::addTagsAndCustomProperties(
            context,
            configuration != nullptr && configuration->temporaryAddAllTagsAndPropertiesAsAttributes,
            m_allowPrimaryFieldsViaTags.get());
    } else {
        detail::addEnvironmentCopies(context);
    }
    addCentralConfigEnrichments(context);
}

void ResourceAttributeCollector::addOpenTelemetryAttributes(CollectionContext& context) const
{
    const OpenTelemetryPairs* pairs = m_agent.getOtelResourceAttributes();
    if (pairs == nullptr) {
        return;
    }
    for (const auto& [keyText, valueText] : *pairs) {
        const std::string& key = keyText.text();
        if (util::isSecurityContextKey(key)) {
            const util::AttributeValue values = util::decodeAttributeValue(valueText.bytes());
            if (!addValueList(context.sink, key, values, valueText.ccsid(), OTEL)) {
                debugLine(context, "Skipping Resource Attribute from OTEL Env Vars [{}:{}] (no value)",
                          key, valueText.bytes());
                continue;
            }
        } else if (!context.sink.add(key, valueText.encodedString(), OTEL,
                                     InsertMode::keepExisting)) {
            continue;
        }
        debugLine(context, "Resource Attribute from OTEL Env Vars [{}:{}]", key, valueText.bytes());
    }
}

void ResourceAttributeCollector::addCloudAttributes(CollectionContext& context) const
{
    using virtualization::cloud::CLOUD_TYPE;
    const auto data = m_agent.tryGetCloudData();
    if (data == nullptr) {
        return;
    }
    const auto debug = [&context](const char* text) { debugf(context, "{}", text); };
    const bool includeTags = !flag(context.runtime, "debugDisableCloudTagsParsingNative", true);
    AttributeMap map;
    switch (data->type) {
    case CLOUD_TYPE::EC2:
        if (!addEc2Attributes(map, data->ec2Metadata, includeTags)) {
            debug("AWS cloud type detected but ec2 metadata was empty");
        }
        break;
    case CLOUD_TYPE::OPENSTACK:
        if (!addOpenStackAttributes(map, data->ec2Metadata, includeTags)) {
            debug("OpenStack cloud type detected but ec2 metadata was empty");
        }
        break;
    case CLOUD_TYPE::AZURE:
        if (!addAzureAttributes(map, data->azureMetadata, includeTags)) {
            debug("Azure cloud type detected but azure data is missing");
        }
        break;
    case CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE:
        if (!addGceAttributes(map, data->gceMetadata, includeTags)) {
            debug("GCP cloud type detected but gcp data is missing");
        }
        break;
    case CLOUD_TYPE::ORACLE:
        debug("Oracle cloud type detected, no resource attributes added");
        break;
    case CLOUD_TYPE::UNRECOGNIZED:
        debug("Could not recognize cloud type, no resource attributes added");
        break;
    default:
        debug("Unknown cloud type, no resource attributes added");
        break;
    }
    if (context.purpose == CollectFor::IdentificationMessage) {
        addCloudHostAttributes(map, *data);
    }
    if (map.empty()) {
        return;
    }
    debugf(context, "Adding {} resource attributes from {} cloud detection:", map.size(),
           virtualization::cloud::enumeratorText(data->type));
    for (const auto& [key, value] : map) {
        const bool added = context.sink.add(key, basics::string::EncodedString(value, UTF8_CCSID),
                                            CLOUD, InsertMode::keepExisting);
        debugLine(context,
                  added ? "Resource attribute from cloud detection [{}:{}]"
                        : "Failed to add resource attribute from cloud detection [{}:{}]",
                  key, value);
    }
}

void ResourceAttributeCollector::addDeploymentAttributes(CollectionContext& context) const
{
    static std::atomic_bool warnedUnmapped{false};
    const auto& keys = config::structured::getDeploymentAttributeKeys();
    for (const auto& [name, value] : config::structured::buildApplicationAttributes(
             config::structured::APPLICATION_ATTRIBUTES_BY_PRIMARY_NAME)) {
        const auto key = keys.find(name);
        if (key == keys.end()) {
            if (!warnedUnmapped.exchange(true) &&
                util::Log::isLoggable(context.log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(
                    context.log, util::Log::LEVEL_WARNING,
                    "Could not find application deployment mapping for '{}' with value '{}'", name,
                    loggableValue(name, value));
            }
            continue;
        }
        const std::string attribute(key->second);
        if (context.sink.add(attribute, basics::string::EncodedString(value, UTF8_CCSID),
                             DEPLOYMENT, InsertMode::keepExisting)) {
            debugLine(context, "Resource Attribute from deployment metadata [{}:{}]", attribute,
                      value);
        }
    }
}

void ResourceAttributeCollector::addCentralConfigEnrichments(CollectionContext& context) const
{
    const auto mappings = getAgentEnrichmentMappings();
    if (mappings == nullptr) {
        return;
    }
    for (const communication::AgentEnrichmentMapping& mapping : *mappings) {
        if (mapping.target.empty() || mapping.literalOrExpression.empty() ||
            mapping.isExpression) {
            if (util::Log::isLoggable(context.log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(
                    context.log, util::Log::LEVEL_WARNING,
                    "Skipping invalid central config enrichment: target='{}', sourceKey='{}', "
                    "isExpression='{}', literalOrExpression='{}'",
                    mapping.target, mapping.sourceKey, mapping.isExpression,
                    loggableValue(mapping.target, mapping.literalOrExpression));
            }
            continue;
        }
        if (context.sink.addIfAbsent(
                mapping.target,
                basics::string::EncodedString(mapping.literalOrExpression, UTF8_CCSID),
                CENTRAL_CONFIG)) {
            debugLine(context, "Resource Attribute from central config enrichments [{}:{}]",
                      mapping.target, mapping.literalOrExpression);
        }
    }
}

} // namespace agent::resourceattributes
