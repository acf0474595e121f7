#include <basics/thread/ThreadId.h>

#include <zq/threadid.h>

namespace basics::thread {

pthread_t self() noexcept
{
    return zq_thread_self();
}

std::int64_t gettid() noexcept
{
    return zq_thread_gettid();
}

} // namespace basics::thread
