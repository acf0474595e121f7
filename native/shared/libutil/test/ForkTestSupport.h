#pragma once

// Helpers for tests that need real processes: forked children always end through _exit, and
// every wait in parent or child is bounded.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>

namespace forktest {

constexpr int kTimeoutMillis = 30000;

/// A pipe for one-byte messages between parent and child.
class Pipe {
public:
    Pipe()
    {
        if (::pipe(m_fds) != 0) {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    ~Pipe()
    {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool valid() const { return m_fds[0] >= 0; }

    bool send(char c) { return ::write(m_fds[1], &c, 1) == 1; }

    /// The next byte, or 0 when none came within the time-out or the writer went away.
    char receive(int timeoutMillis = kTimeoutMillis)
    {
        pollfd p{m_fds[0], POLLIN, 0};
        if (::poll(&p, 1, timeoutMillis) != 1) {
            return 0;
        }
        char c = 0;
        return ::read(m_fds[0], &c, 1) == 1 ? c : 0;
    }

private:
    void closeEnd(int i)
    {
        if (m_fds[i] >= 0) {
            ::close(m_fds[i]);
        }
    }

    int m_fds[2] = {-1, -1};
};

/// Runs `body` in a child process, which ends with the body's result as its exit status (99
/// when the body threw). Returns the child's id, or -1 when fork failed.
inline pid_t forkChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    return pid;
}

/// The child's exit status; -1 when it did not exit normally. A child still running after the
/// time-out is killed.
inline int waitChild(pid_t pid, int timeoutMillis = kTimeoutMillis)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "child " << pid << " did not end in time";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace forktest
