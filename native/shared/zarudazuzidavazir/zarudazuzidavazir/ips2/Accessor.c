#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/Discovery.h>
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/KeyNames.h>
#include <zarudazuzidavazir/ips2/Layout.h>
#include <zarudazuzidavazir/ips2/Log.h>
#include <zarudazuzidavazir/ips2/Snapshot.h>
#include <zarudazuzidavazir/ips2/Store.h>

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
 * them into a pipe that is then dropped proves the same. Writable access is not probed: the
 * writers find out through their own accessor. */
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

void* ips2_internal_search_base_pointer_in_proc(void)
{
    ips2_base_pointer_getter getter = __atomic_load_n(&g_testGetter, __ATOMIC_ACQUIRE);
    if (getter == NULL) {
        getter = zq_inprocstore_getBasePointer;
    }
    void* address;
    if (getter != NULL) {
        address = getter();
    } else {
        IPS2_LOG_AS(ZQ_LOG_DEBUG, "searchMMapStartAddressInProc", "%s",
                    "getBasePointer symbol not found");
        address = ips2_get_own_store(NULL);
    }
    IPS2_LOG(ZQ_LOG_DEBUG, "start address returned by getter: 0x%p", address);
    if (address == NULL || !is_readable(address)) {
        IPS2_LOG(ZQ_LOG_INFO, "getBasePointer failed (%lx)", (unsigned long)(uintptr_t)address);
        return NULL;
    }
    IPS2_LOG(ZQ_LOG_DEBUG, "inproc store at 0x%lx", (unsigned long)(uintptr_t)address);
    return address;
}

static int check_store_memory(void* base, size_t size, const char* caller)
{
    if (base == NULL) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "required parameter %s is null", "base_address");
        return IPS2_ERR_NULL_PARAMETER;
    }
    if (size > UINT32_MAX) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "invalid %s %zu", "size", size);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    if (size == 0) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "%s", "invalid size 0");
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    if (((uintptr_t)base & 7u) != 0) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "insufficient store/snapshot memory alignment 0x%lx",
                    (unsigned long)(uintptr_t)base);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    return IPS2_OK;
}

int ips2_accessor_init_with_store_memory(ips2_accessor* accessor, void* base, size_t size,
                                         int writable)
{
    if (accessor == NULL) {
        IPS2_NULL_PARAMETER("accessor");
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(accessor, 0, sizeof *accessor);
    int rc = check_store_memory(base, size, __func__);
    if (rc != IPS2_OK) {
        return rc;
    }
    /* The header is read as the words it is stored as: its owner may be writing it. */
    ips2_reader reader;
    rc = ips2_reader_init_memory_reader(&reader, base, (uint32_t)size);
    if (rc != IPS2_OK) {
        return rc;
    }
    const ips2_format_handler* handler = NULL;
    rc = ips2_get_store_version_from_reader(&reader, NULL, &handler);
    if (rc != IPS2_OK) {
        return rc;
    }
    if (writable && !handler->supports_writing) {
        IPS2_WARN("writing not supported for store version %lu", (unsigned long)handler->version);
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

int ips2_accessor_init_new_store(ips2_accessor* accessor, void* base, size_t size, uint64_t version)
{
    static const char name[] = "my_init_new_store";
    if (accessor == NULL) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "required parameter %s is null", "accessor");
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(accessor, 0, sizeof *accessor);
    int rc = check_store_memory(base, size, "my_init_new_store_0");
    if (rc != IPS2_OK) {
        return rc;
    }
    const ips2_format_handler* handler = ips2_get_format_handler(version);
    if (handler == NULL) {
        return IPS2_ERR_UNKNOWN_VERSION;
    }
    if (!handler->supports_writing) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name,
                    "initializing new store not supported for store version %lu",
                    (unsigned long)version);
        return IPS2_ERR_NOT_WRITABLE_VERSION;
    }
    accessor->base = base;
    accessor->kind = IPS2_ACCESSOR_KIND_STORE_MEMORY;
    accessor->accessible_size = (uint32_t)size;
    accessor->writable = 1;
    accessor->format_handler = handler;
    rc = handler->init_accessor(accessor, IPS2_INIT_FORMAT_NEW);
    if (rc != IPS2_OK) {
        memset(accessor, 0, sizeof *accessor);
    }
    return rc;
}

int ips2_accessor_init_for_current_process(ips2_accessor* accessor, int writable)
{
    if (accessor == NULL) {
        IPS2_NULL_PARAMETER("accessor");
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(accessor, 0, sizeof *accessor);
    uint32_t ownSize = 0;
    void* base = ips2_get_own_store(&ownSize);
    size_t size = ownSize;
    if (base == NULL) {
        ips2_discovery_result* result = NULL;
        if (!tryInitReading(getpid(), &result, 0)) {
            return IPS2_ERR_NO_STORE;
        }
        base = (void*)(uintptr_t)result->address;
        size = result->size;
        ips2_discovery_result_free(getpid(), result);
    }
    if (base == NULL) {
        IPS2_WARN("%s", "internal error: base address is NULL");
        return IPS2_ERR_INTERNAL;
    }
    if (size == 0 || size > UINT32_MAX) {
        IPS2_WARN("internal error: unexpected size %lu", (unsigned long)size);
        return IPS2_ERR_INTERNAL;
    }
    return ips2_accessor_init_with_store_memory(accessor, base, size, writable);
}

void ips2_accessor_close(ips2_accessor* accessor)
{
    if (accessor == NULL) {
        return;
    }
    if (accessor->transaction_id != 0) {
        IPS2_LOG(ZQ_LOG_INFO, "abandoning transaction 0x%08x", accessor->transaction_id);
    }
    if ((accessor->kind & IPS2_ACCESSOR_KIND_OWNS_MEMORY) != 0) {
        free(accessor->base);
    }
    memset(accessor, 0, sizeof *accessor);
}

/* The common tests of the item and transaction operations. */
static int check_accessor(const ips2_accessor* accessor, const char* caller)
{
    if (accessor == NULL) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "required parameter %s is null", "accessor");
        return IPS2_ERR_NULL_PARAMETER;
    }
    if (!ips2_accessor_is_initialized(accessor)) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "%s", "accessor not initialized");
        return IPS2_ERR_NOT_INITIALIZED;
    }
    return IPS2_OK;
}

static int check_writable_version(const ips2_accessor* accessor, const char* caller)
{
    if (!accessor->format_handler->supports_writing) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "writing not supported for store version %lu",
                    (unsigned long)accessor->format_handler->version);
        return IPS2_ERR_NOT_WRITABLE_VERSION;
    }
    return IPS2_OK;
}

int ips2_accessor_init_begin_transaction(ips2_accessor* out_accessor, const ips2_accessor* accessor)
{
    if (out_accessor == NULL) {
        IPS2_NULL_PARAMETER("out_accessor");
        return IPS2_ERR_NULL_PARAMETER;
    }
    int rc = check_accessor(accessor, __func__);
    if (rc == IPS2_OK) {
        rc = check_writable_version(accessor, __func__);
    }
    if (rc != IPS2_OK) {
        return rc;
    }
    const ips2_format_handler* handler = accessor->format_handler;
    if (handler->begin_transaction == NULL) {
        IPS2_WARN("format %lu does not support transactions", (unsigned long)handler->version);
        return IPS2_ERR_NO_TRANSACTIONS;
    }
    if (!accessor->writable) {
        IPS2_WARN("%s", "accessor is read-only");
        return IPS2_ERR_READ_ONLY;
    }
    if (accessor->transaction_id != 0) {
        IPS2_WARN("%s", "nested transactions are not supported");
        return IPS2_ERR_NESTED_TRANSACTION;
    }
    *out_accessor = *accessor;
    out_accessor->kind &= ~IPS2_ACCESSOR_KIND_OWNS_MEMORY;
    rc = handler->begin_transaction(out_accessor);
    if (rc != IPS2_OK) {
        ips2_accessor_close(out_accessor);
    }
    return rc;
}

int ips2_accessor_get_transaction_id(const ips2_accessor* accessor, uint32_t* out_transaction_id)
{
    if (out_transaction_id == NULL) {
        IPS2_NULL_PARAMETER("out_transaction_id");
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_transaction_id = 0;
    if (accessor == NULL) {
        IPS2_NULL_PARAMETER("accessor");
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_transaction_id = accessor->transaction_id;
    return IPS2_OK;
}

int ips2_accessor_commit(ips2_accessor* accessor)
{
    static const char name[] = "my_commit";
    const int rc = check_accessor(accessor, name);
    if (rc != IPS2_OK) {
        return rc;
    }
    if (accessor->transaction_id == 0) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "%s", "no transaction to commit");
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    if (accessor->format_handler->commit_transaction == NULL) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "%s", "format_handler->commit_transaction is NULL");
        return IPS2_ERR_INTERNAL;
    }
    return accessor->format_handler->commit_transaction(accessor);
}

int ips2_accessor_commit_and_close(ips2_accessor* accessor)
{
    const int rc = ips2_accessor_commit(accessor);
    ips2_accessor_close(accessor);
    return rc;
}

int ips2_accessor_get_uint64(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                             uint64_t* out_value)
{
    if (out_value == NULL) {
        IPS2_NULL_PARAMETER("out_value");
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_value = 0;
    const int rc = check_accessor(accessor, __func__);
    if (rc != IPS2_OK) {
        return rc;
    }
    return accessor->format_handler->get_uint64(accessor, key, index, out_value);
}

int ips2_accessor_set_uint64(ips2_accessor* accessor, uint32_t key, uint32_t index, uint64_t value)
{
    int rc = check_accessor(accessor, __func__);
    if (rc == IPS2_OK) {
        rc = check_writable_version(accessor, __func__);
    }
    if (rc != IPS2_OK) {
        return rc;
    }
    return accessor->format_handler->set_uint64(accessor, key, index, value);
}

int ips2_accessor_get_blob(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                           char* out_buffer, size_t buffer_length, size_t* out_length)
{
    if (out_length != NULL) {
        *out_length = 0;
    }
    if (out_buffer != NULL && buffer_length > 0) {
        memset(out_buffer, 0, buffer_length);
    }
    if (buffer_length > 0 && out_buffer == NULL) {
        IPS2_WARN("%s", "invalid arguments: buffer_length && !out_buffer");
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    int rc = check_accessor(accessor, __func__);
    if (rc != IPS2_OK) {
        return rc;
    }
    void* data = NULL;
    uint32_t length = 0;
    rc = accessor->format_handler->get_blob_ptr(accessor, key, index, 0, &data, &length);
    if (rc != IPS2_OK) {
        return rc;
    }
    if (out_length != NULL) {
        *out_length = length;
    }
    if (buffer_length > 0) {
        const size_t copied = length < buffer_length - 1 ? length : buffer_length - 1;
        memcpy(out_buffer, data, copied);
    }
    return IPS2_OK;
}

int ips2_accessor_set_blob(ips2_accessor* accessor, uint32_t key, uint32_t index, const void* data,
                           size_t length)
{
    int rc = check_accessor(accessor, __func__);
    if (rc == IPS2_OK) {
        rc = check_writable_version(accessor, __func__);
    }
    if (rc != IPS2_OK) {
        return rc;
    }
    if (length > UINT32_MAX) {
        IPS2_WARN("invalid %s %zu", "length", length);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    if (length > 0 && data == NULL) {
        IPS2_WARN("%s", "invalid arguments: length && !data");
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    return accessor->format_handler->set_blob(accessor, key, index, data, (uint32_t)length);
}

int ips2_accessor_internal_get_blob_ptr(const ips2_accessor* accessor, uint32_t offset,
                                        uint32_t length, int for_writing, void** out_ptr,
                                        const char* caller)
{
    if (accessor == NULL || out_ptr == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_ptr = NULL;
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    if (for_writing && !accessor->writable) {
        IPS2_WARN("accessor is read-only (for %s)", caller);
        return IPS2_ERR_READ_ONLY;
    }
    const uint64_t end = (uint64_t)offset + length;
    if (end > accessor->accessible_size) {
        IPS2_WARN("invalid offset/length (offset %u, length %u, limit %u)", offset, length,
                  accessor->accessible_size);
        return IPS2_ERR_INCONSISTENT;
    }
    if (offset < accessor->buffer_area_start) {
        IPS2_WARN("offset before buffer area start (for %s, offset %u, buffer area start %u)",
                  caller, offset, accessor->buffer_area_start);
        return IPS2_ERR_INCONSISTENT;
    }
    uint32_t areaEnd = 0;
    const int rc = accessor->format_handler->get_current_buffer_area_end(accessor, &areaEnd);
    if (rc != IPS2_OK) {
        return rc;
    }
    if (end > areaEnd) {
        IPS2_WARN("offset + length after current buffer area end (for %s, offset %u, length %u, "
                  "buffer area end %u)",
                  caller, offset, length, areaEnd);
        return IPS2_ERR_INCONSISTENT;
    }
    *out_ptr = accessor->base + offset;
    return IPS2_OK;
}

int ips2_internal_check_write(const ips2_accessor* accessor, uint32_t key,
                              enum ips2_key_kind wanted, const char* caller)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    if (!accessor->writable) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "%s", "accessor is read-only");
        return IPS2_ERR_READ_ONLY;
    }
    const enum ips2_key_kind kind = ips2_key_type((int)key);
    if (kind != wanted) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "invalid %s key type %d",
                    wanted == IPS2_KEY_KIND_BLOB ? "blob" : "uint64", (int)kind);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    return IPS2_OK;
}

int ips2_internal_check_buffer_counter(const ips2_accessor* accessor, uint32_t value,
                                       const char* counter, const char* caller)
{
    if (value < accessor->buffer_area_start) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "%s %u < buffer_area_start %u", counter, value,
                    accessor->buffer_area_start);
        return IPS2_ERR_INCONSISTENT;
    }
    if (value > accessor->accessible_size) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "%s %u is beyond accessor size %u", counter, value,
                    accessor->accessible_size);
        return IPS2_ERR_INCONSISTENT;
    }
    return IPS2_OK;
}

int ips2_internal_write_blob_data(ips2_accessor* accessor, uint32_t counter_offset,
                                  const char* counter, uint32_t key, uint32_t index,
                                  const void* data, uint32_t length, uint32_t* out_offset,
                                  const char* caller)
{
    uint32_t* word = (uint32_t*)(void*)(accessor->base + counter_offset);
    uint32_t current = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    for (;;) {
        const int rc = ips2_internal_check_buffer_counter(accessor, current, counter, caller);
        if (rc != IPS2_OK) {
            return rc;
        }
        const uint64_t end = (uint64_t)current + length;
        if (end > accessor->accessible_size) {
            IPS2_LOG_AS(ZQ_LOG_WARNING, caller,
                        "could not allocate buffer for key %u[%u] (%u bytes required, %u "
                        "available)",
                        key, index, length, accessor->accessible_size - current);
            return IPS2_ERR_NO_BUFFER_SPACE;
        }
        if (__atomic_compare_exchange_n(word, &current, (uint32_t)end, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            break;
        }
    }
    /* The reserved bytes are this writer's alone until an entry or slot publishes them. */
    void* target = NULL;
    const int rc =
        ips2_accessor_internal_get_blob_ptr(accessor, current, length, 1, &target, caller);
    if (rc != IPS2_OK) {
        return rc;
    }
    if (length > 0) {
        memcpy(target, data, length);
    }
    *out_offset = current;
    return IPS2_OK;
}
