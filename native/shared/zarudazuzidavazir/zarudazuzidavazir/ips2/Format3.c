/*
 * Format 3: every write takes a fresh data slot and becomes visible when its transaction is
 * committed. A reader sees, per item, the committed slot with the highest commit number
 * (the later slot among equals), and its own open transaction's slots above everything.
 *
 * Neither data slots nor commit slots are ever freed: item ids elsewhere depend on the slot
 * order, so a store accepts as many writes and commits as it has slots over its lifetime.
 * Only writable accessors write into the store; readers work out what pending commits make
 * visible without stamping them, since the store may be mapped read-only.
 */
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/KeyNames.h>
#include <zarudazuzidavazir/ips2/Layout.h>
#include <zarudazuzidavazir/ips2/Log.h>
#include <zarudazuzidavazir/ips2/Snapshot.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define RANK_OWN_TRANSACTION UINT32_MAX
#define FIRST_TRANSACTION_ID 0x80808080u
#define TRANSACTION_ID_MASK 0xC0808080u
#define MAX_SNAPSHOT_SLOTS 153391687u

static const char g_magic[IPS2_MAGIC_SIZE] = IPS2_MAGIC;

static uint32_t commit_slot_offset(uint32_t slot)
{
    return IPS2_FMT3_HEADER_SIZE + slot * IPS2_FMT3_COMMIT_SLOT_SIZE;
}

static uint32_t data_slot_offset(const ips2_accessor* accessor, uint32_t slot)
{
    return IPS2_FMT3_HEADER_SIZE + accessor->slot_count * IPS2_FMT3_COMMIT_SLOT_SIZE +
           slot * IPS2_FMT3_DATA_SLOT_SIZE;
}

static uint32_t* word_at(const ips2_accessor* accessor, uint32_t offset)
{
    return (uint32_t*)(void*)(accessor->base + offset);
}

static uint32_t used_data_slots(const ips2_accessor* accessor)
{
    const uint32_t next = ips2_load_u32(accessor->base, IPS2_FMT3_OFFSET_NEXT_DATA_SLOT_INDEX);
    return next < accessor->slot_count ? next : accessor->slot_count;
}

int ips2_fmt3_is_transaction_id(uint32_t word)
{
    return (word & TRANSACTION_ID_MASK) == 0x80808080u;
}

/* The id after id: a 27-bit counter in groups of 7, 7, 7 and 6 bits, bit 7 of every byte set.
 * 0 after the last id. */
uint32_t ips2_fmt3_next_transaction_id(uint32_t id)
{
    uint32_t counter = (id & 0x7Fu) | ((id >> 8) & 0x7Fu) << 7 | ((id >> 16) & 0x7Fu) << 14 |
                       ((id >> 24) & 0x3Fu) << 21;
    if (counter == (1u << 27) - 1u) {
        return 0;
    }
    ++counter;
    return FIRST_TRANSACTION_ID | (counter & 0x7Fu) | ((counter >> 7) & 0x7Fu) << 8 |
           ((counter >> 14) & 0x7Fu) << 16 | ((counter >> 21) & 0x3Fu) << 24;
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

/* Stamps the commit number of every pending commit into its data slots and clears the pending
 * mark; a writer that died half-way is completed by the next one. Writable accessors only.
 * Compare-and-swap keeps concurrent completers from undoing each other. */
static uint32_t complete_pending_commits(const ips2_accessor* accessor)
{
    const uint32_t used = used_data_slots(accessor);
    uint32_t commit = 0;
    for (; commit < accessor->slot_count; ++commit) {
        uint32_t* slotWord = word_at(accessor, commit_slot_offset(commit));
        const uint32_t word = __atomic_load_n(slotWord, __ATOMIC_ACQUIRE);
        if (word == 0) {
            break;
        }
        if ((word & IPS2_FMT3_COMMIT_PENDING) == 0) {
            continue;
        }
        const uint32_t id = word & ~IPS2_FMT3_COMMIT_PENDING;
        for (uint32_t slot = 0; slot < used; ++slot) {
            const uint32_t offset = data_slot_offset(accessor, slot);
            if (ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_TRANSACTION_ID) !=
                id) {
                continue;
            }
            uint32_t expected = 0;
            __atomic_compare_exchange_n(word_at(accessor, offset + IPS2_FMT3_SLOT_OFFSET_COMMIT_NR),
                                        &expected, commit + 1u, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE);
        }
        uint32_t expected = word;
        __atomic_compare_exchange_n(slotWord, &expected, id, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    return commit;
}

/* The commit number of a data slot as the view sees it: a pending commit slot that names the
 * slot's transaction gives it its number before the writer stamped it. 0 when the transaction
 * is not committed within the view. */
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

typedef struct view {
    uint32_t commits;
    uint32_t own;
    uint32_t used;
} view;

static view make_view(const ips2_accessor* accessor)
{
    view v;
    v.commits = accessor->writable ? complete_pending_commits(accessor) : commit_count(accessor);
    v.own = accessor->transaction_id;
    v.used = used_data_slots(accessor);
    return v;
}

/* The rank of a data slot in the view; 0 when invisible. Fills key and index. */
static uint32_t slot_rank(const ips2_accessor* accessor, const view* v, uint32_t slot,
                          uint32_t* out_key, uint32_t* out_index)
{
    const uint32_t offset = data_slot_offset(accessor, slot);
    const uint32_t transaction =
        ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_TRANSACTION_ID);
    if (transaction == 0) {
        return 0;
    }
    *out_key = ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_KEY);
    *out_index = ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_INDEX);
    const uint32_t stamped =
        ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_COMMIT_NR);
    const uint32_t commitNr = visible_commit_nr(accessor, stamped, transaction, v->commits);
    if (commitNr > 0 && commitNr <= v->commits) {
        return commitNr;
    }
    if (stamped == 0 && v->own != 0 && transaction == v->own) {
        return RANK_OWN_TRANSACTION;
    }
    return 0;
}

/* The data slot that holds the current value of (key, index) for this view. */
static int find_best_slot_in_view(const ips2_accessor* accessor, const view* v, uint32_t key,
                                  uint32_t index, uint32_t* out_slot)
{
    if (v->used == 0 || (v->commits == 0 && v->own == 0)) {
        return IPS2_ERR_NOT_FOUND;
    }
    uint32_t bestRank = 0;
    uint32_t best = 0;
    for (uint32_t slot = 0; slot < v->used; ++slot) {
        uint32_t slotKey = 0;
        uint32_t slotIndex = 0;
        const uint32_t rank = slot_rank(accessor, v, slot, &slotKey, &slotIndex);
        if (rank != 0 && slotKey == key && slotIndex == index && rank >= bestRank) {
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

static int find_best_slot(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                          uint32_t* out_slot)
{
    const view v = make_view(accessor);
    return find_best_slot_in_view(accessor, &v, key, index, out_slot);
}

static uint64_t slot_value(const ips2_accessor* accessor, uint32_t slot)
{
    return ips2_load_u64(accessor->base,
                         data_slot_offset(accessor, slot) + IPS2_FMT3_SLOT_OFFSET_VALUE);
}

static uint32_t new_slot_count(uint32_t size)
{
    uint32_t slots =
        (size - IPS2_FMT3_HEADER_SIZE) / (IPS2_FMT3_COMMIT_SLOT_SIZE + IPS2_FMT3_DATA_SLOT_SIZE);
    if (slots > 1024u) {
        slots = 1024u;
    }
    return slots & ~1u;
}

static int fmt3_format_new_store(ips2_accessor* accessor)
{
    const uint32_t size = accessor->accessible_size;
    if (size < IPS2_FMT3_HEADER_SIZE) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, "ips2_fmt3_init_accessor",
                    "invalid accessible size %u (smaller than header)", size);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    const uint32_t slots = new_slot_count(size);
    const uint32_t start =
        IPS2_FMT3_HEADER_SIZE + slots * (IPS2_FMT3_COMMIT_SLOT_SIZE + IPS2_FMT3_DATA_SLOT_SIZE);
    uint8_t* base = accessor->base;
    memset(base, 0, start);
    memcpy(base, g_magic, IPS2_MAGIC_SIZE);
    const uint64_t version = 3;
    memcpy(base + IPS2_OFFSET_VERSION, &version, sizeof version);
    memcpy(base + IPS2_FMT3_OFFSET_STORE_SIZE, &size, sizeof size);
    memcpy(base + IPS2_FMT3_OFFSET_SLOT_COUNT, &slots, sizeof slots);
    __atomic_exchange_n(word_at(accessor, IPS2_FMT3_OFFSET_NEXT_BLOB_OFFSET), start,
                        __ATOMIC_ACQ_REL);
    __atomic_exchange_n(word_at(accessor, IPS2_FMT3_OFFSET_NEXT_DATA_SLOT_INDEX), 0u,
                        __ATOMIC_ACQ_REL);
    __atomic_exchange_n(word_at(accessor, IPS2_FMT3_OFFSET_NEXT_TRANSACTION_ID),
                        FIRST_TRANSACTION_ID, __ATOMIC_ACQ_REL);
    /* The inverted magic last: a store is recognised only once it is complete. */
    uint64_t magic;
    memcpy(&magic, g_magic, sizeof magic);
    __atomic_store_n((uint64_t*)(void*)base, magic ^ 0x2020202020202020ull, __ATOMIC_RELEASE);
    accessor->slot_count = slots;
    accessor->buffer_area_start = start;
    return IPS2_OK;
}

static int ips2_fmt3_init_accessor(ips2_accessor* accessor, int mode)
{
    if (mode == IPS2_INIT_FORMAT_NEW) {
        if (!accessor->writable) {
            IPS2_WARN("%s", "accessor is read-only");
            return IPS2_ERR_READ_ONLY;
        }
        return fmt3_format_new_store(accessor);
    }
    if (accessor->accessible_size < IPS2_FMT3_HEADER_SIZE) {
        IPS2_WARN("invalid accessible size %u (smaller than header)", accessor->accessible_size);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    const uint32_t storeSize = ips2_load_u32(accessor->base, IPS2_FMT3_OFFSET_STORE_SIZE);
    if (accessor->accessible_size < storeSize) {
        if ((accessor->kind & IPS2_ACCESSOR_KIND_SNAPSHOT) == 0) {
            IPS2_LOG(ZQ_LOG_INFO, "accessible size %u < store size %u", accessor->accessible_size,
                     storeSize);
        }
    } else if (accessor->accessible_size > storeSize) {
        if (storeSize < IPS2_FMT3_HEADER_SIZE) {
            IPS2_WARN("invalid store size %u (smaller than header)", storeSize);
            return IPS2_ERR_INVALID_ARGUMENT;
        }
        IPS2_LOG(ZQ_LOG_INFO, "accessible size %u > store size %u -> limiting to store size",
                 accessor->accessible_size, storeSize);
        accessor->accessible_size = storeSize;
    }
    const uint32_t slots = ips2_load_u32(accessor->base, IPS2_FMT3_OFFSET_SLOT_COUNT);
    if ((slots & 1u) != 0) {
        IPS2_WARN("invalid odd slot count %u ", slots);
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    if (slots > (accessor->accessible_size - IPS2_FMT3_HEADER_SIZE) /
                    (IPS2_FMT3_COMMIT_SLOT_SIZE + IPS2_FMT3_DATA_SLOT_SIZE)) {
        IPS2_WARN("invalid slot count %u for size %u", slots, accessor->accessible_size);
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
    const int rc = ips2_internal_check_buffer_counter(accessor, next, "next_blob_offset", __func__);
    if (rc != IPS2_OK) {
        return rc;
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

static int my_allocate_transaction_id(ips2_accessor* accessor, uint32_t* out_id)
{
    if (!accessor->writable) {
        IPS2_WARN("%s", "accessor is read-only");
        return IPS2_ERR_READ_ONLY;
    }
    uint32_t* word = word_at(accessor, IPS2_FMT3_OFFSET_NEXT_TRANSACTION_ID);
    uint32_t current = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    for (;;) {
        if (current == 0) {
            IPS2_WARN("%s", "out of transaction IDs");
            return IPS2_ERR_TRANSACTION_IDS_EXHAUSTED;
        }
        if (!ips2_fmt3_is_transaction_id(current)) {
            IPS2_WARN("invalid next_transaction_id 0x%08x", current);
            return IPS2_ERR_INCONSISTENT;
        }
        if (__atomic_compare_exchange_n(word, &current, ips2_fmt3_next_transaction_id(current), 0,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            *out_id = current;
            return IPS2_OK;
        }
    }
}

static int my_commit_transaction(ips2_accessor* accessor, uint32_t id)
{
    const uint32_t marked = id | IPS2_FMT3_COMMIT_PENDING;
    for (uint32_t commit = 0; commit < accessor->slot_count; ++commit) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(word_at(accessor, commit_slot_offset(commit)), &expected,
                                        marked, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            complete_pending_commits(accessor);
            return IPS2_OK;
        }
    }
    IPS2_WARN("could not commit transaction %u - no free commit slots", id);
    return IPS2_ERR_NO_FREE_SLOT;
}

static int my_allocate_data_slot(ips2_accessor* accessor, uint32_t key, uint32_t index,
                                 uint32_t* out_slot)
{
    uint32_t* word = word_at(accessor, IPS2_FMT3_OFFSET_NEXT_DATA_SLOT_INDEX);
    uint32_t current = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    for (;;) {
        if (current > accessor->slot_count) {
            IPS2_WARN("next_data_slot_index %u is greater than slot count %u", current,
                      accessor->slot_count);
            return IPS2_ERR_INCONSISTENT;
        }
        if (current == accessor->slot_count) {
            IPS2_WARN("could not allocate data slot for key %u[%u] (no free slots)", key, index);
            return IPS2_ERR_NO_FREE_SLOT;
        }
        if (__atomic_compare_exchange_n(word, &current, current + 1u, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            *out_slot = current;
            return IPS2_OK;
        }
    }
}

static int my_set_value(ips2_accessor* accessor, uint32_t key, uint32_t index, uint64_t value)
{
    if (!accessor->writable) {
        IPS2_WARN("%s", "accessor is read-only");
        return IPS2_ERR_READ_ONLY;
    }
    uint32_t slot = 0;
    int rc = my_allocate_data_slot(accessor, key, index, &slot);
    if (rc != IPS2_OK) {
        return rc;
    }
    const uint32_t offset = data_slot_offset(accessor, slot);
    const uint32_t commitNr =
        ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_COMMIT_NR);
    const uint32_t used =
        ips2_load_u32(accessor->base, offset + IPS2_FMT3_SLOT_OFFSET_TRANSACTION_ID);
    if (commitNr != 0 || used != 0) {
        IPS2_WARN("data slot already in use (commit_nr %u, transaction_id %u)", commitNr, used);
        return IPS2_ERR_INCONSISTENT;
    }
    uint32_t id = accessor->transaction_id;
    if (id == 0) {
        rc = my_allocate_transaction_id(accessor, &id);
        if (rc != IPS2_OK) {
            return rc;
        }
    }
    __atomic_store_n(word_at(accessor, offset + IPS2_FMT3_SLOT_OFFSET_KEY), key, __ATOMIC_RELAXED);
    __atomic_store_n(word_at(accessor, offset + IPS2_FMT3_SLOT_OFFSET_INDEX), index,
                     __ATOMIC_RELAXED);
    __atomic_store_n((uint64_t*)(void*)(accessor->base + offset + IPS2_FMT3_SLOT_OFFSET_VALUE),
                     value, __ATOMIC_RELAXED);
    /* Publishing: key, index and value are complete before the id makes the slot count. */
    __atomic_exchange_n(word_at(accessor, offset + IPS2_FMT3_SLOT_OFFSET_TRANSACTION_ID), id,
                        __ATOMIC_ACQ_REL);
    if (accessor->transaction_id == 0) {
        return my_commit_transaction(accessor, id);
    }
    return IPS2_OK;
}

static int ips2_fmt3_set_uint64(ips2_accessor* accessor, uint32_t key, uint32_t index,
                                uint64_t value)
{
    const int rc = ips2_internal_check_write(accessor, key, IPS2_KEY_KIND_UINT64, __func__);
    if (rc != IPS2_OK) {
        return rc;
    }
    return my_set_value(accessor, key, index, value);
}

static int ips2_fmt3_set_blob(ips2_accessor* accessor, uint32_t key, uint32_t index,
                              const void* data, uint32_t length)
{
    int rc = ips2_internal_check_write(accessor, key, IPS2_KEY_KIND_BLOB, __func__);
    if (rc != IPS2_OK) {
        return rc;
    }
    uint32_t offset = 0;
    rc = ips2_internal_write_blob_data(accessor, IPS2_FMT3_OFFSET_NEXT_BLOB_OFFSET,
                                       "next_blob_offset", key, index, data, length, &offset,
                                       "my_allocate_blob_space");
    if (rc != IPS2_OK) {
        return rc;
    }
    return my_set_value(accessor, key, index, (uint64_t)length << 32 | offset);
}

static int ips2_fmt3_begin_transaction(ips2_accessor* accessor)
{
    if (accessor->transaction_id != 0) {
        IPS2_WARN("%s", "nested transactions are not supported");
        return IPS2_ERR_NESTED_TRANSACTION;
    }
    uint32_t id = 0;
    const int rc = my_allocate_transaction_id(accessor, &id);
    if (rc == IPS2_OK) {
        accessor->transaction_id = id;
    }
    return rc;
}

static int ips2_fmt3_commit_transaction(ips2_accessor* accessor)
{
    const uint32_t id = accessor->transaction_id;
    if (id == 0) {
        IPS2_WARN("%s", "no transaction to commit");
        return IPS2_ERR_INVALID_ARGUMENT;
    }
    if (!accessor->writable) {
        IPS2_WARN("%s", "accessor is read-only");
        return IPS2_ERR_READ_ONLY;
    }
    accessor->transaction_id = 0;
    return my_commit_transaction(accessor, id);
}

static int ips2_fmt3_enumerate(const ips2_accessor* accessor, ips2_enumerate_callback callback,
                               void* user)
{
    if (!ips2_accessor_is_initialized(accessor)) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    if (callback == NULL) {
        IPS2_NULL_PARAMETER("callback");
        return IPS2_ERR_NULL_PARAMETER;
    }
    const view v = make_view(accessor);
    if (v.used == 0 || (v.commits == 0 && v.own == 0)) {
        return IPS2_OK;
    }
    int result = IPS2_OK;
    for (uint32_t slot = 0; slot < v.used; ++slot) {
        uint32_t key = 0;
        uint32_t index = 0;
        if (slot_rank(accessor, &v, slot, &key, &index) == 0) {
            continue;
        }
        uint32_t best = 0;
        if (find_best_slot_in_view(accessor, &v, key, index, &best) != IPS2_OK) {
            IPS2_WARN("no best slot found for %u[%u] - this should not have happened", key, index);
            if (result == IPS2_OK) {
                result = IPS2_ERR_INTERNAL;
            }
            continue;
        }
        if (best != slot) {
            continue;
        }
        const uint64_t value = slot_value(accessor, slot);
        int goOn;
        if (ips2_key_type((int)key) == IPS2_KEY_KIND_BLOB) {
            void* data = NULL;
            const int rc = ips2_accessor_internal_get_blob_ptr(
                accessor, (uint32_t)value, (uint32_t)(value >> 32), 0, &data, __func__);
            if (rc != IPS2_OK) {
                if (result == IPS2_OK) {
                    result = rc;
                }
                continue;
            }
            goOn = callback(key, index, data, value >> 32, user);
        } else {
            goOn = callback(key, index, NULL, value, user);
        }
        if (!goOn) {
            break;
        }
    }
    return result;
}

typedef struct commit_entry {
    uint32_t id;
    uint32_t commitNr;
} commit_entry;

static int compare_commit_ids(const void* a, const void* b)
{
    const uint32_t left = ((const commit_entry*)a)->id;
    const uint32_t right = ((const commit_entry*)b)->id;
    return left < right ? -1 : left > right;
}

/* By id, then by commit number: the first commit of an id comes first. */
static int compare_commit_entries(const void* a, const void* b)
{
    const int byId = compare_commit_ids(a, b);
    if (byId != 0) {
        return byId;
    }
    const uint32_t left = ((const commit_entry*)a)->commitNr;
    const uint32_t right = ((const commit_entry*)b)->commitNr;
    return left < right ? -1 : left > right;
}

/* Snapshot: the header and slot tables, made consistent (pending commits count as complete,
 * commit numbers recomputed), then the buffer area up to the end of the last committed blob. */
static int fmt3_snapshot_no_cleanup(ips2_snapshot* out, const ips2_reader* reader)
{
    const char* const name = "my_snapshot_no_cleanup";
    int rc = ips2_snapshot_internal_realloc(out, IPS2_FMT3_HEADER_SIZE, name);
    if (rc != IPS2_OK) {
        return rc;
    }
    rc = reader->read(reader, 0, out->data, IPS2_FMT3_HEADER_SIZE);
    if (rc != IPS2_OK) {
        return rc;
    }
    uint32_t slots;
    memcpy(&slots, out->data + IPS2_FMT3_OFFSET_SLOT_COUNT, sizeof slots);
    if (slots > MAX_SNAPSHOT_SLOTS || (slots & 1u) != 0) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "invalid slot count %u", slots);
        return IPS2_ERR_INCONSISTENT;
    }
    const uint32_t start =
        IPS2_FMT3_HEADER_SIZE + slots * (IPS2_FMT3_COMMIT_SLOT_SIZE + IPS2_FMT3_DATA_SLOT_SIZE);
    if (start > reader->limit) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "invalid slot count %u", slots);
        return IPS2_ERR_INCONSISTENT;
    }
    rc = ips2_snapshot_internal_realloc(out, start, name);
    if (rc != IPS2_OK) {
        return rc;
    }
    rc = reader->read(reader, IPS2_FMT3_HEADER_SIZE, out->data + IPS2_FMT3_HEADER_SIZE,
                      slots * IPS2_FMT3_COMMIT_SLOT_SIZE);
    if (rc != IPS2_OK) {
        return rc;
    }
    uint32_t* commits = (uint32_t*)(void*)(out->data + IPS2_FMT3_HEADER_SIZE);
    uint32_t commitCount = 0;
    while (commitCount < slots &&
           ips2_fmt3_is_transaction_id(commits[commitCount] & ~IPS2_FMT3_COMMIT_PENDING)) {
        commits[commitCount] &= ~IPS2_FMT3_COMMIT_PENDING;
        ++commitCount;
    }
    memset(commits + commitCount, 0, (size_t)(slots - commitCount) * sizeof *commits);

    const uint32_t dataStart = IPS2_FMT3_HEADER_SIZE + slots * IPS2_FMT3_COMMIT_SLOT_SIZE;
    rc = reader->read(reader, dataStart, out->data + dataStart, slots * IPS2_FMT3_DATA_SLOT_SIZE);
    if (rc != IPS2_OK) {
        return rc;
    }
    uint8_t* data = out->data + dataStart;
    uint32_t lastUsed = 0;
    for (uint32_t slot = 0; slot < slots; ++slot) {
        uint8_t* s = data + (size_t)slot * IPS2_FMT3_DATA_SLOT_SIZE;
        memset(s + IPS2_FMT3_SLOT_OFFSET_COMMIT_NR, 0, 4);
        uint32_t transaction;
        memcpy(&transaction, s + IPS2_FMT3_SLOT_OFFSET_TRANSACTION_ID, 4);
        if (transaction != 0) {
            lastUsed = slot + 1u;
        }
    }
    /* Commit numbers by transaction id: the first commit slot that names an id counts. */
    commit_entry* byId = commitCount > 0 ? malloc((size_t)commitCount * sizeof *byId) : NULL;
    if (commitCount > 0 && byId == NULL) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name, "out of memory (%u)", commitCount);
        return IPS2_ERR_OUT_OF_MEMORY;
    }
    for (uint32_t commit = 0; commit < commitCount; ++commit) {
        byId[commit].id = commits[commit];
        byId[commit].commitNr = commit + 1u;
    }
    if (commitCount > 1) {
        qsort(byId, commitCount, sizeof *byId, compare_commit_entries);
    }
    uint64_t usedEnd = start;
    for (uint32_t slot = 0; slot < lastUsed; ++slot) {
        uint8_t* s = data + (size_t)slot * IPS2_FMT3_DATA_SLOT_SIZE;
        commit_entry wanted;
        memcpy(&wanted.id, s + IPS2_FMT3_SLOT_OFFSET_TRANSACTION_ID, 4);
        const commit_entry* found =
            wanted.id != 0 && commitCount > 0
                ? bsearch(&wanted, byId, commitCount, sizeof *byId, compare_commit_ids)
                : NULL;
        if (found == NULL) {
            continue;
        }
        while (found > byId && found[-1].id == wanted.id) {
            --found;
        }
        memcpy(s + IPS2_FMT3_SLOT_OFFSET_COMMIT_NR, &found->commitNr, 4);
        uint32_t key;
        uint64_t value;
        memcpy(&key, s + IPS2_FMT3_SLOT_OFFSET_KEY, 4);
        memcpy(&value, s + IPS2_FMT3_SLOT_OFFSET_VALUE, 8);
        if (ips2_key_type((int)key) == IPS2_KEY_KIND_BLOB) {
            const uint64_t end = (value & 0xFFFFFFFFu) + (value >> 32);
            if (end > usedEnd) {
                usedEnd = end;
            }
        }
    }
    free(byId);
    if (usedEnd > reader->limit) {
        IPS2_LOG_AS(ZQ_LOG_WARNING, name,
                    "used buffer space %u > readable size %u -> snapshot will be truncated",
                    (uint32_t)(usedEnd > UINT32_MAX ? UINT32_MAX : usedEnd), reader->limit);
        usedEnd = reader->limit;
    }
    const uint32_t end = (uint32_t)(usedEnd < start ? start : usedEnd);
    const uint32_t zero = 0;
    memcpy(out->data + IPS2_FMT3_OFFSET_NEXT_BLOB_OFFSET, &end, 4);
    memcpy(out->data + IPS2_FMT3_OFFSET_NEXT_DATA_SLOT_INDEX, &slots, 4);
    memcpy(out->data + IPS2_FMT3_OFFSET_NEXT_TRANSACTION_ID, &zero, 4);
    rc = ips2_snapshot_internal_realloc(out, end, name);
    if (rc != IPS2_OK) {
        return rc;
    }
    rc = reader->read(reader, start, out->data + start, end - start);
    if (rc != IPS2_OK) {
        return rc;
    }
    out->size = end;
    return IPS2_OK;
}

static int ips2_fmt3_init_snapshot(ips2_snapshot* out_snapshot, const ips2_reader* reader,
                                   uint32_t flags)
{
    (void)flags;
    const int rc = fmt3_snapshot_no_cleanup(out_snapshot, reader);
    if (rc != IPS2_OK) {
        ips2_snapshot_free(out_snapshot);
    }
    return rc;
}

const ips2_format_handler ips2_fmt3_handler = {
    .version = 3,
    .supports_writing = 1,
    .get_free_blob_space = ips2_fmt3_get_free_blob_space,
    .has_item = ips2_fmt3_has_item,
    .get_uint64 = ips2_fmt3_get_uint64,
    .set_uint64 = ips2_fmt3_set_uint64,
    .get_blob_ptr = ips2_fmt3_get_blob_ptr,
    .set_blob = ips2_fmt3_set_blob,
    .enumerate = ips2_fmt3_enumerate,
    .init_accessor = ips2_fmt3_init_accessor,
    .get_current_buffer_area_end = ips2_fmt3_get_current_buffer_area_end,
    .begin_transaction = ips2_fmt3_begin_transaction,
    .commit_transaction = ips2_fmt3_commit_transaction,
    .init_snapshot = ips2_fmt3_init_snapshot,
};
