#pragma once
// Children that a test forks itself: every wait is bounded, and a child still running when the
// test leaves its scope is killed and reaped, so no test leaves a process behind.

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace testsupport {

/// The kernel names of the process's threads (cut at 15 characters); none once it is gone.
inline std::vector<std::string> threadNamesOf(pid_t pid)
{
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        if (std::getline(in, name)) {
            names.push_back(name);
        }
    }
    return names;
}

/// The child's wait status once it ended within the time, or nothing (the child keeps running).
inline std::optional<int> waitForChild(pid_t child, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(child, &status, WNOHANG);
        if (result == child) {
            return status;
        }
        if (result < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

/// Prints the thread stacks of a child that is still running past its bound (through gdb,
/// itself bounded, then killed), so that a hung child's log shows where it waits; first the
/// kernel's view of each thread (state and wait channel), which needs no ptrace. A note
/// instead of the stacks when gdb is missing.
inline void printStacksOf(pid_t child, std::chrono::milliseconds bound = std::chrono::seconds(60))
{
    std::fprintf(stderr, "testsupport: child %d did not end in time; its threads:\n", child);
    const std::string tasks = "/proc/" + std::to_string(child) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::string stat;
        std::string wchan;
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        std::getline(std::ifstream(entry.path() / "wchan"), wchan);
        // "tid (name) state ...": the name may hold spaces and parentheses.
        const std::size_t close = stat.rfind(')');
        std::fprintf(stderr, "  %s state %s wchan %s\n", stat.substr(0, close + 1).c_str(),
                     close + 2 < stat.size() ? stat.substr(close + 2, 1).c_str() : "?",
                     wchan.c_str());
    }
    std::string gdb;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; gdb.empty() && at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/gdb";
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) {
            gdb = candidate;
        }
        at = end + 1;
    }
    if (gdb.empty()) {
        std::fprintf(stderr, "testsupport: no gdb on PATH, so no stacks of child %d\n", child);
        return;
    }
    const std::string pid = std::to_string(child);
    std::vector<std::string> arguments{gdb, "-nx", "-batch", "-p", pid,
                                       "-iex", "set debuginfod enabled off",
                                       "-ex", "thread apply all bt 40"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The test's environment without what would load a sanitizer's library into gdb.
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(nullptr);
    std::fflush(stderr);
    // Its output goes to the test's error stream; it holds none of the test's other
    // descriptors (a peer waiting for a pipe's end must still see it).
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t debugger = -1;
    const int spawned = ::posix_spawn(&debugger, gdb.c_str(), &actions, nullptr, argv.data(),
                                      envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "testsupport: could not start %s: %s\n", gdb.c_str(),
                     std::strerror(spawned));
        return;
    }
    if (!waitForChild(debugger, bound).has_value()) {
        ::kill(debugger, SIGKILL);
        waitForChild(debugger, std::chrono::seconds(10));
        std::fprintf(stderr, "testsupport: gdb did not finish within %lld ms\n",
                     static_cast<long long>(bound.count()));
    }
    // gdb says itself when ptrace is not allowed ("ptrace: Operation not permitted").
    std::fprintf(stderr, "testsupport: end of child %d's stacks\n", child);
}

/// Ends a child that did not end within its bound: its stacks first, while it still runs,
/// then SIGKILL and reap. Its wait status when it ended meanwhile.
inline std::optional<int> endHungChild(pid_t child)
{
    int status = 0;
    const pid_t result = ::waitpid(child, &status, WNOHANG);
    if (result == child) {
        return status;
    }
    if (result == 0) {
        printStacksOf(child);
    }
    ::kill(child, SIGKILL);
    waitForChild(child, std::chrono::seconds(10));
    return std::nullopt;
}

/// Whether the child ended within the time, its wait status then in `status`; a child still
/// running has its stacks printed and is killed (SIGKILL) and reaped. A test's bounded waitpid:
/// `ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";`
inline bool reaped(pid_t child, int& status,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120))
{
    const std::optional<int> ended = waitForChild(child, timeout);
    if (!ended.has_value()) {
        (void)endHungChild(child);
        return false;
    }
    status = *ended;
    return true;
}

/// The exit code of a child that exited by itself within the time; -1 otherwise (killed by a
/// signal, or still running: then its stacks are printed and it is killed and reaped).
inline int exitCodeOf(pid_t child, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const std::optional<int> status = waitForChild(child, timeout);
    if (!status.has_value()) {
        (void)endHungChild(child);
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

/// Forks `forks` times while another thread runs `change` over and over; each child runs
/// `read` and exits 0 when it answered true. `read` must not allocate (the parent's thread
/// does, and may hold an allocator lock at the fork). The number of children that did not
/// answer true in time: a child that waits for ever on a change the fork cut short counts.
inline int childrenFailingWhileChanging(const std::function<void()>& change,
                                        const std::function<bool()>& read, int forks = 30)
{
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop.load()) {
            change();
        }
    });
    int failing = 0;
    for (int i = 0; i < forks && failing == 0; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(read() ? 0 : 1);
        }
        failing += child < 0 || exitCodeOf(child) != 0 ? 1 : 0;
    }
    stop = true;
    changer.join();
    return failing;
}

/// Kills (SIGKILL) and reaps the child at the end of the scope unless it was reaped already.
/// A child still running then although it is older than `bound` counts as hung (the test gave
/// up waiting for it): its stacks are printed first.
class ChildGuard {
public:
    explicit ChildGuard(pid_t child, std::chrono::milliseconds bound = std::chrono::seconds(20))
        : m_child(child), m_hungAfter(std::chrono::steady_clock::now() + bound)
    {
    }
    ~ChildGuard()
    {
        if (m_child <= 0) {
            return;
        }
        if (std::chrono::steady_clock::now() >= m_hungAfter) {
            (void)endHungChild(m_child);
            return;
        }
        ::kill(m_child, SIGKILL);
        waitForChild(m_child, std::chrono::seconds(10));
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    pid_t pid() const noexcept { return m_child; }
    /// The exit code as exitCodeOf gives it; the guard has nothing left to do afterwards.
    int exitCode(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        const pid_t child = m_child;
        m_child = -1;
        return exitCodeOf(child, timeout);
    }
    void released() noexcept { m_child = -1; }

private:
    pid_t m_child;
    std::chrono::steady_clock::time_point m_hungAfter;
};

/// A child that gets exactly the process id given, which must be free: a process that reuses the
/// id of one that died. The child runs `body` and exits with what it returns; the body may make
/// system calls only (through `::syscall`), nothing of the C library, whose notion of its
/// thread id is the parent's. -1 (errno set) when the system refuses to choose ids for us
/// (EPERM without CAP_SYS_ADMIN).
template <typename RawBody>
pid_t childWithProcessIdRunning(pid_t pid, RawBody&& body)
{
    pid_t wanted[1] = {pid};
    clone_args arguments{};
    arguments.exit_signal = SIGCHLD;
    arguments.set_tid = reinterpret_cast<std::uintptr_t>(wanted);
    arguments.set_tid_size = 1;
    const long result = ::syscall(SYS_clone3, &arguments, sizeof(arguments));
    if (result == 0) {
        ::syscall(SYS_exit_group, static_cast<int>(body()));
    }
    return static_cast<pid_t>(result);
}

/// As above, a child that sits until `release` (a pipe's read end) has data or is closed, then
/// exits with 0.
inline pid_t childWithProcessId(pid_t pid, int release)
{
    return childWithProcessIdRunning(pid, [release] {
        char byte = 0;
        (void)::syscall(SYS_read, release, &byte, 1);
        return 0;
    });
}

} // namespace testsupport
