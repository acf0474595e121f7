/*
 * Format 3: every write takes a fresh data slot and becomes visible when its transaction is
 * committed. A reader sees, per item, the committed slot with the highest commit number
 * (the later slot among equals), and its own open transaction's slots above everything.
 * This handler reads only and never writes into the store.
 */
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Layout.h>

#include <stddef.h>
#include <stdint.h>

#define RANK_OWN_TRANSACTION UINT32_MAX

static uint32_t commit_slot_offset(uint32_t slot)
{
    return IPS2_FMT3_HEADER_SIZE + slot * IPS2_FMT3_COMMIT_SLOT_SIZE;
}

static uint32_t data_slot_offset(const ips2_accessor* accessor, uint32_t slot)
{
    return IPS2_FMT3_HEADER_SIZE + accessor->slot_count * IPS2_FMT3_COMMIT_SLOT_SIZE +
           slot * IPS2_FMT3_DATA_SLOT_SIZE;
}

static uint32_t used_data_slots(const ips2_accessor* accessor)
{
    const uint32_t next = ips2_load_u32(accessor->base, IPS2_FMT3_OFFSET_NEXT_DATA_SLOT_INDEX);
    return next < accessor->slot_count ? next : accessor->slot_count;
}

/* The number of used commit slots, which bounds the commit numbers that this view sees. */
static uint32_t commit_count(const ips2_accessor* accessor)
{
    uint32_t commit = 0;
    while (commit < accessor->slot_count &&
           ips2_load_u32(accessor->base, commit_slot_offset(commit)) != 0) {
        ++commit;
    }
    return commit;
}

/* The commit number of a data slot as the view sees it. A writer takes a commit slot (marked
 * pending) before it stamps the number into its data slots, and may die in between; such a
 * slot belongs to the first of the first `commits` commit slots that names its transaction,
 * pending or not. The reader works this out and never stamps it itself: the store may be
 * mapped read-only, and its owner alone writes it. 0 when the transaction is not committed
 * within the view. */
static uint32_t visible_commit_nr(const ips2_accessor* accessor, uint32_t stamped,
                                  uint32_t transaction, uint32_t commits)
{
    if (stamped != 0) {
        return stamped;
    }
    for (uint32_t commit = 0; commit < commits; ++commit) {
        const uint32_t word = ips2_load_u32(accessor->base, commit_slot_offset(commit));
        if ((word & ~IPS2_FMT3_COMMIT_PENDING) == transaction) {
            return commit + 1u;
        }
    }
    return 0;
}

/* The data slot that holds the current value of (key, index) for this accessor. */
static int find_best_slot(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                          uint32_t* out_slot)
{
    const uint32_t commits = commit_count(accessor);
    const uint32_t own = accessor->transaction_id;
    const uint32_t used = used_data_slots(accessor);
    if (used == 0 || (commits == 0 && own == 0)) {
        return IPS2_ERR_NOT_FOUND;
    }
    uint32_t bestRank = 0;
    uint32_t best = 0;
    for (uint32_t slot = 0; slot < used; ++slot) {
        const uint32_t offset = data_slot_offset(accessor, slot);
        const uint32_t transaction =
            ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_TRANSACTION_ID);
        if (transaction == 0 ||
            ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_KEY) != key ||
            ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_INDEX) != index) {
            continue;
        }
        const uint32_t stamped =
            ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_COMMIT_NR);
        const uint32_t commitNr = visible_commit_nr(accessor, stamped, transaction, commits);
        uint32_t rank = 0;
        if (commitNr > 0 && commitNr <= commits) {
            rank = commitNr;
        } else if (stamped == 0 && own != 0 && transaction == own) {
            rank = RANK_OWN_TRANSACTION;
        }
        if (rank != 0 && rank >= bestRank) {
            bestRank = rank;
            best = slot;
        }
    }
    if (bestRank == 0) {
        return IPS2_ERR_NOT_FOUND;
    }
    *out_slot = best;
    return IPS2_OK;
}

static uint64_t slot_value(const ips2_accessor* accessor, uint32_t slot)
{
    return ips2_load_u64(accessor->base,
                         data_slot_offset(accessor, slot) + IPS2_FMT3_SLOT_OFFSET_VALUE);
}

static int ips2_fmt3_init_accessor(ips2_accessor* accessor, int mode)
{
    if (mode != IPS2_INIT_OPEN_EXISTING) {
        return IPS2_ERR_NOT_WRITABLE_VERSION;
    }
    if (accessor->accessible_size < IPS2_FMT3_HEADER_SIZE) {
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    const uint32_t storeSize = ips2_load_u32(accessor->base, IPS2_FMT3_OFFSET_STORE_SIZE);
    if (accessor->accessible_size > storeSize) {
        if (storeSize < IPS2_FMT3_HEADER_SIZE) {
            return IPS2_ERR_INVALID_ARGUMENT;
        }
        accessor->accessible_size = storeSize;
    }
    /* A smaller window than the store is fine: everything is bounded by the window. */
    const uint32_t slots = ips2_load_u32(accessor->base, IPS2_FMT3_OFFSET_SLOT_COUNT);
    if ((slots & 1u) != 0 || slots > (accessor->accessible_size - IPS2_FMT3_HEADER_SIZE) /
                                         (IPS2_FMT3_COMMIT_SLOT_SIZE + IPS2_FMT3_DATA_SLOT_SIZE)) {
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    accessor->slot_count = slots;
    accessor->buffer_area_start =
        IPS2_FMT3_HEADER_SIZE + slots * (IPS2_FMT3_COMMIT_SLOT_SIZE + IPS2_FMT3_DATA_SLOT_SIZE);
    return IPS2_OK;
}

static int ips2_fmt3_get_current_buffer_area_end(const ips2_accessor* accessor,
                                                 uint32_t* out_offset)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    const uint32_t next = ips2_load_u32(accessor->base, IPS2_FMT3_OFFSET_NEXT_BLOB_OFFSET);
    if (next >= accessor->buffer_area_start && next <= accessor->accessible_size) {
        *out_offset = next;
        return IPS2_OK;
    }
    /* Blobs past a smaller window are still the store's; the window is the end for us. */
    const uint32_t storeSize = ips2_load_u32(accessor->base, IPS2_FMT3_OFFSET_STORE_SIZE);
    if (next > accessor->accessible_size && next <= storeSize) {
        *out_offset = accessor->accessible_size;
        return IPS2_OK;
    }
    return IPS2_ERR_INCONSISTENT;
}

static int ips2_fmt3_get_free_blob_space(const ips2_accessor* accessor, uint32_t* out_bytes)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    if (out_bytes == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_bytes = 0;
    const uint32_t next = ips2_load_u32(accessor->base, IPS2_FMT3_OFFSET_NEXT_BLOB_OFFSET);
    if (next < accessor->buffer_area_start || next > accessor->accessible_size) {
        return IPS2_ERR_INCONSISTENT;
    }
    *out_bytes = accessor->accessible_size - next;
    return IPS2_OK;
}

static int ips2_fmt3_has_item(const ips2_accessor* accessor, uint32_t key, uint32_t index)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    uint32_t slot;
    return find_best_slot(accessor, key, index, &slot);
}

static int ips2_fmt3_get_uint64(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                                uint64_t* out_value)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    if (out_value == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out_value = 0;
    uint32_t slot;
    const int rc = find_best_slot(accessor, key, index, &slot);
    if (rc == IPS2_OK) {
        *out_value = slot_value(accessor, slot);
    }
    return rc;
}

static int ips2_fmt3_get_blob_ptr(const ips2_accessor* accessor, uint32_t key, uint32_t index,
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
    uint32_t slot;
    int rc = find_best_slot(accessor, key, index, &slot);
    if (rc != IPS2_OK) {
        return rc;
    }
    const uint64_t value = slot_value(accessor, slot);
    const uint32_t offset = (uint32_t)value;
    const uint32_t length = (uint32_t)(value >> 32);
    rc = ips2_accessor_internal_get_blob_ptr(accessor, offset, length, for_writing, out_ptr,
                                             "ips2_fmt3_get_blob_ptr");
    if (rc == IPS2_OK) {
        *out_length = length;
    }
    return rc;
}

const ips2_format_handler ips2_fmt3_handler = {
    .version = 3,
    .supports_writing = 0,
    .get_free_blob_space = ips2_fmt3_get_free_blob_space,
    .has_item = ips2_fmt3_has_item,
    .get_uint64 = ips2_fmt3_get_uint64,
    .set_uint64 = NULL,
    .get_blob_ptr = ips2_fmt3_get_blob_ptr,
    .set_blob = NULL,
    .enumerate = NULL,
    .init_accessor = ips2_fmt3_init_accessor,
    .get_current_buffer_area_end = ips2_fmt3_get_current_buffer_area_end,
    .begin_transaction = NULL,
    .commit_transaction = NULL,
    .init_snapshot = NULL,
};
