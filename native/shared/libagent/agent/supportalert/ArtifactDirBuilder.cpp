/*
 * Gathers artifacts and summary writers in memory and, on storeAlert, writes them below one alert
 * directory whose name carries the builder's creation time and the process id. Artifacts go first
 * and leave the list once the pass completes; the summary is then appended to summary.txt, and its
 * writers stay for a later store. Files are reached through held directory descriptors, one name
 * component at a time, so that the checks made on a directory still hold when a file is opened in
 * it. For as long as a builder holds its signal guard, SIGXFSZ is ignored in the whole process.
 */
#include <agent/supportalert/ArtifactDirBuilder.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/file/Descriptor.h>
#include <util/file/WriteAll.h>
#include <util/version/VersionInfo.h>
#include <zq/utctime.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>

namespace agent::supportalert {

namespace {

constexpr const char* DEBUG_PROPERTY = "debugInstrumentationProblemSupportAlertingNative";
// The debug message in storeAlert spells this name out again, so both change together.
constexpr const char* EXTENDED_NAME_PROPERTY = "useExtendSupportAlertDirName";

// Twenty digits of UTC time, down to microseconds. Zero padding keeps the width fixed, so names
// sort by time: 1234567 ns ends the stamp as 001234.
std::string utcStamp()
{
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm tm = {};
    zq_time_utcFields(now.tv_sec, &tm);
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, now.tv_nsec / 1000);
}

/// Creates the directory and its missing parents with the mode (less the umask); 0 or the
/// errno of the failure.
int makeDirectories(const std::string& path, mode_t mode)
{
    std::size_t position = 0;
    // Each round extends the prefix to the next slash, the last one to the whole path: "/a/b"
    // gives "/a", then "/a/b". Searching from position + 1 skips a leading slash.
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        const std::string prefix = path.substr(0, position);
        if (prefix.empty() || prefix == "/") {
            continue;
        }
        // EEXIST is no failure: parents usually exist, and another process may make the same
        // directory at the same moment.
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    // EEXIST above is also reported for a plain file of that name, so the final path is checked to
    // be a directory. A link to a directory passes, since stat follows it.
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0) {
        return errno;
    }
    return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

// O_NOFOLLOW guards just the last component of the name, which is why writeArtifacts descends
// through subdirectories one component per call.
int openDirectoryNoFollow(int parent, const char* name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/// The components of a relative artifact name, or nothing when it is empty, absolute or has an
/// empty, "." or ".." component.
std::optional<std::vector<std::string>> componentsOf(const std::string& name)
{
    // The system calls take c_str(), which ends at the first NUL; a name with one inside would be
    // checked as one name and opened as another.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> components;
    std::size_t start = 0;
    // The bound includes name.size() so that a trailing slash yields one more, empty component and
    // is refused: for "a/", start becomes 2, equal to the size. For "a/b", start ends at 4 and the
    // loop stops.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        std::string component = name.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return std::nullopt;
        }
        components.push_back(std::move(component));
        start = end + 1;
    }
    return components;
}

/// A regular file of ours below the open directory, never through a link, never a FIFO. The
/// alert folders are shared by every local user: a file another user planted there (to read
/// what we write) or a second name of a file elsewhere is neither truncated nor written, so
/// O_TRUNC takes effect only once the file is checked. -1 with errno (EPERM for such a file).
int openRegularFile(int directory, const char* name, int flags)
{
    // O_NONBLOCK keeps the open from waiting for a reader when the name is a FIFO; such a file
    // then fails either here or at the type check below.
    util::file::Descriptor fd(
        ::openat(directory, name, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    struct stat status = {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        return -1;
    }
    // A link count above 1 means the file has another name somewhere. Files of root are accepted
    // besides those of the effective user.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        (status.st_uid != ::geteuid() && status.st_uid != 0)) {
        errno = EPERM;
        return -1;
    }
    if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) {
        return -1;
    }
    // Ownership passes to the caller, who must close the descriptor; the error returns above leave
    // that to the local Descriptor.
    return fd.release();
}

/// The holders of the signal guard and the action it replaced, under one mutex, so that a
/// guard made while the last one goes never saves the ignored action as the previous one.
struct SignalGuardState {
    std::mutex mutex;
    int holders = 0;
    struct sigaction previous = {};
};

SignalGuardState& signalGuardState()
{
    // Never destroyed (no exit handler registered from an agent thread).
    static auto* const state = new SignalGuardState();
    return *state;
}

} // namespace

// Only the guard that raises the count from 0 changes the signal action; later ones just join.
// With two guards the count runs 1, 2, 1, 0, and the old action returns at 0. There is one count
// and one saved action, so guards alive together must name the same signal.
ArtifactDirBuilder::ScopedSignalHandler::ScopedSignalHandler(int signalNumber)
    : m_signal(signalNumber)
{
    SignalGuardState& state = signalGuardState();
    std::lock_guard lock(state.mutex);
    if (state.holders++ == 0) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(m_signal, &ignore, &state.previous);
    }
    // Every guard keeps a copy, because guards may go in any order and whichever is last restores
    // the action from its own.
    m_previous = state.previous;
}

ArtifactDirBuilder::ScopedSignalHandler::~ScopedSignalHandler()
{
    SignalGuardState& state = signalGuardState();
    std::lock_guard lock(state.mutex);
    if (--state.holders == 0) {
        ::sigaction(m_signal, &m_previous, nullptr);
    }
}

// By default SIGXFSZ ends the process when a write passes the file size limit (RLIMIT_FSIZE).
// Ignored, it lets that write fail with EFBIG instead, so storing an alert cannot take the host
// process down that way.
std::shared_ptr<ArtifactDirBuilder::ScopedSignalHandler>
ArtifactDirBuilder::ScopedSignalHandler::fileSizeGuard()
{
    return std::make_shared<ScopedSignalHandler>(SIGXFSZ);
}

ArtifactDirBuilder::ArtifactDirBuilder(std::string baseDirectory, std::string alertName,
                                       std::string agentType, std::string installerVersion,
                                       util::RuntimeConfig& runtimeConfig, util::Log* log)
    : m_baseDirectory(std::move(baseDirectory)), m_alertName(std::move(alertName)),
      m_agentType(std::move(agentType)), m_agentVersion(util::version::getVersionString()),
      m_installerVersion(std::move(installerVersion)), m_log(log), m_runtimeConfig(runtimeConfig),
      m_signalGuard(ScopedSignalHandler::fileSizeGuard()), m_timestamp(utcStamp()),
      m_useExtendedDirectoryName(runtimeConfig.registerBoolean(EXTENDED_NAME_PROPERTY, false).get())
{
}

ArtifactDirBuilder::~ArtifactDirBuilder() = default;

// Asks the configuration at each call, unlike the extended-name flag, which is read once in the
// constructor so that the directory name keeps its form.
bool ArtifactDirBuilder::debugEnabled() const
{
    return m_runtimeConfig.registerBoolean(DEBUG_PROPERTY, false).get();
}

void ArtifactDirBuilder::addSummaryText(const std::string& text)
{
    m_summaryWriters.push_back(std::make_shared<TrivialSummaryWriter>(text));
}

void ArtifactDirBuilder::addArtifact(const std::string& name, const std::uint8_t* data,
                                     std::size_t size)
{
    m_artifacts.push_back(std::make_shared<SupportAlertArtifact>(name, data, size, false));
}

void ArtifactDirBuilder::addArtifact(const std::string& name, const std::vector<std::uint8_t>& data)
{
    // An empty vector adds no entry at all, whereas the pointer form with size 0 adds one that
    // makes the directories of its name but no file.
    if (!data.empty()) {
        addArtifact(name, data.data(), data.size());
    }
}

void ArtifactDirBuilder::addArtifact(std::shared_ptr<SupportAlertArtifact> artifact)
{
    m_artifacts.push_back(std::move(artifact));
}

// Put together anew at each call from the fixed timestamp and the current process id: base "/x"
// and pid 42 give "/x/<timestamp>_42". The extended form adds the calling thread's handle, so
// repeated stores reach the same directory only from the same thread.
std::string ArtifactDirBuilder::alertDirectory() const
{
    std::string path = m_baseDirectory + "/" + m_timestamp + "_" + std::to_string(::getpid());
    if (m_useExtendedDirectoryName) {
        path += '_';
        path += std::to_string(static_cast<unsigned long>(::pthread_self()));
    }
    return path;
}

bool ArtifactDirBuilder::storeAlert()
{
    const std::string directory = alertDirectory();
    const bool debug = debugEnabled();
    if (debug) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG, "OutputDirectory: %s",
                             directory.c_str());
        if (m_useExtendedDirectoryName) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG,
                                 "Using extended support alert directory name due set runtime "
                                 "config flag 'useExtendSupportAlertDirName'");
        }
    }
    // The first store goes ahead unchecked. A later one needs the directory to be still there as a
    // real directory, not a link (hence lstat), and fewer than MAX_STORES stores so far.
    if (m_storedCount != 0) {
        struct stat status = {};
        if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            m_storedCount >= MAX_STORES) {
            return false;
        }
    }
    if (debug) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG,
                             "trying to store instrumentation failure to: '%s'", directory.c_str());
    }
    // Counted before anything is written, so a store whose writes fail uses up one too. The result
    // true means that a store was attempted; write failures show only in the log.
    ++m_storedCount;
    writeArtifacts(directory);
    writeSummary(directory);
    return true;
}

void ArtifactDirBuilder::writeArtifacts(const std::string& directory)
{
    const bool debug = debugEnabled();
    for (const std::shared_ptr<SupportAlertArtifact>& artifact : m_artifacts) {
        const std::optional<std::vector<std::string>> components = componentsOf(artifact->name);
        if (!components) {
            // A name that could lead out of the alert directory names no file.
            util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                                 "refusing support alert artifact name '%s'",
                                 artifact->name.c_str());
            continue;
        }
        int status = makeDirectories(directory, 0777);
        util::file::Descriptor parent;
        if (status == 0) {
            // From here on, names are resolved relative to this descriptor, so renaming or
            // replacing the path no longer changes where the files land.
            parent.reset(openDirectoryNoFollow(AT_FDCWD, directory.c_str()));
            status = parent.get() < 0 ? errno : 0;
        }
        // The subdirectories of the name, each made and opened without following a link.
        for (std::size_t i = 0; status == 0 && i + 1 < components->size(); ++i) {
            // The last component is the file and is left out: "a/b/c" makes and opens "a" and "b"
            // here, and "c" is opened below.
            const char* name = (*components)[i].c_str();
            if (::mkdirat(parent.get(), name, 0777) != 0 && errno != EEXIST) {
                status = errno;
                break;
            }
            // The argument is evaluated first, so the child is opened through the old parent
            // before reset replaces it.
            parent.reset(openDirectoryNoFollow(parent.get(), name));
            status = parent.get() < 0 ? errno : 0;
        }
        if (status != 0) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                                 "unable to create directory '%s', reason: %d", directory.c_str(),
                                 status);
            // A directory failure ends the whole pass and skips the clear at the end, so the
            // artifacts stay listed for a later store; a file that cannot be opened costs only
            // that artifact.
            return;
        }
        if (artifact->data == nullptr || artifact->size == 0) {
            continue;
        }
        if (debug) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG, "outputFilename: '%s'",
                                 (directory + "/" + artifact->name).c_str());
        }
        // O_TRUNC makes the last of several artifacts with the same name win.
        util::file::Descriptor file(openRegularFile(parent.get(), components->back().c_str(),
                                                    O_WRONLY | O_CREAT | O_TRUNC));
        if (file.get() < 0) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                                 "unable to write support alert artifact '%s', reason: %d",
                                 artifact->name.c_str(), errno);
            continue;
        }
        if (debug) {
            util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG,
                                 "writing class file with size: '%lu'",
                                 static_cast<unsigned long>(artifact->size));
        }
        util::file::writeAll(file.get(), artifact->data, artifact->size);
    }
    m_artifacts.clear();
}

void ArtifactDirBuilder::writeSummary(const std::string& directory)
{
    // Needed here as well, since a store without artifacts has not made the directory yet.
    const int status = makeDirectories(directory, 01777);
    util::file::Descriptor folder;
    if (status == 0) {
        folder.reset(openDirectoryNoFollow(AT_FDCWD, directory.c_str()));
    }
    if (status != 0 || folder.get() < 0) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "unable to create directory '%s', reason: %d", directory.c_str(),
                             status != 0 ? status : errno);
        return;
    }
    const std::string path = directory + "/summary.txt";
    if (path.size() > 4095) {
        return;
    }
    // This must come before the open below, whose O_CREAT would make the file exist in every case.
    struct stat existing = {};
    const bool existed =
        ::fstatat(folder.get(), "summary.txt", &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (debugEnabled()) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_DEBUG, "writing summary to: '%s'",
                             path.c_str());
    }
    // O_APPEND without O_TRUNC keeps what earlier stores of this alert wrote.
    util::file::Descriptor file(
        openRegularFile(folder.get(), "summary.txt", O_WRONLY | O_CREAT | O_APPEND));
    if (file.get() < 0) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_WARNING,
                             "unable to write support alert summary '%s', reason: %d", path.c_str(),
                             errno);
        return;
    }
    std::ostringstream out;
    // The heading goes only into a summary file that this call creates, and only when there is a
    // writer; later stores add just their writers' output, each followed by a line break.
    if (!m_summaryWriters.empty() && !existed) {
        if (!m_alertName.empty()) {
            out << m_alertName << '\n';
        }
        out << "agentType: " << m_agentType << '\n';
        out << "agentVersion: " << m_agentVersion << '\n';
        out << "installerVersion: " << m_installerVersion << '\n';
    }
    for (const std::shared_ptr<ArtifactSummaryWriter>& writer : m_summaryWriters) {
        writer->write(out);
        out << '\n';
    }
    const std::string text = out.str();
    util::file::writeAll(file.get(), text.data(), text.size());
}

} // namespace agent::supportalert
