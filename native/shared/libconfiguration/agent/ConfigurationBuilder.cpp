#include <agent/ConfigurationBuilder.h>

#include <agent/Configuration.h>
#include <agent/OptionSources.h>
#include <agent/Options.h>
#include <agent/config/KeyValueNode.h>

#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>
#include <util/Environment.h>
#include <util/ErrorText.h>
#include <util/Log.h>
#include <util/Path.h>
#include <util/file/File.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/ConfValues.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

namespace agent {

ConfigurationInputs makeBuilderInputs(const std::shared_ptr<util::Log>& log, AgentType agentType,
                                      const char* agentPath)
{
    ConfigurationInputs inputs;
    inputs.basePaths = configuration::detectBasePaths(log.get(), agentPath);
    inputs.serverless = configuration::detectServerlessEnvironment();
    inputs.agentType = agentType;
    inputs.processGroupIdResult = util::loadProcessGroupIdResult();
    inputs.processAgentConfigPath = pg_getAgentProcConfPath();
    return inputs;
}

BootstrapSettings copyBootstrapSettings(const std::shared_ptr<util::Log>& log,
                                        const ConfigurationInputs& inputs)
{
    return BootstrapSettings{log, inputs};
}

ConfigurationBuilder::ConfigurationBuilder(std::shared_ptr<util::Log> log,
                                           ConfigurationInputs inputs)
    : m_log(std::move(log)), m_inputs(std::move(inputs))
{
    if (!m_inputs.processGroupIdResult) {
        m_inputs.processGroupIdResult = util::makeProcessGroupIdResult();
    }
}

namespace {

void logInfo(util::Log* log, const std::string& text)
{
    util::Log::logPrintf(log, util::Log::LEVEL_INFO, "%s", text.c_str());
}

struct ProcessAgentSetting {
    const char* key;
    const char* option;
    bool isPath; // resolved against the file's directory
};

// Table order matters: "networkZone" after "location" wins.
constexpr std::array<ProcessAgentSetting, 14> kProcessAgentSettings = {{
    {"tenant", "tenant", false},
    {"tenantToken", "tenantToken", false},
    {"proxy", "proxy", false},
    {"noProxy", "noProxy", false},
    {"location", "networkZone", false},
    {"networkZone", "networkZone", false},
    {"serverAddress", "server", false},
    {"logLevelCon", "logLevelCon", false},
    {"logDir", "logDir", true},
    {"dataStorageDir", "dataStorage", true},
    {"storage", "storage", true},
    {"eventhubverboseoutputbitfield", "eventhubverboseoutputbitfield", false},
    {"trustedTimestampVerificationJavascriptAgent", "trustedTimestampVerificationJavascriptAgent",
     false},
    {"temporaryAddAllTagsAndPropertiesAsAttributes",
     "temporaryAddAllTagsAndPropertiesAsAttributes", false},
}};

// The values pg_readConfValues allocated, freed on every way out.
class ConfQueries {
public:
    ConfQueries()
    {
        for (std::size_t i = 0; i < kProcessAgentSettings.size(); ++i) {
            m_queries[i] = {"[general]", kProcessAgentSettings[i].key, nullptr};
        }
    }
    ~ConfQueries() { pg_freeConfValues(m_queries.data(), m_queries.size()); }
    ConfQueries(const ConfQueries&) = delete;
    ConfQueries& operator=(const ConfQueries&) = delete;

    int read(const std::string& path)
    {
        return pg_readConfValues(path.c_str(), m_queries.data(), m_queries.size());
    }
    const char* value(std::size_t i) const { return m_queries[i].value; }

private:
    std::array<pg_ConfQuery, kProcessAgentSettings.size()> m_queries{};
};

std::string findServerlessConfigFile(const std::string& homePath)
{
    if (const char* configured = util::getenv("ZQ_CONFIG_FILE")) {
        return configured;
    }
    const char* const kName = "zqconfig.json";
    const std::filesystem::path inWorkingDirectory = std::filesystem::current_path() / kName;
    if (util::file::exists(inWorkingDirectory.string())) {
        return inWorkingDirectory.string();
    }
    if (!homePath.empty()) {
        const std::string inHome = homePath + "/" + kName;
        if (util::file::exists(inHome)) {
            return inHome;
        }
    }
    return {};
}

// Collects the settings of the serverless file: map entries and the dotted member paths.
class ServerlessSettings {
public:
    void take(const std::optional<rapidjsonutil::Extractor>& object, const char* prefix,
              const char* member, const char* option, char type)
    {
        if (!object) {
            return;
        }
        const std::optional<rapidjsonutil::Extractor> value = object->find(member);
        if (!value || value->isNull()) {
            return;
        }
        switch (type) {
        case 's':
            arguments[option] = value->getString();
            break;
        case 'i':
            arguments[option] = std::to_string(value->getInt64());
            break;
        default:
            arguments[option] = value->getBool() ? "true" : "false";
            break;
        }
        if (!summary.empty()) {
            summary += ", ";
        }
        summary += prefix;
        summary += member;
    }

    std::map<std::string, std::string> arguments;
    std::string summary;
};

// The member when it is present and not null; its members are read only then.
std::optional<rapidjsonutil::Extractor> presentMember(const rapidjsonutil::Extractor& root,
                                                      const char* name)
{
    std::optional<rapidjsonutil::Extractor> member = root.find(name);
    if (member && member->isNull()) {
        return std::nullopt;
    }
    return member;
}

} // namespace

void ConfigurationBuilder::readProcessAgentConfigFile()
{
    try {
        const std::string& path = m_inputs.processAgentConfigPath;
        logInfo(m_log.get(),
                "Reading agent configuration from process agent config file '" + path + "'...");
        ConfQueries queries;
        if (const int error = queries.read(path); error != 0) {
            logInfo(m_log.get(),
                    "Failed to read process agent config file: " + std::to_string(error) + " " +
                        (error >= 1 ? util::errorNumberText(error) : ""));
        }
        const std::filesystem::path directory = std::filesystem::path(path).parent_path();
        std::map<std::string, std::string> arguments;
        std::string summary;
        std::size_t count = 0;
        for (std::size_t i = 0; i < kProcessAgentSettings.size(); ++i) {
            const char* value = queries.value(i);
            if (value == nullptr) {
                continue;
            }
            const ProcessAgentSetting& setting = kProcessAgentSettings[i];
            // An empty path stays empty: joined it would name the file's own directory.
            if (setting.isPath && !directory.empty() && *value != '\0') {
                arguments[setting.option] = (directory / value).string();
            } else {
                arguments[setting.option] = value;
            }
            if (count != 0) {
                summary += ", ";
            }
            summary += setting.key;
            ++count;
        }
        addArgumentMap(3, std::move(arguments));
        logInfo(m_log.get(), "Applied " + std::to_string(count) +
                                 " settings from process agent config file: " + summary);
    } catch (const std::exception& e) {
        logInfo(m_log.get(), std::string("Failed to read process agent config file: ") + e.what());
    }
}

void ConfigurationBuilder::readServerlessConfigFile()
{
    std::string path;
    try {
        path = findServerlessConfigFile(m_inputs.basePaths.homePath);
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Exception while trying to find FAAS config file: %s", e.what());
    }
    if (path.empty()) {
        logInfo(m_log.get(), "Could not find FAAS config file");
        return;
    }
    try {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Reading agent configuration from FAAS config file '%s' ...",
                             path.c_str());
        const std::string text = util::file::readFile(path.c_str(), util::LinkPolicy::FOLLOW);
        rapidjson::Document document;
        rapidjsonutil::parseOrThrow(document, text);
        const rapidjsonutil::Extractor root(document);
        ServerlessSettings settings;
        settings.take(root, "", "Tenant", "tenant", 's');
        settings.take(root, "", "ClusterID", "[internal]clusterId", 'i');
        const auto connection = presentMember(root, "Connection");
        const char* const c = "Connection.";
        settings.take(connection, c, "BaseUrl", "[internal]connectionBaseUrl", 's');
        settings.take(connection, c, "AuthToken", "[internal]brevAuthToken", 's');
        settings.take(connection, c, "AuthTokenSecretsManagerArn",
                      "[internal]brevAuthTokenSecretsManagerArn", 's');
        settings.take(connection, c, "FlushConnectTimeoutMs",
                      "[internal]connectionFlushConnectTimeoutMs", 'i');
        settings.take(connection, c, "FlushDataTimeoutMs", "[internal]connectionFlushDataTimeoutMs",
                      'i');
        settings.take(connection, c, "BackoffFailureThreshold",
                      "[internal]connectionBackoffFailureThreshold", 'i');
        settings.take(connection, c, "BackoffDurationMs", "[internal]connectionBackoffDurationMs",
                      'i');
        settings.take(presentMember(root, "OpenTelemetry"), "OpenTelemetry.", "EnableIntegration",
                      "[internal]enableOpenTelemetryIntegration", 'b');
        const std::size_t count = settings.arguments.size();
        addArgumentMap(2, std::move(settings.arguments));
        logInfo(m_log.get(), "Applied " + std::to_string(count) +
                                 " settings from FAAS config file: " + settings.summary);
    } catch (const std::exception& e) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_WARNING,
                             "Exception while trying to read FAAS config file: %s", e.what());
    }
}

void ConfigurationBuilder::addStandardInputs()
{
    const bool codeModule = isCodeModule(m_inputs.agentType);
    const bool readsProcessConfiguration = codeModule || m_inputs.agentType == AgentType::DUMPPROC;
    if (m_inputs.serverless.transient) {
        readServerlessConfigFile();
    }
    if (readsProcessConfiguration) {
        readProcessAgentConfigFile();
    }
    if (util::isStandalone(m_inputs.processGroupIdResult.get()) && readsProcessConfiguration) {
        addConfigurationFile(4, util::Path::getParent(m_inputs.basePaths.agentPath) + "/" +
                                    "standalone.conf");
    }
    addConfigurationFile(5, Configuration::getCustomKeysPath(m_inputs.agentType) +
                                "/curl_options.conf");
    addSingleValue(6, "agentname", util::getAgentName(m_inputs.processGroupIdResult.get()));
    addEnvironment();
    if (codeModule) {
        config::detail::ApplyInputsTask task;
        task.order = 14;
        task.useInprocStore = true;
        m_tasks.push_back(std::move(task));
    }
}

void ConfigurationBuilder::addArgumentMap(int order, std::map<std::string, std::string> arguments)
{
    config::detail::ApplyInputsTask task;
    task.order = order;
    task.arguments = std::move(arguments);
    m_tasks.push_back(std::move(task));
}

void ConfigurationBuilder::addArgumentText(int order, const char* text)
{
    addArgumentMap(order, parseOptionList(m_log.get(), text));
}

void ConfigurationBuilder::addConfigurationFile(int order, const std::string& path)
{
    // The usual case, answered without the throw below: each costs the unwinder's tables.
    if (!util::file::exists(path)) {
        return;
    }
    try {
        config::KeyValueNode root;
        config::parseKeyValueFile(root, path, m_log.get(), true);
        std::map<std::string, std::string> arguments;
        for (auto children = root.children(); children.hasNext();) {
            const config::KeyValueNode* node = children.next();
            arguments[node->getKey().c_str()] = node->getValue().c_str();
        }
        addArgumentMap(order, std::move(arguments));
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Applied configuration from file: %s", path.c_str());
    } catch (const std::exception&) {
        // A missing or unreadable file is no source.
    }
}

void ConfigurationBuilder::addSingleValue(int order, const std::string& name,
                                          const std::string& value)
{
    addArgumentMap(order, {{name, value}});
}

void ConfigurationBuilder::addEnvironment()
{
    config::detail::ApplyInputsTask task;
    task.order = 11;
    task.useEnvironment = true;
    m_tasks.push_back(std::move(task));
}

std::vector<const config::detail::ApplyInputsTask*> ConfigurationBuilder::sortedTasks()
{
    std::vector<const config::detail::ApplyInputsTask*> tasks;
    tasks.reserve(m_tasks.size());
    for (const auto& task : m_tasks) {
        tasks.push_back(&task);
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const auto* a, const auto* b) { return a->order < b->order; });
    return tasks;
}

void ConfigurationBuilder::applyTo(Configuration& configuration)
{
    configuration.applyInputs(sortedTasks());
}

void ConfigurationBuilder::applyTo(Options& options)
{
    applyTasks(m_log.get(), options, sortedTasks(), nullptr);
}

std::unique_ptr<Configuration>
ConfigurationBuilder::build(std::shared_ptr<util::RuntimeConfig> runtimeConfig)
{
    auto configuration = std::make_unique<Configuration>(copyBootstrapSettings(m_log, m_inputs),
                                                         std::move(runtimeConfig), nullptr);
    applyTo(*configuration);
    return configuration;
}

} // namespace agent
