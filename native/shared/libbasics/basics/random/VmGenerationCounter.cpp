#include <basics/random/VmGenerationCounter.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace basics::random {

namespace {

constexpr const char* SYSGENID_PATH = "/dev/sysgenid";

/// What the process determined about the counter file, under one mutex.
struct VmCounterFileState {
    std::mutex mutex;
    std::string path = SYSGENID_PATH;
    int available = -1; // not yet tested
    bool mapped = false;
    const volatile std::int32_t* counter = nullptr;
};

VmCounterFileState* g_vmCounterFileState = nullptr;

// A child of a fork has only the forking thread: a lock another thread held (it maps the file
// under it, and each new thread's generator asks) would stay locked there for ever, and the
// child's first new thread would wait for it. The child starts with a free one.
void freeVmCounterLockInChild() noexcept
{
    if (g_vmCounterFileState != nullptr) {
        new (&g_vmCounterFileState->mutex) std::mutex;
    }
}

VmCounterFileState& vmCounterFileState()
{
    // Never destroyed: generators of threads that end late still ask.
    static VmCounterFileState* const state = [] {
        g_vmCounterFileState = new VmCounterFileState;
        (void)::pthread_atfork(nullptr, nullptr, &freeVmCounterLockInChild);
        return g_vmCounterFileState;
    }();
    return *state;
}

bool availableLocked(VmCounterFileState& state)
{
    if (state.available < 0) {
        state.available = ::access(state.path.c_str(), F_OK) == 0 ? 1 : 0;
    }
    return state.available == 1;
}

} // namespace

VmGenerationCounter::VmGenerationCounter() : VmGenerationCounter(sysgenidCounter()) {}

VmGenerationCounter::VmGenerationCounter(const volatile std::int32_t* counter) noexcept
    : m_generation(counter != nullptr ? *counter : 0), m_counter(counter)
{
}

bool isVmGenerationCounterAvailable()
{
    VmCounterFileState& state = vmCounterFileState();
    const std::lock_guard lock(state.mutex);
    return availableLocked(state);
}

void setVmGenerationCounterPathForTesting(const char* path)
{
    VmCounterFileState& state = vmCounterFileState();
    const std::lock_guard lock(state.mutex);
    state.path = path != nullptr ? path : SYSGENID_PATH;
    state.available = -1;
    state.mapped = false;
    state.counter = nullptr;
}

const volatile std::int32_t* mapSysgenid()
{
    VmCounterFileState& state = vmCounterFileState();
    const std::lock_guard lock(state.mutex);
    return availableLocked(state) ? detail::mapCounterFile(state.path.c_str()) : nullptr;
}

const volatile std::int32_t* sysgenidCounter()
{
    VmCounterFileState& state = vmCounterFileState();
    const std::lock_guard lock(state.mutex);
    if (!state.mapped) {
        // A failure propagates and leaves it unmapped, so the next call tries again.
        state.counter =
            availableLocked(state) ? detail::mapCounterFile(state.path.c_str()) : nullptr;
        state.mapped = true;
    }
    return state.counter;
}

namespace detail {

const volatile std::int32_t* mapCounterFile(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("Failed to open sysgenid file");
    }
    void* mapping = ::mmap(nullptr, sizeof(std::int32_t), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) {
        throw std::runtime_error("Failed to mmap sysgenid file");
    }
    return static_cast<const volatile std::int32_t*>(mapping);
}

} // namespace detail

} // namespace basics::random
