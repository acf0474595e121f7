#include <basics/sync/PthreadSync.h>

#include <basics/sync/MutexGuard.h>

#include <zq/pthreadsync.h>

#include <cerrno>
#include <system_error>

namespace basics::sync {

namespace {

bool timedOut(int status)
{
    if (status == ETIMEDOUT) {
        return true;
    }
    throwIfError(status);
    return false;
}

} // namespace

void throwIfError(int status)
{
    if (status != 0) [[unlikely]] {
        throw std::system_error(status, std::system_category());
    }
}

void mutexLock(pthread_mutex_t& mutex)
{
    throwIfError(zq_sync_mutexLock(&mutex));
}

void mutexUnlock(pthread_mutex_t& mutex)
{
    throwIfError(zq_sync_mutexUnlock(&mutex));
}

void mutexDestroy(pthread_mutex_t& mutex) noexcept
{
    zq_sync_mutexDestroy(&mutex);
}

void condInit(pthread_cond_t& cond)
{
    throwIfError(zq_sync_condInit(&cond));
}

void condDestroy(pthread_cond_t& cond) noexcept
{
    zq_sync_condDestroy(&cond);
}

void condSignal(pthread_cond_t& cond) noexcept
{
    zq_sync_condSignal(&cond);
}

void condBroadcast(pthread_cond_t& cond) noexcept
{
    zq_sync_condBroadcast(&cond);
}

void condWait(pthread_cond_t& cond, MutexGuard& lock)
{
    throwIfError(zq_sync_condWait(&cond, &lock.mutex()));
}

bool condWaitUntil(pthread_cond_t& cond, pthread_mutex_t& mutex, std::int64_t deadlineSeconds,
                   std::int64_t deadlineNanos)
{
    return timedOut(zq_sync_condWaitUntil(&cond, &mutex, deadlineSeconds, deadlineNanos));
}

bool condWaitFor(pthread_cond_t& cond, MutexGuard& lock, std::int64_t nanos)
{
    // The C layer reports an unreadable clock as its errno, and maps the saturated deadline's
    // time-out to a wake-up.
    return timedOut(zq_sync_condWaitFor(&cond, &lock.mutex(), nanos));
}

} // namespace basics::sync
