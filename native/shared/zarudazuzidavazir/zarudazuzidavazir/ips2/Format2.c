/*
 * Format 2: an entry table of (key word, value) pairs in front of the blob area. Blobs have
 * a second entry, under the length key (key + 1), that holds their length. There are no
 * transactions, and the space of an overwritten blob is never reused (offsets handed out
 * stay valid for readers that still hold them); the format serves one writer at a time.
 */
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/KeyNames.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Layout.h>
#include <zarudazuzidavazir/ips2/Log.h>
#include <zarudazuzidavazir/ips2/Snapshot.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define NO_HINT UINT32_MAX
#define CURRENT_SIZE_READS 10000
#define TABLE_READS 1000

static uint32_t entry_offset(uint32_t entry)
{
    return IPS2_FMT2_HEADER_SIZE + entry * IPS2_FMT2_ENTRY_SIZE;
}

static uint64_t* entry_word(const ips2_accessor* accessor, uint32_t entry, uint32_t part)
{
    return (uint64_t*)(void*)(accessor->base + entry_offset(entry) + part);
}

static uint64_t key_word_of(const ips2_accessor* accessor, uint32_t entry)
{
    return ips2_load_u64(accessor->base, entry_offset(entry));
}

static uint64_t value_of(const ips2_accessor* accessor, uint32_t entry)
{
    return ips2_load_u64(accessor->base, entry_offset(entry) + 8u);
}

/* Finds the entry of (key, index); with create, claims the first free entry for it. The length
 * entry of a blob usually sits next to the blob entry, so the neighbours of the hint are tried
 * first. */
static int find_entry(const ips2_accessor* accessor, uint32_t key, uint32_t index, int create,
                      uint32_t hint, uint32_t* out_entry)
{
    const uint64_t wanted = ((uint64_t)index << 32) | key;
    const uint32_t count = accessor->slot_count;

    if (hint < count) {
        if (hint + 1u < count && key_word_of(accessor, hint + 1u) == wanted) {
            *out_entry = hint + 1u;
            return IPS2_OK;
        }
        if (hint > 0u && key_word_of(accessor, hint - 1u) == wanted) {
            *out_entry = hint - 1u;
            return IPS2_OK;
        }
    }
    for (uint32_t entry = 0; entry < count; ++entry) {
        uint64_t keyWord = key_word_of(accessor, entry);
        if (keyWord == wanted) {
            *out_entry = entry;
            return IPS2_OK;
        }
        if (keyWord != IPS2_KEY_EMPTY) {
            continue;
        }
        /* Free entries follow the used ones. */
        if (!create) {
            return IPS2_ERR_NOT_FOUND;
        }
        /* A compare-and-swap, so that a second writer never takes over a claimed entry; the
         * loser looks at what the winner put there. */
        if (__atomic_compare_exchange_n(entry_word(accessor, entry, 0), &keyWord, wanted, 0,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ||
            keyWord == wanted) {
            *out_entry = entry;
            return IPS2_OK;
        }
    }
    return create ? IPS2_ERR_NO_FREE_SLOT : IPS2_ERR_NOT_FOUND;
}

static uint32_t new_entry_count(uint32_t size)
{
    return size >= 48u && size <= 8255u ? size / IPS2_FMT2_ENTRY_SIZE - 3u : 512u;
}

static uint32_t buffer_area_start_for(uint32_t count, uint32_t size)
{
    const uint64_t start = (uint64_t)IPS2_FMT2_ENTRY_SIZE * count + 48u;
    return (uint32_t)(start > size ? start - 16u : start);
}

static int fmt2_format_new_store(ips2_accessor* accessor)
{
    const uint32_t size = accessor->accessible_size;
    if (size < 48u) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, "ips2_fmt2_init_accessor", "invalid size %u", size);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    const uint32_t count = new_entry_count(size);
    const uint32_t start = buffer_area_start_for(count, size);
    uint8_t* base = accessor->base;
    memset(base, 0, start);
    memcpy(base, IPS2_MAGIC, IPS2_MAGIC_SIZE);
    const uint64_t version = 2;
    memcpy(base + IPS2_OFFSET_VERSION, &version, sizeof version);
    memcpy(base + IPS2_FMT2_OFFSET_CURRENT_OFFSET, &start, sizeof start);
    for (uint32_t entry = 0; entry < count; ++entry) {
        const uint64_t empty = IPS2_KEY_EMPTY;
        memcpy(base + entry_offset(entry), &empty, sizeof empty);
    }
    /* Entry count is END already (zeroed). The inverted magic last: the store counts once it
     * is complete. */
    uint64_t magic;
    memcpy(&magic, IPS2_MAGIC, sizeof magic);
    __atomic_store_n((uint64_t*)(void*)base, magic ^ 0x2020202020202020ull, __ATOMIC_RELEASE);
    accessor->slot_count = count;
    accessor->buffer_area_start = start;
    return IPS2_OK;
}

static int ips2_fmt2_init_accessor(ips2_accessor* accessor, int mode)
{
    if (mode == IPS2_INIT_FORMAT_NEW) {
        if (!accessor->writable) {
            IPS2_WARN("%s", "accessor is read-only");
            return IPS2_ERR_READ_ONLY;
        }
        return fmt2_format_new_store(accessor);
    }
    /* The header itself must be readable before current_offset can be trusted. */
    if (accessor->accessible_size < IPS2_FMT2_HEADER_SIZE) {
        IPS2_WARN("invalid size %u", accessor->accessible_size);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    const uint32_t limit = accessor->accessible_size / IPS2_FMT2_ENTRY_SIZE - 2u;
    uint32_t count = 0;
    while (count < limit && key_word_of(accessor, count) != IPS2_KEY_END) {
        ++count;
    }
    accessor->slot_count = count;
    accessor->buffer_area_start = buffer_area_start_for(count, accessor->accessible_size);
    return IPS2_OK;
}

static int ips2_fmt2_get_current_buffer_area_end(const ips2_accessor* accessor,
                                                 uint32_t* out_offset)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    *out_offset = ips2_load_u32(accessor->base, IPS2_FMT2_OFFSET_CURRENT_OFFSET);
    return IPS2_OK;
}

static int ips2_fmt2_get_free_blob_space(const ips2_accessor* accessor, uint32_t* out_bytes)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    if (out_bytes == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_bytes = 0;
    const uint32_t current = ips2_load_u32(accessor->base, IPS2_FMT2_OFFSET_CURRENT_OFFSET);
    if (current > accessor->accessible_size) {
        IPS2_WARN("current_offset %u is beyond accessor size %u", current,
                  accessor->accessible_size);
        return IPS2_ERR_INCONSISTENT;
    }
    *out_bytes = accessor->accessible_size - current;
    return IPS2_OK;
}

static int ips2_fmt2_has_item(const ips2_accessor* accessor, uint32_t key, uint32_t index)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    uint32_t entry;
    return find_entry(accessor, key, index, 0, NO_HINT, &entry);
}

static int ips2_fmt2_get_uint64(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                                uint64_t* out_value)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    if (out_value == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_value = 0;
    uint32_t entry;
    const int rc = find_entry(accessor, key, index, 0, NO_HINT, &entry);
    if (rc == IPS2_OK) {
        *out_value = value_of(accessor, entry);
    }
    return rc;
}

/* Offset and length of a blob item; its entry number for hints. */
static int find_blob(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                     uint64_t* out_offset, uint64_t* out_length, const char* caller)
{
    uint32_t blobEntry;
    int rc = find_entry(accessor, key, index, 0, NO_HINT, &blobEntry);
    if (rc != IPS2_OK) {
        return rc;
    }
    uint32_t lengthEntry;
    rc = find_entry(accessor, key + 1u, index, 0, blobEntry, &lengthEntry);
    if (rc != IPS2_OK) {
        IPS2_LOG_AS(ZQ_LOG_INFO, caller,
                    "length entry missing for inproc store key (key %u, index %u)", key, index);
        return rc;
    }
    *out_offset = value_of(accessor, blobEntry);
    *out_length = value_of(accessor, lengthEntry);
    return IPS2_OK;
}

static int ips2_fmt2_get_blob_ptr(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                                  int for_writing, void** out_ptr, uint32_t* out_length)
{
    if (out_ptr == NULL || out_length == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_ptr = NULL;
    *out_length = 0;
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    uint64_t offset = 0;
    uint64_t length = 0;
    int rc = find_blob(accessor, key, index, &offset, &length, __func__);
    if (rc != IPS2_OK) {
        return rc;
    }
    if (offset > UINT32_MAX) {
        IPS2_WARN("invalid offset %lu", (unsigned long)offset);
        return IPS2_ERR_INCONSISTENT;
    }
    if (length > UINT32_MAX) {
        IPS2_WARN("invalid length %lu", (unsigned long)length);
        return IPS2_ERR_INCONSISTENT;
    }
    rc = ips2_accessor_internal_get_blob_ptr(accessor, (uint32_t)offset, (uint32_t)length,
                                             for_writing, out_ptr, "ips2_fmt2_get_blob_ptr");
    if (rc == IPS2_OK) {
        *out_length = (uint32_t)length;
    }
    return rc;
}

static int set_entry(ips2_accessor* accessor, uint32_t key, uint32_t index, uint64_t value,
                     uint32_t hint, uint32_t* out_entry)
{
    uint32_t entry;
    const int rc = find_entry(accessor, key, index, 1, hint, &entry);
    if (rc != IPS2_OK) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, "ips2_fmt2_set_entry", "no free entry for key %u[%u]", key,
                    index);
        return rc;
    }
    __atomic_exchange_n(entry_word(accessor, entry, 8u), value, __ATOMIC_ACQ_REL);
    if (out_entry != NULL) {
        *out_entry = entry;
    }
    return IPS2_OK;
}

static int ips2_fmt2_set_uint64(ips2_accessor* accessor, uint32_t key, uint32_t index,
                                uint64_t value)
{
    const int rc = ips2_internal_check_write(accessor, key, IPS2_KEY_KIND_UINT64, __func__);
    if (rc != IPS2_OK) {
        return rc;
    }
    return set_entry(accessor, key, index, value, NO_HINT, NULL);
}

static int ips2_fmt2_set_blob(ips2_accessor* accessor, uint32_t key, uint32_t index,
                              const void* data, uint32_t length)
{
    int rc = ips2_internal_check_write(accessor, key, IPS2_KEY_KIND_BLOB, __func__);
    if (rc != IPS2_OK) {
        return rc;
    }
    const enum ips2_key_kind lengthKind = ips2_key_type((int)key + 1);
    if (lengthKind != IPS2_KEY_KIND_LENGTH) {
        IPS2_WARN("invalid length key type %d", (int)lengthKind);
        return IPS2_ERR_INTERNAL;
    }
    uint32_t offset = 0;
    rc = ips2_internal_write_blob_data(accessor, IPS2_FMT2_OFFSET_CURRENT_OFFSET, "current_offset",
                                       key, index, data, length, &offset, "my_allocate");
    if (rc != IPS2_OK) {
        return rc;
    }
    uint32_t blobEntry = NO_HINT;
    rc = set_entry(accessor, key, index, offset, NO_HINT, &blobEntry);
    if (rc != IPS2_OK) {
        return rc;
    }
    return set_entry(accessor, key + 1u, index, length, blobEntry, NULL);
}

static int ips2_fmt2_enumerate(const ips2_accessor* accessor, ips2_enumerate_callback callback,
                               void* user)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    if (callback == NULL) {
        IPS2_NULL_PARAMETER("callback");
        return IPS2_ERR_NULL_PARAMETER;
    }
    int result = IPS2_OK;
    for (uint32_t entry = 0; entry < accessor->slot_count; ++entry) {
        const uint64_t keyWord = key_word_of(accessor, entry);
        if (keyWord == IPS2_KEY_EMPTY || keyWord == IPS2_KEY_END) {
            break;
        }
        const uint32_t key = (uint32_t)keyWord;
        const uint32_t index = (uint32_t)(keyWord >> 32);
        const enum ips2_key_kind kind = ips2_key_type((int)key);
        int goOn = 1;
        if (kind == IPS2_KEY_KIND_BLOB) {
            uint32_t lengthEntry;
            int rc = find_entry(accessor, key + 1u, index, 0, entry, &lengthEntry);
            const uint64_t offset = value_of(accessor, entry);
            void* data = NULL;
            if (rc != IPS2_OK) {
                IPS2_WARN("buffer length entry not found (key %u, index %u, error %d)", key, index,
                          rc);
            } else if (offset > UINT32_MAX) {
                IPS2_WARN("invalid buffer offset %lu", (unsigned long)offset);
                rc = IPS2_ERR_INCONSISTENT;
            } else if (value_of(accessor, lengthEntry) > UINT32_MAX) {
                IPS2_WARN("invalid buffer length %lu",
                          (unsigned long)value_of(accessor, lengthEntry));
                rc = IPS2_ERR_INCONSISTENT;
            } else {
                rc = ips2_accessor_internal_get_blob_ptr(accessor, (uint32_t)offset,
                                                         (uint32_t)value_of(accessor, lengthEntry),
                                                         0, &data, __func__);
            }
            if (rc != IPS2_OK) {
                if (result == IPS2_OK) {
                    result = rc;
                }
                continue;
            }
            goOn = callback(key, index, data, value_of(accessor, lengthEntry), user);
        } else if (kind == IPS2_KEY_KIND_LENGTH) {
            continue;
        } else {
            goOn = callback(key, index, NULL, value_of(accessor, entry), user);
        }
        if (!goOn) {
            break;
        }
    }
    return result;
}

static uint32_t load_u32_from(const uint8_t* data, uint32_t offset)
{
    uint32_t value;
    memcpy(&value, data + offset, sizeof value);
    return value;
}

/* The store's current size (current_offset read as one u64), once three reads agree. */
static int my_snapshot_get_size(const ips2_reader* reader, uint32_t* out_size)
{
    if (reader->limit < IPS2_FMT2_HEADER_SIZE) {
        IPS2_WARN("invalid size %u", reader->limit);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    uint64_t last = 0;
    int agreeing = 0;
    for (int attempt = 0; attempt < CURRENT_SIZE_READS; ++attempt) {
        uint64_t value = 0;
        const int rc = reader->read(reader, IPS2_FMT2_OFFSET_CURRENT_OFFSET, &value, sizeof value);
        if (rc != IPS2_OK) {
            IPS2_WARN("%s", "could not read current size value");
            return rc;
        }
        agreeing = attempt > 0 && value == last ? agreeing + 1 : 1;
        last = value;
        if (agreeing == 3) {
            if (value > reader->limit) {
                IPS2_WARN("current size %lu > readable size %u", (unsigned long)value,
                          reader->limit);
                value = reader->limit;
            }
            *out_size = (uint32_t)value;
            return IPS2_OK;
        }
    }
    const uint32_t assumed = reader->limit < IPS2_STORE_SIZE ? reader->limit : IPS2_STORE_SIZE;
    IPS2_WARN("could not get consistent current size value -> assuming %u", assumed);
    *out_size = assumed;
    return IPS2_OK;
}

static uint32_t count_entries(const uint8_t* data, uint32_t size)
{
    const uint32_t limit = size / IPS2_FMT2_ENTRY_SIZE - 2u;
    uint32_t count = 0;
    uint64_t keyWord;
    while (count < limit) {
        memcpy(&keyWord, data + entry_offset(count), sizeof keyWord);
        if (keyWord == IPS2_KEY_END) {
            break;
        }
        ++count;
    }
    return count;
}

/* The entry table, read until two reads in a row agree (a writer may be filling it). */
static int my_snapshot_get_entry_table(ips2_snapshot* snapshot, const ips2_reader* reader,
                                       uint32_t tableEnd)
{
    ips2_snapshot again = {NULL, 0};
    int rc = ips2_snapshot_internal_realloc(&again, tableEnd, __func__);
    if (rc != IPS2_OK) {
        return rc;
    }
    int agreed = 0;
    for (int attempt = 0; attempt < TABLE_READS && !agreed; ++attempt) {
        rc = reader->read(reader, 0, again.data, tableEnd);
        if (rc != IPS2_OK) {
            break;
        }
        agreed = memcmp(again.data, snapshot->data, tableEnd) == 0;
        memcpy(snapshot->data, again.data, tableEnd);
    }
    if (rc == IPS2_OK && !agreed) {
        IPS2_LOG(ZQ_LOG_WARNING, "%s",
                 "snapshot: could not get consistent snapshot of entry table - results may be "
                 "inaccurate");
    }
    ips2_snapshot_free(&again);
    return rc;
}

static int fmt2_snapshot_no_cleanup(ips2_snapshot* out, const ips2_reader* reader)
{
    const char* const name = "my_snapshot_no_cleanup";
    uint32_t size = 0;
    int rc = my_snapshot_get_size(reader, &size);
    if (rc != IPS2_OK) {
        return rc;
    }
    if (size < IPS2_FMT2_HEADER_SIZE) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "invalid snapshot size %u", size);
        return IPS2_ERR_INCONSISTENT;
    }
    rc = ips2_snapshot_internal_realloc(out, size, name);
    if (rc != IPS2_OK) {
        return rc;
    }
    rc = reader->read(reader, 0, out->data, size);
    if (rc != IPS2_OK) {
        return rc;
    }
    const uint32_t tableEnd =
        IPS2_FMT2_HEADER_SIZE + IPS2_FMT2_ENTRY_SIZE * count_entries(out->data, size);
    rc = my_snapshot_get_entry_table(out, reader, tableEnd);
    if (rc != IPS2_OK) {
        return rc;
    }
    uint32_t newSize = 0;
    rc = my_snapshot_get_size(reader, &newSize);
    if (rc != IPS2_OK) {
        return rc;
    }
    if (newSize > size) {
        /* Blobs that arrived meanwhile are taken along; the copy's header says how far. */
        rc = ips2_snapshot_internal_realloc(out, newSize, name);
        if (rc != IPS2_OK) {
            return rc;
        }
        const uint64_t grown = newSize;
        memcpy(out->data + IPS2_FMT2_OFFSET_CURRENT_OFFSET, &grown, sizeof grown);
        size = newSize;
    } else if (load_u32_from(out->data, IPS2_FMT2_OFFSET_CURRENT_OFFSET) > size) {
        const uint64_t limited = size;
        memcpy(out->data + IPS2_FMT2_OFFSET_CURRENT_OFFSET, &limited, sizeof limited);
    }
    if (size > tableEnd) {
        rc = reader->read(reader, tableEnd, out->data + tableEnd, size - tableEnd);
        if (rc != IPS2_OK) {
            return rc;
        }
    }
    out->size = size;
    return IPS2_OK;
}

static int ips2_fmt2_init_snapshot(ips2_snapshot* out_snapshot, const ips2_reader* reader,
                                   uint32_t flags)
{
    (void)flags;
    const int rc = fmt2_snapshot_no_cleanup(out_snapshot, reader);
    if (rc != IPS2_OK) {
        ips2_snapshot_free(out_snapshot);
    }
    return rc;
}

const ips2_format_handler ips2_fmt2_handler = {
    .version = 2,
    .supports_writing = 1,
    .get_free_blob_space = ips2_fmt2_get_free_blob_space,
    .has_item = ips2_fmt2_has_item,
    .get_uint64 = ips2_fmt2_get_uint64,
    .set_uint64 = ips2_fmt2_set_uint64,
    .get_blob_ptr = ips2_fmt2_get_blob_ptr,
    .set_blob = ips2_fmt2_set_blob,
    .enumerate = ips2_fmt2_enumerate,
    .init_accessor = ips2_fmt2_init_accessor,
    .get_current_buffer_area_end = ips2_fmt2_get_current_buffer_area_end,
    .begin_transaction = NULL,
    .commit_transaction = NULL,
    .init_snapshot = ips2_fmt2_init_snapshot,
};
