/*
 * Locale-independent character classes of the plain-C layer: one fixed table with a bit per
 * class for each byte value. Bytes 128 and above belong to no class, whatever the locale.
 */
#ifndef ZQ_CHARCLASS_H
#define ZQ_CHARCLASS_H

#include <zq/cdefs.h>

#include <stdbool.h>

ZQ_BEGIN_DECLS

enum {
    ZQ_CC_SPACE = 1 << 0,  /* 9-13 and 32 */
    ZQ_CC_DIGIT = 1 << 1,  /* 0-9 */
    ZQ_CC_XDIGIT = 1 << 2, /* 0-9, a-f, A-F */
    ZQ_CC_GRAPH = 1 << 3,  /* printable, not space: 33-126 */
    ZQ_CC_LOWER = 1 << 4,  /* a-z */
    ZQ_CC_UPPER = 1 << 5   /* A-Z */
};

extern const unsigned char zq_charClass[256];

static inline bool zq_char_is(char c, int classes)
{
    return (zq_charClass[(unsigned char)c] & classes) != 0;
}

static inline bool zq_char_isSpace(char c)
{
    return zq_char_is(c, ZQ_CC_SPACE);
}

/* Folds A-Z only; every other byte is returned unchanged. */
static inline unsigned char zq_char_toLowerAscii(char c)
{
    const unsigned char u = (unsigned char)c;
    return zq_char_is(c, ZQ_CC_UPPER) ? (unsigned char)(u + 32) : u;
}

ZQ_END_DECLS

#endif
