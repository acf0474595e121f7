#include <basics/random/VmGenerationCounter.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace basics::random {

namespace {

constexpr const char* SYSGENID_PATH = "/dev/sysgenid";

} // namespace

VmGenerationCounter::VmGenerationCounter() : VmGenerationCounter(sysgenidCounter()) {}

VmGenerationCounter::VmGenerationCounter(const volatile std::int32_t* counter) noexcept
    : m_generation(counter != nullptr ? *counter : 0), m_counter(counter)
{
}

bool isSysgenidAvailable()
{
    static const bool available = ::access(SYSGENID_PATH, F_OK) == 0;
    return available;
}

const volatile std::int32_t* mapSysgenid()
{
    if (!isSysgenidAvailable()) {
        return nullptr;
    }
    return detail::mapCounterFile(SYSGENID_PATH);
}

const volatile std::int32_t* sysgenidCounter()
{
    // A throwing initialiser leaves the static uninitialised; the next call runs it again.
    static const volatile std::int32_t* const counter = mapSysgenid();
    return counter;
}

namespace detail {

const volatile std::int32_t* mapCounterFile(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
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
