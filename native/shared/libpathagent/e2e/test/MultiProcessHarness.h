#pragma once

// The multi-process harness. The test process only watches: it runs the test monitoring
// server, makes itself child subreaper (so that the daemonised watchdog and companion are
// reparented to it and stay visible), and forks a master process that plays a pre-forking
// server: the master creates the real path agent with companion workers, lets the handler fork
// the watchdog and the companion, and forks workers that trace through the agent. Each traced
// request carries a marker ("zqreq-<pid>-<n>") in a span attribute, so that the server can
// count every request's sub-paths. Processes report to the test through a pipe of lines.
// Every wait is bounded; every forked process ends with _exit.

#include <agent/AgentSettings.h>
#include <agent/Configuration.h>
#include <agent/PathAgent.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/SteadyClock.h>
#include <basics/time/Clocks.h>
#include <correlation/Correlation.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/node/Attributes.h>
#include <util/HashableString.h>
#include <util/RuntimeConfig.h>

#include "../../../libagent/test/AgentTestSupport.h"

#include <AgentLogTestSupport.h>
#include <ForkedChildren.h>
#include <PathTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mpharness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* MARKER_PREFIX = "zqreq-";
inline constexpr int SUB_PATH = 36;

inline std::string marker(pid_t pid, int request)
{
    return std::string(MARKER_PREFIX) + std::to_string(pid) + "-" + std::to_string(request);
}

/// Polls until the predicate holds; false after the timeout.
template <class Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (!predicate()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Processes, as /proc shows them.

struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
};

inline std::optional<ProcessInfo> readProcess(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return std::nullopt;
    }
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) {
        return std::nullopt;
    }
    ProcessInfo info;
    info.pid = pid;
    std::istringstream rest(text.substr(close + 2));
    rest >> info.state >> info.ppid;
    return info;
}

/// Every process whose chain of parents reaches the root (the root itself not included).
inline std::vector<ProcessInfo> descendantsOf(pid_t root)
{
    std::map<pid_t, ProcessInfo> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0') {
                continue;
            }
            if (auto info = readProcess(static_cast<pid_t>(pid))) {
                all[info->pid] = *info;
            }
        }
        ::closedir(proc);
    }
    std::vector<ProcessInfo> found;
    std::set<pid_t> frontier{root};
    while (!frontier.empty()) {
        std::set<pid_t> next;
        for (const auto& [pid, info] : all) {
            if (frontier.count(info.ppid) != 0) {
                found.push_back(info);
                next.insert(pid);
            }
        }
        frontier = std::move(next);
    }
    return found;
}

/// Alive and not a zombie.
inline bool running(pid_t pid)
{
    const auto info = readProcess(pid);
    return info.has_value() && info->state != 'Z' && info->state != 'X';
}

/// The names of the process's threads.
inline std::vector<std::string> threadNames(pid_t pid)
{
    return testsupport::threadNamesOf(pid);
}

/// Whether the process has an established TCP connection to the loopback port (its socket
/// descriptors matched against /proc/net/tcp).
inline bool connectedToPort(pid_t pid, std::uint16_t port)
{
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // header
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // State 01: established.
        if (state == "01" && remote.size() >= 5 && remote.substr(remote.size() - 5) == wanted &&
            inodes.count(inode) != 0) {
            return true;
        }
    }
    return false;
}

/// "pid ppid state [threads]" of each descendant, for failure messages.
inline std::string describeDescendants(pid_t root)
{
    std::string text;
    for (const ProcessInfo& process : descendantsOf(root)) {
        text += std::to_string(process.pid) + " " + std::to_string(process.ppid) + " " +
                process.state + " [";
        for (const std::string& name : threadNames(process.pid)) {
            text += name + ",";
        }
        text += "]\n";
    }
    return text;
}

/// The last requests the server recorded, a line each (number, connection, method, target,
/// body size, the content types and senders of its envelope messages), for failure messages.
inline std::string serverRecordTail(const testserver::TestMonitoringServer& server,
                                    std::size_t count = 30)
{
    const std::size_t total = server.requestCount();
    const std::size_t first = total > count ? total - count : 0;
    std::string text;
    std::size_t number = first;
    for (const testserver::RecordedRequest& request : server.requestsFrom(first)) {
        text += "#" + std::to_string(++number) + " conn " + std::to_string(request.connection) +
                " " + request.method + " " + request.target + " " +
                std::to_string(request.body.size()) + " bytes";
        if (!request.decodeError.empty()) {
            text += " (" + request.decodeError + ")";
        }
        for (const testserver::Envelope& envelope : request.envelopes.value_or(
                 std::vector<testserver::Envelope>{})) {
            for (const testserver::EnvelopeMessage& message : envelope.messages) {
                text += " " + std::to_string(message.contentType) + "/" +
                        std::to_string(message.senderId64);
            }
        }
        text += "\n";
    }
    return std::to_string(total) + " requests recorded" +
           (first > 0 ? ", the last " + std::to_string(total - first) : std::string()) +
           " (content type/sender of each message):\n" + text;
}

/// The names below /dev/shm and /dev/mqueue: the shared objects a forking server may leave.
inline std::set<std::string> ipcObjects()
{
    std::set<std::string> names;
    for (const char* dir : {"/dev/shm", "/dev/mqueue"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            names.insert(entry.path().string());
        }
    }
    return names;
}

/// The whole numbers in a file name ("sorbanix_27193_mq" holds 27193).
inline std::set<pid_t> numbersInName(const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    std::set<pid_t> numbers;
    for (std::size_t at = 0; at < name.size();) {
        if (name[at] < '0' || name[at] > '9') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
            ++end;
        }
        if (end - at <= 9) {
            numbers.insert(static_cast<pid_t>(std::stol(name.substr(at, end - at))));
        }
        at = end;
    }
    return numbers;
}

/// The shared objects of the processes `pids` that appeared since `before` and stay. The agent
/// names what it makes by the pid of the process that made it ("sorbanix_<pid>_mq"; the cases
/// use the anonymous segment), so a name that holds none of the case's pids belongs to another
/// program of the machine (another test of the same run, another clone's) and is none of the
/// case's business. Each process removes its objects before it ends; an object counts as left
/// once it is still there a few seconds after the group ended.
inline std::set<std::string> ipcObjectsLeftSince(const std::set<std::string>& before,
                                                 const std::set<pid_t>& pids,
                                                 std::chrono::milliseconds settle = 5s)
{
    std::set<std::string> left;
    const auto newOnes = [&] {
        left.clear();
        for (const std::string& name : ipcObjects()) {
            if (before.contains(name)) {
                continue;
            }
            for (const pid_t number : numbersInName(name)) {
                if (pids.contains(number)) {
                    left.insert(name);
                }
            }
        }
        return left.empty();
    };
    (void)waitUntil(newOnes, settle);
    return left;
}

/// The only waiter of the test process: it reaps every child (its own and those reparented to
/// it as subreaper) and keeps their statuses.
class Reaper {
public:
    void reapAvailable()
    {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) {
                return;
            }
            m_statuses[pid] = status;
        }
    }

    /// The wait status once the process ended (and was reaped here) within the time.
    std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout)
    {
        std::optional<int> status;
        waitUntil(
            [&] {
                reapAvailable();
                const auto found = m_statuses.find(pid);
                if (found != m_statuses.end()) {
                    status = found->second;
                    return true;
                }
                return false;
            },
            timeout);
        return status;
    }

    /// Waits until no descendant of this process is left (all reaped); false on time-out.
    bool waitForNoDescendants(std::chrono::milliseconds timeout)
    {
        return waitUntil(
            [&] {
                reapAvailable();
                return descendantsOf(::getpid()).empty();
            },
            timeout);
    }

    /// Kills whatever is left (SIGKILL) and reaps it: a failed case leaves nothing behind.
    void killEverything()
    {
        for (int round = 0; round < 50; ++round) {
            reapAvailable();
            const auto left = descendantsOf(::getpid());
            if (left.empty()) {
                return;
            }
            for (const ProcessInfo& process : left) {
                ::kill(process.pid, SIGKILL);
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    static int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    /// Every process reaped here so far: the test's own children and those it adopted.
    std::set<pid_t> reaped() const
    {
        std::set<pid_t> pids;
        for (const auto& [pid, status] : m_statuses) {
            pids.insert(pid);
        }
        return pids;
    }

private:
    std::map<pid_t, int> m_statuses;
};

// ---------------------------------------------------------------------------------------------
// Reports: lines "<key> <value>" that the processes of a case write to the test.

class ReportPipe {
public:
    ReportPipe()
    {
        if (::pipe2(m_fds, O_CLOEXEC) != 0) {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    ~ReportPipe()
    {
        for (int fd : m_fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ReportPipe(const ReportPipe&) = delete;
    ReportPipe& operator=(const ReportPipe&) = delete;

    /// In the writing process (any process of the case): one whole line per write.
    void write(const std::string& key, const std::string& value) const
    {
        const std::string line = key + " " + value + "\n";
        // Lines below PIPE_BUF are written whole, whichever process writes.
        (void)!::write(m_fds[1], line.data(), line.size());
    }

    /// In the test: the writing end is no longer needed here.
    void closeWriter()
    {
        if (m_fds[1] >= 0) {
            ::close(m_fds[1]);
            m_fds[1] = -1;
        }
    }

    /// Reads what has arrived, waiting up to the time for more; the lines so far.
    const std::vector<std::pair<std::string, std::string>>& read(std::chrono::milliseconds wait)
    {
        pollfd p{m_fds[0], POLLIN, 0};
        const auto end = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t n = ::read(m_fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            m_pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t at; (at = m_pending.find('\n')) != std::string::npos;) {
                const std::string line = m_pending.substr(0, at);
                m_pending.erase(0, at + 1);
                const std::size_t blank = line.find(' ');
                m_lines.emplace_back(line.substr(0, blank),
                                     blank == std::string::npos ? "" : line.substr(blank + 1));
            }
            if (wait == 0ms) {
                continue;
            }
        }
        return m_lines;
    }

    /// The values of the key read so far.
    std::vector<std::string> values(const std::string& key) const
    {
        std::vector<std::string> found;
        for (const auto& [k, v] : m_lines) {
            if (k == key) {
                found.push_back(v);
            }
        }
        return found;
    }

    /// Reads until the key arrived `count` times; its values then, or nothing on time-out.
    std::optional<std::vector<std::string>> await(const std::string& key, std::size_t count,
                                                  std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        while (values(key).size() < count) {
            if (Clock::now() > end) {
                return std::nullopt;
            }
            read(50ms);
        }
        return values(key);
    }

private:
    int m_fds[2] = {-1, -1};
    std::string m_pending;
    std::vector<std::pair<std::string, std::string>> m_lines;
};

// ---------------------------------------------------------------------------------------------
// Time that the test moves.

/// A monotonic clock plus an offset that the test moves forward. The offset lives in a shared
/// anonymous mapping made before the master is forked, so that every process of the case
/// (the companion too) reads the same time, and a move in the test is seen by all of them.
class MovableClock {
public:
    using Offset = std::atomic<std::int64_t>;
    static_assert(Offset::is_always_lock_free, "the offset is shared between processes");

    MovableClock()
    {
        void* at = ::mmap(nullptr, sizeof(Offset), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED) {
            m_offset = new (at) Offset(0);
        }
    }
    ~MovableClock()
    {
        if (m_offset != nullptr) {
            ::munmap(m_offset, sizeof(Offset));
        }
    }
    MovableClock(const MovableClock&) = delete;
    MovableClock& operator=(const MovableClock&) = delete;

    bool valid() const { return m_offset != nullptr; }
    void advance(std::chrono::nanoseconds by) { m_offset->fetch_add(by.count()); }

    /// The clock to inject; it reads the mapping, which must outlive every process using it.
    agent::multiprocess::SteadyClock clock() const
    {
        Offset* offset = m_offset;
        return [offset] { return basics::time::monotonicNanos() + offset->load(); };
    }

private:
    Offset* m_offset = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Tracing.

enum class Traced { NO_PATH, DONE, FAILED };

/// One request: a path with one method node that carries the marker as a span attribute.
/// NO_PATH when the core opened no path.
inline Traced tracePath(correlation::Correlation& core, const std::string& requestMarker)
{
    const correlation::ExternalPathData external;
    const correlation::OptionalPathData optional;
    const correlation::HTrelline h =
        core.startPath(1, -1, correlation::INVALID_LINK, external, optional);
    if (h == 0) {
        return Traced::NO_PATH;
    }
    correlation::MethodNodeParameter enter;
    enter.serialNo = core.nextNodeSerialNo();
    enter.methodId = 11;
    enter.cpuTime = -1000;
    bool ok = core.methodEnter(h, enter, false);
    if (ok) {
        correlation::SpanAttributes attributes;
        attributes.add(util::HashableString("zq.request"),
                       correlation::CaptureValue(util::HashableString(requestMarker)));
        ok = core.addCurrentNodeSpanAttributes(h, attributes);
        correlation::MethodNodeParameter exit;
        exit.serialNo = enter.serialNo;
        exit.cpuTime = -1000;
        core.methodExitInternal(h, exit, false);
    }
    core.endPath(h, -1);
    return ok ? Traced::DONE : Traced::FAILED;
}

inline bool traceRequest(correlation::Correlation& core, const std::string& requestMarker)
{
    return tracePath(core, requestMarker) == Traced::DONE;
}

/// traceRequest, retried while the core opens no path yet (it waits for the cluster's runtime
/// information, which the server's first answers bring); false after the time.
inline bool traceWhenReady(correlation::Correlation& core, const std::string& requestMarker,
                           std::chrono::milliseconds timeout = 20s)
{
    Traced traced = Traced::NO_PATH;
    waitUntil([&] { return (traced = tracePath(core, requestMarker)) != Traced::NO_PATH; },
              timeout);
    return traced == Traced::DONE;
}

// ---------------------------------------------------------------------------------------------
// The agent of a case.

struct AgentOptions {
    /// The master: the agent makes a multi-process handler and forks watchdog and companion.
    bool companionWorkers = true;
    /// Runtime properties (boolean or integer by the value's form) set before the agent is made.
    std::map<std::string, std::string> properties{};
    std::function<void(agent::AgentSettings&)> adjustSettings{};
    /// When set, the master makes the multi-process handler itself with this clock for the
    /// companion's record of its workers.
    agent::multiprocess::SteadyClock lifecycleClock{};
};

/// A configuration for an agent that talks to the server, everything below the scratch
/// directory, span attributes serialised (they carry the markers).
inline std::shared_ptr<agent::Configuration>
harnessConfiguration(const std::shared_ptr<util::AgentLog>& log, const std::string& serverUrl,
                     const std::filesystem::path& scratch, const AgentOptions& options)
{
    auto configuration = agenttestsupport::makePythonConfiguration(log, "1");
    configuration->processGroupIdResult->standalone = 1;
    configuration->server = serverUrl.c_str();
    configuration->useSystemTime = true;
    configuration->httpTimeoutMs = 5'000'000;
    configuration->httpShortTimeoutMs = 2'000'000;
    configuration->httpCheckTimeoutMs = 2'000'000;
    configuration->httpConnectTimeoutMs = 2'000'000;
    configuration->periodicTaskIntervalMs = std::chrono::milliseconds(200);
    configuration->enableHostnameResolution = false;
    configuration->detectedPaths.dataStoragePath = (scratch / "data").string();
    configuration->detectedPaths.logPath = (scratch / "logs").string();
    std::filesystem::create_directories(scratch / "data");
    std::filesystem::create_directories(scratch / "logs");
    util::RuntimeConfig& runtime = *configuration->getRuntimeConfig();
    const auto set = [&](const std::string& name, const std::string& value) {
        if (value == "true" || value == "false") {
            runtime.registerBoolean(name, false);
            runtime.setBoolean(name, value == "true", util::RuntimeConfig::PRIORITY_OPTION, false);
        } else {
            runtime.registerInteger(name, 0);
            runtime.setInteger(name, std::stoi(value), util::RuntimeConfig::PRIORITY_OPTION,
                               false);
        }
    };
    set("correlation.enableSpanAttributes", "true");
    for (const auto& [name, value] : options.properties) {
        set(name, value);
    }
    return configuration;
}

inline agent::AgentSettings harnessSettings(const AgentOptions& options)
{
    agent::AgentSettings settings;
    settings.flag6 = true;
    settings.supportedCapabilities = 0x14bd;
    if (options.companionWorkers) {
        // As the Python agent in a forkable interpreter: the watchdog mode.
        settings.installForkHandlers = true;
        settings.useCompanionWorker = true;
        settings.directCompanion = false;
        settings.forkCompanion = true;
        settings.sendWorkerCoreProcessMetrics = true;
        settings.reinitializeOnFork = true;
    }
    if (options.adjustSettings) {
        options.adjustSettings(settings);
    }
    return settings;
}

/// A flag file between the processes of a case: the test sets it, a master or worker waits for
/// it (bounded).
inline void setFlag(const std::filesystem::path& scratch, const std::string& name)
{
    std::ofstream(scratch / ("flag-" + name)) << "1";
}

inline bool waitForFlag(const std::filesystem::path& scratch, const std::string& name,
                        std::chrono::milliseconds timeout = 90s)
{
    return waitUntil([&] { return std::filesystem::exists(scratch / ("flag-" + name)); },
                     timeout);
}

/// The file where every process of a case appends its log lines (KeepingAgentLog::alsoAppendTo).
inline std::filesystem::path logFile(const std::filesystem::path& scratch)
{
    return scratch / "logs" / "case.log";
}

/// Every line the processes of the case logged.
inline std::string logText(const std::filesystem::path& scratch)
{
    std::ifstream in(logFile(scratch), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The logged lines that contain every one of the parts, in the file's order.
inline std::vector<std::string> loggedLinesWith(const std::filesystem::path& scratch,
                                                const std::vector<std::string>& parts)
{
    std::istringstream lines(logText(scratch));
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const std::string& part : parts) {
            all = all && line.find(part) != std::string::npos;
        }
        if (all) {
            found.push_back(line);
        }
    }
    return found;
}

/// How many logged lines contain the part.
inline std::size_t loggedLines(const std::filesystem::path& scratch, const std::string& part)
{
    return loggedLinesWith(scratch, {part}).size();
}

/// The text a process's own log lines carry: "pid(<pid>) processType(<role>)".
inline std::string processText(pid_t pid, const std::string& role)
{
    return "pid(" + std::to_string(pid) + ") processType(" + role + ")";
}

} // namespace mpharness
