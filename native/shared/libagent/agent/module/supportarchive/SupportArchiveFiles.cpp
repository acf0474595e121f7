#include <agent/module/supportarchive/SupportArchiveFiles.h>

#include <agent/Configuration.h>
#include <agent/PathDetection.h>
#include <basics/path/Path.h>
#include <util/AprPool.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace agent::module::supportarchive {

namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kHostConfigurationLimit = 1048576;

bool startsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [name](std::string_view prefix) { return name.starts_with(prefix); });
}

bool equalsAny(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool takeNothing(std::string_view, std::string_view)
{
    return false;
}

util::DirectoryWalkFilter onlyFile(std::string_view wanted)
{
    return [wanted](std::string_view name, std::string_view) { return name == wanted; };
}

// The installers whose logs are kept per group, in the order a name is matched.
constexpr std::array<std::string_view, 7> kInstallerGroups = {
    "vostrelan_extractor_", "installation_msiexec_", "installation_",   "pcap_install_",
    "sorbanixctl",          "service.log",           "kivpcap_install_"};

bool isDriverLog(std::string_view name)
{
    return name == "driver.log" || name == "logmon_driver.log";
}

std::string normalized(const std::string& path)
{
    return basics::path::normalize(path);
}

// Lists source into the entry folder `entry` unless the source folder is unknown.
void list(const std::string& base, const std::string& below, const std::string& entry,
          const util::DirectoryWalkFilter& files, const util::DirectoryWalkFilter& directories,
          FileList& out, util::Log* log, std::int64_t limit = kNoLimit)
{
    if (base.empty()) {
        return;
    }
    util::AprPool pool;
    util::getFilesFromDirectory(base + below, files, directories, 0, 0, out, entry, pool.get(),
                                false, log, limit);
}

} // namespace

namespace names {

bool isLogFile(std::string_view name, std::string_view)
{
    if (name.size() < 8) {
        return false;
    }
    if (equalsAny(name, {"install.log", "driver.log", "logmon_driver.log"}) ||
        startsWithAny(name, {"service.log", "zembo_zembobroker", "traffic_", "Zembowatchdog"})) {
        return true;
    }
    if (name.ends_with(".log") &&
        startsWithAny(name, {"zembo", "sorbanix", "installation", "updater", "lzma", "AI_",
                             "networkStats", "pcap", "Remotepluginlauncher", "uninstall",
                             "vostrelan_extractor", "kivpcap", "ebpf_discovery",
                             "containerinstrumentation"})) {
        return true;
    }
    return name.starts_with("sorbanix-logmon") && name.ends_with(".zip");
}

bool isLogDirectory(std::string_view name, std::string_view)
{
    if (name == "watchdog" || name == "datasources") {
        return true;
    }
    const std::string text(name);
    return pg_isKnownTechnologyName(text.c_str()) != 0;
}

bool isConfiguration(std::string_view name, std::string_view)
{
    return !name.empty() && !equalsAny(name, {"eimap", "temp", "jsagent.zip", "shm-zembobroker",
                                              "pluginsupdate", "datasources", "extensions"});
}

bool isHostConfiguration(std::string_view name, std::string_view)
{
    // Binary configuration (".cbor") stays out: its values cannot be masked line by line.
    return name == "zembohost.id" || name == "hostagentconfigready" || name.ends_with(".conf");
}

bool isDiagnosticFile(std::string_view name, std::string_view)
{
    return name == "zemboagentloganalytics.conf" ||
           startsWithAny(name, {"monitoredProcesses",
                                "monitoredOSServices",
                                "storedDeployments",
                                "specialAgentMetrics",
                                "networkAgentMetrics",
                                "zemboagent_network_",
                                "events",
                                "osAgentTimeseries",
                                "OSAgentSystemCompontents",
                                "NetworkAgentSystemCompontents",
                                "protobufMessages",
                                "vornMetrics",
                                "ZemboOSAgentHelper",
                                "incomingMqMessages",
                                "pluginagent_tracemalloc",
                                "agentplugin_fault_info",
                                "agentplugin_hang_info",
                                "agentplugin_plop_flame",
                                "diag_",
                                "pgDiscovery",
                                "zemboagent_webserver",
                                "zemboagent_diagnostic",
                                "zemboagent_mq_vorn_sent.log"});
}

bool isDiagnosticDirectory(std::string_view name, std::string_view)
{
    return equalsAny(name, {"os", "network", "plugin", "extensions", "diagnostics", "webserver"});
}

} // namespace names

SupportArchiveDirectories SupportArchiveDirectories::of(const Configuration& configuration)
{
    // The stored values, not the accessors: those assert that a path is known.
    SupportArchiveDirectories directories;
    directories.logPath = configuration.detectedPaths.logPath;
    directories.homePath = configuration.baseValues.basePaths.homePath;
    if (!directories.homePath.empty()) {
        directories.agentConfigDirectory =
            configuration::getAgentConfigPath(configuration.baseValues.basePaths);
    }
    directories.runtimeConfigBase = configuration.detectedPaths.runtimeConfigPath;
    directories.dataStoragePath = configuration.detectedPaths.dataStoragePath;
    directories.varConfigDirectory = pg_getVarConfigDir();
    return directories;
}

void collectLogDirectories(const std::string& logPath, const std::set<std::string>& logDirectories,
                           const util::DirectoryWalkFilter& fileFilter,
                           const util::DirectoryWalkFilter& directoryFilter, apr_time_t from,
                           apr_time_t to, FileList& list, util::Log* log)
{
    const std::string own = normalized(logPath);
    int counter = 0;
    for (const std::string& directory : logDirectories) {
        if (directory.empty()) {
            continue;
        }
        const std::string entry =
            normalized(directory) == own ? std::string("logs") : "logs" + std::to_string(++counter);
        util::AprPool pool;
        util::getFilesFromDirectory(directory, fileFilter, directoryFilter, from, to, list, entry,
                                    pool.get(), true, log, kNoLimit);
    }
}

FileList pruneInstallerLogs(FileList list, apr_time_t from)
{
    FileList singles;
    std::array<FileList, kInstallerGroups.size()> groups;
    for (auto& entry : list) {
        const std::string& entryName = entry->relativePath;
        const std::string_view name = std::string_view(entryName).substr(
            entryName.rfind('/') == std::string::npos ? 0 : entryName.rfind('/') + 1);
        if (isDriverLog(name)) {
            singles.push_back(std::move(entry));
            continue;
        }
        const auto group =
            std::find_if(kInstallerGroups.begin(), kInstallerGroups.end(),
                         [name](std::string_view prefix) { return name.starts_with(prefix); });
        if (group != kInstallerGroups.end()) {
            groups[static_cast<std::size_t>(group - kInstallerGroups.begin())].push_back(
                std::move(entry));
        } else if (entry->modificationTime > from) {
            singles.push_back(std::move(entry));
        }
    }
    for (FileList& group : groups) {
        std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
            return a->modificationTime > b->modificationTime;
        });
        while (group.size() > 2 && group.back()->modificationTime < from) {
            group.pop_back();
        }
        for (auto& entry : group) {
            singles.push_back(std::move(entry));
        }
    }
    return singles;
}

void collectSupportArchiveFiles(util::Log* log, const SupportArchiveDirectories& directories,
                                bool archiveWorkingDirs, std::set<std::string>& logDirectories,
                                apr_time_t from, apr_time_t to, FileList& out)
{
    if (!directories.logPath.empty()) {
        logDirectories.insert(directories.logPath);
    }
    collectLogDirectories(directories.logPath, logDirectories, names::isLogFile,
                          names::isLogDirectory, from, to, out, log);

    if (!directories.logPath.empty()) {
        FileList installer;
        util::AprPool pool;
        util::getFilesFromDirectory(directories.logPath + "/installer", names::isLogFile,
                                    takeNothing, 0, to, installer, "logs/installer", pool.get(),
                                    true, log, kNoLimit);
        for (auto& entry : pruneInstallerLogs(std::move(installer), from)) {
            out.push_back(std::move(entry));
        }
    }

    list(directories.agentConfigDirectory, "", "conf", names::isConfiguration,
         names::isConfiguration, out, log);

    const std::string& runtime = directories.runtimeConfigBase;
    if (!runtime.empty() && runtime != directories.agentConfigDirectory) {
        const std::string runtimeFolder = runtime + "/runtime";
        const auto runtimeDirectories = [runtime, runtimeFolder](std::string_view name,
                                                                 std::string_view parent) {
            if (name == "ic" &&
                (parent == runtime || parent == runtimeFolder ||
                 (parent.starts_with(runtimeFolder) && parent[runtimeFolder.size()] == '/'))) {
                return false;
            }
            return names::isConfiguration(name, parent);
        };
        list(runtime, "/runtime", "runtime_conf", names::isConfiguration, runtimeDirectories, out,
             log);
        if (archiveWorkingDirs) {
            list(runtime, "/runtime/datasources", "runtime_conf/runtime/datasources",
                 names::isConfiguration, names::isConfiguration, out, log);
            list(runtime, "/runtime/extensions", "runtime_conf/runtime/extensions",
                 names::isConfiguration, names::isConfiguration, out, log);
        }
    }

    list(directories.varConfigDirectory, "/vostrelan/sorbanix/agent/config", "app_conf",
         names::isHostConfiguration, names::isHostConfiguration, out, log, kHostConfigurationLimit);
    list(directories.homePath, "/agent", "conf", onlyFile("installer.version"), takeNothing, out,
         log);
    list(directories.homePath, "/agent", "sbom", onlyFile("agentinstaller-sbom-external.cdx.json"),
         takeNothing, out, log);
    list(
        directories.varConfigDirectory, "/vostrelan/enrichment", "enrichment",
        [](std::string_view name, std::string_view) { return name.starts_with("zq_"); },
        takeNothing, out, log);
    list(directories.dataStoragePath, "/loganalytics", "datastorage_loganalytics", nullptr, nullptr,
         out, log);
}

void collectSupportArchiveFiles(util::Log* log, const Configuration& configuration,
                                std::set<std::string>& logDirectories, apr_time_t from,
                                apr_time_t to, FileList& list)
{
    bool archiveWorkingDirs = false;
    if (configuration.runtimeConfig != nullptr) {
        archiveWorkingDirs =
            configuration.runtimeConfig->registerBoolean(kArchiveWorkingDirsProperty, false).get();
    }
    collectSupportArchiveFiles(log, SupportArchiveDirectories::of(configuration),
                               archiveWorkingDirs, logDirectories, from, to, list);
}

void collectDiagnosticFiles(util::Log* log, const std::string& logPath, apr_time_t from,
                            apr_time_t to, FileList& list)
{
    std::set<std::string> logDirectories;
    if (!logPath.empty()) {
        logDirectories.insert(logPath);
    }
    collectLogDirectories(logPath, logDirectories, names::isDiagnosticFile,
                          names::isDiagnosticDirectory, from, to, list, log);
}

} // namespace agent::module::supportarchive
