/*
 * Copies memory by address through a replaceable system call pointer, and reports anything short
 * of a full copy as a failure.
 */
#include <technology/python/sampling/ProcessMemory.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace technology::python::sampling {

namespace {

std::atomic<ProcessVmReadvFunc> processVmReadvFunction{&::process_vm_readv};

} // namespace

ProcessVmReadvFunc setProcessVmReadvForTesting(ProcessVmReadvFunc function) noexcept
{
    // Null maps to the real call, so the stored pointer is never null and readMemory can call it
    // unchecked.
    return processVmReadvFunction.exchange(function != nullptr ? function : &::process_vm_readv);
}

MemoryResult<std::size_t> readMemory(const pid_t& pid, std::uintptr_t address, std::size_t size,
                                     void* buffer)
{
    if (size == 0) {
        return std::size_t{0};
    }
    const ProcessVmReadvFunc readv = processVmReadvFunction.load(std::memory_order_relaxed);
    struct iovec local = {buffer, size};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address of this process, copied, never used
    struct iovec remote = {reinterpret_cast<void*>(address), size};
    ssize_t copied = -1;
    // Starting at EAGAIN lets the loop run its first attempt; any other outcome, success included,
    // ends it.
    int error = EAGAIN;
    for (int attempt = 0; attempt < PROCESS_VM_READV_ATTEMPTS && error == EAGAIN; ++attempt) {
        copied = readv(pid, &local, 1, &remote, 1, 0);
        // errno is read only after a failed call, because success leaves it unspecified.
        error = copied < 0 ? errno : 0;
    }
    if (copied < 0) {
        return tl::unexpected(
            util::Result(error, std::system_category(),
                         fmt::format("process_vm_readv failed to read {} bytes", size)));
    }
    // A short copy is not retried, and the buffer may already hold its first bytes.
    if (static_cast<std::size_t>(copied) != size) {
        return tl::unexpected(util::Result(fmt::format(
            "process_vm_readv: unexpected partial read, got {}, requested {}", copied, size)));
    }
    return size;
}

} // namespace technology::python::sampling
