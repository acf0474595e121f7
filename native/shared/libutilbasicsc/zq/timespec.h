/* Arithmetic on (seconds, nanoseconds) pairs, normalised when 0 <= nsec < 1,000,000,000. */
#ifndef ZQ_TIMESPEC_H
#define ZQ_TIMESPEC_H

#include <zq/cdefs.h>

#include <stdint.h>

ZQ_BEGIN_DECLS

typedef struct zq_timespec {
    int64_t sec;
    int64_t nsec;
} zq_timespec;

#define ZQ_NANOS_PER_SECOND INT64_C(1000000000)

zq_timespec zq_timespec_normalize(int64_t sec, int64_t nsec);
zq_timespec zq_timespec_add(zq_timespec a, zq_timespec b);
/* -1, 0 or 1 after normalising both. */
int zq_timespec_compare(zq_timespec a, zq_timespec b);
/* Non-negative nanoseconds; negative counts give negative seconds. */
zq_timespec zq_timespec_fromNanoseconds(int64_t nanos);

ZQ_END_DECLS

#endif
