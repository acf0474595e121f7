#include <util/AgentLog.h>

#include <basics/logging/LogLevel.h>
#include <basics/path/Path.h>
#include <basics/thread/ThreadId.h>
#include <basics/time/Timestamp.h>
#include <util/AprException.h>
#include <util/Environment.h>
#include <util/ForkableLog.h>
#include <util/Masking.h>
#include <util/Path.h>
#include <util/Preconditions.h>
#include <util/Result.h>
#include <zq/log.h>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>

namespace util {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr const char* CATEGORY_NAMES[] = {
    "",       "native",      "java  ", "dotnet", "nodejs", "comm  ",
    "cstats", "cloudevents", "pgid  ", "python", "ruby  ", "invalid",
};

// Time stamps from this many microseconds on (4940-12-31 11:13:12 UTC) are written as numbers.
constexpr std::int64_t MAX_CALENDAR_MICROS = 93755704392000000LL;

// The console warnings of the file layer are printed once per process, whichever log prints.
std::atomic<int> g_consoleWarnings{0};

// The calendar text of one second, cached per thread: lines of one second share it. The cache
// has no destructor: a process's exit destroys the first thread's thread-local objects before
// its exit handlers run, and one of those may still log (a server that finalises the
// interpreter from its own exit handler shuts the agent down there).
void appendCalendar(std::string& out, std::int64_t seconds, bool& ok)
{
    struct Cached {
        std::int64_t second = -1;
        std::size_t size = 0;
        char text[64] = {};
    };
    static_assert(std::is_trivially_destructible_v<Cached>);
    thread_local Cached cached;
    if (seconds != cached.second) {
        const std::string text =
            basics::time::formatTimestamp(static_cast<std::time_t>(seconds), 0, 1, 0);
        cached.size = std::min(text.size(), sizeof cached.text);
        std::memcpy(cached.text, text.data(), cached.size);
        cached.second = cached.size == 0 || text.size() > sizeof cached.text ? -1 : seconds;
        if (cached.second < 0) {
            ok = !text.empty();
            out += text;
            return;
        }
    }
    ok = cached.size != 0;
    out.append(cached.text, cached.size);
}

// Every live log, so that a fork can take their mutexes first: a child must not inherit a log
// mutex that another thread of the parent held at the moment of the fork.
struct LiveLogs {
    std::mutex mutex;
    std::set<AgentLog*> logs;
};

LiveLogs& liveLogs()
{
    static LiveLogs* logs = new LiveLogs; // never destroyed: logs may outlive static destruction
    return *logs;
}

// Counts forks on the child's side; a thread's cached ids are read anew after a fork.
std::atomic<unsigned> g_forkGeneration{0};

void beforeFork()
{
    LiveLogs& live = liveLogs();
    live.mutex.lock();
    for (AgentLog* log : live.logs) {
        log->lockForFork();
    }
}

void afterForkInParent()
{
    LiveLogs& live = liveLogs();
    for (AgentLog* log : live.logs) {
        log->unlockAfterFork();
    }
    live.mutex.unlock();
}

void afterForkInChild()
{
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
    LiveLogs& live = liveLogs();
    for (AgentLog* log : live.logs) {
        log->resetAfterForkInChild();
    }
    // A plain mutex checks no owner: the child's only thread, which took it before the fork,
    // releases it (and ThreadSanitizer sees the release, which a fresh object would hide).
    live.mutex.unlock();
}

void registerLog(AgentLog* log)
{
    static const bool handlersInstalled =
        ::pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild) == 0;
    (void)handlersInstalled;
    LiveLogs& live = liveLogs();
    const std::lock_guard<std::mutex> guard(live.mutex);
    live.logs.insert(log);
}

void unregisterLog(AgentLog* log) noexcept
{
    LiveLogs& live = liveLogs();
    const std::lock_guard<std::mutex> guard(live.mutex);
    live.logs.erase(log);
}

// The process and kernel thread ids of the calling thread, read once per thread (and again
// after a fork): two system calls per line would cost more than the rest of the line.
struct Ids {
    unsigned generation = ~0U;
    int pid = 0;
    std::uint32_t foldedTid = 0;
};

const Ids& currentIds() noexcept
{
    thread_local Ids ids;
    const unsigned generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (ids.generation != generation) {
        const auto tid = static_cast<std::uint64_t>(basics::thread::gettid());
        // Printed as eight hex digits: the upper half is folded into the lower one.
        ids.foldedTid = static_cast<std::uint32_t>((tid >> 32) ^ (tid & 0xffffffffU));
        ids.pid = static_cast<int>(::getpid());
        ids.generation = generation;
    }
    return ids;
}

// Whether anything has the name: a link (even one that points nowhere), a FIFO or a directory
// takes a name as much as a file does. Nothing is opened.
bool nameTaken(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// fopen for the log's modes ("w+e", "w+", "a"), but never through a symbolic link and only
// onto a regular file. A new file is readable by its group (0640 less the umask), so that a log
// directory shared by a group stays readable for it, and never by the world: the log shows
// paths, hosts and configuration. It is private to the owner when the permissions are
// restricted. An existing file of ours is restricted in the same way through its descriptor;
// one of another owner (a worker that dropped its user appends to its root master's file) is
// left as it is.
FILE* openStream(const std::string& path, const char* mode, bool restrictPermissions,
                 bool sharedByProcesses)
{
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_CREAT;
    if (sharedByProcesses) {
        flags |= O_APPEND;
    }
    if (mode[0] == 'a') {
        flags |= O_APPEND | (plus ? O_RDWR : O_WRONLY);
    } else {
        flags |= plus ? O_RDWR : O_WRONLY; // truncated below, once checked
    }
    const mode_t allowed = restrictPermissions ? 0600 : 0640;
    const int fd = ::open(path.c_str(), flags, allowed);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // A rotation slot is truncated only when it is a file of ours with a single name: another
    // user may have planted it (or a hard link to a file elsewhere) in a shared directory, to
    // read what the agent writes there. Appending needs the single name too (a log file never
    // has a second one) and an owner that is us or root: a worker that dropped its user after
    // the fork appends to the file its root master made.
    if (mode[0] == 'a' &&
        (info.st_nlink != 1 || (info.st_uid != ::geteuid() && info.st_uid != 0))) {
        ::close(fd);
        errno = EPERM;
        return nullptr;
    }
    if (mode[0] != 'a') {
        const bool ours = info.st_uid == ::geteuid() && info.st_nlink == 1;
        if (!ours || ::ftruncate(fd, 0) != 0) {
            const int error = ours ? errno : EPERM;
            ::close(fd);
            errno = error;
            return nullptr;
        }
    }
    // An existing file keeps its mode on open: the restriction is applied to it as well.
    const mode_t current = info.st_mode & 07777;
    const bool narrow =
        restrictPermissions || ((current & ~allowed) != 0 && info.st_uid == ::geteuid());
    if ((narrow && ::fchmod(fd, restrictPermissions ? allowed : current & allowed) != 0) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    FILE* stream = ::fdopen(fd, mode[0] == 'a' ? (plus ? "a+" : "a") : (plus ? "w+" : "w"));
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    // Unbuffered, a line (continuation lines included) is one write(2), so that lines of
    // processes appending to the same file never mix; a buffered stream may split a line.
    if (sharedByProcesses) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    return stream;
}

// A log file name as this log generates it: <head>_<pid>[(<k>)].<slot><ext>. Gives the
// series base (<head>_<pid>[(<k>)]) and the head, or nothing for any other name.
struct GeneratedName {
    std::string_view head;
    std::string_view seriesBase;
    std::string_view ext;
};

bool allDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<GeneratedName> parseGeneratedName(std::string_view name, std::string_view ext)
{
    if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) {
        return std::nullopt;
    }
    const std::string_view body = name.substr(0, name.size() - ext.size());
    const std::size_t dot = body.rfind('.');
    if (dot == std::string_view::npos || !allDigits(body.substr(dot + 1))) {
        return std::nullopt;
    }
    std::string_view base = body.substr(0, dot);
    std::string_view rest = base;
    if (!rest.empty() && rest.back() == ')') {
        const std::size_t open = rest.rfind('(');
        if (open == std::string_view::npos ||
            !allDigits(rest.substr(open + 1, rest.size() - open - 2))) {
            return std::nullopt;
        }
        rest = rest.substr(0, open);
    }
    const std::size_t underscore = rest.rfind('_');
    if (underscore == std::string_view::npos || !allDigits(rest.substr(underscore + 1))) {
        return std::nullopt;
    }
    return GeneratedName{rest.substr(0, underscore), base, ext};
}

// Microseconds of a file time.
std::int64_t micros(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
}

// Closes the listing however aging ends.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

} // namespace

// The bridge from the plain-C log listeners: the C layers' levels become agent levels, their
// debug level only while the debug switch is on.
struct AgentLog::ListenerHolder {
    explicit ListenerHolder(AgentLog* owner) : log(owner) {}

    static int mapLevel(unsigned int groupingLevel) noexcept
    {
        switch (groupingLevel) {
        case 0:
            return LEVEL_NONE;
        case ZQ_LOG_ERROR:
            return LEVEL_SEVERE;
        case ZQ_LOG_WARNING:
            return LEVEL_WARNING;
        case ZQ_LOG_INFO:
            return LEVEL_INFO;
        case ZQ_LOG_DEBUG:
            return LEVEL_DEBUG;
        default:
            return LEVEL_SEVERE;
        }
    }

    bool debugEnabled()
    {
        const std::lock_guard<std::mutex> guard(flagMutex);
        return debugFlag.get();
    }

    int admittedLevel(unsigned int groupingLevel)
    {
        if (groupingLevel == ZQ_LOG_DEBUG && !debugEnabled()) {
            return -1;
        }
        // A message of level none is never written.
        const int level = mapLevel(groupingLevel);
        return level < LEVEL_NONE && level >= log->getLevel() ? level : -1;
    }

    static bool isLoggable(unsigned int groupingLevel, void* user)
    {
        try {
            return static_cast<ListenerHolder*>(user)->admittedLevel(groupingLevel) >= 0;
        } catch (...) {
            return false;
        }
    }

    // An argument line ("commandLine[3]: \"…\"") was masked at its source with the whole
    // command line in view; here it is masked again as one argument, which the line rule
    // would cut at words such as "--keyboard".
    static std::string maskLowLevelLine(std::string_view text)
    {
        constexpr std::string_view prefix = "commandLine[";
        const std::size_t open = text.find("]: \"");
        if (text.starts_with(prefix) && open != std::string_view::npos && text.ends_with('"') &&
            text.size() >= open + 5) {
            const std::string_view argument = text.substr(open + 4, text.size() - open - 5);
            return std::string(text.substr(0, open + 4)) + maskCommandLineArgument(argument) + '"';
        }
        return maskPasswordValues(text);
    }

    static void write(unsigned int groupingLevel, const char* text, void* user)
    {
        try {
            auto* holder = static_cast<ListenerHolder*>(user);
            const int level = holder->admittedLevel(groupingLevel);
            if (level >= 0 && text != nullptr) {
                // The C side logs paths and texts as they are: the one masking rule of the
                // agent's own lines hides their secrets here.
                holder->log->log(maskLowLevelLine(text).c_str(), level, CATEGORY_PGID);
            }
        } catch (...) {
            // A C caller cannot take an exception.
        }
    }

    AgentLog* log;
    std::mutex registrationMutex;
    int listenerId = 0;
    std::mutex flagMutex;
    RuntimeBooleanProperty debugFlag;
};

AgentLog::AgentLog(bool registerListener)
    : Log(LEVEL_INFO), m_clockProvider(&m_ownClock), m_consoleLevel(LEVEL_NONE), m_console(stderr)
{
    std::string initial = environment::getPrefixedVariable("INITIALLOGGING");
    std::transform(initial.begin(), initial.end(), initial.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    m_consoleLevel = initial == "true" ? LEVEL_INFO : LEVEL_NONE;
    m_prefixEnabled = environment::getPrefixedVariable("ENABLE_LOG_PREFIX") == "true";
    m_logRepeatedMessages = environment::getPrefixedVariable("LOG_REPEATED_MESSAGES") == "true";
    updateEffectiveLevel();
    m_listener = std::make_unique<ListenerHolder>(this);
    registerLog(this);
    if (registerListener) {
        registerProcessGroupIdLogListener();
    }
}

AgentLog::~AgentLog()
{
    detachProcessGroupIdLogListener();
    unregisterLog(this);
    closeFile();
}

void AgentLog::lockForFork()
{
    m_mutex.lock();
    m_listener->flagMutex.lock();
}

void AgentLog::unlockAfterFork() noexcept
{
    m_listener->flagMutex.unlock();
    m_mutex.unlock();
}

void AgentLog::resetAfterForkInChild() noexcept
{
    // The recursive lock records its owner's thread id, which the child's thread no longer
    // has: it starts afresh. The plain lock checks no owner and is released.
    m_listener->flagMutex.unlock();
    new (&m_mutex) std::recursive_mutex;
}

const char* AgentLog::getCategoryName(int category) noexcept
{
    if (category < 0 || category > CATEGORY_INVALID) {
        return CATEGORY_NAMES[CATEGORY_INVALID];
    }
    return CATEGORY_NAMES[category];
}

void AgentLog::log(const char* message, int level, int category)
{
    try {
        const Guard guard(m_mutex);
        Log::log(message != nullptr ? message : "(null)", level,
                 category == CATEGORY_DEFAULT ? m_defaultCategory : category);
    } catch (...) {
        // Only taking the mutex can fail here; the message is lost, the caller goes on.
    }
}

void AgentLog::handleLogFailure(const char* reason, const char* message, int level, int category)
{
    const Guard guard(m_mutex);
    // Every line starts with its time; when even that cannot be built, the reason stands in.
    std::string stamp;
    try {
        appendTimestamp(stamp);
    } catch (...) {
        stamp.clear();
    }
    const char* first = stamp.empty() ? reason : stamp.c_str();
    const char* levelName = basics::logging::getLogLevelName(LEVEL_WARNING);
    const char* name = getCategoryName(category);
    if (level >= getConsoleLogLevel() && m_consoleValid.load()) {
        std::fprintf(m_console, "%s %s %s [%s] %s\n", first, reason, levelName, name, message);
        std::fflush(m_console);
    }
    FILE* out = file();
    if (level >= getFileLogLevel() && out != nullptr) {
        std::fprintf(out, "%s %s %s [%s] %s\n", first, reason, levelName, name, message);
        std::fflush(out);
    }
}

bool AgentLog::filter(const char* message, int level, int category)
{
    if (m_logRepeatedMessages) {
        return false;
    }
    if (level != LEVEL_DEBUG && m_repeatCount < MAX_REPEATS && m_lastMessage == message) {
        ++m_repeatCount;
        return true;
    }
    if (m_repeatCount != 0) {
        const int count = m_repeatCount;
        m_repeatCount = 0;
        const std::string summary =
            fmt::format("... last message repeated {} time{} ...", count, count >= 2 ? "s" : "");
        write(format(summary.c_str(), m_lastLevel, m_lastCategory), m_lastLevel);
    }
    if (level == LEVEL_DEBUG) {
        m_lastMessage.clear();
    } else {
        m_lastMessage = message;
        m_lastLevel = level;
        m_lastCategory = category;
    }
    return false;
}

void AgentLog::appendTimestamp(std::string& out) const
{
    std::int64_t nanos;
    {
        const std::lock_guard<SpinLock> guard(m_clockLock);
        nanos = m_clockProvider->now().time_since_epoch().count();
    }
    const std::int64_t micros = nanos / 1000;
    if (micros >= 0 && micros < MAX_CALENDAR_MICROS) {
        const std::size_t start = out.size();
        bool ok = false;
        appendCalendar(out, micros / 1000000, ok);
        if (ok) {
            const int flags = m_flags;
            const auto fraction = micros % 1000000;
            if ((flags & FLAG_MICROSECONDS) != 0) {
                fmt::format_to(std::back_inserter(out), ".{:06}", fraction);
            } else if ((flags & FLAG_MILLISECONDS) != 0) {
                fmt::format_to(std::back_inserter(out), ".{:03}", fraction / 1000);
            }
            out += " UTC";
            return;
        }
        out.resize(start);
    }
    fmt::format_to(std::back_inserter(out), "{}us", micros);
}

void AgentLog::appendIds(std::string& out, int flags) const
{
    const bool withPid = (flags & FLAG_PROCESS_ID) != 0;
    const bool withTid = (flags & FLAG_THREAD_ID) != 0;
    if (!withPid && !withTid) {
        out += ' ';
        return;
    }
    const Ids& ids = currentIds();
    if (withPid && withTid) {
        fmt::format_to(std::back_inserter(out), " [{}/{:08x}] ", ids.pid, ids.foldedTid);
    } else if (withPid) {
        fmt::format_to(std::back_inserter(out), " [{}] ", ids.pid);
    } else {
        fmt::format_to(std::back_inserter(out), " [{:08x}] ", ids.foldedTid);
    }
}

void AgentLog::appendMessage(std::string& out, const char* message) const
{
    const char* continuation = m_prefixEnabled ? "\nQV " : "\n ";
    const char* runStart = message;
    const char* p = message;
    for (; *p != '\0'; ++p) {
        if (*p != '\n' && *p != '\r') {
            continue;
        }
        out.append(runStart, p);
        out += continuation;
        // "\r\n" and "\n\r" are one break; two equal characters are two.
        if ((p[1] == '\n' || p[1] == '\r') && p[1] != p[0]) {
            ++p;
        }
        runStart = p + 1;
    }
    out.append(runStart, p);
}

std::string AgentLog::format(const char* message, int level, int category)
{
    std::string line;
    line.reserve(std::strlen(message) + 72);
    if (m_prefixEnabled) {
        line += "QV ";
    }
    appendTimestamp(line);
    appendIds(line, m_flags);
    line += basics::logging::getLogLevelName(level);
    line += " [";
    line += getCategoryName(category);
    line += "] ";
    appendMessage(line, message);
    return line;
}

void AgentLog::hold(std::vector<HeldMessage>& held, int level, const std::string& line)
{
    if (held.size() > MAX_HELD_MESSAGES) {
        return;
    }
    held.push_back(HeldMessage{level, line});
    if (&held == &m_heldFileMessages) {
        m_heldFileMaxLevel = std::max(m_heldFileMaxLevel, level);
    }
}

void AgentLog::writeToConsole(const std::string& line)
{
    m_scratch.assign(line);
    m_scratch += '\n';
    std::fwrite(m_scratch.data(), 1, m_scratch.size(), m_console);
    std::fflush(m_console);
}

void AgentLog::write(const std::string& line, int level)
{
    const Guard guard(m_mutex);
    if (m_holdingMessages) {
        // While held, a line waits for both sinks; each vector keeps its own bound.
        hold(m_heldConsoleMessages, level, line);
        hold(m_heldFileMessages, level, line);
        return;
    }
    if (level >= getConsoleLogLevel() && m_consoleValid.load(std::memory_order_relaxed)) {
        writeToConsole(line);
    }
    const int fileLevel = getFileLogLevel();
    if (level < fileLevel && m_heldFileMaxLevel < fileLevel) {
        return;
    }
    rotateIfNeeded();
    FILE* out = file();
    if (out == nullptr) {
        hold(m_heldFileMessages, level, line);
        return;
    }
    writeHeldFileMessages(out);
    if (level >= fileLevel) {
        m_scratch.assign(line);
        m_scratch += '\n';
        if (std::fwrite(m_scratch.data(), 1, m_scratch.size(), out) == m_scratch.size()) {
            addWrittenBytes(static_cast<std::uint32_t>(m_scratch.size()));
        }
    }
    flushFile();
}

void AgentLog::writeHeldFileMessages(FILE* out)
{
    if (m_heldFileMessages.empty()) {
        return;
    }
    const int fileLevel = getFileLogLevel();
    for (const HeldMessage& held : m_heldFileMessages) {
        if (held.level >= fileLevel) {
            const int count = std::fprintf(out, "%s\n", held.line.c_str());
            if (count > 0) {
                addWrittenBytes(static_cast<std::uint32_t>(count));
            }
        }
    }
    if (m_heldFileMessages.size() >= MAX_HELD_MESSAGES && fileLevel <= LEVEL_WARNING) {
        const std::string line =
            format("Maximum number of in - memory logs reached", LEVEL_WARNING, CATEGORY_NATIVE);
        std::fprintf(out, "%s\n", line.c_str());
    }
    m_heldFileMessages.clear();
    m_heldFileMessages.shrink_to_fit();
    m_heldFileMaxLevel = -1;
}

void AgentLog::releaseHeldConsoleMessages()
{
    const Guard guard(m_mutex);
    std::string stamp;
    appendTimestamp(stamp);
    std::string ids;
    appendIds(ids, m_flags);
    bool printed = false;
    const int consoleLevel = getConsoleLogLevel();
    for (const HeldMessage& held : m_heldConsoleMessages) {
        if (!m_consoleValid.load()) {
            break;
        }
        if (held.level >= consoleLevel) {
            std::fprintf(m_console, "%s\n", held.line.c_str());
            printed = true;
        }
    }
    if (m_heldConsoleMessages.size() >= MAX_HELD_MESSAGES && consoleLevel <= LEVEL_WARNING &&
        m_consoleValid.load()) {
        std::fprintf(m_console, "%s%s%s [%s] Maximum number of in-memory logs reached\n",
                     stamp.c_str(), ids.c_str(), basics::logging::getLogLevelName(LEVEL_WARNING),
                     "native");
        printed = true;
    }
    m_heldConsoleMessages.clear();
    m_heldConsoleMessages.shrink_to_fit();
    if (printed && m_consoleValid.load()) {
        std::fflush(m_console);
    }
    m_holdingMessages = false;
}

void AgentLog::applySettings(const LogSettings& settings)
{
    const Guard guard(m_mutex);
    initConsole(settings.consoleStream == "stdout" ? stdout : stderr);
    setFileLogLevel(settings.fileLogLevel);
    setConsoleLogLevel(settings.consoleLogLevel);
    m_debugLogAging = settings.debugLogAging;
    setLogFileCount(settings.logFileCount);
    if (!settings.logFilePath.empty()) {
        // A directory that cannot be made was reported on the console; lines stay held.
        (void)setLogFile(settings.logFilePath, settings.maxLogFileSize, settings.maxLogFileSizeMiB,
                         settings.shouldAge, settings.restrictFilePermissions);
    }
    releaseHeldConsoleMessages();
    markConfigured();
}

void AgentLog::holdMessagesUntilConfigured()
{
    const Guard guard(m_mutex);
    if (getConsoleLogLevel() == LEVEL_NONE) {
        m_holdingMessages = true;
    }
}

void AgentLog::initConsole(FILE* stream)
{
    UTIL_REQUIRE_ARGUMENT(stream != nullptr);
    const Guard guard(m_mutex);
    const bool mConsoleValid = m_consoleValid.load();
    UTIL_REQUIRE_STATE(mConsoleValid);
    m_console = stream;
}

void AgentLog::updateEffectiveLevel()
{
    setLevel(std::min(getConsoleLogLevel(), getFileLogLevel()));
}

void AgentLog::setFileLogLevel(int level)
{
    const Guard guard(m_mutex);
    m_fileLevel = level;
    updateEffectiveLevel();
}

void AgentLog::setConsoleLogLevel(int level)
{
    const Guard guard(m_mutex);
    m_consoleLevel = level;
    updateEffectiveLevel();
}

void AgentLog::setFlags(int flags)
{
    const Guard guard(m_mutex);
    m_flags = flags;
}

int AgentLog::getFlags() const
{
    const Guard guard(m_mutex);
    return m_flags;
}

void AgentLog::disableConsole()
{
    const Guard guard(m_mutex);
    m_consoleValid = false;
    m_heldConsoleMessages.clear();
    m_heldConsoleMessages.shrink_to_fit();
}

void AgentLog::silence() noexcept
{
    m_consoleLevel = LEVEL_NONE;
    m_fileLevel = LEVEL_NONE;
    setLevel(LEVEL_NONE);
    m_file.store(nullptr, std::memory_order_release);
    m_consoleValid = false;
}

void AgentLog::setClockProvider(IClockProvider* clockProvider)
{
    UTIL_REQUIRE_ARGUMENT(clockProvider != nullptr);
    const std::lock_guard<SpinLock> guard(m_clockLock);
    m_clockProvider = clockProvider;
}

void AgentLog::resetClockProvider()
{
    const std::lock_guard<SpinLock> guard(m_clockLock);
    m_clockProvider = &m_ownClock;
}

bool AgentLog::registerProcessGroupIdLogListener()
{
    bool registered;
    {
        const std::lock_guard<std::mutex> guard(m_listener->registrationMutex);
        if (m_listener->listenerId != 0) {
            zq_log_updateListener(m_listener->listenerId, &ListenerHolder::isLoggable,
                                  &ListenerHolder::write, m_listener.get());
        } else {
            m_listener->listenerId = zq_log_addListener(&ListenerHolder::isLoggable,
                                                        &ListenerHolder::write, m_listener.get());
        }
        registered = m_listener->listenerId != 0;
    }
    if (!registered && isLoggable(this, LEVEL_WARNING)) {
        log("AgentLog: could not create zarudazuzidavazir log listener.", LEVEL_WARNING,
            CATEGORY_DEFAULT);
    }
    return registered;
}

void AgentLog::detachProcessGroupIdLogListener()
{
    const std::lock_guard<std::mutex> guard(m_listener->registrationMutex);
    if (m_listener->listenerId != 0) {
        zq_log_removeListener(m_listener->listenerId);
        m_listener->listenerId = 0;
    }
}

bool AgentLog::isProcessGroupIdLogEnabled() const
{
    const std::lock_guard<std::mutex> guard(m_listener->registrationMutex);
    return m_listener->listenerId != 0;
}

void AgentLog::setProcessGroupIdDebugFlag(const RuntimeBooleanProperty& debugFlag)
{
    const std::lock_guard<std::mutex> guard(m_listener->flagMutex);
    m_listener->debugFlag = debugFlag;
}

void AgentLog::printConsoleWarning(const char* format, ...)
{
    const Guard guard(m_mutex);
    if (!m_consoleValid.load() || getConsoleLogLevel() > LEVEL_WARNING ||
        g_consoleWarnings.fetch_add(1) != 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(m_console, format, args);
    va_end(args);
    std::fflush(m_console);
}

// ---- The file.

apr_status_t AgentLog::setLogFile(const std::string& path, std::int64_t maxFileSize,
                                  std::optional<RuntimeIntegerProperty> maxFileSizeMiB,
                                  bool shouldAge, bool restrictFilePermissions)
{
    const Guard guard(m_mutex);
    m_restrictFilePermissions = restrictFilePermissions;
    closeFile();

    m_basePath = basics::path::normalize(path);
    if (!path.empty() && path.back() == '/' && (m_basePath.empty() || m_basePath.back() != '/')) {
        m_basePath += '/';
    }
    const Path::PathParts parts = Path::split(m_basePath);
    m_filePrefix =
        fmt::format("{}{}_{}{}", parts.directory, parts.baseName, ::getpid(), parts.extension);
    m_currentFileName = m_filePrefix;
    m_maxLogFileSize = maxFileSize;
    m_maxLogFileSizeMiB = std::move(maxFileSizeMiB);
    m_rotationIndex = 0;
    m_rotationRetryAt = 0;
    // A bare file name lives in the working directory; there is nothing to create.
    m_directory = m_filePrefix.find('/') == std::string::npos ? std::string(".")
                                                              : Path::getParent(m_filePrefix);

    const int status =
        Path::makeDirectories(m_directory, Path::getPermissionsForNew(m_directory, true), m_pool,
                              &Path::noCallback, false);
    if (status != 0) {
        printConsoleWarning("Cannot create directory %s: %s\n", m_directory.c_str(),
                            AprException::aprErrorText(status).c_str());
        return status;
    }
    m_shouldAge = shouldAge;
    if (m_shouldAge) {
        ageLogDirectory();
    }

    if (!m_heldFileMessages.empty() && m_heldFileMaxLevel >= getFileLogLevel()) {
        rotateIfNeeded();
        if (FILE* out = file()) {
            writeHeldFileMessages(out);
            flushFile();
        }
    }
    return APR_SUCCESS;
}

void AgentLog::ageLogDirectory()
{
    const Guard guard(m_mutex);
    const bool debug = m_debugLogAging && isLoggable(this, LEVEL_DEBUG);
    const bool info = isLoggable(this, LEVEL_INFO);
    try {
        const Path::PathParts parts = Path::split(m_basePath);
        const std::string& prefix = parts.baseName;
        const std::string& ext = parts.extension;
        // Without a stem every "_<pid>.<n>" name would look like ours.
        if (prefix.empty()) {
            if (debug) {
                logPrintf(this, LEVEL_DEBUG, "Not aging %s: the log file name has no stem",
                          m_directory.c_str());
            }
            return;
        }
        const int dirFd = ::open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::unique_ptr<DIR, DirCloser> listing(dirFd >= 0 ? ::fdopendir(dirFd) : nullptr);
        if (!listing) {
            const int error = errno;
            if (dirFd >= 0) {
                ::close(dirFd);
            }
            if (isLoggable(this, LEVEL_WARNING)) {
                logPrintf(this, LEVEL_WARNING, "Unable to age log directory %s: %s",
                          m_directory.c_str(), util::errorNumberText(error).c_str());
            }
            return;
        }
        const auto statEntry = [dirFd](const std::string& name, struct stat& info) {
            return ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        };
        // Unlinks one entry; false on failure, which is reported.
        const auto remove = [&](const std::string& path, const std::string& name) {
            if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
                return true;
            }
            const int error = errno;
            if (error == ENOENT ? debug : info) {
                logPrintf(this, error == ENOENT ? LEVEL_DEBUG : LEVEL_INFO,
                          "Unable to delete %s: %s", path.c_str(),
                          util::errorNumberText(error).c_str());
            }
            return false;
        };

        const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        int budget = AGING_DELETE_BUDGET;
        std::size_t keptCount = 0;
        std::int64_t keptSize = 0;
        struct Kept {
            std::string name;
            std::int64_t size;
        };
        std::multimap<std::int64_t, Kept> kept;
        // The newest modification time of each series' run of slots from 0 on.
        std::map<std::string, std::int64_t> seriesNewest;

        while (budget > 0) {
            errno = 0;
            const struct dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) {
                break;
            }
            const std::string name = entry->d_name;
            struct stat info {};
            if (!statEntry(name, info) || !S_ISREG(info.st_mode)) {
                continue;
            }
            const std::string path = m_directory + "/" + name;
            std::optional<GeneratedName> generated = parseGeneratedName(name, ext);
            if (generated && generated->head != prefix) {
                generated.reset();
            }
            if (!generated) {
                generated = parseGeneratedName(name, ".log");
                if (generated && generated->head.substr(0, 10) != "zemboagent") {
                    generated.reset();
                }
            }
            if (!generated) {
                if (debug) {
                    logPrintf(this, LEVEL_DEBUG,
                              "NOT deleting %s as it doesn't look like an agent log", path.c_str());
                }
                continue;
            }
            // The series is as old as its newest file: slot 0 keeps the beginning of a log
            // whose later slots may still be written. Its run of slots from 0 on is looked
            // up once per series, not once per file, so that a series of many slots costs
            // time in proportion to its files.
            const std::int64_t own = micros(info.st_mtim);
            std::string series(generated->seriesBase);
            series.append(1, '\0').append(generated->ext);
            auto run = seriesNewest.find(series);
            if (run == seriesNewest.end()) {
                std::int64_t runNewest = 0;
                for (int slot = 0;; ++slot) {
                    const std::string sibling =
                        fmt::format("{}.{}{}", generated->seriesBase, slot, generated->ext);
                    struct stat siblingInfo {};
                    if (!statEntry(sibling, siblingInfo)) {
                        break;
                    }
                    runNewest = std::max(runNewest, micros(siblingInfo.st_mtim));
                }
                run = seriesNewest.emplace(std::move(series), runNewest).first;
            }
            const std::int64_t newest = std::max(run->second, own);
            if (newest == 0) {
                continue;
            }
            const std::int64_t age = now / 1000000 - newest / 1000000;
            if (age >= MAX_LOG_AGE_SECONDS) {
                if (debug) {
                    logPrintf(this, LEVEL_DEBUG, "deleting %s due to age %lds", path.c_str(),
                              static_cast<long>(age));
                }
                if (remove(path, name)) {
                    --budget;
                }
                continue;
            }
            if (debug) {
                logPrintf(this, LEVEL_DEBUG, "NOT deleting %s due to age %lds", path.c_str(),
                          static_cast<long>(age));
            }
            ++keptCount;
            keptSize += info.st_size;
            kept.emplace(own, Kept{name, info.st_size});
        }
        if (debug) {
            logPrintf(this, LEVEL_DEBUG, "%lu agent logs remaining with a total size of %ldb",
                      static_cast<unsigned long>(keptCount), static_cast<long>(keptSize));
        }
        for (auto it = kept.begin();
             it != kept.end() && budget > 0 &&
             (keptSize > MAX_KEPT_LOG_BYTES || keptCount > MAX_KEPT_LOG_FILES);
             ++it) {
            const std::string path = m_directory + "/" + it->second.name;
            if (debug) {
                logPrintf(this, LEVEL_DEBUG, "deleting %s due to either size and/or count limit",
                          path.c_str());
            }
            if (remove(path, it->second.name)) {
                --budget;
                --keptCount;
                keptSize -= it->second.size;
            }
        }
    } catch (const std::exception& e) {
        if (isLoggable(this, LEVEL_WARNING)) {
            logPrintf(this, LEVEL_WARNING, "Unable to age log directory %s: %s",
                      m_directory.c_str(), e.what());
        }
    }
}

apr_status_t AgentLog::openLogFile(const char* mode, bool sharedByProcesses)
{
    const Guard guard(m_mutex);
    const Path::PathParts parts = Path::split(m_filePrefix);
    std::string base = parts.directory + parts.baseName;
    if (std::strchr(mode, 'w') != nullptr && m_rotationIndex == 0) {
        // The first file of a process never overwrites an existing log: a suffix "(k)" keeps
        // it apart, for this log's whole life.
        unsigned long k = 0;
        while (nameTaken(k == 0 ? fmt::format("{}.0{}", base, parts.extension)
                                : fmt::format("{}({}).0{}", base, k, parts.extension))) {
            ++k;
        }
        if (k != 0) {
            base += fmt::format("({})", k);
            m_filePrefix = base + parts.extension;
        }
    }
    const std::string name = slotFileName(m_rotationIndex);
    // A stream still open stays the log's until the new one is open: a process that may not
    // open the next file (a worker that dropped its user) writes on where it is.
    const auto fail = [this, &name](const char* warning, FILE* stream) {
        const int error = errno;
        printConsoleWarning(warning, name.c_str(), util::errorNumberText(error).c_str());
        if (stream != nullptr) {
            std::fclose(stream);
        }
        errno = error;
        return APR_EGENERAL;
    };
    FILE* stream = openStream(name, mode, m_restrictFilePermissions, sharedByProcesses);
    if (stream == nullptr) {
        return fail("Cannot open log file '%s': %s\n", nullptr);
    }
    if (std::fseek(stream, 0, SEEK_END) != 0) {
        return fail("Cannot get position in file '%s': %s\n", stream);
    }
    const long position = std::ftell(stream);
    if (position < 0) {
        return fail("Cannot get position in file '%s': %s\n", stream);
    }
    m_currentFileName = name;
    m_writtenBytes = position;
    if (FILE* previous = m_file.exchange(stream, std::memory_order_acq_rel)) {
        std::fclose(previous);
    }
    return APR_SUCCESS;
}

std::string AgentLog::slotFileName(int slot) const
{
    const Guard guard(m_mutex);
    const Path::PathParts parts = Path::split(m_filePrefix);
    return fmt::format("{}{}.{}{}", parts.directory, parts.baseName, slot, parts.extension);
}

void AgentLog::rotateIfNeeded()
{
    const Guard guard(m_mutex);
    if (file() == nullptr && !m_filePrefix.empty()) {
        (void)openLogFile("w+e");
    }
    const std::int64_t limit = getMaxLogFileSize();
    if (file() != nullptr && m_writtenBytes >= limit && m_writtenBytes >= m_rotationRetryAt) {
        const int current = m_rotationIndex;
        m_rotationIndex = nextRotationSlot(current);
        // The slot's file of the previous round is truncated. The full file stays open until
        // the next one is: a slot that cannot be made costs no line.
        if (openRotationSlot("w+e") != APR_SUCCESS) {
            const int error = errno;
            const std::string next = slotFileName(m_rotationIndex);
            m_rotationIndex = current;
            // Not once per line: again when the file has taken another file's worth.
            m_rotationRetryAt = m_writtenBytes + limit;
            warnWritingOn(next, error);
        } else {
            m_rotationRetryAt = 0;
        }
    }
}

void AgentLog::warnWritingOn(const std::string& name, int error)
{
    FILE* out = file();
    if (out == nullptr || getFileLogLevel() > LEVEL_WARNING) {
        return;
    }
    // In the file the user reads: why its lines stay in an older file.
    const std::string line =
        format(fmt::format("Unable to open log file '{}': {}; this process writes on into '{}'",
                           name, util::errorNumberText(error), getCurrentFileName())
                   .c_str(),
               LEVEL_WARNING, CATEGORY_NATIVE) +
        '\n';
    if (std::fwrite(line.data(), 1, line.size(), out) == line.size()) {
        addWrittenBytes(static_cast<std::uint32_t>(line.size()));
    }
}

apr_status_t AgentLog::openRotationSlot(const char* mode, bool sharedByProcesses)
{
    const Guard guard(m_mutex);
    // Slot 0 keeps the beginning of the log and is never one of the round.
    const int slots = std::max(1, m_logFileCount - 1);
    apr_status_t status = APR_EGENERAL;
    for (int tried = 0; tried < slots; ++tried) {
        status = openLogFile(mode, sharedByProcesses);
        if (status == APR_SUCCESS) {
            break;
        }
        m_rotationIndex = nextRotationSlot(m_rotationIndex);
    }
    return status;
}

void AgentLog::addWrittenBytes(std::uint32_t count)
{
    m_writtenBytes += count;
}

void AgentLog::setLogFileCount(int requested)
{
    const Guard guard(m_mutex);
    m_logFileCount = validateLogFileCount(requested);
    logPrintf(this, LEVEL_INFO, "Updated logFileCount is: '%i'", m_logFileCount);
}

int AgentLog::validateLogFileCount(int requested)
{
    constexpr int MIN_COUNT = 5;
    constexpr int MAX_COUNT = 100;
    const Guard guard(m_mutex);
    const int current = m_logFileCount;
    const int result = std::min(std::max(requested, current), MAX_COUNT);
    if (requested == result) {
        return result;
    }
    if (requested >= MIN_COUNT && requested <= MAX_COUNT) {
        logPrintf(this, LEVEL_INFO,
                  "logFileCount = '%i' value cannot be decreased in runtime. The new "
                  "logFileCount = '%i' will be updated after restart",
                  current, requested);
    } else {
        logPrintf(this, LEVEL_WARNING,
                  "logFileCount = '%i' cannot be out of the range ['%i', '%i']. logFileCount set "
                  "the closest valid value: '%i'",
                  requested, MIN_COUNT, MAX_COUNT, result);
    }
    return result;
}

int AgentLog::getLogFileCount() const
{
    const Guard guard(m_mutex);
    return m_logFileCount;
}

std::int64_t AgentLog::getMaxLogFileSize() const
{
    const Guard guard(m_mutex);
    if (m_maxLogFileSizeMiB) {
        const int mib = m_maxLogFileSizeMiB->get();
        if (mib > 0) {
            return static_cast<std::int64_t>(mib) * 1048576;
        }
    }
    return m_maxLogFileSize;
}

void AgentLog::closeFile()
{
    const Guard guard(m_mutex);
    if (FILE* out = m_file.exchange(nullptr, std::memory_order_acq_rel)) {
        std::fclose(out);
    }
}

void AgentLog::flushFile()
{
    const Guard guard(m_mutex);
    if (FILE* out = file()) {
        std::fflush(out);
    }
}

std::string AgentLog::getCurrentFileName() const
{
    const Guard guard(m_mutex);
    return m_currentFileName;
}

std::shared_ptr<AgentLog> createAgentLog(bool forkable, bool registerListener)
{
    if (forkable) {
        return std::make_shared<ForkableLog>(registerListener);
    }
    return std::make_shared<AgentLog>(registerListener);
}

} // namespace util
