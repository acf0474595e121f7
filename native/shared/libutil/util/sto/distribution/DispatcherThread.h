#pragma once

#include <util/AprPool.h>
#include <util/Mutex.h>
#include <util/thread/ThreadWithResult.h>

#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace util::sto::distribution {

class DispatcherNode;

/// One background thread, "stodispatcher", that feeds the queued entries of its registered
/// nodes to their targets. Every signal of a node delivers one of its entries; the nodes take
/// turns, one entry each per pass, and all targets run on this thread, one at a time, while it
/// holds its mutex (so a node can unregister only between two deliveries). Stopping does not
/// drain the queues. APR must be initialised.
class DispatcherThread {
public:
    /// `log` may be null; with `start` set the thread starts at once. Throws util::AprException
    /// when the condition cannot be created.
    DispatcherThread(Log* log, bool start);
    /// Stops the thread, swallowing any failure.
    ~DispatcherThread();

    DispatcherThread(const DispatcherThread&) = delete;
    DispatcherThread& operator=(const DispatcherThread&) = delete;

    /// Throws util::BaseException "dispatcher thread is already running" when it runs.
    void start();
    /// Ends the thread after its current delivery and waits for it; nothing when not running.
    /// The condition lives as long as this object, so a stopped thread can be started again.
    void stop();

    /// A new slot for the node; returns its number. Slots are never reused.
    std::size_t registerNode(DispatcherNode* node);
    /// Clears the slot; signals still pending for it are discarded.
    void unregisterNode(std::size_t index);
    /// One more entry is waiting in the node of this slot. (Plain size_t: the function text of
    /// its throw site reads "signal(size_t)".)
    void signal(size_t index);

    bool isRunning() const noexcept { return m_running.load(); }
    /// False in a process forked from the one that made the dispatcher: its worker thread
    /// is not there, so nothing would ever drain a queue. Nodes drop what they are handed then,
    /// and the dispatcher neither locks, signals nor joins.
    bool inCreatingProcess() const noexcept { return ::getpid() == m_creatorPid; }

private:
    struct Registration {
        DispatcherNode* node;
        std::size_t pending;
    };

    void run();
    void work();

    // On the heap, so that a forked child can leave them alone: the parent's worker may have
    // held the mutex or waited on the condition when the process forked, and destroying such a
    // condition waits for a waiter that the child does not have.
    struct Sync {
        AprPool pool;
        Mutex mutex{pool, APR_THREAD_MUTEX_UNNESTED};
        apr_thread_cond_t* condition = nullptr;
    };

    Log* m_log;
    const pid_t m_creatorPid;
    std::unique_ptr<Sync> m_sync;
    // Guarded by the mutex.
    std::vector<Registration> m_registrations;
    // Written by start and stop; the worker reads it again under the mutex before it waits, so
    // the wake-up of a stop cannot fall between its check and its wait.
    std::atomic<bool> m_running{false};
    std::unique_ptr<thread::ThreadWithResult<void>> m_thread;
};

} // namespace util::sto::distribution
