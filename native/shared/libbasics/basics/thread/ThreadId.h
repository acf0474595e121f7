#pragma once

#include <pthread.h>

#include <cstdint>

namespace basics::thread {

/// The calling thread's pthread handle.
pthread_t self() noexcept;

/// The calling thread's kernel thread id; the process id when the thread-id call fails; -1 with
/// errno set when both fail.
std::int64_t gettid() noexcept;

} // namespace basics::thread
