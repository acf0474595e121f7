// The agent's resource attributes: the identification sets collected once, the enrichment set
// collected again when stale, the primary entries and the enrichment lists derived from it,
// the enrichment metadata file and the periodic refresh.

#include <agent/Agent.h>

#include <agent/Configuration.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/VarnholdexId.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <basics/FileChangeDetector.h>
#include <osapi/IClock.h>
#include <resourceattributes/ResourceAttributeStorage.h>
#include <util/AgentLog.h>
#include <util/Log.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <zarudazuzidavazir/pg/Enrichment.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

namespace agent {

namespace {

using communication::VarnholdexType;
using resourceattributes::CollectFor;
using resourceattributes::EnrichmentList;
using ::resourceattributes::Realm;
using resourceattributes::ResourceAttributes;

constexpr const char* PROCESS_ID_KEY = "zq.varnholdex.process";
constexpr const char* CONTAINER_ID_KEY = "zq.varnholdex.container";
constexpr const char* HOST_ID_KEY = "zq.varnholdex.host";

/// Copied into every enrichment list from the attributes, in this order.
constexpr std::array<const char*, 7> COPIED_ENRICHMENT_KEYS = {
    "zq.source_entity", "zq.cost.costcenter", "zq.cost.product",  "zq.security_context",
    "aws.arn",          "gcp.resource.name",  "azure.resource.id"};

// One flag per process each: the warnings speak of the host, not of one agent.
std::atomic<bool> g_missingProcessIdWarned{false};
std::atomic<bool> g_untrustedHostWarned{false};

/// Whether this call writes the once-per-process warning: the flag is taken only while the
/// log takes warnings, so a warning suppressed by the level comes once the level allows it.
bool claimOnceWarning(util::Log* log, std::atomic<bool>& flag)
{
    return util::Log::isLoggable(log, util::Log::LEVEL_WARNING) && !flag.exchange(true);
}

bool isEmptySet(const ResourceAttributes& attributes)
{
    return attributes.primary().size() == 0 && attributes.secondary().size() == 0;
}

/// The key's value for the realm (or the nearest more general realm that has one), in UTF-8.
std::optional<std::string> lookUpForRealm(const ResourceAttributes& attributes, const char* key,
                                          Realm realm)
{
    const auto* value = attributes.findAttributeForRealm(key, realm, true);
    return value != nullptr ? ::resourceattributes::utf8TextOf(value->value) : std::nullopt;
}

void addSourcePair(EnrichmentList& list, VarnholdexType type, std::string id)
{
    list.emplace_back("zq.varnholdex_source.type", fmt::format("{}", type));
    list.emplace_back("zq.varnholdex_source.id", std::move(id));
}

struct EnrichmentMetadataReading {
    std::map<std::string, std::string>* entries;
    std::exception_ptr failure;
};

/// The grouping layer's callback: stores the entry; a key the file repeats keeps its last value,
/// as a properties file means it. Nothing may cross the C code, so a failure ends the reading
/// and is kept for the caller.
int storeEnrichmentMetadataEntry(int /*section*/, const char* keyBegin, const char* keyEnd,
                                 const char* valueBegin, const char* valueEnd, void* user)
{
    auto* reading = static_cast<EnrichmentMetadataReading*>(user);
    try {
        reading->entries->insert_or_assign(std::string(keyBegin, keyEnd),
                                           std::string(valueBegin, valueEnd));
        return 0;
    } catch (...) {
        reading->failure = std::current_exception();
        return 1;
    }
}

} // namespace

resourceattributes::IResourceAttributeCollector* Agent::getResourceAttributeCollector()
{
    // Its first users hold three different locks: only the once-flag keeps two threads from
    // building two collectors. A factory that throws leaves the flag for the next caller.
    std::call_once(m_resourceAttributeCollectorOnce, [this] {
        if (const auto factory = resourceattributes::getResourceAttributeCollectorFactory()) {
            m_resourceAttributeCollector = factory(*this);
        }
    });
    return m_resourceAttributeCollector.get();
}

const resourceattributes::ResourceAttributes* Agent::getIdentificationResourceAttributes()
{
    const std::lock_guard lock(m_identificationAttributesMutex);
    if (m_identificationAttributes == nullptr) {
        if (auto* collector = getResourceAttributeCollector()) {
            m_identificationAttributes =
                collector->collectAttributes(CollectFor::IdentificationMessage);
        }
    }
    return m_identificationAttributes.get();
}

const ::resourceattributes::ResourceAttributeStorage* Agent::getIdentificationAttributeStorage()
{
    const std::lock_guard lock(m_identificationStorageMutex);
    if (m_identificationStorage != nullptr) {
        return m_identificationStorage.get();
    }
    auto* collector = getResourceAttributeCollector();
    if (collector == nullptr) {
        return nullptr;
    }
    m_identificationStorage = collector->collectStorage(CollectFor::IdentificationMessage);
    if (m_identificationStorage == nullptr) {
        return nullptr;
    }
    util::Log* log = m_log.get();
    if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "Resource Attributes for identification message: {} entries "
                                "collected",
                                m_identificationStorage->size());
    }
    if (m_runtimeConfig->registerBoolean("debugLogResourceAttributesCollectorNative", false)
            .get() &&
        util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        for (const ::resourceattributes::ResourceAttributeRecord& record :
             *m_identificationStorage) {
            util::Log::logFormatted(
                log, util::Log::LEVEL_DEBUG,
                "  RA [domain={}, realm={}, source={}, category={}, priority={}]: {}={}",
                record.domain, record.realm, record.source, record.category, record.priority,
                record.key, resourceattributes::loggableValue(record.key, record.value));
        }
    }
    return m_identificationStorage.get();
}

void Agent::updateResourceAttributes(bool force)
{
    const std::lock_guard update(m_enrichmentUpdateMutex);
    const bool cloudNow = tryGetCloudData() != nullptr;
    const auto clockNanos = [this] { return getTimeProvider()->now().time_since_epoch().count(); };
    {
        const std::lock_guard state(m_enrichmentStateMutex);
        const std::int64_t ageMs = (clockNanos() - m_lastCollectionTimeNs) / 1'000'000;
        const std::int64_t intervalMs =
            m_configuration != nullptr ? m_configuration->periodicTaskIntervalMs.count() : 10000;
        const bool collect = force || m_enrichmentAttributes == nullptr ||
                             isEmptySet(*m_enrichmentAttributes) ||
                             (!m_cloudDataWasKnown && cloudNow) || ageMs >= 6 * intervalMs;
        if (!collect) {
            return;
        }
    }
    util::Log* log = m_log.get();
    const bool debug =
        m_runtimeConfig->registerBoolean("debugLogResourceAttributesCollectorNative", false)
            .get() &&
        util::Log::isLoggable(log, util::Log::LEVEL_DEBUG);
    if (debug) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}: Updating resource attributes... ",
                                "agent::Agent::updateResourceAttributes");
    }
    std::shared_ptr<const ResourceAttributes> attributes;
    if (auto* collector = getResourceAttributeCollector()) {
        attributes = collector->collectAttributes(CollectFor::Enrichment);
    }
    {
        const std::lock_guard state(m_enrichmentStateMutex);
        m_enrichmentAttributes = attributes;
        m_cloudDataWasKnown = cloudNow;
        m_lastCollectionTimeNs = clockNanos();
    }
    if (attributes == nullptr) {
        return;
    }
    if (debug) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                "{}: Updated set of resource attributes: {}",
                                "agent::Agent::updateResourceAttributes", *attributes);
    }
    onResourceAttributesUpdated(attributes);
}

void Agent::onResourceAttributesUpdated(
    const std::shared_ptr<const ResourceAttributes>& /*attributes*/)
{
}

std::shared_ptr<const ResourceAttributes> Agent::getEnrichmentResourceAttributes()
{
    if (m_periodicResourceAttributesRefresh.load()) {
        const bool cloudNow = tryGetCloudData() != nullptr;
        const std::lock_guard state(m_enrichmentStateMutex);
        if (m_enrichmentAttributes != nullptr && !isEmptySet(*m_enrichmentAttributes) &&
            (m_cloudDataWasKnown || !cloudNow)) {
            return m_enrichmentAttributes;
        }
    }
    updateResourceAttributes(false);
    const std::lock_guard state(m_enrichmentStateMutex);
    return m_enrichmentAttributes;
}

std::optional<resourceattributes::PrimaryQuarnEntries> Agent::getPrimaryQuarnEntries()
{
    if (isShuttingDown() ||
        m_runtimeConfig->registerBoolean("debugDisablePrimaryQuarnFieldsAndTagsNative", false)
            .get()) {
        return std::nullopt;
    }
    if (m_periodicResourceAttributesRefresh.load()) {
        const bool cloudNow = tryGetCloudData() != nullptr;
        const std::lock_guard state(m_enrichmentStateMutex);
        if (m_enrichmentAttributes != nullptr && !isEmptySet(*m_enrichmentAttributes)) {
            if (m_cloudDataWasKnown) {
                return m_enrichmentAttributes->getPrimaryFieldsAndTags(m_log.get());
            }
            if (!cloudNow) {
                // Collected before cloud detection gave anything, and it still has not: the
                // cloud's primary fields would be missing.
                return std::nullopt;
            }
        }
    }
    updateResourceAttributes(false);
    const std::lock_guard state(m_enrichmentStateMutex);
    if (!m_cloudDataWasKnown || m_enrichmentAttributes == nullptr) {
        return std::nullopt;
    }
    return m_enrichmentAttributes->getPrimaryFieldsAndTags(m_log.get());
}

std::optional<EnrichmentList> Agent::getEnrichment(Realm realm,
                                                   resourceattributes::EnrichmentType type)
{
    if (isShuttingDown()) {
        return std::nullopt;
    }
    const std::shared_ptr<const ResourceAttributes> attributes = getEnrichmentResourceAttributes();
    if (attributes == nullptr || isEmptySet(*attributes)) {
        return std::nullopt;
    }
    EnrichmentList list;
    if (auto primary = getPrimaryQuarnEntries()) {
        list = std::move(*primary);
    }
    if (!m_runtimeConfig->registerBoolean("debugDisableVarnholdexEnrichmentNative", false).get()) {
        // A standalone agent in a container sees its container as the host, unless a
        // cloud-native deployment of the same tenant stands behind it.
        const bool hostTrusted = !(isStandalone() && isRunningInContainer()) ||
                                 (isCloudNativeDeployment() && isSameTenantAsOsAgent());
        util::Log* log = m_log.get();
        if (realm >= Realm::Process) {
            if (auto id = lookUpForRealm(*attributes, PROCESS_ID_KEY, realm)) {
                addSourcePair(list, communication::VARNHOLDEX_PROCESS, std::move(*id));
            } else if (claimOnceWarning(log, g_missingProcessIdWarned)) {
                util::Log::logFormatted(
                    log, util::Log::LEVEL_WARNING,
                    "No process varnholdex id available for realm {}; varnholdex source not set",
                    realm);
            }
        } else if (realm == Realm::Container) {
            if (auto id = lookUpForRealm(*attributes, CONTAINER_ID_KEY, Realm::Container)) {
                addSourcePair(list, communication::VARNHOLDEX_CONTAINER, std::move(*id));
            }
        } else if (realm == Realm::Host) {
            if (!hostTrusted) {
                if (claimOnceWarning(log, g_untrustedHostWarned)) {
                    util::Log::logFormatted(
                        log, util::Log::LEVEL_WARNING,
                        "Host varnholdex id requested but host is not trustworthy "
                        "(standalone-in-container without cloud-native full stack); skipping "
                        "host varnholdex enrichment");
                }
            } else if (auto id = lookUpForRealm(*attributes, HOST_ID_KEY, Realm::Host)) {
                addSourcePair(list, communication::VARNHOLDEX_HOST, std::move(*id));
            }
        } else if (auto id = lookUpForRealm(*attributes, PROCESS_ID_KEY, Realm::Process)) {
            addSourcePair(list, communication::VARNHOLDEX_PROCESS, std::move(*id));
        } else if (auto id = lookUpForRealm(*attributes, CONTAINER_ID_KEY, Realm::Container)) {
            addSourcePair(list, communication::VARNHOLDEX_CONTAINER, std::move(*id));
        } else if (hostTrusted) {
            if (auto id = lookUpForRealm(*attributes, HOST_ID_KEY, Realm::Host)) {
                addSourcePair(list, communication::VARNHOLDEX_HOST, std::move(*id));
            }
        }
        const auto addId = [&](const char* key) {
            if (auto id = lookUpForRealm(*attributes, key, realm)) {
                list.emplace_back(key, std::move(*id));
            }
        };
        if (realm > Realm::Container) {
            addId(PROCESS_ID_KEY);
        }
        if (realm > Realm::Host) {
            addId(CONTAINER_ID_KEY);
        }
        if (realm > Realm::General && hostTrusted) {
            addId(HOST_ID_KEY);
        }
    }
    for (const char* key : COPIED_ENRICHMENT_KEYS) {
        if (const auto* value = attributes->findAttribute(key, false)) {
            if (auto text = ::resourceattributes::utf8TextOf(value->value)) {
                list.emplace_back(key, std::move(*text));
            }
        }
    }
    if (static_cast<std::int32_t>(type) == 1) {
        for (auto& [key, value] : readEnrichmentMetadata()) {
            // The attributes' value of a key wins over the file's.
            const bool present = std::any_of(
                list.begin(), list.end(), [&key](const auto& entry) { return entry.first == key; });
            if (!present) {
                list.emplace_back(key, std::move(value));
            }
        }
    }
    return list;
}

std::map<std::string, std::string> Agent::readEnrichmentMetadata()
{
    const std::lock_guard lock(m_enrichmentMetadataMutex);
    const std::string path = std::string(pg_getEnrichmentDir()) + "/" + PG_ENRICHMENT_PROCESS_FILE;
    const std::uint64_t fingerprint = basics::FileChangeDetector::computeFingerprint(path, nullptr);
    if (m_enrichmentMetadataFingerprint != fingerprint) {
        PgEnrichmentIds ids{};
        std::string hostGroup;
        if (const ::ProcessGroupIdResult* result = getProcessGroupIdResult()) {
            ids.hostId = result->hostId;
            ids.groupId = result->groupId;
            ids.groupInstanceId = result->groupInstanceId;
            hostGroup.assign(result->hostGroup,
                             ::strnlen(result->hostGroup, sizeof result->hostGroup));
        }
        ids.hostGroup = hostGroup.c_str();
        std::map<std::string, std::string> entries;
        EnrichmentMetadataReading reading{&entries, nullptr};
        const int answer = pg_readEnrichmentMetadata(&ids, &storeEnrichmentMetadataEntry, &reading);
        if (reading.failure != nullptr) {
            std::rethrow_exception(reading.failure);
        }
        if (answer != 0) {
            throw std::runtime_error("could not get enrichment metadata");
        }
        m_enrichmentMetadata = std::move(entries);
        m_enrichmentMetadataFingerprint = fingerprint;
    }
    return m_enrichmentMetadata;
}

void Agent::refreshResourceAttributes() noexcept
{
    if (isShuttingDown()) {
        return;
    }
    try {
        updateResourceAttributes(true);
    } catch (const std::exception& e) {
        util::Log::logFormatted(m_log.get(), util::Log::LEVEL_WARNING,
                                "Periodic resource-attributes refresh failed: {}", e.what());
    } catch (...) {
        util::Log::logFormatted(m_log.get(), util::Log::LEVEL_WARNING,
                                "Periodic resource-attributes refresh failed with unknown "
                                "exception.");
    }
}

void Agent::registerResourceAttributesRefresh()
{
    const bool refresh =
        !m_runtimeConfig
             ->registerBoolean("optionDisablePeriodicResourceAttributesRefreshNative", false)
             .get();
    m_periodicResourceAttributesRefresh.store(refresh);
    communication::PeriodicMessageCenter* center = tryGetPeriodicMessageCenter();
    if (!refresh || center == nullptr) {
        return;
    }
    communication::PeriodicMessageCenter::EventOptions options;
    options.name = "RefreshResourceAttributes";
    options.periodFactor = 6;
    options.runWhenInactive = true;
    center->registerPeriodicEvent(
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__INVALID,
        [this](communication::MessageAllocator&) -> ProtobufCMessage* {
            refreshResourceAttributes();
            return nullptr;
        },
        options);
}

} // namespace agent
