/* The current UTC time as a compact 20-digit text. */
#ifndef ZQ_UTCTIME_H
#define ZQ_UTCTIME_H

#include <zq/cdefs.h>

#include <stdbool.h>

ZQ_BEGIN_DECLS

/*
 * YYYYMMDDhhmmss followed by six digits of microseconds, in one static buffer shared by all
 * callers. Without refresh, a buffer that already holds a text is returned as it is; a failed
 * conversion leaves it empty.
 */
const char* zq_time_compactUtc(bool refresh);

ZQ_END_DECLS

#endif
