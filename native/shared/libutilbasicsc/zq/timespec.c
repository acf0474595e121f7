#include <zq/timespec.h>

zq_timespec zq_timespec_normalize(int64_t sec, int64_t nsec)
{
    if (nsec >= 0 && nsec < ZQ_NANOS_PER_SECOND) {
        return (zq_timespec){sec, nsec};
    }
    if (nsec >= ZQ_NANOS_PER_SECOND && nsec < 2 * ZQ_NANOS_PER_SECOND) {
        return (zq_timespec){sec + 1, nsec - ZQ_NANOS_PER_SECOND};
    }
    if (nsec < 0 && nsec > -ZQ_NANOS_PER_SECOND) {
        return (zq_timespec){sec - 1, nsec + ZQ_NANOS_PER_SECOND};
    }
    sec += nsec / ZQ_NANOS_PER_SECOND;
    nsec %= ZQ_NANOS_PER_SECOND;
    if (nsec < 0) {
        nsec += ZQ_NANOS_PER_SECOND;
        sec -= 1;
    }
    return (zq_timespec){sec, nsec};
}

zq_timespec zq_timespec_add(zq_timespec a, zq_timespec b)
{
    a = zq_timespec_normalize(a.sec, a.nsec);
    b = zq_timespec_normalize(b.sec, b.nsec);
    return zq_timespec_normalize(a.sec + b.sec, a.nsec + b.nsec);
}

int zq_timespec_compare(zq_timespec a, zq_timespec b)
{
    a = zq_timespec_normalize(a.sec, a.nsec);
    b = zq_timespec_normalize(b.sec, b.nsec);
    if (a.sec != b.sec) {
        return a.sec < b.sec ? -1 : 1;
    }
    if (a.nsec != b.nsec) {
        return a.nsec < b.nsec ? -1 : 1;
    }
    return 0;
}

zq_timespec zq_timespec_fromNanoseconds(int64_t nanos)
{
    return zq_timespec_normalize(0, nanos);
}
