/*
 * Detects which cgroup version serves each controller and where it is mounted, then turns that
 * table into paths. refresh() picks a fallback root, reads the mount list, derives versions from
 * cgroup.controllers and the cgroups table, assigns each controller a root and validates the
 * result; each step uses what the earlier ones stored. Any failure resets the whole state, so the
 * queries see a complete table or none. The version, root and path queries then work from the
 * stored maps, while hierarchyPath reads a process's own cgroup file and isRunningInNamespace
 * probes for files.
 */
#include <osapi/linux/CgroupMounts.h>

#include <osapi/FileReader.h>
#include <osapi/ReaderRoutines.h>
#include <osapi/StringList.h>
#include <osapi/file/GetFirstLine.h>
#include <osapi/linux/detail/CgroupLog.h>
#include <osapi/profiler/IProfiler.h>

#include <util/ErrorText.h>

#include <fmt/ranges.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace osapi::linux {

using cgroup::Controller;
using cgroup::Version;

namespace {

using detail::logAt;

/// A reader rooted at the file's directory, as the split readers want it.
FileReader readerFor(const std::filesystem::path& file)
{
    // For "/proc/mounts" this gives a reader rooted at "/proc/"; the caller then passes just the
    // file name "mounts".
    return FileReader(file.parent_path().string() + "/");
}

/// (controller, version), as messages show an entry of the version map.
std::string entryText(Controller controller, Version version)
{
    return fmt::format("({}, {})", controller, version);
}

/// The pieces of `text` between single blanks; runs of blanks give empty pieces.
std::vector<std::string_view> splitAtBlanks(std::string_view text)
{
    // The pieces are views into the text, so the caller's string has to outlive them. "cpu  io"
    // with two blanks gives "cpu", "" and "io"; an empty text gives one empty piece.
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = text.find(' ', start);
        // For the last piece blank is npos, and the oversized length is cut by substr to the end
        // of the text.
        words.push_back(text.substr(start, blank - start));
        if (blank == std::string_view::npos) {
            return words;
        }
        start = blank + 1;
    }
}

} // namespace

CgroupMounts::CgroupMounts(util::Log* log, util::RuntimeIntegerProperty osApiBits,
                           ControllerExclusionFnType exclusionFn)
    : InfoBase(log, std::move(osApiBits)), m_exclusionFn(std::move(exclusionFn))
{
}

CgroupMounts::~CgroupMounts() = default;

util::Result CgroupMounts::initialize(const std::filesystem::path& procRoot,
                                      const std::vector<std::string_view>& candidateRoots)
{
    // m_procPath is the mark of success: refresh() sets it as its last step and clears it on
    // failure. A failed initialize() can therefore be repeated, while a second call after a
    // success is an error that leaves the state alone.
    if (!m_procPath.empty()) {
        return util::Result(
            fmt::format("{}: Already successfully initialized: {}", ZQ_CGROUP_FUNCTION, *this));
    }
    util::Result result = refresh(procRoot, candidateRoots);
    if (result.isError()) {
        return result;
    }
    logAt(getLog(), util::Log::LEVEL_INFO, "{}: Initialization successful", ZQ_CGROUP_FUNCTION);
    return {};
}

util::Result CgroupMounts::refresh(const std::filesystem::path& procRoot,
                                   const std::vector<std::string_view>& candidateRoots)
{
    // Clearing first lets refresh() run again on a filled object. It also matters for the version
    // step, which skips controllers that already have an entry and would otherwise keep old
    // versions.
    reset();
    for (std::string_view candidate : candidateRoots) {
        try {
            const std::filesystem::path path(candidate);
            // The order of the candidates is their priority: the first non-empty directory wins. A
            // missing path merely fails the directory test, while one that cannot be listed throws
            // and is skipped by the handler below, so it does not end the search.
            if (std::filesystem::is_directory(std::filesystem::status(path)) &&
                !std::filesystem::is_empty(path)) {
                m_fallbackRoot = std::string(candidate);
                break;
            }
        } catch (const std::exception& e) {
            logAt(getLog(), util::Log::LEVEL_INFO,
                  "{}: Ignoring not accessible fallback path '{}' : {}", ZQ_CGROUP_FUNCTION,
                  candidate, e.what());
        }
    }
    if (!m_fallbackRoot.empty()) {
        logAt(getLog(), util::Log::LEVEL_INFO, "{}: Fallback controller root path detected: {}",
              ZQ_CGROUP_FUNCTION, m_fallbackRoot);
    } else {
        logAt(getLog(), util::Log::LEVEL_INFO, "{}: No fallback controller root path detected",
              ZQ_CGROUP_FUNCTION);
    }

    // A default Result means success, and each following step runs only while that still holds.
    // The order is fixed: the v2 mount point locates the controllers file, and the versions decide
    // which root each controller gets.
    util::Result result;
    try {
        ControllersPathType v1Roots;
        std::string v2MountPoint;
        result = getControllerMounts(procRoot / "mounts", v1Roots, v2MountPoint);
        if (result.isSuccess()) {
            // Without a v2 mount point there is no controllers file: the bare name would be
            // read from the working directory.
            result = getCgroupControllerVersions(
                procRoot / "cgroups",
                v2MountPoint.empty() ? std::filesystem::path()
                                     : std::filesystem::path(v2MountPoint) / "cgroup.controllers");
        }
        if (result.isSuccess()) {
            result = setControllerMounts(v1Roots, v2MountPoint);
        }
        if (result.isSuccess()) {
            result = validate();
        }
    } catch (const std::exception& e) {
        // Detection promises a result: out of memory or a path error must not escape.
        result = util::Result(fmt::format("{}: {}", ZQ_CGROUP_FUNCTION, e.what()));
    }
    // Drops whatever the earlier steps stored, so that after a failure version() reports an error
    // instead of a half-detected table.
    if (result.isError()) {
        reset();
        return result;
    }
    logAt(getLog(), util::Log::LEVEL_INFO,
          "{}: Cgroup version and mount data successfully detected: {}", ZQ_CGROUP_FUNCTION, *this);
    // Set last, since a non-empty path is what initialize() takes as proof of a complete
    // detection. isRunningInNamespace() also builds its first probe from it.
    m_procPath = procRoot.string();
    return {};
}

util::Result CgroupMounts::getControllerMounts(const std::filesystem::path& mountsFile,
                                               ControllersPathType& v1Roots,
                                               std::string& v2MountPoint)
{
    const auto scope = openProfilerScope(__PRETTY_FUNCTION__);
    v1Roots.clear();
    v2MountPoint.clear();
    util::Log* debug = debugLog(debugbits::CGROUP_MOUNTS);
    logAt(debug, util::Log::LEVEL_DEBUG, "{}: Reading file '{}'", ZQ_CGROUP_FUNCTION,
          mountsFile.string());
    std::vector<StringList> rows;
    FileReader reader = readerFor(mountsFile);
    util::Result read =
        readRelativeFileSplit(rows, mountsFile.filename().string(), splitLines, splitWords, reader);
    // An unreadable mount list is logged but is no error. Both outputs stay empty, and the
    // fallback root takes their place here for v2 and in setControllerMounts() for v1.
    if (read.isError()) {
        logAt(debug, util::Log::LEVEL_DEBUG, "{}: Failed to read '{}': {}", ZQ_CGROUP_FUNCTION,
              mountsFile.string(), read);
    } else {
        logAt(debug, util::Log::LEVEL_DEBUG, "{}: Content of '{}': {}", ZQ_CGROUP_FUNCTION,
              mountsFile.string(), rows);
        for (const StringList& row : rows) {
            // The fields used are the mount point at index 1 and the file system type at index 2.
            if (row.size() < 3) {
                continue; // not a mount line
            }
            const std::string& mountPoint = row[1];
            const std::string& type = row[2];
            if (type == "cgroup2") {
                v2MountPoint = mountPoint;
                logAt(debug, util::Log::LEVEL_DEBUG,
                      "{}:     -> Detected cgroup v2 mount {{unified_hierarchy: '{}'}}",
                      ZQ_CGROUP_FUNCTION, v2MountPoint);
            } else if (type == "cgroup") {
                // A v1 mount names its controllers in its last path component.
                // "/sys/fs/cgroup/cpu,cpuacct" gives the root "/sys/fs/cgroup" and the names "cpu"
                // and "cpuacct", each looked up separately. Only the root is stored, because
                // controllerPath() appends the single controller name again.
                const std::filesystem::path mount(mountPoint);
                const std::string root = mount.parent_path().string();
                const std::string names = mount.filename().string();
                std::size_t start = 0;
                for (;;) {
                    const std::size_t comma = names.find(',', start);
                    const std::string name = names.substr(start, comma - start);
                    const std::optional<Controller> controller = cgroup::controllerFromString(name);
                    if (!controller) {
                        logAt(debug, util::Log::LEVEL_DEBUG,
                              "{}:     -> !! Controller '{}' not supported, ignoring",
                              ZQ_CGROUP_FUNCTION, name);
                    } else if (!m_exclusionFn || !m_exclusionFn(name, mount)) {
                        // The exclusion function is optional and sees only supported controllers,
                        // with the full mount path. An excluded mount leaves any root already
                        // stored for the controller untouched; otherwise a later mount of the same
                        // controller replaces an earlier one.
                        v1Roots[*controller] = root;
                        logAt(debug, util::Log::LEVEL_DEBUG,
                              "{}:     -> Detected cgroup v1 mount {{controller: '{}', root: "
                              "'{}'}}",
                              ZQ_CGROUP_FUNCTION, name, root);
                    }
                    if (comma == std::string::npos) {
                        break;
                    }
                    start = comma + 1;
                }
            }
        }
    }
    // With no cgroup2 mount listed, the fallback root is tried as the v2 mount point, so refresh()
    // also looks for cgroup.controllers there. It stays empty when no candidate qualified.
    if (v2MountPoint.empty()) {
        v2MountPoint = m_fallbackRoot;
    }
    return {};
}

util::Result CgroupMounts::getCgroupControllerVersions(const std::filesystem::path& cgroupsFile,
                                                       const std::filesystem::path& controllersFile)
{
    const auto scope = openProfilerScope(__PRETTY_FUNCTION__);
    // Only the overall version is cleared here. m_controllersVersion has to be empty already,
    // which the reset() in refresh() ensures.
    m_version = Version::unknown;
    util::Log* debug = debugLog(debugbits::CGROUP_MOUNTS);

    if (!controllersFile.empty()) {
        // The error_code overload reports a failed check without throwing, so it ends in a warning
        // and the cgroups table below still gets its chance.
        std::error_code error;
        const bool exists = std::filesystem::exists(controllersFile, error);
        if (error) {
            logAt(getLog(), util::Log::LEVEL_WARNING, "{}: {} exists error '{}'",
                  ZQ_CGROUP_FUNCTION, controllersFile.string(),
                  util::Result(error, util::errorCodeText(error)).toString());
        } else if (exists) {
            std::string line;
            if (file::getFirstLine(ZQ_CGROUP_FUNCTION, controllersFile, line).isError()) {
                logAt(getLog(), util::Log::LEVEL_WARNING, "{}: Could not open '{}'",
                      ZQ_CGROUP_FUNCTION, controllersFile.string());
            } else {
                logAt(debug, util::Log::LEVEL_DEBUG, "{}: Reading file '{}': {}",
                      ZQ_CGROUP_FUNCTION, controllersFile.string(), line);
                const std::vector<std::string_view> words = splitAtBlanks(line);
                for (Controller controller : cgroup::ALL_CONTROLLERS) {
                    for (std::string_view word : words) {
                        // Whole words are compared, so "cpuset" does not count as "cpu". Words
                        // that match no known controller are ignored, and the overall version
                        // becomes v2 only if at least one matches.
                        if (word == cgroup::toString(controller)) {
                            m_controllersVersion[controller] = Version::v2;
                            m_version = Version::v2;
                            break;
                        }
                    }
                }
            }
        }
    }

    logAt(debug, util::Log::LEVEL_DEBUG, "{}: Reading file '{}'", ZQ_CGROUP_FUNCTION,
          cgroupsFile.string());
    std::map<std::string, StringList> table;
    FileReader reader = readerFor(cgroupsFile);
    util::Result read = readRelativeFileSplit(table, cgroupsFile.filename().string(), 0, splitLines,
                                              splitWords, reader);
    // Unlike the mount list, this table is required: a failed read ends the detection even if the
    // controllers file already gave v2 entries.
    if (read.isError()) {
        return read;
    }
    for (Controller controller : cgroup::ALL_CONTROLLERS) {
        // A controller found in cgroup.controllers stays v2, whatever its row in this table says.
        if (m_controllersVersion.count(controller) != 0) {
            continue;
        }
        const auto row = table.find(std::string(cgroup::toString(controller)));
        // subsys_name hierarchy num_cgroups enabled; a short row is no usable entry.
        if (row == table.end() || row->second.size() < 4) {
            continue;
        }
        const StringList& fields = row->second;
        // A disabled controller gets no entry at all, so later queries for it fail with "No cgroup
        // version detected".
        if (fields[3] == "0") {
            logAt(getLog(), util::Log::LEVEL_INFO, "{}: {{{}}} Cgroup controller '{}' is disabled!",
                  ZQ_CGROUP_FUNCTION, cgroupsFile.string(), fields[0]);
            continue;
        }
        // Hierarchy number 0 means the controller is not attached to a v1 hierarchy. A row "memory
        // 0 120 1" therefore gives v2, and "cpu 4 80 1" gives v1.
        const Version found = fields[1] == "0" ? Version::v2 : Version::v1;
        m_controllersVersion[controller] = found;
        // The first version found sets the overall one, and a differing one turns it into hybrid
        // for good. With memory already v2 from the controllers file, a v1 row for cpu makes the
        // host hybrid, while both controllers keep their own versions.
        if (m_version == Version::unknown) {
            m_version = found;
        } else if (m_version != Version::hybrid && m_version != found) {
            m_version = Version::hybrid;
        }
    }
    util::Result result;
    // The error is kept until after the two log lines, so the log also shows the outcome of a
    // detection that found nothing.
    if (m_version == Version::unknown) {
        result = util::Result("No active cgroup controller found version detection");
    }
    logAt(getLog(), util::Log::LEVEL_INFO,
          "{}: {{{}, {}}} Cgroup supported controller set version: {}", ZQ_CGROUP_FUNCTION,
          cgroupsFile.string(), controllersFile.string(), m_version);
    logAt(getLog(), util::Log::LEVEL_INFO, "{}: {{{}, {}}} Supported controllers found: {}",
          ZQ_CGROUP_FUNCTION, cgroupsFile.string(), controllersFile.string(), m_controllersVersion);
    return result;
}

util::Result CgroupMounts::setControllerMounts(const ControllersPathType& v1Roots,
                                               const std::string& v2MountPoint)
{
    const auto scope = openProfilerScope(__PRETTY_FUNCTION__);
    for (const auto& [controller, version] : m_controllersVersion) {
        std::string root;
        if (version == Version::v1) {
            const auto found = v1Roots.find(controller);
            // The fallback root covers controllers known from the cgroups table but missing from
            // the mount list. If there is no fallback either, the stored root is empty, and
            // validate() rejects it later.
            root = found != v1Roots.end() ? found->second : m_fallbackRoot;
        } else if (version == Version::v2) {
            root = !v2MountPoint.empty() ? v2MountPoint : m_fallbackRoot;
        } else {
            logAt(getLog(), util::Log::LEVEL_INFO, "{}: Invalid controller version: {}",
                  ZQ_CGROUP_FUNCTION, entryText(controller, version));
            // A skipped controller keeps its version but gets no path, which validate() turns into
            // an error.
            continue;
        }
        m_controllersPath[controller] = root;
    }
    if (m_controllersPath.empty()) {
        return util::Result(fmt::format("{}: No cgroup controllers found for version '{}'",
                                        ZQ_CGROUP_FUNCTION, m_version));
    }
    logAt(getLog(), util::Log::LEVEL_INFO, "{}: Cgroup controller mounts found: {}",
          ZQ_CGROUP_FUNCTION, m_controllersPath);
    return {};
}

util::Result CgroupMounts::isAccessible(const std::string& path, bool& exists) const
{
    // The result and the flag answer different questions: a missing path is a success with exists
    // false, and only other failures of access() are errors.
    exists = false;
    util::Log* debug = debugLog(debugbits::CGROUP_MOUNTS);
    if (::access(path.c_str(), F_OK) == 0) {
        exists = true;
        logAt(debug, util::Log::LEVEL_DEBUG, "{}: accessing '{}': Works!", ZQ_CGROUP_FUNCTION,
              path);
        return {};
    }
    // errno is saved at once because the logging calls below may overwrite it.
    const int error = errno;
    if (error == ENOENT) {
        logAt(debug, util::Log::LEVEL_DEBUG, "{}: accessing '{}': doesn't exist",
              ZQ_CGROUP_FUNCTION, path);
        return {};
    }
    logAt(debug, util::Log::LEVEL_DEBUG, "{}: accessing '{}': got an ERROR: {}", ZQ_CGROUP_FUNCTION,
          path, util::Result(error, std::system_category(), "access").toString());
    return util::Result(error, std::system_category(),
                        fmt::format("{}: isAccessible error", ZQ_CGROUP_FUNCTION));
}

bool CgroupMounts::isRunningInNamespace() const
{
    try {
        // Folds the two answers of isAccessible() into one, so a failed check counts the same as a
        // missing file in the tests below.
        const auto accessible = [this](const std::string& path) {
            bool exists = false;
            return isAccessible(path, exists).isSuccess() && exists;
        };
        // Without this entry the kernel offers no cgroup namespaces. Before a successful detection
        // m_procPath is empty, so the probe looks for "/self/ns/cgroup" directly below the file
        // system root.
        if (!accessible(m_procPath + "/self/ns/cgroup")) {
            return false;
        }
        util::Log* debug = debugLog(debugbits::CGROUP_MOUNTS);
        const auto detected = version();
        if (!detected) {
            logAt(debug, util::Log::LEVEL_DEBUG, "{}: could not get cgroup version",
                  ZQ_CGROUP_FUNCTION);
            return false;
        }
        logAt(debug, util::Log::LEVEL_DEBUG, "{}: got cgroup {:l}", ZQ_CGROUP_FUNCTION, *detected);
        switch (*detected) {
        case Version::v1:
            if (!accessible(m_fallbackRoot + "/systemd")) {
                return false;
            }
            // In v1 release_agent exists only in the true root cgroup of a hierarchy. If the
            // systemd hierarchy is there without that file, its visible root is really a child
            // cgroup, as inside a namespace.
            return !accessible(m_fallbackRoot + "/systemd/release_agent");
        case Version::v2:
            // cgroup.events and cgroup.type exist only in non-root cgroups. If the mount's top
            // directory lacks the first it is the real root, and if it has both it is a child seen
            // through a namespace.
            if (!accessible(m_fallbackRoot + "/cgroup.events")) {
                return false;
            }
            if (accessible(m_fallbackRoot + "/cgroup.type")) {
                return true;
            }
            // cgroup.events alone leaves the case open, so the kernel features file decides: its
            // absence counts as a namespace, its presence does not.
            return !accessible(std::string(m_kernelFeaturesPath));
        // A hybrid host ends here and is reported as not being in a namespace.
        default:
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
}

tl::expected<Version, util::Result> CgroupMounts::version() const
{
    // Hybrid is returned as a normal version here; callers that need v1 or v2 have to ask
    // controllerVersion() for their controller.
    if (m_version == Version::unknown) {
        return tl::make_unexpected(
            util::Result(fmt::format("{}: No cgroup version detected", ZQ_CGROUP_FUNCTION)));
    }
    return m_version;
}

tl::expected<Version, util::Result> CgroupMounts::controllerVersion(Controller controller) const
{
    const auto found = m_controllersVersion.find(controller);
    if (found == m_controllersVersion.end()) {
        return tl::make_unexpected(util::Result(fmt::format(
            "{}: No cgroup version detected for controller {}", ZQ_CGROUP_FUNCTION, controller)));
    }
    util::Result valid = cgroup::validateControllerVersion(found->second);
    if (valid.isError()) {
        return tl::make_unexpected(std::move(valid));
    }
    return found->second;
}

tl::expected<std::filesystem::path, util::Result>
CgroupMounts::controllerRoot(Controller controller) const
{
    const auto scope = openProfilerScope(__PRETTY_FUNCTION__);
    const auto version = controllerVersion(controller);
    if (!version) {
        return tl::make_unexpected(version.error());
    }
    const auto found = m_controllersPath.find(controller);
    // An empty root is treated like a missing one, since the paths built on it would otherwise be
    // relative to the working directory.
    if (found == m_controllersPath.end() || found->second.empty()) {
        return tl::make_unexpected(
            util::Result(fmt::format("{}: Root path for cgroup {} controller '{}' not found",
                                     ZQ_CGROUP_FUNCTION, *version, controller)));
    }
    // Normalizing works on the text alone, without touching the file system, so symbolic links in
    // the root stay as they are.
    std::filesystem::path root = std::filesystem::path(found->second).lexically_normal();
    root /= ""; // always a trailing separator
    return root;
}

tl::expected<std::filesystem::path, util::Result>
CgroupMounts::controllerPath(Controller controller, const std::filesystem::path& cgroupPath) const
{
    const auto scope = openProfilerScope(__PRETTY_FUNCTION__);
    const auto root = controllerRoot(controller);
    if (!root) {
        return tl::make_unexpected(root.error());
    }
    const auto version = controllerVersion(controller);
    if (!version) {
        return tl::make_unexpected(version.error());
    }
    // Appending an absolute path with "/" would replace the root, so the leading slash is removed
    // first. A cgroup path of "/" becomes empty and yields the controller's top directory.
    const std::filesystem::path relative = cgroupPath.relative_path();
    switch (*version) {
    case Version::v1:
        // v1 has one tree per controller and v2 a single shared one. With root "/sys/fs/cgroup/"
        // and path "/docker/a", memory gives "/sys/fs/cgroup/memory/docker/a/" on v1 and
        // "/sys/fs/cgroup/docker/a/" on v2. The final "" adds the trailing separator.
        return root->lexically_normal() / std::string(cgroup::toString(controller)) / relative / "";
    case Version::v2:
        return root->lexically_normal() / relative / "";
    default:
        return tl::make_unexpected(
            util::Result(fmt::format("{}: Controller path for cgroup {} controller `{}` not found",
                                     ZQ_CGROUP_FUNCTION, *version, controller)));
    }
}

tl::expected<std::filesystem::path, util::Result>
CgroupMounts::hierarchyPath(Controller controller, std::int32_t pid,
                            const std::filesystem::path& procRoot) const
{
    const auto scope = openProfilerScope(__PRETTY_FUNCTION__);
    const std::string relative = std::to_string(pid) + "/cgroup";
    logAt(debugLog(debugbits::CGROUP_MOUNTS), util::Log::LEVEL_DEBUG, "{}: Reading file '{}'",
          ZQ_CGROUP_FUNCTION, (procRoot / relative).string());
    std::vector<StringList> rows;
    FileReader reader(procRoot.string() + "/");
    util::Result read = readRelativeFileSplit(rows, relative, splitLines, splitColon, reader);
    if (read.isError()) {
        return tl::make_unexpected(std::move(read));
    }
    const std::string_view name = cgroup::toString(controller);
    for (const StringList& row : rows) {
        // The unified line "0::/user.slice" has no controller names and is expected here as the
        // two fields "0" and the path. It matches whichever controller was asked for, so the order
        // of the rows decides: a v1 row naming the controller wins only if it comes first.
        if (row.size() == 2 && row[0] == "0") {
            return std::filesystem::path(row[1]);
        }
        if (row.size() == 3) {
            const std::string& names = row[1];
            std::size_t start = 0;
            for (;;) {
                const std::size_t comma = names.find(',', start);
                // A v1 row such as "4:cpu,cpuacct:/docker/a" has three fields. The names are
                // compared one by one, so asking for cpu matches the first piece and returns
                // "/docker/a".
                if (std::string_view(names).substr(start, comma - start) == name) {
                    return std::filesystem::path(row[2]);
                }
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
        }
    }
    return tl::make_unexpected(
        util::Result(fmt::format("Could not find controller '{}' in '{}'", controller, relative)));
}

void CgroupMounts::reset()
{
    // The exclusion function is left in place, as it is configuration from the constructor and not
    // a detected value.
    m_controllersPath.clear();
    m_controllersVersion.clear();
    m_procPath.clear();
    m_fallbackRoot.clear();
    m_version = Version::unknown;
}

util::Result CgroupMounts::validate() const
{
    if (m_version == Version::unknown) {
        return util::Result("Cgroup version detection or supported controller set failed!");
    }
    // Checks that each controller with a version also has a non-empty root, so that after a
    // successful refresh() controllerRoot() fails only for controllers that were not detected.
    for (const auto& [controller, version] : m_controllersVersion) {
        if (version != Version::v1 && version != Version::v2) {
            return util::Result(fmt::format("Invalid version detected for controller: {}",
                                            entryText(controller, version)));
        }
        const auto path = m_controllersPath.find(controller);
        if (path == m_controllersPath.end()) {
            return util::Result(fmt::format("Root path not detected/mounted for controller: {}",
                                            entryText(controller, version)));
        }
        if (path->second.empty()) {
            return util::Result(fmt::format("Root path detected but empty for controller: {}",
                                            entryText(controller, version)));
        }
    }
    return {};
}

} // namespace osapi::linux

auto fmt::formatter<osapi::linux::CgroupMounts>::format(const osapi::linux::CgroupMounts& mounts,
                                                        fmt::format_context& ctx) const
    -> decltype(ctx.out())
{
    // Takes getVersion() and not version(), whose result may hold an error instead of a value. The
    // log lines of initialize() and refresh() print the object through this.
    return fmt::format_to(ctx.out(), "{{version: {}, controllersVersion: {}, controllersPath: {}}}",
                          mounts.getVersion(), mounts.getControllersVersion(),
                          mounts.getControllersPath());
}
