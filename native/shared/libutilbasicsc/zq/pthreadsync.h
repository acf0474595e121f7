/*
 * Thin wrappers over pthread mutexes and condition variables. Conditions made by
 * zq_sync_condInit measure their timed waits on CLOCK_MONOTONIC, so wall-clock jumps neither
 * shorten nor stretch a wait. The functions return the pthread status (0 on success) and leave
 * turning it into an exception to the C++ layer; destroy, signal and broadcast never report.
 */
#ifndef ZQ_PTHREADSYNC_H
#define ZQ_PTHREADSYNC_H

#include <zq/cdefs.h>
#include <zq/timespec.h>

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

ZQ_BEGIN_DECLS

int zq_sync_mutexLock(pthread_mutex_t* mutex);
int zq_sync_mutexUnlock(pthread_mutex_t* mutex);
void zq_sync_mutexDestroy(pthread_mutex_t* mutex);

/* Initialises the condition on the monotonic clock; the first failing step's status. */
int zq_sync_condInit(pthread_cond_t* cond);
void zq_sync_condDestroy(pthread_cond_t* cond);
void zq_sync_condSignal(pthread_cond_t* cond);
void zq_sync_condBroadcast(pthread_cond_t* cond);

/* The caller holds the mutex. */
int zq_sync_condWait(pthread_cond_t* cond, pthread_mutex_t* mutex);

/* Waits until the monotonic deadline: 0 when woken, ETIMEDOUT when the deadline passed,
 * any other value is an error. */
int zq_sync_condWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadlineSec,
                          int64_t deadlineNsec);

/* Waits at most the duration; statuses as zq_sync_condWaitUntil, and an errno value when the
 * monotonic clock cannot be read. A duration too long to express never times out. */
int zq_sync_condWaitFor(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t nanos);

/* The deadline `nanos` after `now`. Saturates at (INT64_MAX, 999999999) when the sum does not
 * fit, and then sets *saturated (when given). */
zq_timespec zq_sync_deadlineAfter(zq_timespec now, int64_t nanos, bool* saturated);

ZQ_END_DECLS

#endif
