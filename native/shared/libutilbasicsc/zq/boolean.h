/* Parsing of the boolean words true/false, yes/no, on/off and 1/0. */
#ifndef ZQ_BOOLEAN_H
#define ZQ_BOOLEAN_H

#include <zq/cdefs.h>

#include <stdbool.h>
#include <stddef.h>

ZQ_BEGIN_DECLS

enum { ZQ_BOOL_FALSE = 0, ZQ_BOOL_TRUE = 1, ZQ_BOOL_INVALID = 2 };

/* 1 for a true word, 0 for a false word, 2 for anything else (also null or length 0). The
 * whole word must match, ignoring case, surrounding whitespace and trailing NUL bytes. */
int zq_parseBoolean(const char* text, size_t length);
int zq_parseBooleanC(const char* text);

bool zq_isTrue(const char* text, size_t length);
bool zq_isTrueC(const char* text);

ZQ_END_DECLS

#endif
