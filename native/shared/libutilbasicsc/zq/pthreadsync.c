#define _GNU_SOURCE
#include <zq/pthreadsync.h>

#include <errno.h>
#include <time.h>

int zq_sync_mutexLock(pthread_mutex_t* mutex)
{
    return pthread_mutex_lock(mutex);
}

int zq_sync_mutexUnlock(pthread_mutex_t* mutex)
{
    return pthread_mutex_unlock(mutex);
}

void zq_sync_mutexDestroy(pthread_mutex_t* mutex)
{
    (void)pthread_mutex_destroy(mutex);
}

int zq_sync_condInit(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) {
        return rc;
    }
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) {
        rc = pthread_cond_init(cond, &attr);
    }
    (void)pthread_condattr_destroy(&attr);
    return rc;
}

void zq_sync_condDestroy(pthread_cond_t* cond)
{
    (void)pthread_cond_destroy(cond);
}

void zq_sync_condSignal(pthread_cond_t* cond)
{
    (void)pthread_cond_signal(cond);
}

void zq_sync_condBroadcast(pthread_cond_t* cond)
{
    (void)pthread_cond_broadcast(cond);
}

int zq_sync_condWait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    return pthread_cond_wait(cond, mutex);
}

int zq_sync_condWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadlineSec,
                          int64_t deadlineNsec)
{
    const struct timespec deadline = {(time_t)deadlineSec, (long)deadlineNsec};
    return pthread_cond_timedwait(cond, mutex, &deadline);
}

zq_timespec zq_sync_deadlineAfter(zq_timespec now, int64_t nanos, bool* saturated)
{
    const int64_t seconds = nanos / ZQ_NANOS_PER_SECOND;
    if (now.sec >= 0 && seconds >= INT64_MAX - now.sec) {
        if (saturated) {
            *saturated = true;
        }
        return (zq_timespec){INT64_MAX, ZQ_NANOS_PER_SECOND - 1};
    }
    if (saturated) {
        *saturated = false;
    }
    zq_timespec deadline = {now.sec + seconds, now.nsec + nanos % ZQ_NANOS_PER_SECOND};
    if (deadline.nsec >= ZQ_NANOS_PER_SECOND) {
        deadline.sec += 1;
        deadline.nsec -= ZQ_NANOS_PER_SECOND;
    } else if (deadline.nsec < 0) {
        /* A negative duration must give a deadline in the past, not an invalid one. */
        deadline.sec -= 1;
        deadline.nsec += ZQ_NANOS_PER_SECOND;
    }
    return deadline;
}

int zq_sync_condWaitFor(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t nanos)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return errno;
    }
    bool saturated = false;
    const zq_timespec deadline =
        zq_sync_deadlineAfter((zq_timespec){now.tv_sec, now.tv_nsec}, nanos, &saturated);
    const int rc = zq_sync_condWaitUntil(cond, mutex, deadline.sec, deadline.nsec);
    /* A saturated deadline lies beyond any clock: such a wait cannot time out. */
    return saturated && rc == ETIMEDOUT ? 0 : rc;
}
