/*
 * Accessors on the in-process store: the small key/value store that the host's OS agent
 * keeps in the memory of every monitored process. An accessor points at one store and
 * serves its items through the format handler of the store's version.
 *
 * Every function returns one of the ips2_result codes (0 for success).
 */
#ifndef ZARUDAZUZIDAVAZIR_IPS2_ACCESSOR_H
#define ZARUDAZUZIDAVAZIR_IPS2_ACCESSOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ips2_result {
    IPS2_OK = 0,
    IPS2_ERR_NO_STORE = 1,
    IPS2_ERR_STORE_EXISTS = 2,
    IPS2_ERR_NOT_WRITABLE_VERSION = 3,
    IPS2_ERR_UNKNOWN_VERSION = 4,
    IPS2_ERR_HEADER_MISMATCH = 5,
    IPS2_ERR_NOT_FOUND = 6,
    IPS2_ERR_NULL_PARAMETER = 7,
    IPS2_ERR_INVALID_ARGUMENT = 8,
    IPS2_ERR_NOT_INITIALIZED = 9,
    IPS2_ERR_READ_ONLY = 10,
    IPS2_ERR_INCONSISTENT = 11,
    IPS2_ERR_NO_FREE_SLOT = 13,
    IPS2_ERR_NO_BUFFER_SPACE = 14,
    IPS2_ERR_READER_LIMIT = 15,
    IPS2_ERR_SEEK_FAILED = 18,
    IPS2_ERR_READ_FAILED = 20,
    IPS2_ERR_OUT_OF_MEMORY = 21,
    IPS2_ERR_MMAP_FAILED = 22,
    IPS2_ERR_MPROTECT_FAILED = 23,
    IPS2_ERR_INTERNAL = 24,
    IPS2_ERR_TRANSACTION_IDS_EXHAUSTED = 25,
    IPS2_ERR_NO_TRANSACTIONS = 26,
    IPS2_ERR_NESTED_TRANSACTION = 27
};

/* Bits of ips2_accessor.kind. */
#define IPS2_ACCESSOR_KIND_OWNS_MEMORY 0x1u
#define IPS2_ACCESSOR_KIND_STORE_MEMORY 0x2u
#define IPS2_ACCESSOR_KIND_SNAPSHOT 0x4u

/* Size of a store as the OS agent and this library create it (1 MiB plus 4 KiB). */
#define IPS2_STORE_SIZE 0x101000u

struct ips2_format_handler;

/* All fields are zero while the accessor is not initialised. */
typedef struct ips2_accessor {
    uint8_t* base;
    uint32_t kind;
    uint32_t accessible_size;
    int writable;
    /* Format 2: entries of the entry table; format 3: data slots. */
    uint32_t slot_count;
    uint32_t buffer_area_start;
    const struct ips2_format_handler* format_handler;
    /* Open transaction id, 0 when none. */
    uint32_t transaction_id;
} ips2_accessor;

/* Opens the in-process store of the current process. With writable 0 the accessor only
 * reads, and never writes into the store (which may be mapped read-only). Returns 7 for a
 * null accessor, 1 when the process has no store or its address cannot be read, 24 when the
 * store's address is unusable; the accessor stays zeroed on failure. */
int ips2_accessor_init_for_current_process(ips2_accessor* accessor, int writable);

/* Opens a live store at base (8-byte aligned) of the given size. */
int ips2_accessor_init_with_store_memory(ips2_accessor* accessor, void* base, size_t size,
                                         int writable);

/* Formats new store memory in the given version (2 or 3) and opens it writable: 4 for an
 * unknown version, 8 for a size the format cannot hold or a misaligned base. */
int ips2_accessor_init_new_store(ips2_accessor* accessor, void* base, size_t size,
                                 uint64_t version);

/* Releases what the accessor holds and zeroes it; a null accessor is ignored. An open
 * transaction is dropped: its writes never become visible. */
void ips2_accessor_close(ips2_accessor* accessor);

/* Initialises out_accessor as a copy of accessor that writes inside one new transaction (it
 * never frees the memory). 26 for a format without transactions, 10 for a read-only
 * accessor, 27 when accessor is itself inside a transaction. */
int ips2_accessor_init_begin_transaction(ips2_accessor* out_accessor,
                                         const ips2_accessor* accessor);
/* The open transaction id, 0 when none. */
int ips2_accessor_get_transaction_id(const ips2_accessor* accessor, uint32_t* out_transaction_id);
/* Commits the open transaction (8 when there is none). */
int ips2_accessor_commit(ips2_accessor* accessor);
/* Commits, then closes the transaction accessor whatever the commit's result. */
int ips2_accessor_commit_and_close(ips2_accessor* accessor);

/* 6 when absent; *out_value is 0 then. */
int ips2_accessor_get_uint64(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                             uint64_t* out_value);
int ips2_accessor_set_uint64(ips2_accessor* accessor, uint32_t key, uint32_t index, uint64_t value);
/* Copies at most buffer_length - 1 bytes of the blob and zero-fills the rest of the buffer, so
 * that it always ends in NUL; *out_length (optional) gets the blob's full length. A buffer
 * length of 0 only reports the length. */
int ips2_accessor_get_blob(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                           char* out_buffer, size_t buffer_length, size_t* out_length);
int ips2_accessor_set_blob(ips2_accessor* accessor, uint32_t key, uint32_t index, const void* data,
                           size_t length);

int ips2_accessor_is_initialized(const ips2_accessor* accessor);

/* The bounds test that every blob access goes through: on success *out_ptr points at
 * base + offset, and the whole range lies in the store's used buffer area. */
int ips2_accessor_internal_get_blob_ptr(const ips2_accessor* accessor, uint32_t offset,
                                        uint32_t length, int for_writing, void** out_ptr,
                                        const char* caller);

/* Supplies the store's base address in place of the OS agent's exported getter, for tests
 * that need a recorded store without the OS agent. Null restores the normal lookup. */
typedef void* (*ips2_base_pointer_getter)(void);
void ips2_set_base_pointer_getter_for_testing(ips2_base_pointer_getter getter);

#ifdef __cplusplus
}
#endif

#endif
