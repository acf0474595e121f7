#pragma once

// The companion's side of the transport tests: a handler double, receivers that record what
// arrives, and small helpers for forked workers.

#include "ForkedChildren.h"
#include "LogTestSupport.h"

#include <agent/multiprocess/CommandFrame.h>
#include <agent/multiprocess/CompanionEventReceiverBase.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/RecoverableMessageQueue.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <agent/multiprocess/WorkerLifecycleManager.h>
#include <osapi/ProcessId.h>
#include <util/RuntimeConfig.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace transporttest {

using Bytes = std::vector<unsigned char>;

constexpr auto kArrives = std::chrono::seconds(30);

/// A handler that answers the transports' questions as a test sets them.
class HandlerDouble final : public agent::multiprocess::IMultiProcessHandler {
public:
    void shutdown() override {}
    void atfork_prepare() override {}
    void atfork_parent() override {}
    void atfork_child() override {}

    void updateSharedCommonStates() override { ++rounds; }
    bool startWorkerThreads() override
    {
        ++startCalls;
        return startResult;
    }
    bool isCommunicationDebugEnabled() override { return debug; }
    std::int32_t getSocketTimeout() override { return socketTimeout; }
    std::int32_t getPartialFrameTimeoutMs() override { return partialFrameTimeoutMs; }
    std::string describeProcess() override { return "pid(" + std::to_string(::getpid()) + ")"; }
    bool waitForCompanionInitialization(std::int64_t timeoutMs) override
    {
        ++waits;
        lastWaitMs = timeoutMs;
        return onWait ? onWait() : false;
    }

    std::string publishedCommunicationName() override
    {
        std::lock_guard lock(namesMutex);
        return published;
    }
    std::string drawCommunicationName() override
    {
        std::lock_guard lock(namesMutex);
        if (freshNames.empty()) {
            return {};
        }
        std::string name = freshNames.front();
        freshNames.erase(freshNames.begin());
        return name;
    }
    void publishCommunicationName(const std::string& name) override
    {
        std::lock_guard lock(namesMutex);
        published = name;
    }
    agent::multiprocess::ProcessIdentity companionIdentity() override
    {
        return identityFor(listenerPid.load(), listenerStart.load());
    }
    agent::multiprocess::ProcessIdentity familyRoot() override
    {
        return identityFor(familyRootPid.load(), 0);
    }
    bool isRegisteredWorker(const agent::multiprocess::ProcessIdentity& process) override
    {
        return workers.isWorker(process);
    }
    /// Puts the process on record as its start command does.
    void registerWorker(pid_t pid) { workers.onWorkerStart(pid); }

    static agent::multiprocess::ProcessIdentity identityFor(std::int32_t pid, std::uint64_t start)
    {
        agent::multiprocess::ProcessIdentity identity{pid, start};
        if (pid > 0 && start == 0) {
            (void)osapi::getProcessStartTicks(pid, identity.startTicks);
        }
        return identity;
    }

    std::atomic<int> rounds{0};
    std::atomic<int> startCalls{0};
    std::atomic<int> waits{0};
    std::int64_t lastWaitMs = 0;
    bool startResult = true;
    bool debug = false;
    std::int32_t socketTimeout = 0;
    std::int32_t partialFrameTimeoutMs = 0;
    std::function<bool()> onWait;
    /// What the peer checks are told (0: no pid to check, the listening process's family). A
    /// start time of 0 stands for the process's real one.
    std::atomic<std::int32_t> listenerPid{0};
    std::atomic<std::uint64_t> listenerStart{0};
    std::atomic<std::int32_t> familyRootPid{0};
    /// The companion's record of its workers, as the handler keeps it.
    util::RuntimeConfig workersConfig;
    logtest::RecordingLog workersLog;
    agent::multiprocess::WorkerLifecycleManager workers{
        &workersLog,
        workersConfig.registerBoolean("debugLogCompanionWorkerLifecycleNative", false)};
    /// Handed out one by one to a companion whose name is taken; what it published.
    std::mutex namesMutex;
    std::vector<std::string> freshNames;
    std::string published;
};

/// Keeps every payload of its command id, from the receive thread.
class RecordingReceiver final : public agent::multiprocess::CompanionEventReceiverBase {
public:
    explicit RecordingReceiver(std::uint32_t id) : m_id(id) {}

    void process(agent::multiprocess::ByteView payload, util::Log* /*log*/) override
    {
        std::lock_guard lock(m_mutex);
        m_payloads.emplace_back(payload.first, payload.second);
        m_changed.notify_all();
    }
    std::uint32_t getCommandId() const override { return m_id; }

    /// Waits until at least `count` payloads arrived; false when they did not in time.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = kArrives)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_payloads.size() >= count; });
    }
    std::vector<Bytes> payloads() const
    {
        std::lock_guard lock(m_mutex);
        return m_payloads;
    }

private:
    std::uint32_t m_id;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_payloads;
};

/// A frame as the transports carry it: the command id, then the payload.
inline Bytes frameOf(std::uint32_t id, const Bytes& payload)
{
    Bytes frame(sizeof(id));
    std::memcpy(frame.data(), &id, sizeof(id));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

/// `size` bytes that differ at every position, so that a shifted or lost byte shows.
inline Bytes patternOf(std::size_t size, unsigned seed = 0)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

/// A name no other test run uses.
inline std::string uniqueName(const char* prefix)
{
    static std::atomic<int> counter{0};
    return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter) +
           "_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

/// Open descriptors of this process.
inline std::size_t openDescriptorCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

/// Polls `condition` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = kArrives)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Forks a worker that runs `body` and leaves with its result (2 when it threw), without
/// running the parent's exit handlers or destructors.
template <class F>
pid_t forkWorker(F&& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 2;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    return pid;
}

/// A one-way signal between processes: a pipe whose write end says "go" (or closes).
struct Signal {
    Signal() { (void)::pipe2(fds, O_CLOEXEC); }
    ~Signal()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void give() { (void)!::write(fds[1], "x", 1); }
    bool await(int timeoutMs = 30000)
    {
        pollfd entry{fds[0], POLLIN, 0};
        return ::poll(&entry, 1, timeoutMs) == 1;
    }
    int fds[2] = {-1, -1};
};

/// Drops the process to the unprivileged 'nobody' user; false when that fails.
inline bool becomeAnotherUser()
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
}

/// A process that binds the socket name before the companion (as another user when asked) and
/// listens. Released, it takes every connection that is queued and reads what each holds; it exits
/// with 100 when any byte arrived, plus the number of connections (at most 99).
class Squatter {
public:
    Squatter(const std::string& name, bool anotherUser)
        : m_child(transporttest::forkWorker([&] {
              if (anotherUser && !becomeAnotherUser()) {
                  return 250;
              }
              const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
              const sockaddr_un address = agent::multiprocess::abstractSocketAddress(name);
              if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
                      0 ||
                  ::listen(listener, 16) != 0) {
                  return 251;
              }
              m_bound.give();
              if (!m_release.await()) {
                  return 252;
              }
              int connections = 0;
              bool anyByte = false;
              for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                  ++connections;
                  unsigned char scratch[256];
                  ssize_t count;
                  while ((count = ::read(fd, scratch, sizeof scratch)) != 0) {
                      if (count > 0) {
                          anyByte = true;
                      } else if (errno != EINTR) {
                          break; // EAGAIN: the worker keeps the connection open
                      }
                  }
                  ::close(fd);
              }
              return (anyByte ? 100 : 0) + std::min(connections, 99);
          }))
    {
    }

    pid_t pid() const { return m_child.pid(); }
    /// Whether it listens (false when it could not bind or drop its user).
    bool listening() { return m_bound.await(); }
    /// What it saw, once released.
    int release()
    {
        m_release.give();
        return m_child.exitCode();
    }

private:
    Signal m_bound;
    Signal m_release;
    testsupport::ChildGuard m_child;
};

/// A log that takes nothing: forked workers must not share the parent's log locks.
class SilentLog final : public util::Log {
public:
    SilentLog() : Log(LEVEL_NONE) {}
};

/// A message queue of the segment's shape (100 messages of 4,096 bytes) under a name of this
/// test alone, its guard in shared memory of its own that forked workers share; the name is
/// removed at the end.
struct ScratchMessageQueue {
    using Guard = agent::multiprocess::RecoverableMessageQueue::Guard;

    explicit ScratchMessageQueue(util::Log* log = nullptr)
        : name(uniqueName("zq_test_mq_")),
          mapping(::mmap(nullptr, sizeof(Guard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                         -1, 0)),
          guard(new (mapping) Guard()),
          queue(std::make_shared<agent::multiprocess::RecoverableMessageQueue>(
              guard, name, agent::multiprocess::SharedMemoryManager::openMessageQueue(name), log))
    {
    }
    ~ScratchMessageQueue()
    {
        queue.reset();
        agent::multiprocess::SharedMemoryManager::removeSegment(name);
        guard->~Guard();
        ::munmap(mapping, sizeof(Guard));
    }
    ScratchMessageQueue(const ScratchMessageQueue&) = delete;
    ScratchMessageQueue& operator=(const ScratchMessageQueue&) = delete;

    std::string name;
    void* mapping;
    Guard* guard;
    std::shared_ptr<agent::multiprocess::RecoverableMessageQueue> queue;
};

} // namespace transporttest
