/*
 * Format handlers: one constant table of operations per store format version. Callers reach
 * a store's items only through the handler that its accessor holds; an operation that a
 * format does not offer is null.
 */
#ifndef ZARUDAZUZIDAVAZIR_IPS2_FORMATHANDLER_H
#define ZARUDAZUZIDAVAZIR_IPS2_FORMATHANDLER_H

#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/Keys.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ips2_snapshot;
struct ips2_reader;

/* Receives one item; returning 0 stops the walk. Blobs come with their bytes and length,
 * uint64 items with a null pointer and the value. */
typedef int (*ips2_enumerate_callback)(uint32_t key, uint32_t index, const void* data,
                                       uint64_t value_or_length, void* user);

/* Modes of init_accessor. */
#define IPS2_INIT_OPEN_EXISTING 0
#define IPS2_INIT_FORMAT_NEW 1

typedef struct ips2_format_handler {
    uint64_t version;
    int supports_writing;
    int (*get_free_blob_space)(const ips2_accessor* accessor, uint32_t* out_bytes);
    /* 0 when present, 6 when absent. */
    int (*has_item)(const ips2_accessor* accessor, uint32_t key, uint32_t index);
    int (*get_uint64)(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                      uint64_t* out_value);
    int (*set_uint64)(ips2_accessor* accessor, uint32_t key, uint32_t index, uint64_t value);
    /* The blob's bytes in place (not copied) and its length. */
    int (*get_blob_ptr)(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                        int for_writing, void** out_ptr, uint32_t* out_length);
    int (*set_blob)(ips2_accessor* accessor, uint32_t key, uint32_t index, const void* data,
                    uint32_t length);
    int (*enumerate)(const ips2_accessor* accessor, ips2_enumerate_callback callback, void* user);
    int (*init_accessor)(ips2_accessor* accessor, int mode);
    int (*get_current_buffer_area_end)(const ips2_accessor* accessor, uint32_t* out_offset);
    int (*begin_transaction)(ips2_accessor* accessor);
    int (*commit_transaction)(ips2_accessor* accessor);
    int (*init_snapshot)(struct ips2_snapshot* out_snapshot, const struct ips2_reader* reader,
                         uint32_t flags);
} ips2_format_handler;

/* Format 3 transaction ids: a 27-bit counter in groups of 7, 7, 7 and 6 bits, bit 7 of every
 * byte set and bit 30 clear (free for the pending-commit mark). The next id is 0 after the
 * last one, 0xBFFFFFFF. */
int ips2_fmt3_is_transaction_id(uint32_t word);
uint32_t ips2_fmt3_next_transaction_id(uint32_t id);

/* Shared by the handlers' write operations. The accessor is initialised and writable, and the
 * key of the wanted kind; messages name the caller. */
int ips2_internal_check_write(const ips2_accessor* accessor, uint32_t key,
                              enum ips2_key_kind wanted, const char* caller);
/* A buffer-area counter (counter names it in messages) lies within the buffer area. */
int ips2_internal_check_buffer_counter(const ips2_accessor* accessor, uint32_t value,
                                       const char* counter, const char* caller);
/* Reserves length bytes by compare-and-swap on the u32 counter at counter_offset (the end of
 * the used buffer area) and copies data there; *out_offset is where. */
int ips2_internal_write_blob_data(ips2_accessor* accessor, uint32_t counter_offset,
                                  const char* counter, uint32_t key, uint32_t index,
                                  const void* data, uint32_t length, uint32_t* out_offset,
                                  const char* caller);

/* The handler of version 2 or 3, null for any other version. */
const ips2_format_handler* ips2_get_format_handler(uint64_t version);

#ifdef __cplusplus
}
#endif

#endif
