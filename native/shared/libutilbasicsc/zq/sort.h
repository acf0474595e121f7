/*
 * In-place sort of the plain-C layer with the interface of the C library's qsort, so that the
 * order of equal-comparing elements, and whatever is derived from it, does not depend on the
 * C library. Not stable.
 */
#ifndef ZQ_SORT_H
#define ZQ_SORT_H

#include <zq/cdefs.h>

#include <stddef.h>

ZQ_BEGIN_DECLS

typedef int (*zq_CompareFn)(const void* a, const void* b);

/* Sorts count elements of size bytes at base; compare returns < 0, 0 or > 0 like qsort's. */
void zq_qsort(void* base, size_t count, size_t size, zq_CompareFn compare);

ZQ_END_DECLS

#endif
