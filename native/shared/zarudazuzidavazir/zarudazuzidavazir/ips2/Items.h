/*
 * Item reads for callers that keep no accessor of their own: an accessor on the heap, and a
 * blob copied into a buffer of the caller's allocator.
 */
#ifndef ZARUDAZUZIDAVAZIR_IPS2_ITEMS_H
#define ZARUDAZUZIDAVAZIR_IPS2_ITEMS_H

#include <zarudazuzidavazir/ips2/Accessor.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ips2_allocator {
    void* (*allocate)(size_t size);
    void (*free)(void* data);
} ips2_allocator;

/* {malloc, free}. */
extern const ips2_allocator ips2_default_allocator;

/* An accessor on the current process's store, in *out (freed with ips2_accessor_destroy).
 * 0, 7 for a null out, 21 when memory is exhausted, or the code of
 * ips2_accessor_init_for_current_process (1 when the process has no store); *out stays null
 * on failure. */
int ips2_accessor_create_for_current_process(ips2_accessor** out, int writable);

/* Closes and frees an accessor of ips2_accessor_create_for_current_process; null is ignored. */
void ips2_accessor_destroy(ips2_accessor* accessor);

/* Copies the blob item into a new buffer from the allocator, one byte longer than the item and
 * terminated there. 0, 9 (accessor not initialised), 7 (a null parameter), 6 (no such item),
 * 21 (allocation failed) or 24 (an item of length -1). *out_buffer stays null on failure. */
int ips2_accessor_get_blob_alloc(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                                 char** out_buffer, size_t* out_length,
                                 const ips2_allocator* allocator);

#ifdef __cplusplus
}
#endif

#endif
