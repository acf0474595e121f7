#include <util/ForkHeldLocks.h>

#include <util/detail/SpinLockWord.h>

#include <pthread.h>

namespace util {

struct ForkHeldLocksRegistry {
    // Constant-initialised: participants register from static and thread-local objects too.
    static constinit inline std::int32_t word = 0;
    static constinit inline ForkHeldLocks* first = nullptr;
    static constinit inline ForkHeldLocks* last = nullptr;

    static void prepare() noexcept
    {
        detail::spinLockAcquire(word);
        for (ForkHeldLocks* p = first; p != nullptr; p = p->m_next) {
            p->m_lock(p->m_context);
        }
    }

    static void release() noexcept
    {
        for (ForkHeldLocks* p = last; p != nullptr; p = p->m_previous) {
            p->m_unlock(p->m_context);
        }
        detail::spinLockRelease(word);
    }
};

namespace {

// Registered as the library is loaded, before any handler registered on first use: fork
// handlers prepare in the reverse order of registration and finish in the order of it, so
// these are taken last and given back first. An early priority: a test binary's allocator
// gate (101) must still come after it, as the C library's allocator locks do.
[[gnu::constructor(102)]] void registerForkHeldLocksHandlers()
{
    (void)::pthread_atfork(&ForkHeldLocksRegistry::prepare, &ForkHeldLocksRegistry::release,
                           &ForkHeldLocksRegistry::release);
}

} // namespace

ForkHeldLocks::ForkHeldLocks(Step lock, Step unlock, void* context) noexcept
    : m_lock(lock), m_unlock(unlock), m_context(context)
{
    detail::SpinWordGuard guard(ForkHeldLocksRegistry::word);
    m_previous = ForkHeldLocksRegistry::last;
    if (m_previous != nullptr) {
        m_previous->m_next = this;
    } else {
        ForkHeldLocksRegistry::first = this;
    }
    ForkHeldLocksRegistry::last = this;
}

ForkHeldLocks::~ForkHeldLocks()
{
    detail::SpinWordGuard guard(ForkHeldLocksRegistry::word);
    (m_previous != nullptr ? m_previous->m_next : ForkHeldLocksRegistry::first) = m_next;
    (m_next != nullptr ? m_next->m_previous : ForkHeldLocksRegistry::last) = m_previous;
}

} // namespace util
