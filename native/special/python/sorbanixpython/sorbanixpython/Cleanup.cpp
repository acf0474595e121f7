#include <sorbanixpython/Cleanup.h>

#include <technology/python/AgentHandle.h>

#include <util/ForkHeldLocks.h>
#include <util/ThreadExitKey.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace sorbanixpython {

namespace {

/// The live owners, spread over shards so that callers on many threads seldom meet.
struct LiveOwnerShard {
    std::mutex mutex;
    std::unordered_set<const Cleanup*> owners;
};

constexpr std::size_t kLiveOwnerShards = 16;

// No shard may be held by another thread at a fork: the child would wait for ever. Taken after
// every other fork handler (holders only change a set): a thread that the agent's fork
// preparation stops may still need a shard to get through.
void lockLiveOwnersForFork(void* context) noexcept;
void unlockLiveOwnersAfterFork(void* context) noexcept;

struct LiveOwners {
    std::array<LiveOwnerShard, kLiveOwnerShards> shards;
    util::ForkHeldLocks forkHold{&lockLiveOwnersForFork, &unlockLiveOwnersAfterFork, this};
};

void lockLiveOwnersForFork(void* context) noexcept
{
    for (LiveOwnerShard& shard : static_cast<LiveOwners*>(context)->shards) {
        shard.mutex.lock();
    }
}

void unlockLiveOwnersAfterFork(void* context) noexcept
{
    for (LiveOwnerShard& shard : static_cast<LiveOwners*>(context)->shards) {
        shard.mutex.unlock();
    }
}

LiveOwners& liveOwners()
{
    // Never destroyed: owners may be released while the process exits.
    static LiveOwners* const owners = new LiveOwners;
    return *owners;
}

LiveOwnerShard& liveOwnerShardOf(const Cleanup* cleanup)
{
    // Owners are at least 16-byte aligned: the low bits say nothing.
    const auto bits = reinterpret_cast<std::uintptr_t>(cleanup) >> 4;
    return liveOwners().shards[(bits ^ (bits >> 7)) % kLiveOwnerShards];
}

} // namespace

Cleanup::Cleanup()
{
    LiveOwnerShard& shard = liveOwnerShardOf(this);
    const std::lock_guard guard(shard.mutex);
    shard.owners.insert(this);
}

void Cleanup::revive()
{
    LiveOwnerShard& shard = liveOwnerShardOf(this);
    const std::lock_guard guard(shard.mutex);
    if (m_entry) {
        shard.owners.insert(std::move(m_entry));
    } else {
        shard.owners.insert(this);
    }
    m_taken = false;
}

Cleanup::~Cleanup()
{
    if (m_taken) {
        return;
    }
    try {
        LiveOwnerShard& shard = liveOwnerShardOf(this);
        const std::lock_guard guard(shard.mutex);
        shard.owners.erase(this);
    } catch (...) {
        // Only taking the mutex can fail: the pointer stays known, and is never handed out
        // again by this owner.
    }
}

bool isLiveCleanup(const Cleanup* cleanup) noexcept
{
    if (cleanup == nullptr) {
        return false;
    }
    try {
        LiveOwnerShard& shard = liveOwnerShardOf(cleanup);
        const std::lock_guard guard(shard.mutex);
        return shard.owners.count(cleanup) != 0;
    } catch (...) {
        return false;
    }
}

bool takeCleanup(Cleanup* cleanup) noexcept
{
    if (cleanup == nullptr) {
        return false;
    }
    try {
        LiveOwnerShard& shard = liveOwnerShardOf(cleanup);
        const std::lock_guard guard(shard.mutex);
        auto entry = shard.owners.extract(cleanup);
        if (entry.empty()) {
            return false;
        }
        // Only the one caller that took it out reaches here.
        cleanup->m_entry = std::move(entry);
    } catch (...) {
        return false;
    }
    cleanup->m_taken = true;
    return true;
}

namespace {
constinit std::atomic<bool> g_noOwnerLogged{false};

// The thread's spare owner. Both are trivially destroyed, so a release late in the thread's
// exit still finds them; the thread's exit key frees the spare when the thread ends and lets no
// later release keep one. A key, not a thread-local object with a destructor: a server that
// runs each request on a new thread would pay that registration per request.
thread_local constinit JoinedStringsBuffer* tSpare = nullptr;
thread_local constinit bool tSpareArmed = false;
thread_local constinit bool tSpareClosed = false;

void freeSpare(void* /*armed*/) noexcept
{
    tSpareClosed = true;
    delete std::exchange(tSpare, nullptr);
}

} // namespace

std::unique_ptr<JoinedStringsBuffer> JoinedStringsBuffer::obtain()
{
    std::unique_ptr<JoinedStringsBuffer> owner(std::exchange(tSpare, nullptr));
    if (!owner) {
        return std::make_unique<JoinedStringsBuffer>();
    }
    owner->revive();
    owner->m_count = 0;
    return owner;
}

void JoinedStringsBuffer::release() noexcept
{
    if (tSpare != nullptr || tSpareClosed || m_bytes.capacity() > MAX_KEPT_CAPACITY) {
        delete this;
        return;
    }
    // Armed on the first keep: the thread's end then frees the spare.
    if (!tSpareArmed) {
        if (!util::runAtThreadExit<freeSpare>(&tSpareArmed)) {
            delete this;
            return;
        }
        tSpareArmed = true;
    }
    log = nullptr;
    m_count = 0;
    tSpare = this;
}

void noteNoOwner(const char* exportName) noexcept
{
    technology::python::AgentHandle::warnOnce(g_noOwnerLogged, exportName,
                                              "a pointer that is no live owner");
}

void forgetNoOwnerLineForTesting() noexcept
{
    g_noOwnerLogged.store(false, std::memory_order_relaxed);
}

} // namespace sorbanixpython
