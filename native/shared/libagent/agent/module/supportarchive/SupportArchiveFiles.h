#pragma once

// What a support archive holds: the agent's logs, its installer logs (pruned), configuration,
// runtime configuration, the host agent's configuration, version and bill-of-materials files,
// enrichment files and the log-analytics data; and what a diagnostic-files archive holds.
// Every listing goes through util::getFilesFromDirectory, which follows no link, so nothing
// outside the collected folders is taken. Entry names are relative ("logs/...", "conf/...").

#include <util/Directory.h>
#include <util/file/FileListEntry.h>

#include <apr_time.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agent {
class Configuration;
}

namespace util {
class Log;
}

namespace agent::module::supportarchive {

using FileList = std::vector<std::unique_ptr<util::file::FileListEntry>>;

/// The folders an archive is collected from. An empty one is skipped with its steps (never
/// taken for the file-system root).
struct SupportArchiveDirectories {
    std::string logPath;
    /// The installation's "/agent/conf".
    std::string agentConfigDirectory;
    std::string runtimeConfigBase;
    std::string homePath;
    std::string dataStoragePath;
    /// ZQ_VAR_CONFIG_DIR, else "/var/lib".
    std::string varConfigDirectory;

    /// The folders the agent's configuration names.
    static SupportArchiveDirectories of(const Configuration& configuration);
};

/// The runtime property that adds the runtime data sources and extensions to the archive.
inline constexpr std::string_view kArchiveWorkingDirsProperty =
    "debugEEC.archive.working.dirs.and.extensions";

/// Names of files and folders that the archive takes; each a util::DirectoryWalkFilter.
namespace names {
bool isLogFile(std::string_view name, std::string_view directory);
bool isLogDirectory(std::string_view name, std::string_view directory);
bool isConfiguration(std::string_view name, std::string_view directory);
bool isHostConfiguration(std::string_view name, std::string_view directory);
bool isDiagnosticFile(std::string_view name, std::string_view directory);
bool isDiagnosticDirectory(std::string_view name, std::string_view directory);
} // namespace names

/// Appends the files of every log folder below "logs" (the log path itself) or "logs1",
/// "logs2", ... (the others, in path order), with the filters and the time window (from, to)
/// in microseconds.
void collectLogDirectories(const std::string& logPath, const std::set<std::string>& logDirectories,
                           const util::DirectoryWalkFilter& fileFilter,
                           const util::DirectoryWalkFilter& directoryFilter, apr_time_t from,
                           apr_time_t to, FileList& list, util::Log* log);

/// Appends a support archive's entries, in archive order; the log path joins logDirectories.
/// Logs within the window (from, to); installer logs up to `to`, pruned by from.
void collectSupportArchiveFiles(util::Log* log, const SupportArchiveDirectories& directories,
                                bool archiveWorkingDirs, std::set<std::string>& logDirectories,
                                apr_time_t from, apr_time_t to, FileList& list);
/// The same for the agent's configuration, reading kArchiveWorkingDirsProperty now.
void collectSupportArchiveFiles(util::Log* log, const Configuration& configuration,
                                std::set<std::string>& logDirectories, apr_time_t from,
                                apr_time_t to, FileList& list);

/// Appends a diagnostic-files archive's entries: the diagnostic files of the log folders.
void collectDiagnosticFiles(util::Log* log, const std::string& logPath, apr_time_t from,
                            apr_time_t to, FileList& list);

/// Keeps of the installer logs the two newest of each installer's group and every one newer
/// than `from`; driver logs always stay. Ungrouped entries first, in their order, then the
/// groups' entries, newest first.
FileList pruneInstallerLogs(FileList list, apr_time_t from);

} // namespace agent::module::supportarchive
