#include <zarudazuzidavazir/ips2/Snapshot.h>

#include <zarudazuzidavazir/ips2/Discovery.h>
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Layout.h>
#include <zarudazuzidavazir/ips2/Log.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int check_range(const ips2_reader* reader, uint32_t offset, uint32_t length)
{
    const uint64_t end = (uint64_t)offset + length;
    if (end > reader->limit) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, "ips2_reader_read",
                    "invalid offset/length (offset %u, length %u, limit %u)", offset, length,
                    reader->limit);
        return IPS2_ERR_READER_LIMIT;
    }
    return IPS2_OK;
}

/* The memory may be a live store that its owner writes meanwhile: it is copied with atomic
 * loads (words where aligned), so that a torn read is a stale value, never undefined. */
int ips2_reader_read_memcpy(const ips2_reader* reader, uint32_t offset, void* destination,
                            uint32_t length)
{
    if (length == 0) {
        return IPS2_OK;
    }
    const int rc = check_range(reader, offset, length);
    if (rc != IPS2_OK) {
        return rc;
    }
    const uint8_t* source = reader->address + offset;
    uint8_t* target = destination;
    uint32_t done = 0;
    while (done < length && ((uintptr_t)(source + done) & 7u) != 0) {
        target[done] = __atomic_load_n(source + done, __ATOMIC_ACQUIRE);
        ++done;
    }
    for (; length - done >= 8; done += 8) {
        const uint64_t word =
            __atomic_load_n((const uint64_t*)(const void*)(source + done), __ATOMIC_ACQUIRE);
        memcpy(target + done, &word, sizeof word);
    }
    for (; done < length; ++done) {
        target[done] = __atomic_load_n(source + done, __ATOMIC_ACQUIRE);
    }
    return IPS2_OK;
}

int ips2_reader_read_stream(const ips2_reader* reader, uint32_t offset, void* destination,
                            uint32_t length)
{
    if (length == 0) {
        return IPS2_OK;
    }
    const int rc = check_range(reader, offset, length);
    if (rc != IPS2_OK) {
        return rc;
    }
    const int64_t position = reader->stream_offset + offset;
    if (fseeko(reader->stream, (off_t)position, SEEK_SET) != 0) {
        IPS2_WARN("fseek failed (stream_offset %ld, error %d)", (long)position, errno);
        return IPS2_ERR_SEEK_FAILED;
    }
    const size_t got = fread(destination, 1, length, reader->stream);
    if (got != length) {
        IPS2_WARN("fread failed (stream_offset %ld, length %u, read %zu, error %d)", (long)position,
                  length, got, errno);
        return IPS2_ERR_READ_FAILED;
    }
    return IPS2_OK;
}

int ips2_reader_init_memory_reader(ips2_reader* out_reader, const void* address, uint32_t size)
{
    if (out_reader == NULL) {
        IPS2_NULL_PARAMETER("out_reader");
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(out_reader, 0, sizeof *out_reader);
    if ((address == NULL && size != 0) || (uintptr_t)address + size < (uintptr_t)address) {
        IPS2_WARN("invalid address/size (address %p, size %u)", address, size);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    out_reader->address = address;
    out_reader->limit = size;
    out_reader->read = ips2_reader_read_memcpy;
    return IPS2_OK;
}

int ips2_reader_init_snapshot_reader(ips2_reader* out_reader, const ips2_snapshot* snapshot)
{
    if (snapshot == NULL) {
        IPS2_NULL_PARAMETER("snapshot");
        return IPS2_ERR_NULL_PARAMETER;
    }
    return ips2_reader_init_memory_reader(out_reader, snapshot->data, snapshot->size);
}

int ips2_reader_init_stream_reader(ips2_reader* out_reader, FILE* stream, int64_t stream_offset,
                                   uint32_t size)
{
    if (out_reader == NULL) {
        IPS2_NULL_PARAMETER("out_reader");
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(out_reader, 0, sizeof *out_reader);
    if (stream == NULL) {
        IPS2_NULL_PARAMETER("stream");
        return IPS2_ERR_NULL_PARAMETER;
    }
    if (stream_offset < 0 ||
        (size != 0 && (uint64_t)stream_offset + (size - 1u) < (uint64_t)stream_offset) ||
        (size != 0 && (uint64_t)stream_offset + (size - 1u) > (uint64_t)INT64_MAX)) {
        IPS2_WARN("invalid offset + size (offset %lu, size %u)", (unsigned long)stream_offset,
                  size);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    out_reader->stream = stream;
    out_reader->stream_offset = stream_offset;
    out_reader->limit = size;
    out_reader->read = ips2_reader_read_stream;
    return IPS2_OK;
}

int ips2_reader_init_discovery_result_reader(ips2_reader* out_reader,
                                             const ips2_discovery_result* result)
{
    if (result == NULL) {
        IPS2_NULL_PARAMETER("discovery_result");
        return IPS2_ERR_NULL_PARAMETER;
    }
    if (result->mem_file == NULL) {
        IPS2_WARN("%s", "invalid mem_file NULL");
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    if (result->size > UINT32_MAX) {
        IPS2_WARN("invalid size %lu", (unsigned long)result->size);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    return ips2_reader_init_stream_reader(out_reader, result->mem_file, result->mem_file_offset,
                                          (uint32_t)result->size);
}

int ips2_get_store_version_from_reader(const ips2_reader* reader, uint64_t* out_version,
                                       const ips2_format_handler** out_handler)
{
    if (reader == NULL) {
        IPS2_NULL_PARAMETER("reader");
        return IPS2_ERR_NULL_PARAMETER;
    }
    if (reader->read == NULL) {
        IPS2_WARN("%s", "reader not initialized");
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    uint8_t header[IPS2_COMMON_HEADER_SIZE];
    const int rc = reader->read(reader, 0, header, sizeof header);
    if (rc != IPS2_OK) {
        return rc;
    }
    uint8_t inverted[IPS2_MAGIC_SIZE];
    for (unsigned i = 0; i < IPS2_MAGIC_SIZE; ++i) {
        inverted[i] = header[i] ^ 0x20u;
    }
    if (memcmp(header, IPS2_MAGIC, IPS2_MAGIC_SIZE) != 0 &&
        memcmp(inverted, IPS2_MAGIC, IPS2_MAGIC_SIZE) != 0) {
        IPS2_WARN("header mismatch (%02x, %02x, %02x, %02x, %02x, %02x, %02x, %02x)", header[0],
                  header[1], header[2], header[3], header[4], header[5], header[6], header[7]);
        return IPS2_ERR_HEADER_MISMATCH;
    }
    uint64_t version;
    memcpy(&version, header + IPS2_OFFSET_VERSION, sizeof version);
    if (out_version != NULL) {
        *out_version = version;
    }
    if (out_handler != NULL) {
        *out_handler = ips2_get_format_handler(version);
        if (*out_handler == NULL) {
            return IPS2_ERR_UNKNOWN_VERSION;
        }
    }
    return IPS2_OK;
}

int ips2_get_store_version_from_snapshot(const ips2_snapshot* snapshot, uint64_t* out_version,
                                         const ips2_format_handler** out_handler)
{
    ips2_reader reader;
    const int rc = ips2_reader_init_snapshot_reader(&reader, snapshot);
    if (rc != IPS2_OK) {
        return rc;
    }
    return ips2_get_store_version_from_reader(&reader, out_version, out_handler);
}

int ips2_snapshot_internal_realloc(ips2_snapshot* snapshot, uint32_t size, const char* caller)
{
    /* Rounded up to whole words: the handlers read the copy word by word. */
    const size_t rounded = ((size_t)size + 7u) & ~(size_t)7u;
    uint8_t* grown = realloc(snapshot->data, rounded == 0 ? 8u : rounded);
    if (grown == NULL) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "out of memory (%u)", size);
        return IPS2_ERR_OUT_OF_MEMORY;
    }
    snapshot->data = grown;
    if (((uintptr_t)grown & 7u) != 0) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, caller, "insufficient store/snapshot memory alignment 0x%lx",
                    (unsigned long)(uintptr_t)grown);
        return IPS2_ERR_INTERNAL;
    }
    if (rounded > snapshot->size) {
        memset(grown + snapshot->size, 0, rounded - snapshot->size);
    }
    snapshot->size = size;
    return IPS2_OK;
}

int ips2_snapshot_init_from_reader(ips2_snapshot* out_snapshot, const ips2_reader* reader,
                                   uint32_t flags)
{
    if (out_snapshot == NULL) {
        IPS2_NULL_PARAMETER("out_snapshot");
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(out_snapshot, 0, sizeof *out_snapshot);
    const ips2_format_handler* handler = NULL;
    const int rc = ips2_get_store_version_from_reader(reader, NULL, &handler);
    if (rc != IPS2_OK) {
        return rc;
    }
    return handler->init_snapshot(out_snapshot, reader, flags);
}

int ips2_snapshot_init_from_process(ips2_snapshot* out_snapshot, int pid, uint32_t flags)
{
    if (out_snapshot == NULL) {
        IPS2_NULL_PARAMETER("out_snapshot");
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(out_snapshot, 0, sizeof *out_snapshot);
    ips2_discovery_result* result = NULL;
    if (!tryInitReading(pid, &result, 0)) {
        return IPS2_ERR_NO_STORE;
    }
    ips2_reader reader;
    int rc = ips2_reader_init_discovery_result_reader(&reader, result);
    if (rc == IPS2_OK) {
        rc = ips2_snapshot_init_from_reader(out_snapshot, &reader, flags);
    }
    ips2_discovery_result_free(pid, result);
    return rc;
}

void ips2_snapshot_free(ips2_snapshot* snapshot)
{
    if (snapshot != NULL) {
        free(snapshot->data);
        memset(snapshot, 0, sizeof *snapshot);
    }
}

int ips2_accessor_init_with_snapshot(ips2_accessor* accessor, ips2_snapshot* snapshot)
{
    static const char name[] = "my_init_with_snapshot";
    if (accessor == NULL) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "required parameter %s is null", "accessor");
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(accessor, 0, sizeof *accessor);
    if (snapshot == NULL) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "required parameter %s is null", "snapshot");
        return IPS2_ERR_NULL_PARAMETER;
    }
    if (snapshot->data == NULL) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "%s", "snapshot not initalized");
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    if (snapshot->size == 0) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "%s", "snapshot size is zero");
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    const ips2_format_handler* handler = NULL;
    int rc = ips2_get_store_version_from_snapshot(snapshot, NULL, &handler);
    if (rc != IPS2_OK) {
        return rc;
    }
    if (((uintptr_t)snapshot->data & 7u) != 0) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, "my_init_with_snapshot_and_format_handler",
                    "insufficient store/snapshot memory alignment 0x%lx",
                    (unsigned long)(uintptr_t)snapshot->data);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    accessor->base = snapshot->data;
    accessor->kind = IPS2_ACCESSOR_KIND_OWNS_MEMORY | IPS2_ACCESSOR_KIND_SNAPSHOT;
    accessor->accessible_size = snapshot->size;
    accessor->writable = 0;
    accessor->format_handler = handler;
    rc = handler->init_accessor(accessor, IPS2_INIT_OPEN_EXISTING);
    if (rc != IPS2_OK) {
        memset(accessor, 0, sizeof *accessor);
        return rc;
    }
    snapshot->data = NULL;
    snapshot->size = 0;
    return IPS2_OK;
}

int ips2_accessor_create_with_snapshot_from_process(ips2_accessor** out_accessor_ptr, int pid,
                                                    uint32_t flags)
{
    if (out_accessor_ptr == NULL) {
        IPS2_NULL_PARAMETER("out_accessor_ptr");
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_accessor_ptr = NULL;
    ips2_accessor* accessor = calloc(1, sizeof *accessor);
    if (accessor == NULL) {
        IPS2_WARN("out of memory (%zu)", sizeof *accessor);
        return IPS2_ERR_OUT_OF_MEMORY;
    }
    ips2_snapshot snapshot;
    int rc = ips2_snapshot_init_from_process(&snapshot, pid, flags);
    if (rc == IPS2_OK) {
        rc = ips2_accessor_init_with_snapshot(accessor, &snapshot);
    }
    if (rc != IPS2_OK) {
        ips2_snapshot_free(&snapshot);
        free(accessor);
        return rc;
    }
    *out_accessor_ptr = accessor;
    return IPS2_OK;
}
