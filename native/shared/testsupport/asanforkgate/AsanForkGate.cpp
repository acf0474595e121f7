// Linked into test binaries that fork while other threads allocate. GCC 12's AddressSanitizer
// runtime takes no allocator locks around fork: a thread of the parent that was refilling or
// draining its allocation cache at the fork leaves a size class's lock held for ever in the
// child, whose first allocation of that class then hangs. In the address-sanitized build this
// object puts every allocation and release of the process behind a gate that a fork handler
// closes (waiting for those in flight) before each fork and opens again on both sides after
// it, which is what newer sanitizer runtimes do with the allocator's own locks.
//
// The entry points replace the runtime's ones (the executable comes first in symbol lookup)
// and hand each call to them inside the gate.
//
// A thread's start and end take the runtime's locks outside any allocator call: its thread
// registry and stack depot when the thread is made, the registry again when the new thread
// registers itself (after pthread_create has returned), and the allocator's and quarantine's
// locks when it hands back its cache at its end. These go behind a second gate, which the fork
// handler drains first, while allocations still pass (the new thread allocates before it
// registers): from before the runtime's pthread_create until the new thread reaches its start
// routine, and from the third round of the exiting thread's key destructors until the fourth,
// in which the runtime tears the thread down (its key, made at its start-up, comes before this
// one's in each round).
//
// Built in the address-sanitized configuration only, itself without instrumentation. It calls
// no inline function of a header either (not even std::atomic's): the linker keeps one copy of
// each for the whole executable, maybe an instrumented one, which crashes when the loader's
// first allocation comes before the runtime made its shadow memory.

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

extern "C" {
void* __interceptor_malloc(std::size_t size);
void __interceptor_free(void* pointer);
void* __interceptor_calloc(std::size_t count, std::size_t size);
void* __interceptor_realloc(void* pointer, std::size_t size);
void* __interceptor_reallocarray(void* pointer, std::size_t count, std::size_t size);
void* __interceptor_memalign(std::size_t alignment, std::size_t size);
void* __interceptor_aligned_alloc(std::size_t alignment, std::size_t size);
int __interceptor_posix_memalign(void** out, std::size_t alignment, std::size_t size);
void* __interceptor_valloc(std::size_t size);
void* __interceptor_pvalloc(std::size_t size);
char* __interceptor_strdup(const char* text);
char* __interceptor_strndup(const char* text, std::size_t size);
int __interceptor_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                 void* (*routine)(void*), void* argument);
void __lsan_ignore_object(const void* pointer);
}

namespace {

/// The threads inside some calls and a closed flag (what util::InFlightGate does, on the
/// compiler's atomic built-ins only, see above): a fork closes it and waits for those inside.
class Gate {
public:
    /// Counted first, then checked; close() sets the flag first, then waits for the count: one
    /// of the two sees the other. A true result must be matched by one leave().
    bool tryEnter() noexcept
    {
        __atomic_fetch_add(&m_inside, 1, __ATOMIC_SEQ_CST);
        if (!__atomic_load_n(&m_closed, __ATOMIC_SEQ_CST)) {
            return true;
        }
        __atomic_fetch_sub(&m_inside, 1, __ATOMIC_SEQ_CST);
        return false;
    }
    void leave() noexcept { __atomic_fetch_sub(&m_inside, 1, __ATOMIC_RELEASE); }
    void closeAndWait() noexcept
    {
        __atomic_store_n(&m_closed, true, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(&m_inside, __ATOMIC_SEQ_CST) > 0) {
            ::sched_yield();
        }
    }
    void reopen() noexcept { __atomic_store_n(&m_closed, false, __ATOMIC_SEQ_CST); }
    /// In a forked child, whose one thread is the one that forked.
    void forgetUsersAfterFork() noexcept { __atomic_store_n(&m_inside, 0, __ATOMIC_SEQ_CST); }
    bool isClosed() const noexcept { return __atomic_load_n(&m_closed, __ATOMIC_ACQUIRE); }

private:
    std::int32_t m_inside = 0;
    bool m_closed = false;
};

// Constant-initialised: the loader and the runtime allocate before any constructor runs.
constinit Gate g_gate;
// Threads that start or end: drained before the allocator gate closes.
constinit Gate g_threads;
// Its destructor counts the exiting thread's rounds of key destructors.
pthread_key_t g_exitRounds;
bool g_exitRoundsMade = false;

/// Waits while a fork holds `gate` closed, then enters it.
void enter(Gate& gate) noexcept
{
    while (!gate.tryEnter()) {
        while (gate.isClosed()) {
            ::sched_yield();
        }
    }
}

/// One allocator call inside the gate; waits while a fork holds it closed.
class Inside {
public:
    Inside() noexcept { enter(g_gate); }
    ~Inside() { g_gate.leave(); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

void closeBeforeFork() noexcept
{
    g_threads.closeAndWait();
    g_gate.closeAndWait();
}

void openInParent() noexcept
{
    g_gate.reopen();
    g_threads.reopen();
}

void openInChild() noexcept
{
    // The child's one thread is the one that forked, outside any allocator call.
    g_gate.forgetUsersAfterFork();
    g_gate.reopen();
    g_threads.forgetUsersAfterFork();
    g_threads.reopen();
}

// The runtime tears a thread down in the last of the four rounds (it puts its value back in
// the three before); within a round the keys go in the order they were made.
constexpr std::uintptr_t kHoldRound = 3;
constexpr std::uintptr_t kTeardownRound = 4;

void* roundValue(std::uintptr_t round) noexcept
{
    return reinterpret_cast<void*>(round);
}

void onExitRound(void* value) noexcept
{
    const auto round = reinterpret_cast<std::uintptr_t>(value);
    if (round == kHoldRound) {
        enter(g_threads);
    }
    if (round < kTeardownRound) {
        (void)::pthread_setspecific(g_exitRounds, roundValue(round + 1));
        return;
    }
    g_threads.leave();
}

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

/// The new thread's first code after the runtime registered it. Not noexcept: a thread that
/// ends through pthread_exit (an interpreter's daemon thread at its exit) unwinds through it,
/// which a noexcept frame turns into std::terminate.
void* startThread(void* raw)
{
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    ::free(raw);
    if (g_exitRoundsMade) {
        (void)::pthread_setspecific(g_exitRounds, roundValue(1));
    }
    g_threads.leave();
    return start.routine(start.argument);
}

// Registered before any test code runs, and before the agent's own load-time handler (util's
// ForkHeldLocks, priority 102, whose holders may allocate): the prepare handlers run in reverse
// order, so this one closes the gate after every other handler (which may allocate); the
// parent and child handlers run in order, so it opens it before the others.
[[gnu::constructor(101)]] void installForkHandlers()
{
    g_exitRoundsMade = ::pthread_key_create(&g_exitRounds, &onExitRound) == 0;
    (void)::pthread_atfork(&closeBeforeFork, &openInParent, &openInChild);
}

/// Whether `address` lies in the dynamic linker's image: read from its ELF headers in memory
/// once (no lock, no allocation, as the linker itself may be the caller).
bool inLinker(const void* address) noexcept
{
    static std::uintptr_t start = 0;
    static std::uintptr_t end = 0;
    if (end == 0) {
        const std::uintptr_t base = ::getauxval(AT_BASE);
        if (base == 0) {
            return false;
        }
        const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
        const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(base + header->e_phoff);
        std::uintptr_t last = 0;
        for (unsigned i = 0; i < header->e_phnum; ++i) {
            if (segments[i].p_type == PT_LOAD && segments[i].p_vaddr + segments[i].p_memsz > last) {
                last = segments[i].p_vaddr + segments[i].p_memsz;
            }
        }
        start = base;
        end = base + last;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return at >= start && at < end;
}

/// The leak checker counts what the dynamic linker allocates (a thread's TLS vector, which
/// glibc keeps with a cached stack) as reachable when the linker called the allocator itself;
/// behind these entry points it sees them as the callers, so such blocks are marked here.
void* fromLinker(void* block, const void* caller) noexcept
{
    if (block != nullptr && inLinker(caller)) {
        __lsan_ignore_object(block);
    }
    return block;
}

/// The runtime's own C++ operator behind the one defined here.
template <typename Function>
Function runtimeOperator(const char* name) noexcept
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

// Exported whatever the build's default visibility: calls from shared libraries (APR's and
// curl's threads, libstdc++'s allocations) reach these only through the dynamic symbol table.
#pragma GCC visibility push(default)

extern "C" {

void* malloc(std::size_t size) noexcept
{
    const Inside inside;
    return fromLinker(__interceptor_malloc(size), __builtin_return_address(0));
}
void free(void* pointer) noexcept
{
    const Inside inside;
    __interceptor_free(pointer);
}
void cfree(void* pointer) noexcept
{
    const Inside inside;
    __interceptor_free(pointer);
}
void* calloc(std::size_t count, std::size_t size) noexcept
{
    const Inside inside;
    return fromLinker(__interceptor_calloc(count, size), __builtin_return_address(0));
}
void* realloc(void* pointer, std::size_t size) noexcept
{
    const Inside inside;
    return fromLinker(__interceptor_realloc(pointer, size), __builtin_return_address(0));
}
void* reallocarray(void* pointer, std::size_t count, std::size_t size) noexcept
{
    const Inside inside;
    return __interceptor_reallocarray(pointer, count, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    const Inside inside;
    return __interceptor_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    const Inside inside;
    return __interceptor_aligned_alloc(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    const Inside inside;
    return __interceptor_posix_memalign(out, alignment, size);
}
void* valloc(std::size_t size) noexcept
{
    const Inside inside;
    return __interceptor_valloc(size);
}
void* pvalloc(std::size_t size) noexcept
{
    const Inside inside;
    return __interceptor_pvalloc(size);
}
char* strdup(const char* text) noexcept
{
    const Inside inside;
    return __interceptor_strdup(text);
}
char* __strdup(const char* text) noexcept
{
    const Inside inside;
    return __interceptor_strdup(text);
}
char* strndup(const char* text, std::size_t size) noexcept
{
    const Inside inside;
    return __interceptor_strndup(text, size);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                   void* argument) noexcept
{
    auto* start = static_cast<ThreadStart*>(::malloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        return EAGAIN;
    }
    *start = ThreadStart{routine, argument};
    // Left by the new thread once it runs, or here if there is none.
    enter(g_threads);
    const int result = __interceptor_pthread_create(thread, attributes, &startThread, start);
    if (result != 0) {
        g_threads.leave();
        ::free(start);
    }
    return result;
}

} // extern "C"

// The C++ operators: each forwards to the runtime's own one, which keeps its checks
// (mismatched new and delete, sized delete). Weak: a binary that replaces some of them itself
// (the benchmarks' counting operators, which allocate through the gated malloc) keeps its own.
#define ZQ_FORK_GATE_NEW(NAME, SIGNATURE, ARGS, MANGLED, ...)                                   \
    [[gnu::weak]] void* NAME SIGNATURE __VA_ARGS__                                             \
    {                                                                                          \
        using Function = void* (*)SIGNATURE;                                                   \
        static const Function next = runtimeOperator<Function>(MANGLED);                       \
        const Inside inside;                                                                   \
        return next ARGS;                                                                      \
    }
#define ZQ_FORK_GATE_DELETE(SIGNATURE, ARGS, MANGLED)                                           \
    [[gnu::weak]] void operator delete SIGNATURE noexcept                                      \
    {                                                                                          \
        using Function = void (*)SIGNATURE;                                                    \
        static const Function next = runtimeOperator<Function>(MANGLED);                       \
        const Inside inside;                                                                   \
        next ARGS;                                                                             \
    }
#define ZQ_FORK_GATE_DELETE_ARRAY(SIGNATURE, ARGS, MANGLED)                                     \
    [[gnu::weak]] void operator delete[] SIGNATURE noexcept                                    \
    {                                                                                          \
        using Function = void (*)SIGNATURE;                                                    \
        static const Function next = runtimeOperator<Function>(MANGLED);                       \
        const Inside inside;                                                                   \
        next ARGS;                                                                             \
    }

ZQ_FORK_GATE_NEW(operator new, (std::size_t size), (size), "_Znwm")
ZQ_FORK_GATE_NEW(operator new[], (std::size_t size), (size), "_Znam")
ZQ_FORK_GATE_NEW(operator new, (std::size_t size, const std::nothrow_t& tag), (size, tag),
                 "_ZnwmRKSt9nothrow_t", noexcept)
ZQ_FORK_GATE_NEW(operator new[], (std::size_t size, const std::nothrow_t& tag), (size, tag),
                 "_ZnamRKSt9nothrow_t", noexcept)
ZQ_FORK_GATE_NEW(operator new, (std::size_t size, std::align_val_t alignment), (size, alignment),
                 "_ZnwmSt11align_val_t")
ZQ_FORK_GATE_NEW(operator new[], (std::size_t size, std::align_val_t alignment),
                 (size, alignment), "_ZnamSt11align_val_t")
ZQ_FORK_GATE_NEW(operator new,
                 (std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag),
                 (size, alignment, tag), "_ZnwmSt11align_val_tRKSt9nothrow_t", noexcept)
ZQ_FORK_GATE_NEW(operator new[],
                 (std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag),
                 (size, alignment, tag), "_ZnamSt11align_val_tRKSt9nothrow_t", noexcept)

ZQ_FORK_GATE_DELETE((void* pointer), (pointer), "_ZdlPv")
ZQ_FORK_GATE_DELETE((void* pointer, std::size_t size), (pointer, size), "_ZdlPvm")
ZQ_FORK_GATE_DELETE((void* pointer, const std::nothrow_t& tag), (pointer, tag),
                    "_ZdlPvRKSt9nothrow_t")
ZQ_FORK_GATE_DELETE((void* pointer, std::align_val_t alignment), (pointer, alignment),
                    "_ZdlPvSt11align_val_t")
ZQ_FORK_GATE_DELETE((void* pointer, std::size_t size, std::align_val_t alignment),
                    (pointer, size, alignment), "_ZdlPvmSt11align_val_t")
ZQ_FORK_GATE_DELETE((void* pointer, std::align_val_t alignment, const std::nothrow_t& tag),
                    (pointer, alignment, tag), "_ZdlPvSt11align_val_tRKSt9nothrow_t")
ZQ_FORK_GATE_DELETE_ARRAY((void* pointer), (pointer), "_ZdaPv")
ZQ_FORK_GATE_DELETE_ARRAY((void* pointer, std::size_t size), (pointer, size), "_ZdaPvm")
ZQ_FORK_GATE_DELETE_ARRAY((void* pointer, const std::nothrow_t& tag), (pointer, tag),
                          "_ZdaPvRKSt9nothrow_t")
ZQ_FORK_GATE_DELETE_ARRAY((void* pointer, std::align_val_t alignment), (pointer, alignment),
                          "_ZdaPvSt11align_val_t")
ZQ_FORK_GATE_DELETE_ARRAY((void* pointer, std::size_t size, std::align_val_t alignment),
                          (pointer, size, alignment), "_ZdaPvmSt11align_val_t")
ZQ_FORK_GATE_DELETE_ARRAY((void* pointer, std::align_val_t alignment, const std::nothrow_t& tag),
                          (pointer, alignment, tag), "_ZdaPvSt11align_val_tRKSt9nothrow_t")

#pragma GCC visibility pop
