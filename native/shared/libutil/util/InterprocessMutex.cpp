/*
 * Wraps a pthread mutex that is set up as process-shared and robust, so that several processes can
 * guard shared memory with it. The locking methods pass the pthread result code to taken(), which
 * turns it into false for an ordinary acquisition, true after a holder's death, or an exception.
 * The try and timed variants first filter out the code that means "not acquired" and answer
 * nullopt for it.
 */
#include <util/InterprocessMutex.h>

#include <util/ErrnoException.h>
#include <util/Result.h>
#include <zq/pthreadsync.h>

#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

namespace util {

static_assert(std::is_standard_layout_v<InterprocessMutex>,
              "lives in shared memory mapped at different addresses");

namespace {

std::string errnoMessage(const char* call, int result)
{
    return std::string(call) + " failed: " + errorNumberText(result) + " (" +
           std::to_string(result) + ")";
}

// Thrown plainly: the call's name says where, and these are caught close by.
void check(const char* call, int result)
{
    if (result != 0) [[unlikely]] {
        throw ErrnoException(errnoMessage(call, result));
    }
}

// Destroys the attribute object however the mutex set-up ends.
class MutexAttributes {
public:
    // When this throws, the destructor does not run, so an attribute object that was not
    // initialised is not destroyed.
    MutexAttributes() { check("pthread_mutexattr_init", pthread_mutexattr_init(&m_attributes)); }
    ~MutexAttributes() { pthread_mutexattr_destroy(&m_attributes); }

    MutexAttributes(const MutexAttributes&) = delete;
    MutexAttributes& operator=(const MutexAttributes&) = delete;

    pthread_mutexattr_t* get() noexcept { return &m_attributes; }

private:
    pthread_mutexattr_t m_attributes;
};

} // namespace

InterprocessMutex::InterprocessMutex() : m_creatorProcessId(static_cast<std::int32_t>(getpid()))
{
    // Both attributes must be set before pthread_mutex_init reads them. The object is needed only
    // for that call and goes away at the end of the constructor.
    MutexAttributes attributes;
    check("pthread_mutexattr_setpshared",
          pthread_mutexattr_setpshared(attributes.get(), PTHREAD_PROCESS_SHARED));
    check("pthread_mutexattr_setrobust",
          pthread_mutexattr_setrobust(attributes.get(), PTHREAD_MUTEX_ROBUST));
    check("pthread_mutex_init", pthread_mutex_init(&m_mutex, attributes.get()));
}

InterprocessMutex::~InterprocessMutex()
{
    pthread_mutex_destroy(&m_mutex);
}

bool InterprocessMutex::lock()
{
    return taken(pthread_mutex_lock(&m_mutex), "pthread_mutex_lock");
}

std::optional<bool> InterprocessMutex::tryLock()
{
    const int result = pthread_mutex_trylock(&m_mutex);
    if (result == EBUSY) {
        return std::nullopt;
    }
    return taken(result, "pthread_mutex_trylock");
}

std::optional<bool> InterprocessMutex::lockUntil(const timespec& realtimeDeadline)
{
    int result;
    do {
        // The deadline is absolute, so a repeated call does not lengthen the total wait.
        result = pthread_mutex_timedlock(&m_mutex, &realtimeDeadline);
    } while (result == EINTR);
    if (result == ETIMEDOUT) {
        return std::nullopt;
    }
    return taken(result, "pthread_mutex_timedlock");
}

std::optional<bool> InterprocessMutex::lockFor(std::int64_t nanos)
{
    timespec now{};
    // Unlike the pthread calls, clock_gettime answers -1 and leaves the reason in errno, so its
    // result is translated into the error number that check() expects.
    check("clock_gettime", ::clock_gettime(CLOCK_REALTIME, &now) == 0 ? 0 : errno);
    const zq_timespec deadline = zq_sync_deadlineAfter({now.tv_sec, now.tv_nsec}, nanos, nullptr);
    return lockUntil(timespec{static_cast<time_t>(deadline.sec), static_cast<long>(deadline.nsec)});
}

bool InterprocessMutex::taken(int result, const char* call)
{
    if (result == EOWNERDEAD) {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer records a timed or tried lock only when the call returns 0.
        if (call != std::string_view("pthread_mutex_lock")) {
            __tsan_mutex_pre_lock(&m_mutex, 0);
            __tsan_mutex_post_lock(&m_mutex, 0, 0);
        }
#endif
        // We hold the mutex now. Keeping it while the caller repairs the data leaves nobody a
        // chance to see that data unrepaired and unwarned.
        const int consistent = pthread_mutex_consistent(&m_mutex);
        if (consistent != 0) [[unlikely]] {
            // The exception tells the caller that it does not hold the mutex, so the mutex is
            // released first. Unlocking a robust mutex that was not made consistent leaves it
            // unrecoverable, and later lock attempts fail.
            pthread_mutex_unlock(&m_mutex);
            check("pthread_mutex_consistent", consistent);
        }
        return true;
    }
    check(call, result);
    return false;
}

void InterprocessMutex::unlock() noexcept
{
    pthread_mutex_unlock(&m_mutex);
}

} // namespace util
