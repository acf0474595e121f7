/*
 * Byte layout of the in-process store, shared by the format handlers. Every word is in
 * native byte order at a fixed offset from the 8-byte aligned base. Other threads and
 * processes change the store while it is read, so words are loaded and stored atomically.
 */
#ifndef ZARUDAZUZIDAVAZIR_IPS2_LAYOUT_H
#define ZARUDAZUZIDAVAZIR_IPS2_LAYOUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "zezozemb"; a store that this library creates holds it with bit 0x20 of each byte
 * inverted (upper case). Either form is accepted. */
#define IPS2_MAGIC "zezozemb"
#define IPS2_MAGIC_SIZE 8u
#define IPS2_OFFSET_VERSION 8u
#define IPS2_COMMON_HEADER_SIZE 16u

/* Format 2: header, then entries of a u64 key word (index << 32 | key) and a u64 value. */
#define IPS2_FMT2_OFFSET_CURRENT_OFFSET 16u
#define IPS2_FMT2_HEADER_SIZE 32u
#define IPS2_FMT2_ENTRY_SIZE 16u

/* Format 3: header, commit slots (u32 each), data slots (24 bytes each), buffer area. */
#define IPS2_FMT3_OFFSET_STORE_SIZE 16u
#define IPS2_FMT3_OFFSET_SLOT_COUNT 20u
#define IPS2_FMT3_OFFSET_NEXT_DATA_SLOT_INDEX 24u
#define IPS2_FMT3_OFFSET_NEXT_BLOB_OFFSET 28u
#define IPS2_FMT3_OFFSET_NEXT_TRANSACTION_ID 32u
#define IPS2_FMT3_HEADER_SIZE 40u
#define IPS2_FMT3_COMMIT_SLOT_SIZE 4u
#define IPS2_FMT3_DATA_SLOT_SIZE 24u
#define IPS2_FMT3_SLOT_OFFSET_COMMIT_NR 0u
#define IPS2_FMT3_SLOT_OFFSET_TRANSACTION_ID 4u
#define IPS2_FMT3_SLOT_OFFSET_KEY 8u
#define IPS2_FMT3_SLOT_OFFSET_INDEX 12u
#define IPS2_FMT3_SLOT_OFFSET_VALUE 16u
/* Set in a commit slot while its data slots are not all stamped yet. */
#define IPS2_FMT3_COMMIT_PENDING 0x40000000u

static inline uint32_t ips2_load_u32(const uint8_t* base, uint32_t offset)
{
    return __atomic_load_n((const uint32_t*)(const void*)(base + offset), __ATOMIC_ACQUIRE);
}

static inline uint64_t ips2_load_u64(const uint8_t* base, uint32_t offset)
{
    return __atomic_load_n((const uint64_t*)(const void*)(base + offset), __ATOMIC_ACQUIRE);
}

#ifdef __cplusplus
}
#endif

#endif
