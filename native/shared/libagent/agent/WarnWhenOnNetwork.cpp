#include <agent/WarnWhenOnNetwork.h>

#include <osapi/Info.h>
#include <util/Log.h>
#include <util/thread/AgentThread.h>
#include <util/thread/detail/Task.h>
#include <util/thread/detail/TaskOutcome.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace agent {

/// Shared by the owner and the check task: when the owner goes first, the task keeps it until
/// it ends, and the cleared log pointer keeps it silent.
class WarnWhenOnNetwork::Impl {
public:
    Impl(util::Log* log, std::vector<std::string> paths, std::chrono::microseconds timeout,
         DiskTypeQuery query)
        : m_log(log), m_paths(std::move(paths)), m_timeout(timeout), m_query(std::move(query))
    {
    }

    void start(const std::shared_ptr<Impl>& self)
    {
        m_checkThread.emplace(util::thread::AgentThreadAttributes{m_log, CHECK_THREAD_NAME, 0},
                              util::thread::detail::makeTask<void>([self] { self->check(); }),
                              &m_checkOutcome);
        m_watchThread.emplace(util::thread::AgentThreadAttributes{m_log, WATCH_THREAD_NAME, 0},
                              util::thread::detail::makeTask<void>([self] { self->watch(); }),
                              &m_watchOutcome);
    }

    /// The owner's part of the destruction.
    void release()
    {
        if (m_watchThread) {
            m_watchThread->join();
        }
        if (!m_checkThread) {
            return;
        }
        {
            const std::lock_guard lock(m_mutex);
            if (!m_checkDone) {
                // A stalled file system: the check may never return. From now on it writes
                // nothing, and its task holds the last reference.
                m_log = nullptr;
                m_checkThread->detach();
                return;
            }
        }
        m_checkThread->join();
    }

    /// The owner's step before a fork.
    void joinFinished() noexcept
    {
        for (std::optional<util::thread::AgentThread>* thread : {&m_watchThread, &m_checkThread}) {
            if (!*thread || !(*thread)->isDone()) {
                continue;
            }
            try {
                (*thread)->join();
            } catch (...) {
                // The body's outcome is nobody's concern here.
            }
            thread->reset();
        }
    }

    /// In a forked child: the state inherited over an earlier fork goes behind this one.
    void keepBehind(std::shared_ptr<Impl> earlier) noexcept
    {
        m_inheritedBefore = std::move(earlier);
    }

    /// When the watch could not start: the check, if it runs, goes on silently by itself.
    void abandon() noexcept
    {
        const std::lock_guard lock(m_mutex);
        m_log = nullptr;
        if (m_checkThread) {
            m_checkThread->detach();
        }
    }

private:
    template <typename... Args>
    void logLocked(int level, fmt::format_string<Args...> format, Args&&... args)
    {
        if (util::Log::isLoggable(m_log, level)) {
            util::Log::logFormatted(m_log, level, format, std::forward<Args>(args)...);
        }
    }

    void check()
    {
        bool foundNetworkDrive = false;
        try {
            for (const std::string& path : m_paths) {
                bool local = true;
                const util::Result result =
                    m_query ? m_query(path, local) : osapi::Info().systemDiskType(path, local);
                const std::lock_guard lock(m_mutex);
                if (result.isError()) {
                    logLocked(util::Log::LEVEL_INFO, "Could not retrieve disk type: {}", result);
                } else if (!local) {
                    logLocked(util::Log::LEVEL_WARNING, "Found to be on a network drive: {}", path);
                    foundNetworkDrive = true;
                }
            }
            const std::lock_guard lock(m_mutex);
            if (!foundNetworkDrive) {
                logLocked(util::Log::LEVEL_INFO,
                          "Agent, storage, or log path are not on a network drive");
            }
        } catch (...) {
            // Only the lines are lost; the watch learns of the end all the same.
        }
        const std::lock_guard lock(m_mutex);
        m_checkDone = true;
        m_checkEnded.notify_all();
    }

    void watch() noexcept
    {
        try {
            std::unique_lock lock(m_mutex);
            if (!m_checkEnded.wait_for(lock, m_timeout, [this] { return m_checkDone; })) {
                logLocked(util::Log::LEVEL_WARNING,
                          "Still checking if the agent, storage, or log path is on a network "
                          "drive. This may indicate an NFS problem.");
            }
        } catch (...) {
        }
    }

    std::mutex m_mutex;
    // Never destroyed in a child that inherited a waiter on it: the destruction would wait
    // for that waiter, a thread of the parent.
    std::condition_variable m_checkEnded;
    util::Log* m_log;
    const std::vector<std::string> m_paths;
    const std::chrono::microseconds m_timeout;
    const DiskTypeQuery m_query;
    bool m_checkDone = false;
    // The outcome slots come before the threads that write them.
    util::thread::detail::TaskOutcome<void> m_checkOutcome;
    util::thread::detail::TaskOutcome<void> m_watchOutcome;
    std::optional<util::thread::AgentThread> m_checkThread;
    std::optional<util::thread::AgentThread> m_watchThread;
    /// The state inherited over an earlier fork, chained behind this one (see below).
    std::shared_ptr<Impl> m_inheritedBefore;
};

namespace {

// The states a forked child inherited, chained: reachable for the process's life (a leak
// check finds no loss), never destroyed. Storage of its own, so that keeping one needs no
// memory; only a child's fork handling touches it, on the child's one thread.
alignas(std::shared_ptr<WarnWhenOnNetwork::Impl>) unsigned char g_inheritedStorage[sizeof(
    std::shared_ptr<WarnWhenOnNetwork::Impl>)];
std::shared_ptr<WarnWhenOnNetwork::Impl>* g_inherited = nullptr;

void keepInheritedState(std::shared_ptr<WarnWhenOnNetwork::Impl> impl) noexcept
{
    if (g_inherited == nullptr) {
        g_inherited = new (g_inheritedStorage) std::shared_ptr<WarnWhenOnNetwork::Impl>();
    }
    impl->keepBehind(std::move(*g_inherited));
    *g_inherited = std::move(impl);
}

} // namespace

WarnWhenOnNetwork::WarnWhenOnNetwork(std::vector<std::string> paths,
                                     std::chrono::microseconds timeout, util::Log* log,
                                     DiskTypeQuery query)
{
    if (log == nullptr) {
        return;
    }
    auto impl = std::make_shared<Impl>(log, std::move(paths), timeout, std::move(query));
    try {
        impl->start(impl);
    } catch (...) {
        impl->abandon();
        throw;
    }
    m_impl = std::move(impl);
}

WarnWhenOnNetwork::~WarnWhenOnNetwork()
{
    if (m_impl != nullptr) {
        m_impl->release();
    }
}

void WarnWhenOnNetwork::beforeFork() noexcept
{
    if (m_impl != nullptr) {
        m_impl->joinFinished();
    }
}

void WarnWhenOnNetwork::afterForkInChild() noexcept
{
    if (m_impl != nullptr) {
        keepInheritedState(std::move(m_impl));
    }
}

} // namespace agent
