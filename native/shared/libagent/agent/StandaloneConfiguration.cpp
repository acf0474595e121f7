#include <agent/StandaloneConfiguration.h>

#include <agent/Configuration.h>
#include <agent/communication/Message.h>
#include <agent/communication/SendContext.h>
#include <agent/communication/SlimMessaging.h>
#include <util/AprPool.h>
#include <util/BaseException.h>
#include <util/DebugLog.h>
#include <util/Log.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <util/file/File.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Store.h>
#include <zarudazuzidavazir/pg/ContainerDetection.h>
#include <zarudazuzidavazir/pg/DeclarativeGrouping.h>
#include <zarudazuzidavazir/pg/HostId.h>
#include <zarudazuzidavazir/pg/Kubernetes.h>
#include <zarudazuzidavazir/pg/PgIdRules.h>
#include <zarudazuzidavazir/pg/PgIdSettings.h>
#include <zarudazuzidavazir/pg/ResultStore.h>
#include <zq/file.h>

#include <protocols/messages/configuration/DeclarativeGroupingConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/DeclarativeGroupingConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/StandaloneConfigurationRequest.pb-c.h>

#include <exception>
#include <mutex>
#include <string_view>
#include <vector>

extern "C" char** environ;

namespace agent {

namespace standalone {

using communication::dispatcher::CoreDispatcher;
using StandaloneRequest = Protocols__Messages__Configuration__StandaloneConfigurationRequest;
using GroupingRequest = Protocols__Messages__Configuration__DeclarativeGroupingConfigurationRequest;
using StandaloneResponse = Protocols__Messages__Configuration__StandaloneConfigurationResponse;
using GroupingResponse =
    Protocols__Messages__Configuration__DeclarativeGroupingConfigurationResponse;

constexpr const char* STANDALONE_NAME = "standalone agent configuration";
constexpr const char* GROUPING_NAME = "declarative grouping configuration";
constexpr std::size_t MERGED_NAMES_SIZE = 256;

std::mutex g_readersMutex;
PlatformMetadataReaders g_readers;

void logAt(util::Log* log, int level, const char* format, const char* text)
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logPrintf(log, level, format, text);
    }
}

communication::SendContext requestContext()
{
    communication::SendContext context;
    context.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
    context.senderId = 0;
    context.target.type = PROTOCOLS__DISPATCHING__ENTITY__TYPE__ALL_SERVERS;
    context.target.id = communication::Target::ALL_SERVERS;
    context.priority = PROTOCOLS__DISPATCHING__PRIORITY__HIGH;
    return context;
}

/// The text of a String field, when the field and its value are present.
std::optional<std::string_view> textOf(const Protocols__Dispatching__String* field)
{
    if (field == nullptr || !field->has_value || field->value.data == nullptr) {
        return std::nullopt;
    }
    return std::string_view(reinterpret_cast<const char*>(field->value.data), field->value.len);
}

/// Control characters as "?", so that a logged name stays on its line.
std::string printable(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return out;
}

bool isSafeName(std::string_view name)
{
    return name.find_first_of(" \r\n[") == std::string_view::npos;
}

bool isSafeValue(std::string_view value)
{
    return value.find_first_of("\r\n") == std::string_view::npos;
}

/// Host id and Kubernetes cluster id as the grouping layer sees the host, for a process whose
/// store does not hold them.
struct HostFacts {
    std::uint64_t hostId = 0;
    std::string clusterId;

    static HostFacts detect(const PgIdSettings* settings)
    {
        HostFacts facts;
        facts.hostId = pg_calculateHostIdForInput(settings, environ);
        char confPath[ZQ_PATH_MAX];
        if (pg_getContainerConfPath(confPath, sizeof confPath) != nullptr &&
            zq_file_size(confPath) >= 0) {
            if (PgKubernetesNodeMetadata* node = pg_readKubernetesNodeMetadata(confPath)) {
                if (node->clusterId != nullptr) {
                    facts.clusterId = node->clusterId;
                }
                pg_freeKubernetesNodeMetadata(node);
            }
        }
        return facts;
    }
};

struct SettingsDeleter {
    void operator()(PgIdSettings* settings) const noexcept { pg_freeGroupIdSettings(settings); }
};
using SettingsPointer = std::unique_ptr<PgIdSettings, SettingsDeleter>;

/// The accessor, closed on every way out, after everything that uses it.
class ScopedAccessor {
public:
    ScopedAccessor() = default;
    ~ScopedAccessor() { ips2_accessor_close(&m_accessor); }
    ScopedAccessor(const ScopedAccessor&) = delete;
    ScopedAccessor& operator=(const ScopedAccessor&) = delete;

    int open()
    {
        ips2_accessor_close(&m_accessor);
        return createInProcStoreAccessor(&m_accessor);
    }
    bool exists() const { return ips2_accessor_is_initialized(&m_accessor) != 0; }
    ips2_accessor* get() { return exists() ? &m_accessor : nullptr; }

private:
    ips2_accessor m_accessor{};
};

/// Writes a metadata file whole: a temporary file beside it, renamed into place, so that a
/// file or link planted at the (guessable) name in a shared directory is never written through.
bool writeMetadataFile(const std::string& path, const std::string& content)
{
    try {
        util::AprPool pool;
        util::file::save(path, content.data(), content.size(), pool.get(), 0644);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void writeEcsMetadata(const PlatformMetadataReaders& readers, util::Log* log,
                      util::RuntimeConfig& runtimeConfig)
{
    if (!readers.getEcsExecutionEnvironment || !readers.getEcsMetadataUri ||
        !readers.readEcsTaskMetadata || readers.getEcsExecutionEnvironment() != 1 ||
        !readers.getEcsMetadataUri()) {
        return;
    }
    const char* path = pg_getEcsFilePath();
    if (path == nullptr) {
        logAt(log, util::Log::LEVEL_WARNING, "%s", "Unexcpected zq_get_aws_ecs_file result");
        return;
    }
    try {
        const util::DebugLog debugLog(
            log, runtimeConfig.registerBoolean("debugVirtualizationDetectionNative", false));
        const std::string document = readers.readEcsTaskMetadata(debugLog);
        if (!writeMetadataFile(path, document)) {
            logAt(log, util::Log::LEVEL_WARNING, "Could not open '%s' for write", path);
        }
    } catch (const util::BaseException& e) {
        logAt(log, util::Log::LEVEL_WARNING,
              "Exception during retrieving and storing Amazon ECS Metadata: %s",
              util::getExceptionMessage(e).c_str());
    }
}

void writeCloudRunMetadata(const PlatformMetadataReaders& readers, util::Log* log)
{
    if (!readers.isCloudRun || !readers.getCloudRunMetadata || !readers.isCloudRun()) {
        return;
    }
    try {
        const PlatformMetadataReaders::CloudRunMetadata metadata = readers.getCloudRunMetadata();
        const std::size_t length = pg_getCloudRunFilePath(nullptr, 0);
        if (length < 1) {
            logAt(log, util::Log::LEVEL_WARNING, "%s",
                  "Could not create Google Cloud Run data file");
            return;
        }
        std::vector<char> buffer(length + 1);
        pg_getCloudRunFilePath(buffer.data(), buffer.size());
        const std::string content = "[cloudrun]\nprojectId " + metadata.projectId +
                                    "\ninstanceId " + metadata.instanceId + "\ninstanceRegion " +
                                    metadata.region + "\nservice " + metadata.service + "\n";
        if (!writeMetadataFile(buffer.data(), content)) {
            logAt(log, util::Log::LEVEL_WARNING, "Could not open '%s' for write", buffer.data());
        }
    } catch (const std::exception& e) {
        logAt(log, util::Log::LEVEL_WARNING, "Could not retrieve Cloud Run PGI parameters:  %s",
              e.what());
    }
}

/// Steps 3 to 13 of the request; the caller catches.
void run(AgentType agentType, const std::shared_ptr<util::Log>& log,
         const std::shared_ptr<const Configuration>& configuration,
         const std::shared_ptr<util::RuntimeConfig>& runtimeConfig, ScopedAccessor& accessor)
{
    util::Log* out = log.get();
    const SettingsPointer localSettings(pg_loadGroupIdSettings());

    std::optional<HostFacts> facts;
    auto hostFacts = [&]() -> const HostFacts& {
        if (!facts) {
            facts = HostFacts::detect(localSettings.get());
        }
        return *facts;
    };

    std::uint64_t osId = 0;
    if (accessor.exists() &&
        ips2_accessor_get_uint64(accessor.get(), IPS2_KEY_HOSTID, 0, &osId) != 0) {
        osId = hostFacts().hostId;
    }
    std::optional<std::string> hostGroup =
        readInProcStoreString(accessor.get(), IPS2_KEY_HOST_GROUP);
    if (!hostGroup) {
        hostGroup.emplace();
        if (configuration->processGroupIdResult != nullptr) {
            *hostGroup = configuration->processGroupIdResult->hostGroup;
        }
    }
    std::optional<std::string> clusterId =
        readInProcStoreString(accessor.get(), IPS2_KEY_KUBERNETES_POD_CLUSTER_ID);
    if (!clusterId) {
        clusterId = hostFacts().clusterId;
    }

    communication::SlimMessaging messaging(agentType, log, runtimeConfig, configuration);
    CoreDispatcher& dispatcher = messaging.getDispatcher();
    CoreDispatcher::SyncRequestBatch batch;
    const std::uint32_t standaloneId = messaging.getMessageIdCounter().next();
    addStandaloneConfigurationRequest(dispatcher, batch, standaloneId, osId);
    const std::uint32_t groupingId = messaging.getMessageIdCounter().next();
    addDeclarativeGroupingConfigurationRequest(dispatcher, batch, groupingId, osId, *hostGroup,
                                               *clusterId);
    CoreDispatcher::SyncResponseMap responses = dispatcher.sendSyncMulti(batch);
    auto entryOf = [&](std::uint32_t id) -> const CoreDispatcher::SyncResponseEntry* {
        const auto found = responses.find(id);
        return found != responses.end() ? &found->second : nullptr;
    };

    SettingsPointer standaloneSettings;
    const CoreDispatcher::SyncResponseEntry* standalone = entryOf(standaloneId);
    if (checkStandaloneResponse(out, standalone, STANDALONE_NAME)) {
        const auto& response =
            *reinterpret_cast<const StandaloneResponse*>(standalone->context->getContent().get());
        const std::string text = formatGeneralProcessAgentProperties(response, out);
        logAt(out, util::Log::LEVEL_INFO, "Received standalone configuration: \n%s", text.c_str());
        if (!text.empty()) {
            if (!accessor.exists()) {
                if (const int status = ips2_store_init(); status != 0) {
                    if (util::Log::isLoggable(out, util::Log::LEVEL_WARNING)) {
                        util::Log::logPrintf(out, util::Log::LEVEL_WARNING,
                                             "Could not connect/create inproc store: error %d",
                                             status);
                    }
                }
                if (const int status = accessor.open(); status != 0) {
                    if (util::Log::isLoggable(out, util::Log::LEVEL_WARNING)) {
                        util::Log::logPrintf(out, util::Log::LEVEL_WARNING,
                                             "Could not connect to inproc store: error %d", status);
                    }
                }
            }
            const PlatformMetadataReaders readers = getPlatformMetadataReaders();
            writeEcsMetadata(readers, out, *runtimeConfig);
            writeCloudRunMetadata(readers, out);
            standaloneSettings.reset(pg_parseGroupIdSettings(text.c_str()));
        }
    }

    const CoreDispatcher::SyncResponseEntry* grouping = entryOf(groupingId);
    if (checkStandaloneResponse(out, grouping, GROUPING_NAME) && standaloneSettings != nullptr) {
        logAt(out, util::Log::LEVEL_INFO, "%s", "Received declarative grouping configuration");
        const auto& response =
            *reinterpret_cast<const GroupingResponse*>(grouping->context->getContent().get());
        if (response.has_configuration) {
            dpg_freeConfig(standaloneSettings->declarativeConfig);
            standaloneSettings->declarativeConfig =
                dpg_parseConfig(response.configuration.data, response.configuration.len);
        }
    }

    if (standaloneSettings != nullptr) {
        char merged[MERGED_NAMES_SIZE] = {};
        if (localSettings != nullptr) {
            pg_mergeGroupIdSettings(standaloneSettings.get(), localSettings.get(), merged,
                                    sizeof merged);
        }
        if (merged[0] != '\0') {
            logAt(out, util::Log::LEVEL_INFO, "Merged following settings from config file: %s",
                  merged);
        }
        util::ProcessGroupIdResult result{};
        processgroupid_calculateForStandalone(&result, standaloneSettings.get(), accessor.get());
        processgroupid_freeResultItems(&result);
        if (ips2_accessor_set_uint64(accessor.get(), IPS2_KEY_STANDALONE_CONFIG_RECEIVED, 0, 1) !=
            0) {
            logAt(out, util::Log::LEVEL_WARNING, "%s",
                  "Failed to write STANDALONE_CONFIG_RECEIVED flag to inproc store");
        }
    }
    // The responses go before the messaging whose allocator holds them.
    responses.clear();
}

} // namespace standalone

void setPlatformMetadataReaders(PlatformMetadataReaders readers)
{
    const std::lock_guard lock(standalone::g_readersMutex);
    standalone::g_readers = std::move(readers);
}

PlatformMetadataReaders getPlatformMetadataReaders()
{
    const std::lock_guard lock(standalone::g_readersMutex);
    return standalone::g_readers;
}

bool runsInStandaloneMode(AgentType agentType, const Configuration& configuration)
{
    return isStandaloneCapableAgentType(agentType) &&
           util::isStandalone(configuration.processGroupIdResult.get());
}

int createInProcStoreAccessor(ips2_accessor* accessor)
{
    // Only the process's own store may be written; another's (the OS agent's) is read-only.
    const int writable = ips2_get_own_store(nullptr) != nullptr ? 1 : 0;
    return ips2_accessor_init_for_current_process(accessor, writable);
}

std::optional<std::string> readInProcStoreString(const ips2_accessor* accessor, std::uint32_t key)
{
    if (accessor == nullptr) {
        return std::nullopt;
    }
    std::size_t length = 0;
    if (ips2_accessor_get_blob(accessor, key, 0, nullptr, 0, &length) != 0) {
        return std::nullopt;
    }
    std::vector<char> buffer(length + 1);
    if (ips2_accessor_get_blob(accessor, key, 0, buffer.data(), buffer.size(), &length) != 0) {
        return std::nullopt;
    }
    return std::string(buffer.data(), std::min(length, buffer.size() - 1));
}

std::string formatGeneralProcessAgentProperties(const standalone::StandaloneResponse& response,
                                                util::Log* log)
{
    if (response.n_generalprocessagentproperties == 0) {
        return {};
    }
    std::string text = "[general]\n";
    for (std::size_t i = 0; i < response.n_generalprocessagentproperties; ++i) {
        const Protocols__Messages__Configuration__GeneralProcessAgentProperty* property =
            response.generalprocessagentproperties[i];
        if (property == nullptr) {
            continue;
        }
        const std::optional<std::string_view> name = standalone::textOf(property->name);
        const std::optional<std::string_view> value = standalone::textOf(property->value);
        if (!name || !value || name->empty() || value->empty()) {
            continue;
        }
        if (!standalone::isSafeName(*name) || !standalone::isSafeValue(*value)) {
            standalone::logAt(log, util::Log::LEVEL_WARNING,
                              "Skipped standalone configuration property '%s': its name or "
                              "value would break the settings text",
                              standalone::printable(*name).c_str());
            continue;
        }
        text.append(*name).append(" ").append(*value).append("\n");
    }
    return text;
}

bool checkStandaloneResponse(
    util::Log* log, const communication::dispatcher::CoreDispatcher::SyncResponseEntry* entry,
    const char* name)
{
    if (entry == nullptr) {
        standalone::logAt(log, util::Log::LEVEL_INFO, "Did not receive a %s response", name);
        return false;
    }
    if (entry->failed || entry->errorCode != PROTOCOLS__DISPATCHING__ERROR__CODE__NO_ERROR) {
        standalone::logAt(log, util::Log::LEVEL_WARNING, "Received an invalid %s response", name);
        if (entry->errorCode != PROTOCOLS__DISPATCHING__ERROR__CODE__NO_ERROR) {
            standalone::logAt(
                log, util::Log::LEVEL_WARNING, "%s",
                communication::dispatcher::CoreDispatcher::describeErrorCode(*entry).c_str());
        }
        return false;
    }
    if (!entry->context || entry->context->getContent() == nullptr) {
        standalone::logAt(log, util::Log::LEVEL_WARNING, "Received %s response with no content",
                          name);
        return false;
    }
    return true;
}

void addStandaloneConfigurationRequest(
    communication::dispatcher::CoreDispatcher& dispatcher,
    communication::dispatcher::CoreDispatcher::SyncRequestBatch& batch, std::uint32_t messageId,
    std::uint64_t osId)
{
    standalone::StandaloneRequest* request = communication::Message<
        standalone::StandaloneRequest,
        protocols__messages__configuration__standalone_configuration_request__init>::
        create(dispatcher.getMessageAllocator());
    request->has_osiid = 1;
    request->osiid = static_cast<std::int64_t>(osId);
    dispatcher.addRequest(
        batch, &request->base, PROTOCOLS__DISPATCHING__CONTENT__TYPE__STANDALONE_AGENT_CONFIG,
        &protocols__messages__configuration__standalone_configuration_response__descriptor,
        standalone::requestContext(), messageId);
}

void addDeclarativeGroupingConfigurationRequest(
    communication::dispatcher::CoreDispatcher& dispatcher,
    communication::dispatcher::CoreDispatcher::SyncRequestBatch& batch, std::uint32_t messageId,
    std::uint64_t osId, const std::string& hostGroup, const std::string& clusterId)
{
    communication::MessageAllocator& allocator = dispatcher.getMessageAllocator();
    communication::UnpackedMessagePointer<standalone::GroupingRequest> request(
        communication::Message<
            standalone::GroupingRequest,
            protocols__messages__configuration__declarative_grouping_configuration_request__init>::
            create(allocator));
    request->has_osiid = 1;
    request->osiid = osId;
    request->hostgroup = communication::MessageBase::createString(allocator, hostGroup.data(),
                                                                  hostGroup.size(), 1209);
    // Present even when empty.
    request->hostgroup->has_value = 1;
    if (!clusterId.empty()) {
        communication::UnpackedMessagePointer<Protocols__Messages__Configuration__Attribute>
            attribute(communication::Message<
                      Protocols__Messages__Configuration__Attribute,
                      protocols__messages__configuration__attribute__init>::create(allocator));
        const std::string key = "k8s.cluster.uid";
        attribute->key =
            communication::MessageBase::createString(allocator, key.data(), key.size(), 1209);
        attribute->value = communication::MessageBase::createString(allocator, clusterId.data(),
                                                                    clusterId.size(), 1209);
        communication::MessageBase::appendRepeated(allocator, request->resourceattributes,
                                                   request->n_resourceattributes, attribute);
    }
    dispatcher.addRequest(
        batch, &request.release()->base,
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__DECLARATIVE_GROUPING_CONFIGURATION,
        &protocols__messages__configuration__declarative_grouping_configuration_response__descriptor,
        standalone::requestContext(), messageId);
}

void requestStandaloneConfiguration(AgentType agentType, const std::shared_ptr<util::Log>& log,
                                    const std::shared_ptr<const Configuration>& configuration,
                                    const std::shared_ptr<util::RuntimeConfig>& runtimeConfig)
{
    if (configuration == nullptr || runtimeConfig == nullptr ||
        !runsInStandaloneMode(agentType, *configuration) ||
        configuration->isTransientServerless()) {
        return;
    }
    standalone::ScopedAccessor accessor;
    if (accessor.open() == 0) {
        std::uint64_t received = 0;
        if (ips2_accessor_get_uint64(accessor.get(), IPS2_KEY_STANDALONE_CONFIG_RECEIVED, 0,
                                     &received) == 0 &&
            received != 0) {
            standalone::logAt(log.get(), util::Log::LEVEL_INFO, "%s",
                              "Standalone config already received earlier; not performing "
                              "another request");
            return;
        }
    }
    try {
        standalone::run(agentType, log, configuration, runtimeConfig, accessor);
    } catch (const std::exception& e) {
        standalone::logAt(log.get(), util::Log::LEVEL_INFO,
                          "Did not get standalone groupid configuration:  %s", e.what());
    }
}

} // namespace agent
