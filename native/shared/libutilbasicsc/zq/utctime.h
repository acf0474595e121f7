/* UTC calendar arithmetic, and the current UTC time as a compact 20-digit text. */
#ifndef ZQ_UTCTIME_H
#define ZQ_UTCTIME_H

#include <zq/cdefs.h>

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

ZQ_BEGIN_DECLS

/*
 * The UTC calendar fields of seconds since the epoch, as gmtime_r gives them (tm_zone "GMT"),
 * by arithmetic alone: gmtime_r, timegm and localtime_r take the C library's time-zone lock,
 * and a child forked while one of the agent's threads holds it waits for good at its first
 * time conversion. False, leaving out alone, when the year does not fit tm_year.
 */
bool zq_time_utcFields(int64_t seconds, struct tm* out);

/*
 * Seconds since the epoch of calendar fields read as UTC, as timegm reads them: months outside
 * 0..11 carry into the year, and days, hours, minutes and seconds outside their ranges carry
 * too. tm_wday, tm_yday and tm_isdst are not read, and the fields are not changed.
 */
int64_t zq_time_utcSeconds(const struct tm* fields);

/*
 * YYYYMMDDhhmmss followed by six digits of microseconds, in one static buffer shared by all
 * callers. Without refresh, a buffer that already holds a text is returned as it is; a failed
 * conversion leaves it empty.
 */
const char* zq_time_compactUtc(bool refresh);

ZQ_END_DECLS

#endif
