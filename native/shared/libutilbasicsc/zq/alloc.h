/*
 * Allocation wrappers that remember, per thread, that an allocation failed, so a caller can
 * later tell "not found" from "out of memory" after a null result.
 */
#ifndef ZQ_ALLOC_H
#define ZQ_ALLOC_H

#include <zq/cdefs.h>

#include <stdbool.h>
#include <stddef.h>

ZQ_BEGIN_DECLS

/* Memory an allocator hands out must be releasable with free(): the splitting functions free
 * it that way on their failure paths. */
typedef struct zq_Allocator {
    void* (*alloc)(size_t size, void* user);
    void (*release)(void* memory, void* user);
    void* user;
} zq_Allocator;

void* zq_malloc(size_t size);
void zq_free(void* memory);

/* Fills the default allocator: zq_malloc and zq_free without user data. */
void zq_allocator_default(zq_Allocator* allocator);

/* A copy of the terminated text from the allocator; null when the allocation fails. */
char* zq_strdup_with(const char* text, zq_Allocator allocator);

/* Returns the pointer; a null pointer marks the calling thread's allocation as failed. */
void* zq_note_alloc(void* pointer);
/* The same for mmap results, whose failure value is MAP_FAILED. */
void* zq_note_map(void* pointer);

bool zq_alloc_failed(void);
void zq_alloc_clearFailed(void);

ZQ_END_DECLS

#endif
