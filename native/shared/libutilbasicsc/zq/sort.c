#include <zq/sort.h>

#include <stdbool.h>
#include <stdint.h>

/* Quicksort with three-way partitioning (Bentley and McIlroy, "Engineering a sort function"),
 * the form the BSD C libraries ship. */

static inline void swapBytes(char* a, char* b, size_t n, bool wide)
{
    if (wide) {
        uint64_t* pa = (uint64_t*)(void*)a;
        uint64_t* pb = (uint64_t*)(void*)b;
        for (size_t i = n / sizeof(uint64_t); i > 0; --i, ++pa, ++pb) {
            const uint64_t t = *pa;
            *pa = *pb;
            *pb = t;
        }
    } else {
        for (; n > 0; --n, ++a, ++b) {
            const char t = *a;
            *a = *b;
            *b = t;
        }
    }
}

static inline char* median3(char* a, char* b, char* c, zq_CompareFn compare)
{
    return compare(a, b) < 0 ? (compare(b, c) < 0 ? b : (compare(a, c) < 0 ? c : a))
                             : (compare(b, c) > 0 ? b : (compare(a, c) < 0 ? a : c));
}

static void insertionSort(char* base, size_t count, size_t size, bool wide, zq_CompareFn compare)
{
    char* const end = base + count * size;
    for (char* pm = base + size; pm < end; pm += size) {
        for (char* pl = pm; pl > base && compare(pl - size, pl) > 0; pl -= size) {
            swapBytes(pl, pl - size, size, wide);
        }
    }
}

static inline size_t minSize(size_t a, size_t b)
{
    return a < b ? a : b;
}

void zq_qsort(void* base, size_t count, size_t size, zq_CompareFn compare)
{
    if (count < 2 || size == 0) {
        return;
    }
    char* a = (char*)base;
    size_t n = count;
    /* Both ranges of a partition start at multiples of the element size from base. */
    const bool wide = (uintptr_t)base % sizeof(uint64_t) == 0 && size % sizeof(uint64_t) == 0;

    for (;;) {
        if (n < 7) {
            insertionSort(a, n, size, wide, compare);
            return;
        }
        char* pm = a + (n / 2) * size;
        if (n > 7) {
            char* pl = a;
            char* pn = a + (n - 1) * size;
            if (n > 40) {
                const size_t d = (n / 8) * size;
                pl = median3(pl, pl + d, pl + 2 * d, compare);
                pm = median3(pm - d, pm, pm + d, compare);
                pn = median3(pn - 2 * d, pn - d, pn, compare);
            }
            pm = median3(pl, pm, pn, compare);
        }
        swapBytes(a, pm, size, wide);

        /* Invariant: [a+size, pa) and (pd, end) equal the pivot, [pa, pb) is less, (pc, pd]
         * is greater. */
        char* pa = a + size;
        char* pb = pa;
        char* pc = a + (n - 1) * size;
        char* pd = pc;
        bool swapped = false;
        for (;;) {
            int r;
            while (pb <= pc && (r = compare(pb, a)) <= 0) {
                if (r == 0) {
                    swapped = true;
                    swapBytes(pa, pb, size, wide);
                    pa += size;
                }
                pb += size;
            }
            while (pb <= pc && (r = compare(pc, a)) >= 0) {
                if (r == 0) {
                    swapped = true;
                    swapBytes(pc, pd, size, wide);
                    pd -= size;
                }
                pc -= size;
            }
            if (pb > pc) {
                break;
            }
            swapBytes(pb, pc, size, wide);
            swapped = true;
            pb += size;
            pc -= size;
        }
        if (!swapped) {
            /* Already in order around the pivot: likely sorted input. */
            insertionSort(a, n, size, wide, compare);
            return;
        }

        /* Move the equal runs from both ends into the middle. */
        char* const pn = a + n * size;
        size_t d1 = minSize((size_t)(pa - a), (size_t)(pb - pa));
        if (d1 > 0) {
            swapBytes(a, pb - d1, d1, wide);
        }
        d1 = minSize((size_t)(pd - pc), (size_t)(pn - pd) - size);
        if (d1 > 0) {
            swapBytes(pb, pn - d1, d1, wide);
        }

        const size_t left = (size_t)(pb - pa);
        const size_t right = (size_t)(pd - pc);
        /* Recurse into the smaller part and loop on the larger one: the stack then holds at
         * most log2(count) frames, whatever the input. */
        if (left <= right) {
            if (left > size) {
                zq_qsort(a, left / size, size, compare);
            }
            if (right <= size) {
                return;
            }
            a = pn - right;
            n = right / size;
        } else {
            if (right > size) {
                zq_qsort(pn - right, right / size, size, compare);
            }
            if (left <= size) {
                return;
            }
            n = left / size;
        }
    }
}
