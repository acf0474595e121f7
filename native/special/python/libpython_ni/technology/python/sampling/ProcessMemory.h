#pragma once

// Reads of the interpreter's memory by the sampler thread. The interpreter runs on while the
// sampler reads, so every pointer may be stale: nothing is dereferenced, every byte is copied
// with process_vm_readv from this very process, which turns an unmapped address into an error
// instead of a fault.

#include <util/Result.h>

#include <tl/expected.hpp>

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace technology::python::sampling {

/// A read's value, or the failure that describes why it could not be read.
template <typename T>
using MemoryResult = tl::expected<T, util::Result>;

/// The signature of process_vm_readv: the seam through which tests script the system call.
using ProcessVmReadvFunc = ssize_t (*)(pid_t, const struct iovec*, unsigned long,
                                       const struct iovec*, unsigned long, unsigned long);

/// Attempts of one read while the system call answers EAGAIN. A read runs under the code
/// registry's lock, which interpreter threads wait for with their interpreter lock held: an
/// EAGAIN that keeps coming must end in a failed read, never in a hung application.
inline constexpr int PROCESS_VM_READV_ATTEMPTS = 16;

/// Installs the function that stands for process_vm_readv (null: the system call again) and
/// returns the one it replaces. For tests; no reader may run meanwhile.
ProcessVmReadvFunc setProcessVmReadvForTesting(ProcessVmReadvFunc function) noexcept;

/// Copies `size` bytes at `address` of process `pid` into `buffer`; the size, or the failure
/// "process_vm_readv failed to read {size} bytes" (the system call's error number, system
/// category) or "process_vm_readv: unexpected partial read, got {got}, requested {size}"
/// (code 0). A size of 0 succeeds without a system call.
MemoryResult<std::size_t> readMemory(const pid_t& pid, std::uintptr_t address, std::size_t size,
                                     void* buffer);

/// The copied prefix of an interpreter structure: its first N bytes, read field by field at
/// offsets that the compiler checks against N.
template <std::size_t N>
struct StructCopy {
    static constexpr std::size_t SIZE = N;

    alignas(8) std::array<unsigned char, N> bytes;

    template <typename V, std::size_t Offset>
    V get() const noexcept
    {
        static_assert(std::is_trivially_copyable_v<V>);
        static_assert(Offset + sizeof(V) <= N, "field beyond the copied prefix");
        V value;
        std::memcpy(&value, bytes.data() + Offset, sizeof(V));
        return value;
    }

    /// A pointer field, as an address to read from (never to dereference).
    template <std::size_t Offset>
    std::uintptr_t address() const noexcept
    {
        return get<std::uintptr_t, Offset>();
    }
};

/// Copies the declared prefix of a structure (all of S) from `address`.
template <typename S>
MemoryResult<S> readStruct(const pid_t& pid, std::uintptr_t address)
{
    static_assert(std::is_trivially_copyable_v<S>);
    S value;
    MemoryResult<std::size_t> read = readMemory(pid, address, sizeof(S), &value);
    if (!read) [[unlikely]] {
        return tl::unexpected(std::move(read.error()));
    }
    return value;
}

} // namespace technology::python::sampling
