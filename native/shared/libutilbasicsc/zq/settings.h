/*
 * How the plain-C layer reads its own settings (ZQ_FAST_ASSERT) from the environment.
 *
 * The agent reads settings through its environment lookup in the utility library, which also
 * sees the environment that the in-process store recorded for this process. That lookup is
 * C++ and sits above this layer, so it is installed here at start-up with
 * zq_settings_setGetenv; until then (and after setting null) the C library's getenv answers.
 */
#ifndef ZQ_SETTINGS_H
#define ZQ_SETTINGS_H

#include <zq/cdefs.h>

ZQ_BEGIN_DECLS

typedef const char* (*zq_GetenvFn)(const char* name);

/* The value of the variable, or null when it is not set. */
const char* zq_settings_getenv(const char* name);

/* Installs the lookup used by zq_settings_getenv; null restores getenv. */
void zq_settings_setGetenv(zq_GetenvFn lookup);

ZQ_END_DECLS

#endif
