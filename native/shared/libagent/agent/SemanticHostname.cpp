#include <agent/SemanticHostname.h>

#include <agent/Configuration.h>
#include <agent/StandaloneConfiguration.h>
#include <osapi/SystemIdentity.h>
#include <util/AgentLog.h>
#include <util/BaseException.h>
#include <util/Environment.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>
#include <util/file/Descriptor.h>
#include <util/file/OpenNoFollow.h>

#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/ConfValues.h>
#include <zarudazuzidavazir/pg/ContainerDetection.h>
#include <zarudazuzidavazir/pg/HostId.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits.h>
#include <vector>

namespace agent {

namespace detail::hostnames {

constexpr const char* HOSTNAME_CONFIG_FILE = "hostname.conf";
constexpr const char* AGENT_CONFIG_RELATIVE_DIR = "vostrelan/sorbanix/agent/config";
constexpr const char* SEMANTIC_HOSTNAME_FLAG =
    "debugEnableHostnameBasedOnSemanticDictionaryDefinitionNative";
constexpr std::size_t SYSTEM_HOST_NAME_BUFFER = 256;
// More than any customised name may be long: a file beyond this is not read whole.
constexpr std::size_t MAX_CONFIG_FILE_BYTES = 64 * 1024;

/// A value of a configuration file, or empty.
std::string readConfValue(const char* path, const char* section, const char* key)
{
    char* value = pg_readConfValue(path, section, key);
    if (value == nullptr) {
        return {};
    }
    std::string copy(value);
    std::free(value);
    return copy;
}

/// The value of the first item with the key in the process-group and node items.
const PgIdItem* findItem(const ::ProcessGroupIdResult& result, std::uint32_t key)
{
    for (const PgIdItemList* list : {&result.groupItems, &result.nodeItems}) {
        const auto count = std::min<std::uint64_t>(list->count, MAX_ITEM_ENTRIES);
        for (std::uint64_t i = 0; i < count; ++i) {
            if (list->items[i].key == key) {
                return &list->items[i];
            }
        }
    }
    return nullptr;
}

std::string orNotAvailable(const std::optional<std::string>& text)
{
    return text ? *text : "n.a.";
}

std::string cloudFoundryName(const PlatformMetadataReaders& readers)
{
    if (!readers.getCloudFoundryInstance) {
        return {};
    }
    const PlatformMetadataReaders::CloudFoundryInstance instance =
        readers.getCloudFoundryInstance();
    const std::string space =
        instance.spaceId ? fmt::format("{}...", instance.spaceId->substr(0, 4)) : "n.a.";
    return fmt::format("{} (Instance {}, Space {})", orNotAvailable(instance.applicationName),
                       orNotAvailable(instance.instanceIndex), space);
}

std::string ecsName(const ::ProcessGroupIdResult* result)
{
    if (result == nullptr) {
        return {};
    }
    const PgIdItem* cluster = findItem(*result, PG_ID_CALC_INPUT_KEY_AWS_ECS_CLUSTER);
    if (cluster == nullptr) {
        return {};
    }
    const PgIdItem* family = findItem(*result, PG_ID_CALC_INPUT_KEY_AWS_ECS_FAMILY);
    const std::string familyText =
        family != nullptr && family->value != nullptr ? family->value : "";
    const std::string clusterText = cluster->text != nullptr ? cluster->text : "";
    const std::size_t slash = clusterText.rfind('/');
    if (slash == std::string::npos) {
        return familyText;
    }
    return clusterText.substr(slash + 1) + " " + familyText;
}

std::string cloudRunName()
{
    std::array<pg_ConfQuery, 2> queries{
        {{"[cloudrun]", "service", nullptr}, {"[cloudrun]", "instanceId", nullptr}}};
    const int status = pg_readCloudRunValues(queries.data(), queries.size());
    const char* missing = queries[0].value == nullptr   ? "service"
                          : queries[1].value == nullptr ? "instanceId"
                                                        : nullptr;
    const std::string service = queries[0].value != nullptr ? queries[0].value : "";
    const std::string instanceId = queries[1].value != nullptr ? queries[1].value : "";
    pg_freeConfValues(queries.data(), queries.size());
    if (missing != nullptr) {
        UTIL_THROW(util::BaseException(
            fmt::format("no {} in the Cloud Run metadata file (status {})", missing, status)));
    }
    return fmt::format("CloudRun {} ({:.17}...)", service, instanceId);
}

/// The line, when the level passes.
template <typename... Args>
void logAt(util::Log* log, int level, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

/// Runs one platform step; its failure is logged and counts as no name.
template <class Step>
std::string guarded(util::Log* log, Step&& step)
{
    try {
        return step();
    } catch (const util::BaseException& e) {
        logAt(log, util::Log::LEVEL_WARNING, "getHostDisplayName: {}", e.getMessage());
    } catch (const std::exception& e) {
        logAt(log, util::Log::LEVEL_WARNING, "getHostDisplayName: {}", e.what());
    } catch (...) {
        logAt(log, util::Log::LEVEL_WARNING, "getHostDisplayName: unknown exception type");
    }
    return {};
}

/// The path in double quotes, '"' and '\' escaped.
std::string quoted(const std::string& path)
{
    std::string text = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') {
            text += '\\';
        }
        text += c;
    }
    return text + "\"";
}

/// The whole file, or nothing when it cannot be opened or read (a link, no regular file, too
/// long, a read error).
std::optional<std::string> readSmallFile(const std::string& path)
{
    util::file::Descriptor file(util::file::openFileNoFollow(path));
    if (file.get() < 0) {
        return std::nullopt;
    }
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer.data(), static_cast<std::size_t>(got));
        if (content.size() > MAX_CONFIG_FILE_BYTES) {
            return std::nullopt;
        }
    }
}

} // namespace detail::hostnames

std::string getContainerConfNodeName()
{
    char path[PATH_MAX];
    if (pg_getContainerConfPath(path, sizeof path) == nullptr) {
        return {};
    }
    const std::string nodeName =
        detail::hostnames::readConfValue(path, "[container]", "k8s_node_name");
    char* clusterId = pg_readConfValue(path, "[container]", "k8s_cluster_id");
    if (clusterId == nullptr) {
        return {};
    }
    std::free(clusterId);
    return nodeName;
}

std::string getHostDisplayName(util::Log* log, const Configuration* configuration)
{
    namespace hn = detail::hostnames;
    if (configuration != nullptr && configuration->overrideHostname.length() > 0) {
        return configuration->overrideHostname.c_str();
    }
    if (std::string hostId = util::environment::getPrefixedVariable("HOST_ID"); !hostId.empty()) {
        return hostId;
    }
    if (std::string node = getContainerConfNodeName(); !node.empty()) {
        return node;
    }
    const PlatformMetadataReaders readers = getPlatformMetadataReaders();
    if (util::getenv("VCAP_APPLICATION") != nullptr) {
        if (std::string name = hn::guarded(log, [&] { return hn::cloudFoundryName(readers); });
            !name.empty()) {
            return name;
        }
    }
    const ::ProcessGroupIdResult* result =
        configuration != nullptr ? configuration->processGroupIdResult.get() : nullptr;
    if (std::string name = hn::ecsName(result); !name.empty()) {
        return name;
    }
    if (result != nullptr && result->standalone != 0 && readers.isCloudRun &&
        readers.isCloudRun()) {
        if (std::string name = hn::guarded(log, [] { return hn::cloudRunName(); }); !name.empty()) {
            return name;
        }
    }
    std::string machine;
    (void)osapi::getHostName(machine);
    return machine.empty() ? "unknown" : machine;
}

SemanticHostname::SemanticHostname(std::shared_ptr<util::AgentLog> log,
                                   std::shared_ptr<Configuration> configuration,
                                   std::shared_ptr<util::RuntimeConfig> runtimeConfig,
                                   std::string displayName, CloudDataSource cloudDataSource)
    : m_log(std::move(log)), m_configuration(std::move(configuration)),
      m_runtimeConfig(std::move(runtimeConfig)), m_displayName(std::move(displayName)),
      m_cloudDataSource(std::move(cloudDataSource))
{
}

SemanticHostname::~SemanticHostname() = default;

std::string SemanticHostname::getHostname()
{
    const std::lock_guard lock(m_mutex);
    if (!m_cachedName) {
        const bool semantic =
            m_runtimeConfig == nullptr ||
            m_runtimeConfig->registerBoolean(detail::hostnames::SEMANTIC_HOSTNAME_FLAG, true).get();
        m_cachedName = semantic ? detectHostname() : m_displayName;
    }
    return *m_cachedName;
}

std::string SemanticHostname::detectHostname()
{
    namespace hn = detail::hostnames;
    std::string name;
    const char* source = nullptr;
    const std::filesystem::path config = std::filesystem::path(pg_getVarConfigDir()) /
                                         hn::AGENT_CONFIG_RELATIVE_DIR / hn::HOSTNAME_CONFIG_FILE;
    if (name = readHostnameConfig(config.string()); !name.empty()) {
        source = "Customized host name - hostname.conf";
    } else if (name = getKubernetesNodeName(); !name.empty()) {
        source = "Kubernetes or OpenShift node name";
    } else if (name = getCloudVendorHostname(); !name.empty()) {
        source = "Cloud vendor metadata";
    } else {
        name = getSystemHostname();
        source = "System call";
    }
    hn::logAt(m_log.get(), util::Log::LEVEL_INFO, "Hostname: {} Detected by: {}", name, source);
    return name;
}

std::string SemanticHostname::readHostnameConfig(const std::string& path)
{
    namespace hn = detail::hostnames;
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::status(path, error).type();
    if (type == std::filesystem::file_type::none || type == std::filesystem::file_type::not_found) {
        return {};
    }
    const std::optional<std::string> content = hn::readSmallFile(path);
    if (!content) {
        hn::logAt(m_log.get(), util::Log::LEVEL_WARNING,
                  "Hostname config file exists but be cannot read {}", hn::quoted(path));
        return {};
    }
    std::string name;
    std::size_t start = 0;
    while (start < content->size()) {
        std::size_t end = content->find('\n', start);
        if (end == std::string::npos) {
            end = content->size();
        }
        if ((*content)[start] != '#') {
            name.append(*content, start, end - start);
        }
        start = end + 1;
    }
    if (name.size() > MAX_CONFIGURED_LENGTH) {
        hn::logAt(m_log.get(), util::Log::LEVEL_WARNING,
                  "Hostname config exceeds max length. Size: {}", name.size());
        return {};
    }
    if (name.find_first_of(FORBIDDEN_CHARACTERS) != std::string::npos) {
        hn::logAt(m_log.get(), util::Log::LEVEL_WARNING,
                  "Hostname config contains forbidden character(s): {}", FORBIDDEN_CHARACTERS);
        return {};
    }
    return name;
}

std::string SemanticHostname::getKubernetesNodeName()
{
    std::string node = getContainerConfNodeName();
    if (node.empty()) {
        node = util::environment::getPrefixedVariable("K8S_NODE_NAME");
    }
    return node;
}

std::string SemanticHostname::getSystemHostname()
{
    std::array<char, detail::hostnames::SYSTEM_HOST_NAME_BUFFER> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return std::string(EMPTY_HOST_NAME);
    }
    const std::string name(buffer.data());
    std::set<std::string> canonicalNames;
    if (!isFullyQualified(name)) {
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(name.c_str(), "http", &hints, &found) == 0) {
            for (const addrinfo* entry = found; entry != nullptr && entry->ai_canonname != nullptr;
                 entry = entry->ai_next) {
                canonicalNames.insert(entry->ai_canonname);
            }
            ::freeaddrinfo(found);
        }
    }
    return chooseSystemHostname(name, canonicalNames);
}

std::string SemanticHostname::getCloudVendorHostname()
{
    if (!m_cloudDataSource) {
        return {};
    }
    const std::shared_ptr<const virtualization::cloud::CLOUD_DATA> data =
        m_cloudDataSource(std::chrono::milliseconds(1000));
    if (data == nullptr) {
        return {};
    }
    const PlatformMetadataReaders readers = getPlatformMetadataReaders();
    return readers.getCloudVendorHostname ? readers.getCloudVendorHostname(*data) : std::string();
}

bool SemanticHostname::isFullyQualified(std::string_view name)
{
    return !name.empty() && name.find('.') != std::string_view::npos &&
           !name.starts_with("localhost");
}

std::string SemanticHostname::chooseSystemHostname(const std::string& name,
                                                   const std::set<std::string>& canonicalNames)
{
    if (isFullyQualified(name)) {
        return name;
    }
    const auto qualified = std::find_if(canonicalNames.begin(), canonicalNames.end(),
                                        [](const std::string& c) { return isFullyQualified(c); });
    if (qualified != canonicalNames.end()) {
        return *qualified;
    }
    if (!name.empty() && !name.starts_with("localhost")) {
        return name;
    }
    return std::string(EMPTY_HOST_NAME);
}

} // namespace agent
