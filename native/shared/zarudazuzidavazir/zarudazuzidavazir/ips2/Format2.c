/*
 * Format 2: an entry table of (key word, value) pairs in front of the blob area. Blobs have
 * a second entry, under the length key (key + 1), that holds their length. This handler
 * reads only; writing stores keep to format 3.
 */
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Layout.h>

#include <stddef.h>
#include <stdint.h>

#define NO_HINT UINT32_MAX

static uint32_t entry_offset(uint32_t entry)
{
    return IPS2_FMT2_HEADER_SIZE + entry * IPS2_FMT2_ENTRY_SIZE;
}

static uint64_t key_word_of(const ips2_accessor* accessor, uint32_t entry)
{
    return ips2_load_u64(accessor->base, entry_offset(entry));
}

static uint64_t value_of(const ips2_accessor* accessor, uint32_t entry)
{
    return ips2_load_u64(accessor->base, entry_offset(entry) + 8u);
}

/* Finds the entry of (key, index). The length entry of a blob usually sits next to the blob
 * entry, so the neighbours of the hint are tried first. */
static int find_entry(const ips2_accessor* accessor, uint32_t key, uint32_t index, uint32_t hint,
                      uint32_t* out_entry)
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
        const uint64_t keyWord = key_word_of(accessor, entry);
        if (keyWord == wanted) {
            *out_entry = entry;
            return IPS2_OK;
        }
        if (keyWord == IPS2_KEY_EMPTY) {
            break; /* free entries follow the used ones */
        }
    }
    return IPS2_ERR_NOT_FOUND;
}

static int ips2_fmt2_init_accessor(ips2_accessor* accessor, int mode)
{
    if (mode != IPS2_INIT_OPEN_EXISTING) {
        return IPS2_ERR_NOT_WRITABLE_VERSION;
    }
    /* The header itself must be readable before current_offset can be trusted. */
    if (accessor->accessible_size < IPS2_FMT2_HEADER_SIZE) {
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    const uint32_t limit = accessor->accessible_size / IPS2_FMT2_ENTRY_SIZE - 2u;
    uint32_t count = 0;
    while (count < limit && key_word_of(accessor, count) != IPS2_KEY_END) {
        ++count;
    }
    uint64_t start = (uint64_t)IPS2_FMT2_ENTRY_SIZE * count + 48u;
    if (start > accessor->accessible_size) {
        start = (uint64_t)IPS2_FMT2_ENTRY_SIZE * count + 32u;
    }
    accessor->slot_count = count;
    accessor->buffer_area_start = (uint32_t)start;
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
    return find_entry(accessor, key, index, NO_HINT, &entry);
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
    const int rc = find_entry(accessor, key, index, NO_HINT, &entry);
    if (rc == IPS2_OK) {
        *out_value = value_of(accessor, entry);
    }
    return rc;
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
    uint32_t blobEntry;
    int rc = find_entry(accessor, key, index, NO_HINT, &blobEntry);
    if (rc != IPS2_OK) {
        return rc;
    }
    uint32_t lengthEntry;
    rc = find_entry(accessor, key + 1u, index, blobEntry, &lengthEntry);
    if (rc != IPS2_OK) {
        return rc;
    }
    const uint64_t offset = value_of(accessor, blobEntry);
    const uint64_t length = value_of(accessor, lengthEntry);
    if (offset > UINT32_MAX || length > UINT32_MAX) {
        return IPS2_ERR_INCONSISTENT;
    }
    rc = ips2_accessor_internal_get_blob_ptr(accessor, (uint32_t)offset, (uint32_t)length,
                                             for_writing, out_ptr, "ips2_fmt2_get_blob_ptr");
    if (rc == IPS2_OK) {
        *out_length = (uint32_t)length;
    }
    return rc;
}

const ips2_format_handler ips2_fmt2_handler = {
    .version = 2,
    .supports_writing = 0,
    .get_free_blob_space = ips2_fmt2_get_free_blob_space,
    .has_item = ips2_fmt2_has_item,
    .get_uint64 = ips2_fmt2_get_uint64,
    .set_uint64 = NULL,
    .get_blob_ptr = ips2_fmt2_get_blob_ptr,
    .set_blob = NULL,
    .enumerate = NULL,
    .init_accessor = ips2_fmt2_init_accessor,
    .get_current_buffer_area_end = ips2_fmt2_get_current_buffer_area_end,
    .begin_transaction = NULL,
    .commit_transaction = NULL,
    .init_snapshot = NULL,
};
