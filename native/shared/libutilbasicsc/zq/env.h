/*
 * Lookups in an environment block (a null-terminated array of "NAME=value" entries), also for
 * the agent's settings, which may be given with either of two prefixes: "ZQ_" first,
 * "ZEMBO_" second.
 */
#ifndef ZQ_ENV_H
#define ZQ_ENV_H

#include <zq/cdefs.h>

#include <stdbool.h>
#include <stddef.h>

ZQ_BEGIN_DECLS

#define ZQ_ENV_NAME_MAX 128

/* The first entry whose name equals name (exactly, or ignoring ASCII case): its value, or the
 * whole entry with wantEntry. Null when there is none or the block is null. */
const char* zq_env_find(char* const* block, const char* name, bool caseSensitive, bool wantEntry);
/* The value, names compared ignoring case. */
const char* zq_env_get(char* const* block, const char* name);
/* The value of "ZQ_" name, else of "ZEMBO_" name (names cut to ZQ_ENV_NAME_MAX bytes). With
 * rejectEmpty, an empty value of the first variable found gives null. */
const char* zq_env_getPrefixed(char* const* block, const char* name, bool rejectEmpty);
/* The full name of the first of the two variables that exists, in output; else an empty
 * string. Returns output. */
char* zq_env_getPrefixedName(char* const* block, const char* name, char* output, size_t size);

ZQ_END_DECLS

#endif
