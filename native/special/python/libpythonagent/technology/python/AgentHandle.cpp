#include <technology/python/AgentHandle.h>

#include <util/AgentLog.h>
#include <util/Log.h>
#include <util/ThreadExitKey.h>

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace technology::python {

namespace exportcall {

thread_local constinit ExportCallRecord* t_record = nullptr;
constinit std::atomic<bool> g_callersFence{false};
#if defined(__SANITIZE_THREAD__)
constinit std::atomic<int> g_sanitizerFence{0};
#endif

namespace {

/// Every record ever made, newest first; records are reused, never freed.
constinit std::atomic<ExportCallRecord*> g_records{nullptr};
/// Calls without a record of their own (nested into another handle's call, or no record could
/// be made); they fence through the counter itself.
constinit std::atomic<std::int64_t> g_untracked{0};
/// The calling thread's share of g_untracked.
thread_local constinit std::int64_t t_untracked = 0;
/// Set once the thread gave its record back (its thread-local objects are going): later calls
/// of that thread count as untracked.
thread_local constinit bool t_recordReturned = false;

/// Gives the record back when its thread ends (its thread-exit hook).
void returnRecord(void* value) noexcept
{
    auto* record = static_cast<ExportCallRecord*>(value);
    if (t_record == record) {
        t_record = nullptr;
    }
    record->depth = 0;
    record->inside.store(nullptr, std::memory_order_release);
    record->owned.store(false, std::memory_order_release);
    t_recordReturned = true;
}

/// In the child of a fork only the forking thread goes on: the records of the others are
/// theirs no more, and calls they were inside never leave.
void afterForkInChild() noexcept
{
    for (ExportCallRecord* record = g_records.load(std::memory_order_acquire); record != nullptr;
         record = record->next) {
        if (record != t_record) {
            record->depth = 0;
            record->inside.store(nullptr, std::memory_order_relaxed);
            record->owned.store(false, std::memory_order_relaxed);
        }
    }
    g_untracked.store(t_untracked, std::memory_order_relaxed);
}

ExportCallRecord* takeRecord() noexcept
{
    static const bool forkHandled = ::pthread_atfork(nullptr, nullptr, &afterForkInChild) == 0;
    (void)forkHandled;
    for (ExportCallRecord* record = g_records.load(std::memory_order_acquire); record != nullptr;
         record = record->next) {
        bool expected = false;
        if (!record->owned.load(std::memory_order_relaxed) &&
            record->owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return record;
        }
    }
    auto* record = new (std::nothrow) ExportCallRecord;
    if (record == nullptr) {
        return nullptr;
    }
    record->owned.store(true, std::memory_order_relaxed);
    ExportCallRecord* head = g_records.load(std::memory_order_relaxed);
    do {
        record->next = head;
    } while (!g_records.compare_exchange_weak(head, record, std::memory_order_release,
                                              std::memory_order_relaxed));
    return record;
}

/// The barrier that makes every other thread's stores before it visible to this thread's
/// loads after it. False when the kernel refused it.
bool processWideBarrier() noexcept
{
#if defined(__SANITIZE_THREAD__)
    g_sanitizerFence.fetch_add(0, std::memory_order_seq_cst);
    return true;
#else
    if (g_callersFence.load(std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return true;
    }
    if (::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
        return true;
    }
    // A forked child may have to register anew.
    if (errno == EPERM &&
        ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
        ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
        return true;
    }
    // The slow global form needs no registration.
    return ::syscall(__NR_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) == 0;
#endif
}

/// Decided before the first handle exists: either the process may use the barrier, or every
/// caller fences.
void chooseBarrierOnce() noexcept
{
    static const bool chosen = [] {
        const long supported = ::syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        const bool expedited =
            supported > 0 && (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
            ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
        g_callersFence.store(!expedited, std::memory_order_seq_cst);
        return true;
    }();
    (void)chosen;
}

/// Waits, at most until `deadline`, until every call of another thread inside `handle` has
/// left. Each record need be seen outside only once: a call its thread makes afterwards finds
/// the handle closed and does nothing. Waiting for all of them to be outside at one moment
/// instead lets callers that keep being refused starve the shutdown, one of them always caught
/// between entering and leaving; and the records are watched together, since on a crowded CPU
/// seeing each one leave in turn takes a round of the scheduler for every one.
bool waitForCallsInside(const AgentHandle* handle,
                        std::chrono::steady_clock::time_point deadline) noexcept
{
    const auto left = [handle](const ExportCallRecord* record) {
        return record->inside.load(std::memory_order_acquire) != handle;
    };
    std::vector<ExportCallRecord*> pending;
    bool listed = true;
    try {
        for (ExportCallRecord* record = g_records.load(std::memory_order_acquire);
             record != nullptr; record = record->next) {
            if (record != t_record && !left(record)) {
                pending.push_back(record);
            }
        }
    } catch (const std::bad_alloc&) {
        listed = false;
    }
    auto pause = std::chrono::microseconds(1);
    for (ExportCallRecord* next = g_records.load(std::memory_order_acquire);;) {
        if (listed) {
            std::erase_if(pending, left);
        } else {
            // Without the list: one record after the other.
            while (next != nullptr && (next == t_record || left(next))) {
                next = next->next;
            }
        }
        if ((listed ? pending.empty() : next == nullptr) &&
            g_untracked.load(std::memory_order_acquire) <= t_untracked) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Calls are short: first yield, then back off up to a millisecond.
        if (pause < std::chrono::microseconds(50)) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(pause);
        }
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
}

} // namespace

std::size_t recordsForTesting() noexcept
{
    std::size_t count = 0;
    for (ExportCallRecord* record = g_records.load(std::memory_order_acquire); record != nullptr;
         record = record->next) {
        ++count;
    }
    return count;
}

} // namespace exportcall

void ExportCall::enterSlowly(AgentHandle& handle) noexcept
{
    using namespace exportcall;
    // Without a thread-exit hook (none could be made) calls go untracked: a record would stay
    // taken after its thread ended.
    if (t_record == nullptr && !t_recordReturned &&
        util::threadExitKey<&returnRecord>() != nullptr) {
        ExportCallRecord* record = takeRecord();
        if (record != nullptr) {
            if (util::runAtThreadExit<&returnRecord>(record)) {
                t_record = record;
            } else {
                record->owned.store(false, std::memory_order_release);
            }
        }
        if (t_record != nullptr) {
            m_record = t_record;
            m_record->depth = 1;
            m_record->inside.store(&handle, std::memory_order_relaxed);
            callerFence();
            return;
        }
    }
    // The read-modify-write is a full fence of its own.
    ++t_untracked;
    g_untracked.fetch_add(1, std::memory_order_seq_cst);
}

void ExportCall::leaveSlowly() noexcept
{
    using namespace exportcall;
    --t_untracked;
    g_untracked.fetch_sub(1, std::memory_order_release);
}

std::uint32_t ExportCall::callsOfThisThreadInside(const AgentHandle& handle) noexcept
{
    using namespace exportcall;
    std::uint32_t calls = static_cast<std::uint32_t>(t_untracked);
    if (t_record != nullptr && t_record->inside.load(std::memory_order_relaxed) == &handle) {
        calls += t_record->depth;
    }
    return calls;
}

namespace agenthandles {
constinit std::atomic<AgentHandle*> g_newest{nullptr};
} // namespace agenthandles

namespace {

/// Serialises the making of blocks (the chain itself is agenthandles::g_newest).
struct HandleList {
    std::mutex mutex;
};

HandleList& handleList()
{
    // Never destroyed: agents may still be made or called while the process exits.
    static HandleList* const list = new HandleList;
    return *list;
}

constinit std::atomic<AgentHandle*> g_latestAttached{nullptr};

/// The logs the handles keep go when the process exits (their own statics go later: this
/// object is made after the first log).
struct HandleLogsRelease {
    HandleLogsRelease() = default;
    HandleLogsRelease(const HandleLogsRelease&) = delete;
    HandleLogsRelease& operator=(const HandleLogsRelease&) = delete;
    ~HandleLogsRelease() { AgentHandle::releaseLogs(); }
};

} // namespace

void* AgentHandle::allocate(std::size_t size)
{
    exportcall::chooseBarrierOnce();
    void* storage = ::operator new (SPACE + size, std::align_val_t{SPACE});
    auto* handle = new (storage) AgentHandle;
    HandleList& list = handleList();
    {
        const std::lock_guard guard(list.mutex);
        handle->m_next = agenthandles::g_newest.load(std::memory_order_relaxed);
        // Published whole: a lookup that finds it finds its link too.
        agenthandles::g_newest.store(handle, std::memory_order_release);
    }
    return static_cast<char*>(storage) + SPACE;
}

void AgentHandle::release(void* storage) noexcept
{
    if (storage == nullptr) {
        return;
    }
    // The handle stays (as does the agent's storage behind it), closed.
    if (AgentHandle* handle = of(storage)) {
        handle->m_open.store(false, std::memory_order_seq_cst);
    }
}

AgentHandle* AgentHandle::attach(const void* agent, std::shared_ptr<util::AgentLog> log)
{
    // Only an agent made by allocate() has a handle; ask the chain rather than read in front
    // of an agent that may have been made otherwise.
    HandleList& list = handleList();
    const std::lock_guard guard(list.mutex);
    AgentHandle* handle = of(agent);
    if (handle == nullptr) {
        return nullptr;
    }
    static HandleLogsRelease releaseAtExit;
    (void)releaseAtExit;
    handle->m_log.store(std::move(log));
    g_latestAttached.store(handle, std::memory_order_release);
    return handle;
}

void AgentHandle::releaseLogs() noexcept
{
    HandleList& list = handleList();
    const std::lock_guard guard(list.mutex);
    for (AgentHandle* handle = agenthandles::g_newest.load(std::memory_order_acquire);
         handle != nullptr; handle = handle->m_next) {
        handle->m_log.store(nullptr);
    }
}

bool AgentHandle::shut() noexcept
{
    return m_open.exchange(false, std::memory_order_seq_cst);
}

bool AgentHandle::drain(std::chrono::milliseconds limit) noexcept
{
    if (!exportcall::processWideBarrier()) {
        // Without the barrier a caller may be inside unseen: only the fencing callers are safe.
        exportcall::g_callersFence.store(true, std::memory_order_seq_cst);
        return false;
    }
    return exportcall::waitForCallsInside(this, std::chrono::steady_clock::now() + limit);
}

void AgentHandle::noteLateCall(const char* exportName) noexcept
{
    if (m_lateCallLogged.load(std::memory_order_relaxed) ||
        m_lateCallLogged.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    const std::shared_ptr<util::AgentLog> log = m_log.load();
    if (!util::Log::isLoggable(log.get(), util::Log::LEVEL_WARNING)) {
        return;
    }
    util::Log::logFormatted(log.get(), util::Log::LEVEL_WARNING,
                            "{} called after the agent was shut down: refused (later calls are "
                            "refused without a line)",
                            exportName != nullptr ? exportName : "(null)");
}

bool AgentHandle::deferShutdown() noexcept
{
    // The shutdown's own call is one of them.
    if (ExportCall::callsOfThisThreadInside(*this) <= 1) {
        return false;
    }
    m_deferredShutdownBy.store(reinterpret_cast<std::uintptr_t>(&exportcall::t_record),
                               std::memory_order_relaxed);
    return true;
}

bool AgentHandle::takeDeferredShutdown() noexcept
{
    auto thread = reinterpret_cast<std::uintptr_t>(&exportcall::t_record);
    if (m_deferredShutdownBy.load(std::memory_order_relaxed) != thread ||
        ExportCall::callsOfThisThreadInside(*this) > 1) {
        return false;
    }
    return m_deferredShutdownBy.compare_exchange_strong(thread, 0, std::memory_order_relaxed);
}

namespace {
// A caller that passes garbage tends to pass it on every call: a line a minute at most.
constexpr std::chrono::seconds kInterval{60};
constinit std::atomic<std::int64_t> lastLineNs{0};
constinit std::atomic<bool> anyLine{false};
constinit std::atomic<std::uint64_t> leftOut{0};
} // namespace

void AgentHandle::forgetGarbageLinesForTesting() noexcept
{
    anyLine.store(false, std::memory_order_relaxed);
    leftOut.store(0, std::memory_order_relaxed);
}

void AgentHandle::noteGarbage(const char* exportName, const void* pointer) noexcept
{
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = lastLineNs.load(std::memory_order_relaxed);
    if ((anyLine.load(std::memory_order_relaxed) &&
         now - last < std::chrono::nanoseconds(kInterval).count()) ||
        !lastLineNs.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        leftOut.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    anyLine.store(true, std::memory_order_relaxed);
    const std::uint64_t skipped = leftOut.exchange(0, std::memory_order_relaxed);
    const AgentHandle* latest = g_latestAttached.load(std::memory_order_acquire);
    const std::shared_ptr<util::AgentLog> log =
        latest != nullptr ? latest->m_log.load() : std::shared_ptr<util::AgentLog>();
    if (!util::Log::isLoggable(log.get(), util::Log::LEVEL_WARNING)) {
        return;
    }
    char address[2 + 16 + 1];
    (void)std::snprintf(address, sizeof address, "0x%" PRIxPTR,
                        reinterpret_cast<std::uintptr_t>(pointer));
    util::Log::logFormatted(log.get(), util::Log::LEVEL_WARNING,
                            "{} called with a pointer that is no agent: refused ({}; such calls "
                            "are logged once a minute at most, {} left out since the last line)",
                            exportName != nullptr ? exportName : "(null)", address, skipped);
}

void AgentHandle::warnOnce(std::atomic<bool>& once, const char* exportName,
                           const char* what) noexcept
{
    if (once.load(std::memory_order_relaxed) || once.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    const AgentHandle* latest = g_latestAttached.load(std::memory_order_acquire);
    const std::shared_ptr<util::AgentLog> log =
        latest != nullptr ? latest->m_log.load() : std::shared_ptr<util::AgentLog>();
    if (!util::Log::isLoggable(log.get(), util::Log::LEVEL_WARNING)) {
        return;
    }
    util::Log::logFormatted(log.get(), util::Log::LEVEL_WARNING,
                            "{} called with {}: refused (later such calls are refused without a "
                            "line)",
                            exportName != nullptr ? exportName : "(null)", what);
}

} // namespace technology::python
