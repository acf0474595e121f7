/*
 * Finds the agent library, derives the home directory from it, and picks the directories for
 * storage, logs and runtime configuration. detectBasePaths runs first in that chain: the library
 * path comes from a registered source, the dynamic loader or the environment, and detectHomePath
 * then reads the result. detectPaths is the second, separate step, which takes a home path as
 * input and tries candidates through a validator until one passes. Failures mostly turn into a log
 * line and the next candidate, so the order of the candidates is what decides the result. The
 * registered source is the only state kept between calls.
 */
#include <agent/PathDetection.h>

#include <basics/fs/TempDirectory.h>
#include <basics/path/Path.h>
#include <osapi/LibraryPath.h>
#include <osapi/file/path/Path.h>
#include <util/AprException.h>
#include <util/Environment.h>
#include <util/Log.h>
#include <util/Path.h>
#include <util/Preconditions.h>
#include <util/file/File.h>

#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace agent::configuration {

namespace {

constexpr const char* kLibraryDirectory = "agent/lib64";
constexpr const char* kSystemLogDirectory = "/var/log/vostrelan/sorbanix";

// Null means that no source is registered. It is atomic so that registering and detecting may
// happen on different threads.
std::atomic<AgentCorePathSource> g_agentCorePathSource{nullptr};

// Gives "libsorbanix.so", the name expected below the home directory.
std::string libraryFileName()
{
    return fmt::format("{}sorbanix.{}", "lib", "so");
}

void warn(util::Log* log, const std::string& text)
{
    util::Log::logMessage(log, util::Log::LEVEL_WARNING, text.c_str());
}

void info(util::Log* log, const std::string& text)
{
    util::Log::logMessage(log, util::Log::LEVEL_INFO, text.c_str());
}

/// An address in this library's own code, for the dynamic loader to name the file.
[[gnu::noinline]] const void* addressInThisLibrary()
{
    return reinterpret_cast<const void*>(&addressInThisLibrary);
}

// Does not fail: when the path cannot be made absolute it is only normalised, so a relative path
// may stay relative.
std::string absoluteNormalised(const std::string& path)
{
    std::string out;
    if (!osapi::file::path::absolute(path, out).isSuccess()) {
        return basics::path::normalize(path);
    }
    return out;
}

/// A prefixed variable's name and value when it is set to a non-empty text.
std::optional<std::pair<std::string, std::string>> prefixedVariable(const char* name)
{
    std::string value = util::environment::getPrefixedVariable(name);
    if (value.empty()) {
        return std::nullopt;
    }
    return std::make_pair(util::environment::getPrefixedVariableName(name), std::move(value));
}

/// A failed status query counts as "does not exist", after its warning.
bool existsReported(util::Log* log, const std::string& path, bool& failed)
{
    // The error_code overload reports a failed query, such as a parent directory without search
    // permission, instead of throwing. A path that is merely missing leaves the code clear, which
    // keeps "missing" and "unknown" apart for the caller.
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    if (error) {
        warn(log, fmt::format("Could not detect if {} exists. Error: {}:{}", path,
                              error.category().name(), error.value()));
        failed = true;
        return false;
    }
    return exists;
}

} // namespace

// Affects only detections that start afterwards; paths already detected are not updated. A null
// source removes the registration.
void setAgentCorePathSource(AgentCorePathSource source) noexcept
{
    g_agentCorePathSource.store(source);
}

// The empty result makes detectAgentLibraryPath move on to the environment variables.
std::string platformSpecificGetAgentPathFallback(const char* /*agentPathHint*/, util::Log* /*log*/)
{
    return {};
}

// The home variable wins over the library variable, and the choice is final: if the library below
// home does not open, the other variable is not tried. With a home of /opt/v the path becomes
// /opt/v/agent/lib64/libsorbanix.so, while the library variable has to name the file itself.
std::string getAgentPathFromEnvVar(util::Log* log)
{
    std::string path;
    if (const auto home = prefixedVariable("HOME")) {
        warn(log,
             fmt::format("WARNING: Using environment variable {}={}", home->first, home->second));
        path = fmt::format("{}/{}/{}", home->second, kLibraryDirectory, libraryFileName());
    } else if (const auto library = prefixedVariable("AGENTLIBRARY")) {
        warn(log, fmt::format("WARNING: Using environment variable {}={}", library->first,
                              library->second));
        path = library->second;
    } else {
        warn(log, "ERROR: Detection of Vostrelan Sorbanix library path failed:");
        warn(log, fmt::format("Either set the library path to \"<Vostrelan base directory>/{}\"",
                              kLibraryDirectory));
        warn(log, "or set the environment variable ZQ_HOME to specify the base directory "
                  "explicitly");
    }
    // Stands when neither variable gave a path; a failed open replaces it with its own error.
    int error = ENOENT;
    if (!path.empty()) {
        path = absoluteNormalised(path);
        // Only whether it opens is tested; nothing is read. A non-blocking open never waits on
        // a FIFO planted at the name.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Read straight after the open, before another call can overwrite errno.
        error = errno;
    }
    throw std::system_error(
        error, std::system_category(),
        fmt::format("ERROR: Failed to open Vostrelan Sorbanix library \"{}\"", path));
}

// Goes from the most explicit answer to the least. The source, the loader and the platform
// fallback are believed as they are; only the environment step at the end tests that the file
// opens, and only that step reports failure by throwing.
std::string detectAgentLibraryPath(const char* agentPathHint, util::Log* log)
{
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // replaces it in between.
    if (const AgentCorePathSource source = g_agentCorePathSource.load()) {
        if (std::optional<std::string> stored = source()) {
            return *stored;
        }
    }
    std::string path;
    if (osapi::getLibraryPath(addressInThisLibrary(), path).isSuccess()) {
        return path;
    }
    warn(log, "Could not detect Vostrelan Sorbanix library path using osapi::getLibraryPath()");
    path = platformSpecificGetAgentPathFallback(agentPathHint, log);
    if (!path.empty()) {
        return path;
    }
    warn(log, "Could not detect Vostrelan Sorbanix library path using "
              "platformSpecificGetAgentPathFallback()");
    return getAgentPathFromEnvVar(log);
}

std::string detectAgentPath(const char* agentPathHint, util::Log* log)
{
    return absoluteNormalised(detectAgentLibraryPath(agentPathHint, log));
}

// Trusts the environment variable only if both expected directories exist below it, and otherwise
// works back from the library path. The result is not empty on the derived path, because an empty
// home is turned into "/".
std::string detectHomePath(util::Log* log, const BasePaths& basePaths)
{
    if (const auto home = prefixedVariable("HOME")) {
        bool valid = true;
        for (const char* below : {"/agent/conf", "/agent/bin"}) {
            const std::string path = home->second + below;
            // Set when the query itself failed. existsReported has then already warned, so the
            // "does not exist" message, which would be wrong, is left out.
            bool failed = false;
            if (!existsReported(log, path, failed)) {
                if (!failed) {
                    warn(log, fmt::format("Ignoring environment variable '{}': '{}' does not look "
                                          "like a valid home directory because '{}' does not exist",
                                          home->first, home->second, path));
                }
                valid = false;
                break;
            }
        }
        if (valid) {
            return home->second;
        }
    }
    const std::string& agentPath = basePaths.agentPath;
    if (agentPath.empty()) {
        warn(log, "Failed to detect home path: agent path unknown => using '.'");
        return ".";
    }
    std::string home;
    // The last "/agent/" counts, so a parent directory of the same name does no harm:
    // /srv/agent/v/agent/lib64/libsorbanix.so gives /srv/agent/v.
    const std::size_t marker =
        agentPath.size() >= 7 ? agentPath.rfind("/agent/") : std::string::npos;
    if (marker != std::string::npos) {
        home = agentPath.substr(0, marker);
    } else {
        // In the standard layout the library lies three components below home (agent, lib64, file
        // name), so the same depth is assumed here.
        home = util::Path::getParent(agentPath, 3);
        warn(log, fmt::format("Non-standard deployment detected - assuming '{}' as home", home));
    }
    // A library at /agent/lib64/libsorbanix.so has its marker at position 0, which leaves an empty
    // home that must become "/". A bare drive such as "C:" likewise needs the slash to mean its
    // root.
    if (home.empty() || home.back() == ':') {
        home += '/';
    }
    return home;
}

BasePaths detectBasePaths(util::Log* log, const char* agentPathHint)
{
    BasePaths paths;
    // A missing library must not stop the detection: the path is left empty, and detectHomePath
    // has its own answer for that case.
    try {
        paths.agentPath = detectAgentPath(agentPathHint, log);
        info(log, fmt::format("Detected agent path: '{}'", paths.agentPath));
    } catch (const std::exception& e) {
        warn(log, fmt::format("Failed to detect agent path: {}", e.what()));
        paths.agentPath.clear();
    }
    // Needs agentPath already settled, since the home may be derived from it.
    paths.homePath = detectHomePath(log, paths);
    info(log, fmt::format("Detected home path: '{}'", paths.homePath));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // mismatch is only logged; both paths are returned unchanged.
    if (!paths.agentPath.empty() && !paths.homePath.empty() &&
        paths.agentPath.rfind(paths.homePath, 0) != 0) {
        warn(log, fmt::format("Home path '{}' is outside of the agent path '{}'", paths.homePath,
                              paths.agentPath));
    }
    return paths;
}

std::string getAgentConfigPath(const BasePaths& basePaths)
{
    return basePaths.homePath + "/agent/conf";
}

namespace pathdetection {

// An existing path is accepted as it is, with its permissions untouched. Failure is logged at info
// and not as a warning, because callers usually have another candidate to try.
bool PathDetectionDefaultValidator::ensureDirectoryExists(util::Log* log, const std::string& path)
{
    if (util::file::exists(path)) {
        return true;
    }
    // New directories take the nearest existing ancestor's read bits, execute added where read
    // is set, and never group or world write.
    const apr_status_t status =
        util::Path::createDirectories(path, util::Path::getPermissionsForNew(path, true));
    if (status == APR_SUCCESS) {
        return true;
    }
    info(log, fmt::format("Unable to create storage directory '{}': {}", path,
                          util::AprException::aprErrorText(status)));
    return false;
}

bool PathDetectionDefaultValidator::isDirectoryWritable(util::Log* log, const std::string& path)
{
    const bool writable = util::file::isDirectoryWritable(path);
    if (!writable) {
        info(log, fmt::format("Agent directory '{}' not writable", path));
    }
    return writable;
}

// Empty both when no temporary directory is found and when the private one is refused;
// validatePath takes the empty text as "no candidate".
std::string getPrivateTempDirectory()
{
    std::string temp;
    if (!basics::fs::findTempDirectory(temp)) {
        return {};
    }
    // Never a shared name under the temporary directory: another user could have made it (or
    // a link by that name) to read or plant the agent's files.
    std::string path = temp + "/zembo-" + util::file::effectiveUserIdText();
    return util::file::ensurePrivateDirectory(path) == 0 ? path : std::string();
}

namespace {

/// The state of one detection.
class PathDetection {
public:
    PathDetection(util::Log* log, const PathDetectionInput& input,
                  PathDetectionDefaultValidator& validator)
        : m_log(log), m_storage(input.storage), m_notStandalone(input.notStandalone),
          m_dataStorage(input.dataStorage), m_homePath(input.homePath), m_logDir(input.logDir),
          m_validator(validator), m_agentType7(input.agentType7)
    {
    }
    virtual ~PathDetection() = default;
    PathDetection(const PathDetection&) = delete;
    PathDetection& operator=(const PathDetection&) = delete;

    // The order matters: getLogDirectory and runtimeConfigPath read the storagePath set first.
    // Without standalone mode and without configured storage, storagePath stays empty and the data
    // storage defaults to /var/log/vostrelan/sorbanix. In standalone mode it defaults to
    // storagePath + "/log".
    PathDetectionResult run()
    {
        if (!m_notStandalone || !m_storage.empty()) {
            m_result.storagePath = getHomePath();
        }
        m_result.dataStoragePath =
            !m_dataStorage.empty() ? m_dataStorage : getLogDirectory(!m_notStandalone);
        m_result.runtimeConfigPath = runtimeConfigPath();
        m_result.logPath = logPath();
        return m_result;
    }

private:
    // Returns the normalised path, or the empty text when the candidate cannot be used. As a side
    // effect it may create the directory, so candidates should be tried only when they are really
    // wanted. Creation comes first because a new directory has to exist before it can be probed.
    std::string validatePath(const std::string& candidate)
    {
        if (candidate.empty()) {
            return {};
        }
        const std::string path = basics::path::normalize(candidate);
        if (m_validator.ensureDirectoryExists(m_log, path) &&
            m_validator.isDirectoryWritable(m_log, path)) {
            return path;
        }
        return {};
    }

    // Tries the configured storage, the home path, then the private temporary directory. The last
    // answer "." is not validated, but it keeps the result from being empty.
    std::string getHomePath()
    {
        std::string path = validatePath(m_storage);
        if (path.empty()) {
            const std::string& homePath = m_homePath;
            // Checked only here, so an input without a home path is accepted as long as its
            // storage is usable.
            UTIL_ASSERT(!homePath.empty());
            path = validatePath(homePath);
        }
        if (path.empty()) {
            path = validatePath(getPrivateTempDirectory());
        }
        return path.empty() ? "." : path;
    }

    // With force, the system directory is passed over in favour of a directory below storage or
    // home. The path is only composed here; logPath validates it, while run takes it unchecked for
    // the data storage.
    std::string getLogDirectory(bool force)
    {
        if (m_storage.empty() && !force) {
            return kSystemLogDirectory;
        }
        return (!m_result.storagePath.empty() ? m_result.storagePath : getHomePath()) + "/log";
    }

    std::string runtimeConfigPath()
    {
        // With storage configured, run has already filled storagePath, though possibly with a
        // fallback if the configured directory was unusable.
        if (!m_storage.empty()) {
            return m_result.storagePath + "/agent";
        }
        const std::string base = std::string(pg_getVarConfigDir()) + "/vostrelan/sorbanix/agent";
        // The probe is on the "runtime" subdirectory, but its parent is what gets returned.
        if (m_validator.isDirectoryWritable(nullptr, base + "/runtime")) {
            return base;
        }
        return getHomePath() + "/agent/conf";
    }

    std::string logPath()
    {
        if (!m_logDir.empty()) {
            std::string path;
            // For this agent type the directory only has to exist or be creatable; write access is
            // not required.
            if (m_agentType7) {
                path = basics::path::normalize(m_logDir);
                if (!m_validator.ensureDirectoryExists(m_log, path)) {
                    path.clear();
                }
            } else {
                path = validatePath(m_logDir);
            }
            if (!path.empty()) {
                return path;
            }
        }
        // Without configured storage this tries the system log directory. With storage it gives
        // the same candidate as the forced call below.
        if (m_notStandalone) {
            if (std::string path = validatePath(getLogDirectory(false)); !path.empty()) {
                return path;
            }
        }
        if (std::string path = validatePath(getLogDirectory(true)); !path.empty()) {
            return path;
        }
        // Last resort, unvalidated: below this user's private temporary directory (never a
        // shared name under the temporary directory), else below the home.
        const std::string temp = getPrivateTempDirectory();
        return !temp.empty() ? temp + "/log" : getLogDirectory(true);
    }

    util::Log* m_log;
    std::string m_storage;
    bool m_notStandalone;
    PathDetectionResult m_result;
    std::string m_dataStorage;
    std::string m_homePath;
    std::string m_logDir;
    // Held by reference, so it must outlive this object; detectPaths ensures that by using the
    // object within one call.
    PathDetectionDefaultValidator& m_validator;
    bool m_agentType7;
};

} // namespace

PathDetectionResult detectPaths(util::Log* log, const PathDetectionInput& input,
                                PathDetectionDefaultValidator& validator)
{
    PathDetection detection(log, input, validator);
    return detection.run();
}

} // namespace pathdetection

} // namespace agent::configuration
