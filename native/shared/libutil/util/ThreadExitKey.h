#pragma once

#include <pthread.h>

namespace util {

/// A thread-specific key made at the first call, one per destructor: the destructor runs when a
/// thread that set a non-null value under the key ends (with that value), and for no other
/// thread. A thread-local object with a destructor would do the same, but registering it costs
/// each new thread a search through every loaded object under the dynamic linker's lock (a
/// server that runs each request on a thread of its own pays it per request). Null: no key
/// could be made. The key is never deleted: threads may end until the process does.
template <void (*Destructor)(void*) noexcept>
const pthread_key_t* threadExitKey() noexcept
{
    static pthread_key_t key;
    static const bool made = ::pthread_key_create(&key, Destructor) == 0;
    return made ? &key : nullptr;
}

/// Arms the destructor's key for the calling thread with the value (not null): true when it
/// will run at the thread's end, false when no key could be made or the value not set.
template <void (*Destructor)(void*) noexcept>
bool runAtThreadExit(void* value) noexcept
{
    const pthread_key_t* key = threadExitKey<Destructor>();
    return key != nullptr && ::pthread_setspecific(*key, value) == 0;
}

} // namespace util
