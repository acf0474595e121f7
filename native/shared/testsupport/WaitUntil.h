#pragma once
// Bounded waits for tests and benchmarks: an event that never comes shows as a failure that
// names it, not as a hang that ctest ends after its time-out with no word of the cause.
//
//   ASSERT_TRUE(testsupport::waitUntil([&] { return reads.load() >= 30; }, "30 reads"));
//   ASSERT_TRUE(testsupport::ready(holding, "the holder to take the lock"));
//   testsupport::joinWithin(writer, "the writer to end");
//
// On a time-out each of them writes "gave up after N s waiting for WHAT" to stderr (unbuffered,
// so it is in the ctest log even when the process is ended right after). The bound is generous:
// it only has to end a wait that would otherwise never end; a wait that succeeds costs nothing.
//
// A thread still running, or the future of std::async (whose destructor joins it), can't be
// given up on: it uses the test's locals, and leaving its scope blocks anyway. joinWithin and
// readyOrAbort therefore end the process (std::abort, after flushing what the test printed).

#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

/// Long enough for anything that does happen on a loaded machine under the sanitizers.
inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::minutes(2);

/// Writes the time-out line for `what` to stderr.
inline void reportWaitTimeout(std::string_view what, std::chrono::milliseconds bound)
{
    const bool seconds = bound >= std::chrono::seconds(1);
    std::fprintf(stderr, "gave up after %lld %s waiting for %.*s\n",
                 static_cast<long long>(seconds ? bound.count() / 1000 : bound.count()),
                 seconds ? "s" : "ms", static_cast<int>(what.size()), what.data());
}

/// Ends the process after a wait that can't be abandoned timed out: the message first, with
/// whatever the test printed before it (stdout is buffered when ctest reads it through a pipe).
[[noreturn]] inline void abortAfterTimeout(std::string_view what, std::chrono::milliseconds bound)
{
    std::fflush(stdout);
    reportWaitTimeout(what, bound);
    std::fprintf(stderr, "a stuck thread can't be recovered: ending the test process\n");
    std::abort();
}

/// Whether `done()` turned true within the bound. Polls: a few yields first (an event that is
/// about to happen is seen at once), then every millisecond. For a counter or a flag that no
/// condition announces.
template <class Predicate>
[[nodiscard]] bool waitUntil(Predicate&& done, std::chrono::milliseconds bound,
                             std::string_view what)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (int polls = 0; !done(); ++polls) {
        if (std::chrono::steady_clock::now() >= deadline) {
            reportWaitTimeout(what, bound);
            return false;
        }
        if (polls < 100) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

template <class Predicate>
[[nodiscard]] bool waitUntil(Predicate&& done, std::string_view what)
{
    return waitUntil(std::forward<Predicate>(done), kWaitBound, what);
}

/// As waitUntil, without pausing between calls: for a predicate that does the caller's work
/// itself (a reader that reads until a writer is done) and must keep doing it.
template <class Predicate>
[[nodiscard]] bool spinUntil(Predicate&& done, std::chrono::milliseconds bound,
                             std::string_view what)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            reportWaitTimeout(what, bound);
            return false;
        }
    }
    return true;
}

template <class Predicate>
[[nodiscard]] bool spinUntil(Predicate&& done, std::string_view what)
{
    return spinUntil(std::forward<Predicate>(done), kWaitBound, what);
}

/// Whether `done()` turned true within the bound, waiting on the condition that announces it
/// (the lock held around the call, as for condition_variable::wait).
template <class Predicate>
[[nodiscard]] bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                             Predicate&& done, std::chrono::milliseconds bound,
                             std::string_view what)
{
    if (changed.wait_for(lock, bound, std::forward<Predicate>(done))) {
        return true;
    }
    reportWaitTimeout(what, bound);
    return false;
}

template <class Predicate>
[[nodiscard]] bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                             Predicate&& done, std::string_view what)
{
    return waitUntil(changed, lock, std::forward<Predicate>(done), kWaitBound, what);
}

/// Whether the future (or shared future) became ready within the bound.
template <class Future>
[[nodiscard]] bool ready(const Future& future, std::chrono::milliseconds bound,
                         std::string_view what)
{
    if (future.wait_for(bound) == std::future_status::ready) {
        return true;
    }
    reportWaitTimeout(what, bound);
    return false;
}

template <class Future>
[[nodiscard]] bool ready(const Future& future, std::string_view what)
{
    return ready(future, kWaitBound, what);
}

/// Waits for the future within the bound, or ends the process: for the future of std::async,
/// whose destructor would block on the stuck thread after a failed assertion.
template <class Future>
void readyOrAbort(const Future& future, std::chrono::milliseconds bound, std::string_view what)
{
    if (future.wait_for(bound) != std::future_status::ready) {
        abortAfterTimeout(what, bound);
    }
}

template <class Future>
void readyOrAbort(const Future& future, std::string_view what)
{
    readyOrAbort(future, kWaitBound, what);
}

/// Joins the thread within the bound, or ends the process (a thread that never ends can't be
/// joined, and detaching it would leave it on the test's freed locals).
inline void joinWithin(std::thread& thread, std::chrono::milliseconds bound, std::string_view what)
{
    if (!thread.joinable()) {
        return;
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
    deadline.tv_sec += static_cast<time_t>(seconds.count());
    deadline.tv_nsec += static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(bound - seconds).count());
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_nsec -= 1'000'000'000L;
        ++deadline.tv_sec;
    }
    int rc = 0;
    do {
        rc = ::pthread_timedjoin_np(thread.native_handle(), nullptr, &deadline);
    } while (rc == EINTR);
    if (rc != 0) {
        abortAfterTimeout(what, bound);
    }
    // Joined: the object forgets the thread (its storage reused by an empty one; the
    // destructor of a joinable one would end the process, and join would join it twice).
    new (&thread) std::thread();
}

inline void joinWithin(std::thread& thread, std::string_view what)
{
    joinWithin(thread, kWaitBound, what);
}

/// The system call that a thread of this process is blocked in now (its number, as in
/// <sys/syscall.h>), -1 while it runs or once it is gone. With waitUntil it tells when another
/// thread has reached a wait of the code under test that nothing else announces:
///   waitUntil([&] { return blockedSyscallOf(tid) == SYS_futex; }, "the worker's idle wait")
inline long blockedSyscallOf(pid_t tid)
{
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    syscall >> number; // "running" when it runs: nothing is read
    return syscall ? number : -1;
}

/// The id of the thread of this process whose kernel name is `name` (cut at 15 characters, as
/// the kernel keeps it), or 0 when there is none.
inline pid_t threadNamed(std::string_view name)
{
    const std::string wanted(name.substr(0, 15));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    pid_t found = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string kernelName;
        if (std::getline(comm, kernelName) && kernelName == wanted) {
            found = static_cast<pid_t>(std::stol(entry->d_name));
            break;
        }
    }
    ::closedir(tasks);
    return found;
}

} // namespace testsupport
