#pragma once

// The Linux VM generation counter (/dev/sysgenid) changes when the virtual machine is cloned
// or restored from a snapshot; random generators watch it so that clones do not share a
// sequence.

#include <cstddef>
#include <cstdint>

namespace basics::random {

class VmGenerationCounter {
public:
    // Over the process's mapped /dev/sysgenid counter, or without a counter where the device
    // does not exist. Throws std::runtime_error when the device exists but cannot be mapped.
    VmGenerationCounter();

    // Without a counter: never reports a change.
    constexpr explicit VmGenerationCounter(std::nullptr_t) noexcept {}

    // Over any 32-bit counter (tests drive clones through one); the current value is the
    // starting generation.
    explicit VmGenerationCounter(const volatile std::int32_t* counter) noexcept;

    // True when the counter differs from the value seen last, which it then remembers.
    // Costs one plain read of the counter, so it can run at every draw.
    bool changed() noexcept
    {
        if (m_counter == nullptr) {
            return false;
        }
        const std::int32_t generation = *m_counter;
        if (generation == m_generation) [[likely]] {
            return false;
        }
        m_generation = generation;
        return true;
    }

    bool hasCounter() const noexcept { return m_counter != nullptr; }

private:
    std::int32_t m_generation = 0;
    const volatile std::int32_t* m_counter = nullptr;
};

// Whether the counter file (/dev/sysgenid) exists; tested once per process.
bool isVmGenerationCounterAvailable();

// Points the check and the mapping at another file (null: /dev/sysgenid again) and forgets
// what was determined, so that tests can supply the counter. Generators made before keep
// their counter.
void setVmGenerationCounterPathForTesting(const char* path);

// Maps the counter of /dev/sysgenid read-only for the life of the process; null when the
// device does not exist. Throws std::runtime_error "Failed to open sysgenid file" or
// "Failed to mmap sysgenid file".
const volatile std::int32_t* mapSysgenid();

// The process's mapping of the counter, created at the first successful call. A failure
// propagates and leaves it unmapped, so the next call tries again.
const volatile std::int32_t* sysgenidCounter();

namespace detail {

// Maps the first 4 bytes of any file as a counter; the work behind mapSysgenid.
const volatile std::int32_t* mapCounterFile(const char* path);

} // namespace detail

} // namespace basics::random
