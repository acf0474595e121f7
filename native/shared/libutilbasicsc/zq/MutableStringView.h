/*
 * A view of text owned by someone else: two pointers, no terminator, any byte values. The
 * zq_msv_ functions compare, search, trim, unquote and unescape views without allocating and
 * return views into the same buffer; only zq_msv_unescape writes (in place).
 *
 * A view is valid when both pointers are null (the null view) or both are set and end is not
 * below begin. While fast assertions are on, passing an invalid view aborts.
 */
#ifndef ZQ_MUTABLESTRINGVIEW_H
#define ZQ_MUTABLESTRINGVIEW_H

#include <zq/cdefs.h>

#include <stdbool.h>
#include <stddef.h>

ZQ_BEGIN_DECLS

typedef struct zq_MutableStringView {
    char* begin;
    char* end; /* one past the last byte */
} zq_MutableStringView;

static inline size_t zq_msv_length(zq_MutableStringView sv)
{
    return (size_t)(sv.end - sv.begin);
}

bool zq_msv_isValid(zq_MutableStringView sv);

/* From the first byte up to the terminator; null gives the null view. */
zq_MutableStringView zq_msv_fromCString(char* str);

/* Same length and same bytes; views of equal length at the same address are equal at once. */
bool zq_msv_equals(zq_MutableStringView sv1, zq_MutableStringView sv2);
/* As zq_msv_equals, folding only the ASCII letters A-Z. */
bool zq_msv_iequals(zq_MutableStringView sv1, zq_MutableStringView sv2);

/* First whitespace byte (9-13, 32), or sv.end. */
char* zq_msv_findFirstWhitespace(zq_MutableStringView sv);
/* First whitespace byte or delimiter, or sv.end. */
char* zq_msv_findFirstWhitespaceOrDelimiter(zq_MutableStringView sv, char delimiter);

zq_MutableStringView zq_msv_trimLeft(zq_MutableStringView sv);
zq_MutableStringView zq_msv_trimRight(zq_MutableStringView sv);
zq_MutableStringView zq_msv_trim(zq_MutableStringView sv);

/* Drops one pair of enclosing double quotes, if there is one. */
zq_MutableStringView zq_msv_unquote(zq_MutableStringView sv);

/*
 * Rewrites the view in place and returns it with its new end. `pairs` is a terminated string
 * of two-byte pairs (byte after the escape, its replacement), ending at the first pair with a
 * NUL. An escape followed by a byte of no pair, or as the last byte, stays as it is. Nothing
 * is terminated; the bytes between the new and the old end keep their contents.
 */
zq_MutableStringView zq_msv_unescape(zq_MutableStringView sv, char escape, const char* pairs);

ZQ_END_DECLS

#endif
