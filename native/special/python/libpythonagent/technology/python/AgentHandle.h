#pragma once

// The handle the interpreter holds is the agent's address. A block in front of every Python
// agent, in the same allocation (PythonAgent's operator new), outlives the agent: the storage
// is never given back, so a handle stays readable for the rest of the process. The exports
// enter through the block (ExportCall); the agent's shutdown closes it and waits until every
// call that entered has left, and only then does the agent go. A call after that is refused
// with its neutral value. A pointer is looked up among the blocks ever made before anything
// is read through it: one the library never handed out is refused as garbage, whatever
// memory (or none) lies around it.
//
// Entering costs the calling thread two plain stores to a record of its own and one load of
// the block's state, with no fence: the closing side issues the process-wide barrier
// (membarrier) between setting the state and reading the records, so that either the caller
// sees the block closed or the closing side sees the caller inside. Where the kernel offers
// no such barrier, the callers fence instead.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace util {
class AgentLog;
} // namespace util

namespace technology::python {

class AgentHandle;
class ExportCall;

namespace agenthandles {
/// The newest block of the process; each links to the one made before it. Blocks are never
/// freed and their links never change once published, so the chain is read without a lock.
extern constinit std::atomic<AgentHandle*> g_newest;
} // namespace agenthandles

/// One thread's mark of the handle it is calling into: written only by its thread, read by a
/// closing handle. Records are never freed; a thread gives its record back when it ends.
struct alignas(64) ExportCallRecord {
    std::atomic<const AgentHandle*> inside{nullptr};
    /// Nested calls into the same handle (the owning thread's alone).
    std::uint32_t depth = 0;
    std::atomic<bool> owned{false};
    ExportCallRecord* next = nullptr;
};

namespace exportcall {
/// The calling thread's record; null until its first call.
extern thread_local constinit ExportCallRecord* t_record;
/// True where the process-wide barrier is not available: the callers then fence themselves.
extern constinit std::atomic<bool> g_callersFence;
/// Records made so far in the process (taken or free).
std::size_t recordsForTesting() noexcept;

#if defined(__SANITIZE_THREAD__)
/// ThreadSanitizer models neither fences nor the kernel's barrier: in its build callers and
/// the closing side meet on a read-modify-write of this one word instead.
extern constinit std::atomic<int> g_sanitizerFence;
#endif

/// A caller's side: orders its record's store before its read of the handle's state.
inline void callerFence() noexcept
{
#if defined(__SANITIZE_THREAD__)
    g_sanitizerFence.fetch_add(0, std::memory_order_seq_cst);
#else
    if (g_callersFence.load(std::memory_order_relaxed)) [[unlikely]] {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    } else {
        // The closing side's barrier does the hardware's part.
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
#endif
}
} // namespace exportcall

class AgentHandle {
public:
    /// The space in front of the agent; the agent's alignment never exceeds it.
    static constexpr std::size_t SPACE = 64;
    /// How long a shutdown waits for the calls inside to leave before it gives up.
    static constexpr std::chrono::milliseconds DRAIN_LIMIT{5000};

    /// The handle in front of `agent`, or null for a pointer the library never handed out.
    /// Nothing is read through `agent`: it is compared with the agents of the blocks made so
    /// far, newest first (a process has one agent at a time, so the first one is it).
    static AgentHandle* of(const void* agent) noexcept
    {
        const auto address = reinterpret_cast<std::uintptr_t>(agent);
        for (AgentHandle* handle = agenthandles::g_newest.load(std::memory_order_acquire);
             handle != nullptr; handle = handle->m_next) {
            if (reinterpret_cast<std::uintptr_t>(handle) + SPACE == address) [[likely]] {
                return handle;
            }
        }
        return nullptr;
    }

    /// Storage for an agent of `size` bytes with its handle in front; never freed.
    static void* allocate(std::size_t size);
    /// The agent in `storage` is gone (destroyed, or its constructor threw): its handle stays
    /// closed for good.
    static void release(void* storage) noexcept;
    /// Called by the agent's constructor: the handle in front of `agent` (null when it was
    /// made without one), which keeps `log` for the lines of late calls until the process
    /// exits.
    static AgentHandle* attach(const void* agent, std::shared_ptr<util::AgentLog> log);

    bool isOpen() const noexcept { return m_open.load(std::memory_order_relaxed); }

    /// Admits no new call from now on; true for the one call that closed the handle.
    bool shut() noexcept;
    /// After shut(): waits (at most `limit`) until every call of another thread that entered
    /// has left; the calling thread's own calls do not count. True when none is left.
    bool drain(std::chrono::milliseconds limit = DRAIN_LIMIT) noexcept;

    /// A call refused because the handle is closed: the first one writes one warning naming
    /// the export, later ones none.
    void noteLateCall(const char* exportName) noexcept;
    /// A call with a pointer that is no handle: a warning in the log of the latest agent naming
    /// the export and the pointer, at most one a minute (the next one counts those left out).
    static void noteGarbage(const char* exportName, const void* pointer) noexcept;
    /// Tests that run more than once in a process start with no line logged in the minute.
    static void forgetGarbageLinesForTesting() noexcept;

    /// Called by the shutdown export, inside its call: when the calling thread is inside
    /// another export of this handle besides (a callback of the agent's that the interpreter
    /// runs inside that export), the agent must not go before that export returns. The
    /// shutdown is then left to the outer export (takeDeferredShutdown) and this returns true.
    bool deferShutdown() noexcept;
    /// At the end of an export: true (once) when a shutdown was deferred to it, the calling
    /// thread's outermost call into this handle; the caller runs that shutdown.
    bool takeDeferredShutdown() noexcept;
    /// The first time `once` is set: a warning in the latest agent's log that `exportName` was
    /// called with `what` and refused.
    static void warnOnce(std::atomic<bool>& once, const char* exportName,
                         const char* what) noexcept;
    /// Drops the logs the handles keep (at the process's exit): later lines go nowhere.
    static void releaseLogs() noexcept;

    AgentHandle(const AgentHandle&) = delete;
    AgentHandle& operator=(const AgentHandle&) = delete;

private:
    AgentHandle() = default;
    ~AgentHandle() = default;

    std::atomic<bool> m_open{true};
    std::atomic<bool> m_lateCallLogged{false};
    /// Set by attach, before the handle is handed out; dropped when the process exits.
    std::atomic<std::shared_ptr<util::AgentLog>> m_log;
    /// The thread a shutdown was deferred to (the address of a thread-local of its own), or 0.
    std::atomic<std::uintptr_t> m_deferredShutdownBy{0};
    /// The block made before this one; set before this one is published.
    AgentHandle* m_next = nullptr;
};

static_assert(sizeof(AgentHandle) <= AgentHandle::SPACE);

/// One export call inside a handle, from construction to destruction. admitted() tells whether
/// the handle was still open when the call entered; the agent then lives at least until the
/// call leaves.
class ExportCall {
public:
    explicit ExportCall(AgentHandle& handle) noexcept
    {
        ExportCallRecord* record = exportcall::t_record;
        if (record != nullptr &&
            (record->depth == 0 || record->inside.load(std::memory_order_relaxed) == &handle))
            [[likely]] {
            m_record = record;
            if (record->depth++ == 0) {
                record->inside.store(&handle, std::memory_order_relaxed);
            }
            // Orders the store above before the state read below.
            exportcall::callerFence();
        } else {
            enterSlowly(handle);
        }
        m_admitted = handle.isOpen();
    }

    ~ExportCall()
    {
        if (m_record != nullptr) [[likely]] {
            if (--m_record->depth == 0) {
                // Everything the call did with the agent happens before a closing handle
                // sees it gone.
                m_record->inside.store(nullptr, std::memory_order_release);
            }
        } else {
            leaveSlowly();
        }
    }

    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;

    bool admitted() const noexcept { return m_admitted; }

    /// How many calls of the calling thread may be inside `handle` (calls without a record of
    /// their own count as if they were).
    static std::uint32_t callsOfThisThreadInside(const AgentHandle& handle) noexcept;

private:
    /// A thread's first call (it takes a record), or a call nested into another handle's, or
    /// one without a record (none could be made): the latter two are counted process-wide.
    void enterSlowly(AgentHandle& handle) noexcept;
    void leaveSlowly() noexcept;

    ExportCallRecord* m_record = nullptr;
    bool m_admitted = false;
};

} // namespace technology::python
