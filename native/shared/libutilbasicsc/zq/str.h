/*
 * Small library of the plain-C layer on terminated strings and byte ranges: bounded copies,
 * in-place edits, case-insensitive comparisons and searches. None of them logs.
 *
 * The "i" functions fold case with the C library's tolower; zq_strcasestr folds ASCII only.
 * Sizes are the destination's full size in bytes.
 */
#ifndef ZQ_STR_H
#define ZQ_STR_H

#include <zq/cdefs.h>

#include <stdbool.h>
#include <stddef.h>

ZQ_BEGIN_DECLS

/* Copies the source with its terminator, cut to size and always terminated; a null source
 * gives an empty destination. Returns dest (null stays null). */
char* zq_strlcpy(char* dest, const char* src, size_t size);
/* Appends what fits behind the destination's text; always terminated. Returns dest. */
char* zq_strlcat(char* dest, size_t size, const char* src);
/* Copies at most size - 1 bytes, terminates, and returns the terminator's address; size 0
 * leaves dest alone and returns it. */
char* zq_stpcpy_bounded(char* dest, const char* src, size_t size);
/* Copies at most srcLength bytes (stopping at a NUL) cut to destSize - 1, and terminates.
 * A null dest gives null, a null src an empty dest. */
char* zq_strncpy_bounded(char* dest, size_t destSize, const char* src, size_t srcLength);

/* Replaces *target by a copy of text (a null text changes nothing); frees the old string. */
void zq_str_replace(char** target, const char* text);
/* Puts word and one blank in front of the buffer's text, cutting the old text to fit. */
void zq_str_prepend(const char* word, char* buffer, size_t size);
/* Drops bytes of value 32 and below at both ends in place; returns the first kept byte. */
char* zq_str_trim(char* str);
/* A newly allocated reversed copy, or null. */
char* zq_str_reverseDup(const char* str);
/* Decimal text with its terminator; buffer needs 12 bytes. Returns buffer. */
char* zq_itoa(int value, char* buffer);

/* Two null pointers are equal. */
bool zq_str_iequals(const char* a, const char* b);
bool zq_str_endsWith(const char* str, const char* suffix);
bool zq_str_iendsWith(const char* str, const char* suffix);
bool zq_str_istartsWith(const char* str, const char* prefix);
/* First occurrence ignoring case; an empty needle is found at the start. */
const char* zq_str_istrstr(const char* haystack, const char* needle);
/* The same with ASCII folding. */
const char* zq_strcasestr(const char* haystack, const char* needle);
/* First occurrence of needle in the range; an empty needle is found at the start. */
const void* zq_memmem(const void* haystack, size_t haystackLength, const void* needle,
                      size_t needleLength);
/* Last occurrence; empty needles and empty ranges are never found. */
const void* zq_memrmem(const void* haystack, size_t haystackLength, const void* needle,
                       size_t needleLength);

ZQ_END_DECLS

#endif
