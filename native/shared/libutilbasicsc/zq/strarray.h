/*
 * Arrays of strings ended by a null pointer. The arrays built here are single blocks: the
 * pointer array first, then the terminated strings it points to, so one free() releases all.
 *
 * Splitting: a text of length 0 counts as terminated - by a NUL when the separator is not NUL,
 * by two NULs in a row when it is. The first piece starts at the first byte (empty when that
 * is a separator); a separator at the very end starts no further piece.
 */
#ifndef ZQ_STRARRAY_H
#define ZQ_STRARRAY_H

#include <zq/alloc.h>
#include <zq/cdefs.h>

#include <stdbool.h>
#include <stddef.h>

ZQ_BEGIN_DECLS

/* Builds the array inside the caller's buffer (aligned for pointers); null when it does not
 * fit. */
char** zq_str_splitInto(const char* text, size_t length, void* buffer, size_t bufferSize,
                        char separator);

/* One block from the allocator; null when the allocation or the split fails. */
char** zq_str_splitWith(const char* text, size_t length, char separator, zq_Allocator allocator);
char** zq_str_split(const char* text, size_t length, char separator);
char** zq_str_splitNul(const char* text, size_t length, zq_Allocator allocator);
/* zq_str_splitInto at NUL into the buffer, or with the default allocator without one. */
char** zq_str_splitNulInto(void* buffer, size_t bufferSize, const char* text, size_t length);

/* A copy of the array in one block; null gives null. */
char** zq_strarray_dup(char* const* array);

/* The element behind the first (last) element equal to key, or null. Elements are compared one
 * at a time, so values are compared as keys too. */
const char* zq_strarray_valueAfter(char* const* array, const char* key);
const char* zq_strarray_valueAfterLast(char* const* array, const char* key);

/* The rest of the first element that begins with prefix, or null. */
const char* zq_strarray_findPrefixed(char* const* array, const char* prefix, bool caseSensitive);
const char* zq_strarray_findPrefixedExact(char* const* array, const char* prefix);

ZQ_END_DECLS

#endif
