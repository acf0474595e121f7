#pragma once

#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace technology::python::sampling {

/// The longest thread name kept, in bytes; a longer name is cut at a UTF-8 character boundary
/// at or below it. Names come from the Python side and from other processes.
inline constexpr std::size_t MAX_THREAD_NAME_BYTES = 256;

/// The name cut to MAX_THREAD_NAME_BYTES without splitting a UTF-8 sequence.
std::string_view cutThreadName(std::string_view name) noexcept;

/// What the registry keeps of one thread.
struct ThreadData {
    /// A stacksampling.ThreadKind value as the Python side passed it.
    std::uint8_t kind = 0;
    std::string name;
    /// The thread's CPU-time clock; 0 is none.
    std::int32_t cpuClockId = 0;
    /// The correlation::HTrelline of the traced path active on the thread; 0 is none.
    std::uint64_t activePath = 0;

    friend bool operator==(const ThreadData&, const ThreadData&) = default;
};

/// The interpreter threads the Python side wants monitored, with what sampling cannot read
/// from the interpreter itself, keyed by kernel thread id.
///
/// The operations take no lock: callers go through lock(), which hands out the registry with
/// its mutex held (the sampler thread holds it for a whole cycle). A thread that ends without
/// unregistering keeps its entry, which counts towards the limit, until a fork drops it.
class ThreadDataRegistry {
public:
    using DebugLog = basics::logging::DebugLogger<util::RuntimeProperty<bool>>;

    /// A registration is accepted while the registry holds at most MAX_THREADS - 1 entries.
    static constexpr std::size_t MAX_THREADS = 2001;

    /// The registry with its mutex held for the life of this object.
    class Locked {
    public:
        explicit Locked(ThreadDataRegistry& registry)
            : m_lock(registry.m_mutex), m_registry(registry)
        {
        }
        ThreadDataRegistry* operator->() const noexcept { return &m_registry; }
        ThreadDataRegistry& operator*() const noexcept { return m_registry; }

    private:
        std::unique_lock<std::mutex> m_lock;
        ThreadDataRegistry& m_registry;
    };

    explicit ThreadDataRegistry(DebugLog debugLog);
    ThreadDataRegistry(const ThreadDataRegistry&) = delete;
    ThreadDataRegistry& operator=(const ThreadDataRegistry&) = delete;

    Locked lock() { return Locked(*this); }

    /// Adds the thread unless it is known (the first kind, name and clock stay) or the registry
    /// is full (a warning, nothing else). The name is cut to MAX_THREAD_NAME_BYTES.
    void registerThread(std::uint64_t threadId, int kind, int cpuClockId, std::string_view name);
    void unregisterThread(std::uint64_t threadId);
    /// False, changing nothing, for a thread that is not registered; 0 clears the path.
    bool setActivePath(std::uint64_t threadId, std::uint64_t path);
    std::optional<ThreadData> find(std::uint64_t threadId) const;
    std::size_t size() const noexcept { return m_threads.size(); }

    /// In the child of a fork, with only the forking thread alive and before the sampler runs
    /// again: keeps only the forking thread's entry, under its new kernel id, with no active
    /// path and its CPU clock obtained anew.
    void afterFork(std::uint64_t oldThreadId, std::uint64_t newThreadId);

    /// Around every fork of the process: the mutex is taken before the fork, so that no child
    /// inherits it held by a thread it does not have, and released after it in parent and
    /// child (by the thread that took it).
    void lockForFork() { m_mutex.lock(); }
    void unlockAfterFork() { m_mutex.unlock(); }

private:
    using Threads = std::unordered_map<std::uint64_t, ThreadData>;
    /// Entries of unregistered threads kept for the next registrations: a server that runs
    /// each request on a thread of its own registers and unregisters one a request, and a kept
    /// entry (its name's room with it) takes no heap block.
    static constexpr std::size_t SPARE_ENTRIES = 8;

    DebugLog m_debugLog;
    Threads m_threads;
    std::vector<Threads::node_type> m_spare;
    std::mutex m_mutex;
};

} // namespace technology::python::sampling
