#pragma once

// The handle the interpreter holds is the agent's address. A block in front of every Python
// agent, in the same allocation (PythonAgent's operator new), outlives the agent: the storage
// is never given back, so a handle stays readable for the rest of the process. The exports
// enter through the block (ExportCall); the agent's shutdown closes it and waits until every
// call that entered has left, and only then does the agent go. A call after that is refused
// with its neutral value; a pointer without the block's magic word is refused as garbage.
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

    /// The handle in front of `agent`, or null when the word in front of it is not the handle's
    /// (a pointer the library never handed out). `agent` must not be null.
    static AgentHandle* of(const void* agent) noexcept
    {
        auto* handle =
            reinterpret_cast<AgentHandle*>(reinterpret_cast<std::uintptr_t>(agent) - SPACE);
        return handle->m_magic == MAGIC ? handle : nullptr;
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
    /// A call with a pointer that is no handle: one warning for the process, in the log of the
    /// latest agent, naming the export.
    static void noteGarbage(const char* exportName) noexcept;
    /// The first time `once` is set: a warning in the latest agent's log that `exportName` was
    /// called with `what` and refused.
    static void warnOnce(std::atomic<bool>& once, const char* exportName,
                         const char* what) noexcept;
    /// Drops the logs the handles keep (at the process's exit): later lines go nowhere.
    static void releaseLogs() noexcept;

    AgentHandle(const AgentHandle&) = delete;
    AgentHandle& operator=(const AgentHandle&) = delete;

private:
    static constexpr std::uint64_t MAGIC = 0x6b656d7548616e64; // "kemuHand"

    AgentHandle() = default;
    ~AgentHandle() = default;

    std::uint64_t m_magic = MAGIC;
    std::atomic<bool> m_open{true};
    std::atomic<bool> m_lateCallLogged{false};
    /// Set by attach, before the handle is handed out; dropped when the process exits.
    std::atomic<std::shared_ptr<util::AgentLog>> m_log;
    /// Every handle of the process, newest first (so that none ever counts as leaked).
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

private:
    /// A thread's first call (it takes a record), or a call nested into another handle's, or
    /// one without a record (none could be made): the latter two are counted process-wide.
    void enterSlowly(AgentHandle& handle) noexcept;
    void leaveSlowly() noexcept;

    ExportCallRecord* m_record = nullptr;
    bool m_admitted = false;
};

} // namespace technology::python
