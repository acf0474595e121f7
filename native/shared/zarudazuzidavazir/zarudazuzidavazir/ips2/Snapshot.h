/*
 * Readers and snapshots of the in-process store. A reader fetches bytes of a store from memory
 * or from a stream (another process's memory file); a snapshot is a private, consistent copy
 * of a store taken through a reader, which an accessor then reads without touching the store.
 * Every function returns one of the ips2_result codes.
 */
#ifndef ZARUDAZUZIDAVAZIR_IPS2_SNAPSHOT_H
#define ZARUDAZUZIDAVAZIR_IPS2_SNAPSHOT_H

#include <zarudazuzidavazir/ips2/Accessor.h>

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ips2_format_handler;
struct ips2_discovery_result;

typedef struct ips2_reader {
    /* Readable bytes, from offset 0. */
    uint32_t limit;
    FILE* stream;
    const uint8_t* address;
    int64_t stream_offset;
    int (*read)(const struct ips2_reader* reader, uint32_t offset, void* destination,
                uint32_t length);
} ips2_reader;

/* A heap block, 8-byte aligned, owned by the record until handed to an accessor. */
typedef struct ips2_snapshot {
    uint8_t* data;
    uint32_t size;
} ips2_snapshot;

int ips2_reader_init_memory_reader(ips2_reader* out_reader, const void* address, uint32_t size);
int ips2_reader_init_snapshot_reader(ips2_reader* out_reader, const ips2_snapshot* snapshot);
int ips2_reader_init_stream_reader(ips2_reader* out_reader, FILE* stream, int64_t stream_offset,
                                   uint32_t size);
int ips2_reader_init_discovery_result_reader(ips2_reader* out_reader,
                                             const struct ips2_discovery_result* result);
/* The read operations of memory and stream readers. A length of 0 reads nothing. */
int ips2_reader_read_memcpy(const ips2_reader* reader, uint32_t offset, void* destination,
                            uint32_t length);
int ips2_reader_read_stream(const ips2_reader* reader, uint32_t offset, void* destination,
                            uint32_t length);

/* Reads the 16-byte header: 5 without the magic (either case), 4 for an unknown version when
 * a handler is asked for. */
int ips2_get_store_version_from_reader(const ips2_reader* reader, uint64_t* out_version,
                                       const struct ips2_format_handler** out_handler);
int ips2_get_store_version_from_snapshot(const ips2_snapshot* snapshot, uint64_t* out_version,
                                         const struct ips2_format_handler** out_handler);

int ips2_snapshot_init_from_reader(ips2_snapshot* out_snapshot, const ips2_reader* reader,
                                   uint32_t flags);
/* Finds the store of process pid and copies it. 1 when the process has no readable store. */
int ips2_snapshot_init_from_process(ips2_snapshot* out_snapshot, int pid, uint32_t flags);
void ips2_snapshot_free(ips2_snapshot* snapshot);
/* Grows (or shrinks) the block to size bytes; the handlers' snapshot code uses it. */
int ips2_snapshot_internal_realloc(ips2_snapshot* snapshot, uint32_t size, const char* caller);

/* Opens a snapshot read-only (kind 5). On success the accessor owns the block and the snapshot
 * is emptied; on failure the snapshot stays with the caller. */
int ips2_accessor_init_with_snapshot(ips2_accessor* accessor, ips2_snapshot* snapshot);
/* A new accessor on a snapshot of process pid's store; null on failure. */
int ips2_accessor_create_with_snapshot_from_process(ips2_accessor** out_accessor_ptr, int pid,
                                                    uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
