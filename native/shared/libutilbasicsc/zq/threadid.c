#define _GNU_SOURCE
#include <zq/threadid.h>

#include <sys/syscall.h>
#include <unistd.h>

pthread_t zq_thread_self(void)
{
    return pthread_self();
}

int64_t zq_thread_gettid(void)
{
    long id = syscall(SYS_gettid);
    if (id == -1) {
        id = syscall(SYS_getpid);
    }
    return (int64_t)id;
}
