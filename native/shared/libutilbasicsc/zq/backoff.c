#define _GNU_SOURCE
#include <zq/backoff.h>

#include <zq/timespec.h>

#include <errno.h>
#include <sched.h>
#include <time.h>

enum { PAUSE_ATTEMPTS = 32, YIELD_ATTEMPTS_END = 40, BACKOFF_SLEEP_US = 1000 };

void zq_spin_backoff(unsigned int attempt)
{
    if (attempt < PAUSE_ATTEMPTS) {
        zq_cpu_relax();
    } else if (attempt < YIELD_ATTEMPTS_END) {
        sched_yield();
    } else {
        zq_sleep_us(BACKOFF_SLEEP_US);
    }
}

void zq_yield(void)
{
    sched_yield();
}

static struct timespec fromMicros(int64_t micros)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(micros / 1000000);
    ts.tv_nsec = (long)(micros % 1000000) * 1000L;
    return ts;
}

static bool isLonger(const struct timespec* a, const struct timespec* b)
{
    return a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec > b->tv_nsec);
}

/* Last resort: keep sleeping the remainder nanosleep reports for as long as it is interrupted. */
static void sleepRemainder(struct timespec remaining)
{
    struct timespec next;
    while (nanosleep(&remaining, &next) != 0 && errno == EINTR) {
        remaining = next;
    }
}

void zq_sleep_us(int64_t micros)
{
    if (micros <= 0) {
        return;
    }
    const struct timespec requested = fromMicros(micros);
    struct timespec remaining = requested;
    if (nanosleep(&requested, &remaining) == 0 || errno != EINTR) {
        return;
    }
    if (isLonger(&remaining, &requested)) {
        remaining = requested;
    }

    /* Sleeping to an absolute monotonic deadline keeps a stream of signals from stretching
     * the sleep, as restarting relative sleeps would. */
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        sleepRemainder(remaining);
        return;
    }
    zq_timespec deadline = zq_timespec_add((zq_timespec){now.tv_sec, now.tv_nsec},
                                           (zq_timespec){remaining.tv_sec, remaining.tv_nsec});
    struct timespec resolution;
    if (clock_getres(CLOCK_MONOTONIC, &resolution) == 0) {
        deadline = zq_timespec_add(deadline, (zq_timespec){resolution.tv_sec, resolution.tv_nsec});
    }
    const struct timespec until = {(time_t)deadline.sec, (long)deadline.nsec};
    int rc;
    while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL)) == EINTR) {
    }
    if (rc != 0) {
        sleepRemainder(remaining);
    }
}

bool zq_sleep_us_once(int64_t micros)
{
    if (micros <= 0) {
        return true;
    }
    const struct timespec requested = fromMicros(micros);
    return !(nanosleep(&requested, NULL) != 0 && errno == EINTR);
}
