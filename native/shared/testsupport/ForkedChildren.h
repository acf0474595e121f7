#pragma once
// Children that a test forks itself: every wait is bounded, and a child still running when the
// test leaves its scope is killed and reaped, so no test leaves a process behind.

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

/// Whether the child ended within the time, its wait status then in `status`; a child still
/// running is killed (SIGKILL) and reaped. A test's bounded waitpid:
/// `ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";`
inline bool reaped(pid_t child, int& status,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120))
{
    const std::optional<int> ended = waitForChild(child, timeout);
    if (!ended.has_value()) {
        ::kill(child, SIGKILL);
        waitForChild(child, std::chrono::seconds(10));
        return false;
    }
    status = *ended;
    return true;
}

/// The exit code of a child that exited by itself within the time; -1 otherwise (killed by a
/// signal, or still running: then it is killed and reaped).
inline int exitCodeOf(pid_t child, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const std::optional<int> status = waitForChild(child, timeout);
    if (!status.has_value()) {
        ::kill(child, SIGKILL);
        waitForChild(child, std::chrono::seconds(10));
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
class ChildGuard {
public:
    explicit ChildGuard(pid_t child) : m_child(child) {}
    ~ChildGuard()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            waitForChild(m_child, std::chrono::seconds(10));
        }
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
};

/// A child that gets exactly the process id given, which must be free: a process that reuses the
/// id of one that died. The child sits until `release` (a pipe's read end) has data or is closed,
/// then exits with 0; it runs nothing of the C library, whose notion of its thread id is the
/// parent's. -1 (errno set) when the system refuses to choose ids for us (EPERM without
/// CAP_SYS_ADMIN).
inline pid_t childWithProcessId(pid_t pid, int release)
{
    pid_t wanted[1] = {pid};
    clone_args arguments{};
    arguments.exit_signal = SIGCHLD;
    arguments.set_tid = reinterpret_cast<std::uintptr_t>(wanted);
    arguments.set_tid_size = 1;
    const long result = ::syscall(SYS_clone3, &arguments, sizeof(arguments));
    if (result == 0) {
        char byte = 0;
        (void)::syscall(SYS_read, release, &byte, 1);
        ::syscall(SYS_exit_group, 0);
    }
    return static_cast<pid_t>(result);
}

} // namespace testsupport
