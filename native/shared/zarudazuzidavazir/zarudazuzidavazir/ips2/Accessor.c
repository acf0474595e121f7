#define _GNU_SOURCE /* pipe2, process_vm_readv */

#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Layout.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

/* Exported by the OS agent's preload library when it placed a store in this process. Weak,
 * so that processes without the OS agent still load this library; default visibility so
 * that the reference is resolved by the dynamic linker and not bound to null at link time. */
extern void* zq_inprocstore_getBasePointer(void) __attribute__((weak, visibility("default")));

static ips2_base_pointer_getter g_testGetter;

void ips2_set_base_pointer_getter_for_testing(ips2_base_pointer_getter getter)
{
    __atomic_store_n(&g_testGetter, getter, __ATOMIC_RELEASE);
}

int ips2_accessor_is_initialized(const ips2_accessor* accessor)
{
    return accessor != NULL && accessor->format_handler != NULL && accessor->accessible_size != 0;
}

/* Proves that the first 8 bytes at address are readable without touching them from this
 * thread: a bad address makes the system call fail with EFAULT instead of raising a signal.
 * Nothing is written to the address: the store's owner writes into it at any time, and a
 * copy put back would undo such a write. The bytes are copied out of this process's own memory
 * (seen by no sanitizer as an access to the store); where seccomp forbids that call, writing
 * them into a pipe that is then dropped proves the same. Writable access is not probed: no
 * format handler here writes. */
static int is_readable(void* address)
{
    uint8_t copy[8];
    struct iovec local = {copy, sizeof copy};
    struct iovec remote = {address, sizeof copy};
    const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (copied == (ssize_t)sizeof copy) {
        return 1;
    }
    if (copied >= 0 || errno == EFAULT) {
        return 0;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return 0;
    }
    const int ok = write(fds[1], address, sizeof copy) == (ssize_t)sizeof copy;
    close(fds[0]);
    close(fds[1]);
    return ok;
}

/* The store's address in this process, or null when the process has none. */
static void* searchMMapStartAddressInProc(void)
{
    ips2_base_pointer_getter getter = __atomic_load_n(&g_testGetter, __ATOMIC_ACQUIRE);
    if (getter == NULL) {
        getter = zq_inprocstore_getBasePointer;
    }
    if (getter == NULL) {
        return NULL;
    }
    void* address = getter();
    if (address == NULL || !is_readable(address)) {
        return NULL;
    }
    return address;
}

static int read_store_version(const uint8_t* base, size_t size, uint64_t* out_version)
{
    if (size < IPS2_COMMON_HEADER_SIZE) {
        return IPS2_ERR_READER_LIMIT;
    }
    /* The header is read as the words it is stored as: its owner may be writing it. */
    const uint64_t magicWord = ips2_load_u64(base, 0);
    const uint64_t invertedWord = magicWord ^ 0x2020202020202020ull;
    if (memcmp(&magicWord, IPS2_MAGIC, IPS2_MAGIC_SIZE) != 0 &&
        memcmp(&invertedWord, IPS2_MAGIC, IPS2_MAGIC_SIZE) != 0) {
        return IPS2_ERR_HEADER_MISMATCH;
    }
    *out_version = ips2_load_u64(base, IPS2_OFFSET_VERSION);
    return IPS2_OK;
}

int ips2_accessor_init_with_store_memory(ips2_accessor* accessor, void* base, size_t size,
                                         int writable)
{
    if (accessor == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(accessor, 0, sizeof *accessor);
    if (base == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    if (size == 0 || size > UINT32_MAX) {
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    if (((uintptr_t)base & 7u) != 0) {
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    uint64_t version = 0;
    int rc = read_store_version(base, size, &version);
    if (rc != IPS2_OK) {
        return rc;
    }
    const ips2_format_handler* handler = ips2_get_format_handler(version);
    if (handler == NULL) {
        return IPS2_ERR_UNKNOWN_VERSION;
    }
    if (writable && !handler->supports_writing) {
        return IPS2_ERR_NOT_WRITABLE_VERSION;
    }
    accessor->base = base;
    accessor->kind = IPS2_ACCESSOR_KIND_STORE_MEMORY;
    accessor->accessible_size = (uint32_t)size;
    accessor->writable = writable != 0;
    accessor->format_handler = handler;
    rc = handler->init_accessor(accessor, IPS2_INIT_OPEN_EXISTING);
    if (rc != IPS2_OK) {
        memset(accessor, 0, sizeof *accessor);
    }
    return rc;
}

int ips2_accessor_init_for_current_process(ips2_accessor* accessor, int writable)
{
    if (accessor == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(accessor, 0, sizeof *accessor);
    void* base = searchMMapStartAddressInProc();
    if (base == NULL) {
        return IPS2_ERR_NO_STORE;
    }
    if (((uintptr_t)base & 7u) != 0) {
        return IPS2_ERR_INTERNAL;
    }
    return ips2_accessor_init_with_store_memory(accessor, base, IPS2_STORE_SIZE, writable);
}

void ips2_accessor_close(ips2_accessor* accessor)
{
    if (accessor == NULL) {
        return;
    }
    if ((accessor->kind & IPS2_ACCESSOR_KIND_OWNS_MEMORY) != 0) {
        free(accessor->base);
    }
    memset(accessor, 0, sizeof *accessor);
}

int ips2_accessor_internal_get_blob_ptr(const ips2_accessor* accessor, uint32_t offset,
                                        uint32_t length, int for_writing, void** out_ptr,
                                        const char* caller)
{
    (void)caller; /* names the operation in diagnostics */
    if (accessor == NULL || out_ptr == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_ptr = NULL;
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    if (for_writing && !accessor->writable) {
        return IPS2_ERR_READ_ONLY;
    }
    const uint64_t end = (uint64_t)offset + length;
    if (end > accessor->accessible_size || offset < accessor->buffer_area_start) {
        return IPS2_ERR_INCONSISTENT;
    }
    uint32_t areaEnd = 0;
    const int rc = accessor->format_handler->get_current_buffer_area_end(accessor, &areaEnd);
    if (rc != IPS2_OK) {
        return rc;
    }
    if (end > areaEnd) {
        return IPS2_ERR_INCONSISTENT;
    }
    *out_ptr = accessor->base + offset;
    return IPS2_OK;
}
