#include <agent/communication/MessageAllocator.h>

#include <basics/time/Clocks.h>
#include <util/ForkHeldLocks.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

namespace agent::communication {

namespace {

using util::detail::spinLockRelease;
using util::detail::SpinWordGuard;

/// The block header in front of the caller's bytes.
struct BlockHeader {
    MessageAllocator::MessageAllocatorImpl* impl;
    std::uint64_t blockSize; // the caller's size plus the header
};
static_assert(sizeof(BlockHeader) == MessageAllocator::HEADER_SIZE);

const BlockHeader* headerOf(const void* pointer) noexcept
{
    return reinterpret_cast<const BlockHeader*>(static_cast<const char*>(pointer) -
                                                MessageAllocator::HEADER_SIZE);
}

/// Marks in the header's size a block taken from a mapped run.
constexpr std::uint64_t IN_RUN = std::uint64_t{1} << 63;

/// The start of a mapped run of allocShortLived: its live blocks, plus one while it is its
/// allocator's current run. Whoever takes the count to zero unmaps the run.
struct alignas(16) RunHeader {
    std::atomic<std::uint32_t> live{1};
};
constexpr std::size_t RUN_SIZE = MessageAllocator::RUN_SIZE;
static_assert(sizeof(RunHeader) == 16 && (RUN_SIZE & (RUN_SIZE - 1)) == 0);

std::atomic<std::size_t> g_mappedRuns{0};

/// Guards every allocator's current run and its fill; never held around a system call. Held
/// across every fork, so a child never sees a run half replaced. Taken as the last step of the
/// fork's preparation: a handler of its own, registered at the first short-lived allocation,
/// would prepare before the agents' handler and hold the word while that handler joins a
/// sender thread that waits for it.
constinit std::int32_t g_runLock = 0;

void takeRunLockForFork(void* /*context*/) noexcept
{
    util::detail::spinLockAcquire(g_runLock);
}

void releaseRunLockAfterFork(void* /*context*/) noexcept
{
    spinLockRelease(g_runLock);
}

const util::ForkHeldLocks g_runLockHeld{&takeRunLockForFork, &releaseRunLockAfterFork, nullptr};

/// Emptied runs kept mapped for the next ones: a run's 16 pages, first written, each cost a page
/// fault (microseconds each in a virtual machine). The async sender posts its queue in bursts
/// of up to a fifth of its 10 MiB capacity, so a busy process frees some 32 runs at once and
/// needs as many again for the next burst: up to SPARE_RUNS (2 MiB) stay mapped without a block,
/// never more than the runs the process had in use at once, and once no run was needed for a
/// while all but IDLE_SPARE_RUNS of them go back (releaseIdleSpareRuns).
constexpr std::size_t SPARE_RUNS = 32;
constexpr std::size_t IDLE_SPARE_RUNS = 4;
constinit std::atomic<RunHeader*> g_spareRuns[SPARE_RUNS] = {};
std::atomic<std::size_t> g_spareRunCount{0};
/// When a run was last needed, on basics::time::monotonicNanos (the coarse clock: no system call).
std::atomic<std::int64_t> g_lastRunNeededNanos{0};

RunHeader* takeSpareRun() noexcept
{
    g_lastRunNeededNanos.store(basics::time::monotonicNanos(), std::memory_order_relaxed);
    if (g_spareRunCount.load(std::memory_order_relaxed) == 0) {
        return nullptr;
    }
    for (std::atomic<RunHeader*>& slot : g_spareRuns) {
        if (RunHeader* run = slot.exchange(nullptr, std::memory_order_acquire); run != nullptr) {
            g_spareRunCount.fetch_sub(1, std::memory_order_relaxed);
            g_mappedRuns.fetch_add(1, std::memory_order_relaxed);
            return new (run) RunHeader;
        }
    }
    return nullptr;
}

bool keepSpareRun(RunHeader* run) noexcept
{
    if (g_spareRunCount.load(std::memory_order_relaxed) >= SPARE_RUNS) {
        return false;
    }
    for (std::atomic<RunHeader*>& slot : g_spareRuns) {
        RunHeader* empty = nullptr;
        if (slot.compare_exchange_strong(empty, run, std::memory_order_release,
                                         std::memory_order_relaxed)) {
            g_spareRunCount.fetch_add(1, std::memory_order_relaxed);
            g_mappedRuns.fetch_sub(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

/// A kept spare run, else a run aligned to its size, so that a block finds its run from its
/// address: twice the size mapped, the unaligned ends unmapped again. Null when the system
/// gives no memory.
RunHeader* mapRun() noexcept
{
    if (RunHeader* spare = takeSpareRun(); spare != nullptr) {
        return spare;
    }
    void* mapped =
        ::mmap(nullptr, 2 * RUN_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + RUN_SIZE - 1) & ~std::uintptr_t{RUN_SIZE - 1};
    if (aligned != start) {
        ::munmap(mapped, aligned - start);
    }
    const std::uintptr_t end = start + 2 * RUN_SIZE;
    if (end != aligned + RUN_SIZE) {
        ::munmap(reinterpret_cast<void*>(aligned + RUN_SIZE), end - aligned - RUN_SIZE);
    }
    g_mappedRuns.fetch_add(1, std::memory_order_relaxed);
    return new (reinterpret_cast<void*>(aligned)) RunHeader;
}

void dropRun(RunHeader* run) noexcept
{
    if (run != nullptr && run->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        run->~RunHeader();
        if (!keepSpareRun(run)) {
            ::munmap(run, RUN_SIZE);
            g_mappedRuns.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

RunHeader* runOf(const void* block) noexcept
{
    return reinterpret_cast<RunHeader*>(reinterpret_cast<std::uintptr_t>(block) &
                                        ~std::uintptr_t{RUN_SIZE - 1});
}

/// size bytes (at most MAX_SHORT_LIVED_BLOCK, rounded up to 16) from the current run, which is
/// replaced by a new one when they do not fit, or reused from its start when all its blocks
/// came back. Null when no run can be mapped. run and fill are under g_runLock.
void* takeFromCurrentRun(RunHeader*& run, std::uint64_t& fill, std::uint64_t size) noexcept
{
    const std::uint64_t span = (size + 15) & ~std::uint64_t{15};
    RunHeader* fresh = nullptr;
    for (;;) {
        RunHeader* retired = nullptr;
        void* block = nullptr;
        {
            SpinWordGuard guard(g_runLock);
            if (run != nullptr && run->live.load(std::memory_order_acquire) == 1) {
                // Every block came back: the run's pages, already touched, serve again.
                fill = sizeof(RunHeader);
            }
            if ((run == nullptr || fill + span > RUN_SIZE) && fresh != nullptr) {
                retired = run;
                run = fresh;
                fill = sizeof(RunHeader);
                fresh = nullptr;
            }
            if (run != nullptr && fill + span <= RUN_SIZE) {
                run->live.fetch_add(1, std::memory_order_relaxed);
                block = reinterpret_cast<char*>(run) + fill;
                fill += span;
            }
        }
        dropRun(retired);
        if (block != nullptr) {
            dropRun(fresh); // another thread put a run in meanwhile
            return block;
        }
        fresh = mapRun();
        if (fresh == nullptr) {
            return nullptr;
        }
    }
}

/// The run the small records of allocShortLivedRecord come from; under g_runLock.
RunHeader* g_recordRun = nullptr;
std::uint64_t g_recordFill = 0;

} // namespace

class MessageAllocator::MessageAllocatorImpl {
public:
    MessageAllocatorImpl(MessageAllocator* owner, std::uint64_t maxSize) noexcept
        : m_owner(owner), m_maxSize(maxSize)
    {
        m_protobufCAllocator.alloc = &MessageAllocatorImpl::protobufAlloc;
        m_protobufCAllocator.free = &MessageAllocatorImpl::protobufFree;
        m_protobufCAllocator.allocator_data = this;
    }

    ~MessageAllocatorImpl() { dropRun(m_run); }

    static void* alloc(MessageAllocatorImpl* impl, std::size_t size, bool shortLived = false)
    {
        UTIL_REQUIRE_ARGUMENT(impl != nullptr);
        // Size 0 and sizes whose header would overflow the block size are refused.
        if (size - 1 > SIZE_MAX - 18) {
            return nullptr;
        }
        const std::uint64_t blockSize = size + HEADER_SIZE;
        // The bytes are reserved before malloc and given back when it fails, so the limit
        // holds at every moment without a lock around malloc.
        std::uint64_t allocated = impl->m_allocated.load(std::memory_order_relaxed);
        do {
            // allocated + blockSize <= maximum, written so that it cannot wrap.
            if (allocated > impl->m_maxSize || blockSize > impl->m_maxSize - allocated) {
                return nullptr;
            }
        } while (!impl->m_allocated.compare_exchange_weak(allocated, allocated + blockSize,
                                                          std::memory_order_relaxed));
        auto* header = shortLived && blockSize <= MAX_SHORT_LIVED_BLOCK
                           ? static_cast<BlockHeader*>(impl->takeFromRun(blockSize))
                           : nullptr;
        std::uint64_t flag = IN_RUN;
        if (header == nullptr) {
            header = static_cast<BlockHeader*>(std::malloc(blockSize));
            flag = 0;
        }
        if (header == nullptr) {
            impl->m_allocated.fetch_sub(blockSize, std::memory_order_relaxed);
            return nullptr;
        }
        header->impl = impl;
        header->blockSize = blockSize | flag;
        return reinterpret_cast<char*>(header) + HEADER_SIZE;
    }

    static void free(MessageAllocatorImpl* impl, void* pointer)
    {
        UTIL_REQUIRE_ARGUMENT(impl != nullptr);
        UTIL_REQUIRE_ARGUMENT(pointer != nullptr);
        UTIL_ASSERT(impl->isFrom(pointer));
        auto* header = const_cast<BlockHeader*>(headerOf(pointer));
        const std::uint64_t blockSize = header->blockSize;
        impl->m_allocated.fetch_sub(blockSize & ~IN_RUN, std::memory_order_relaxed);
        if ((blockSize & IN_RUN) != 0) {
            dropRun(runOf(header));
        } else {
            std::free(header);
        }
    }

    void* takeFromRun(std::uint64_t blockSize) noexcept
    {
        return takeFromCurrentRun(m_run, m_fill, blockSize);
    }

    bool isFrom(const void* pointer) const noexcept
    {
        return pointer != nullptr && headerOf(pointer)->impl == this;
    }

    MessageAllocator* m_owner;
    ProtobufCAllocator m_protobufCAllocator{};
    const std::uint64_t m_maxSize;
    std::atomic<std::uint64_t> m_allocated{0};
    /// The run allocShortLived fills now, and how far; under g_runLock.
    RunHeader* m_run = nullptr;
    std::uint64_t m_fill = 0;

private:
    static void* protobufAlloc(void* data, std::size_t size) noexcept
    {
        try {
            return alloc(static_cast<MessageAllocatorImpl*>(data), size);
        } catch (...) {
            return nullptr;
        }
    }

    static void protobufFree(void* data, void* pointer) noexcept
    {
        try {
            free(static_cast<MessageAllocatorImpl*>(data), pointer);
        } catch (...) {
        }
    }
};

namespace {

/// The implementations of all live allocators. Never destroyed: an allocator that is itself a
/// static may be destroyed after every function-local static is gone. Its word is held across
/// every fork: a child never sees the list half changed.
struct Registry {
    static void lockForFork(void* registry) noexcept
    {
        util::detail::spinLockAcquire(static_cast<Registry*>(registry)->lock);
    }
    static void unlockAfterFork(void* registry) noexcept
    {
        spinLockRelease(static_cast<Registry*>(registry)->lock);
    }

    std::int32_t lock = 0;
    std::vector<MessageAllocator::MessageAllocatorImpl*> impls;
    // Last: registered once the list exists.
    util::ForkHeldLocks forkHeld{&Registry::lockForFork, &Registry::unlockAfterFork, this};
};

Registry& registry()
{
    static Registry* const instance = new Registry;
    return *instance;
}

} // namespace

MessageAllocator::MessageAllocator(std::uint64_t maxSize)
    : m_impl(new MessageAllocatorImpl(this, maxSize))
{
    Registry& all = registry();
    try {
        SpinWordGuard guard(all.lock);
        all.impls.push_back(m_impl);
    } catch (...) {
        delete m_impl;
        throw;
    }
}

MessageAllocator::~MessageAllocator()
{
    Registry& all = registry();
    {
        SpinWordGuard guard(all.lock);
        auto it = std::find(all.impls.begin(), all.impls.end(), m_impl);
        if (it != all.impls.end()) {
            all.impls.erase(it);
        }
    }
    delete m_impl;
}

void* MessageAllocator::alloc(std::size_t size) noexcept
{
    try {
        return MessageAllocatorImpl::alloc(m_impl, size);
    } catch (...) {
        return nullptr;
    }
}

void* MessageAllocator::allocShortLived(std::size_t size) noexcept
{
    try {
        return MessageAllocatorImpl::alloc(m_impl, size, true);
    } catch (...) {
        return nullptr;
    }
}

void* MessageAllocator::allocShortLivedRecord(std::size_t size)
{
    if (size == 0 || size > MAX_SHORT_LIVED_BLOCK) {
        throw std::bad_alloc();
    }
    void* record = takeFromCurrentRun(g_recordRun, g_recordFill, size);
    if (record == nullptr) {
        throw std::bad_alloc();
    }
    return record;
}

void MessageAllocator::freeShortLivedRecord(void* record) noexcept
{
    if (record != nullptr) {
        dropRun(runOf(record));
    }
}

std::size_t MessageAllocator::mappedRuns() noexcept
{
    return g_mappedRuns.load(std::memory_order_relaxed);
}

std::size_t MessageAllocator::spareRuns() noexcept
{
    return g_spareRunCount.load(std::memory_order_relaxed);
}

std::size_t MessageAllocator::releaseIdleSpareRuns(std::chrono::nanoseconds unneededFor) noexcept
{
    // Traffic within the interval: the spares serve its next burst.
    if (basics::time::monotonicNanos() - g_lastRunNeededNanos.load(std::memory_order_relaxed) <
        unneededFor.count()) {
        return 0;
    }
    std::size_t kept = 0;
    std::size_t released = 0;
    for (std::atomic<RunHeader*>& slot : g_spareRuns) {
        if (slot.load(std::memory_order_relaxed) == nullptr) {
            continue;
        }
        if (kept < IDLE_SPARE_RUNS) {
            ++kept;
            continue;
        }
        if (RunHeader* run = slot.exchange(nullptr, std::memory_order_acquire); run != nullptr) {
            g_spareRunCount.fetch_sub(1, std::memory_order_relaxed);
            ::munmap(run, RUN_SIZE);
            ++released;
        }
    }
    return released;
}

void MessageAllocator::free(void* pointer) noexcept
{
    try {
        MessageAllocatorImpl::free(m_impl, pointer);
    } catch (...) {
    }
}

bool MessageAllocator::isFrom(const void* pointer) const noexcept
{
    return m_impl->isFrom(pointer);
}

MessageAllocator& MessageAllocator::forPointer(const void* pointer)
{
    UTIL_REQUIRE_ARGUMENT(pointer != nullptr);
    MessageAllocatorImpl* const impl = headerOf(pointer)->impl;
    Registry& all = registry();
    SpinWordGuard guard(all.lock);
    for (auto* candidate : all.impls) {
        if (candidate == impl) {
            return *candidate->m_owner;
        }
    }
    throw std::invalid_argument("unknown pointer");
}

ProtobufCAllocator* MessageAllocator::getProtobufCAllocator() noexcept
{
    return &m_impl->m_protobufCAllocator;
}

std::uint64_t MessageAllocator::getMaxSize() const noexcept
{
    return m_impl->m_maxSize;
}

std::uint64_t MessageAllocator::getAllocatedSize() const noexcept
{
    return m_impl->m_allocated.load(std::memory_order_relaxed);
}

void MessageAllocator::freeMessage(ProtobufCMessage* message, MessageAllocator& allocator) noexcept
{
    if (message != nullptr) {
        protobuf_c_message_free_unpacked(message, allocator.getProtobufCAllocator());
    }
}

MessageAllocator::AutoPointer&
MessageAllocator::AutoPointer::operator=(AutoPointer&& other) noexcept
{
    if (this != &other) {
        reset();
        m_allocator = other.m_allocator;
        m_data = other.m_data;
        m_size = other.m_size;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

void MessageAllocator::AutoPointer::reset() noexcept
{
    if (m_allocator != nullptr && m_data != nullptr) {
        m_allocator->free(m_data);
    }
    m_data = nullptr;
    m_size = 0;
}

void MessageAllocator::freeFromOwner(ProtobufCMessage* message) noexcept
{
    if (message == nullptr) {
        return;
    }
    try {
        MessageAllocator::freeMessage(message, MessageAllocator::forPointer(message));
    } catch (...) {
    }
}

} // namespace agent::communication
