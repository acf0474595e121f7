/* Preloaded into agent processes by the Python harness: records every exit handler that a
 * thread other than the process's first registers (__cxa_atexit, which atexit and the
 * destructors of function-local statics go through). Such a registration holds the C
 * library's exit lock for a moment; a fork in that moment leaves the lock held in the child,
 * whose exit then waits for ever. The record (pid, thread and the calling frames) goes to the
 * file that ZQ_TEST_EXIT_HANDLER_LOG names. Test support only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*CxaAtexit)(void (*)(void*), void*, void*);

static void recordRegistration(void)
{
    const char* path = getenv("ZQ_TEST_EXIT_HANDLER_LOG");
    if (path == NULL || path[0] == '\0') {
        return;
    }
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    char line[96];
    const int length = snprintf(line, sizeof line, "exit handler registered: pid %d thread %ld\n",
                                (int)getpid(), (long)syscall(SYS_gettid));
    if (length > 0 && write(fd, line, (size_t)length) < 0) {
        /* nothing to do: the record is best effort */
    }
    void* frames[16];
    const int count = backtrace(frames, 16);
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
}

__attribute__((visibility("default"))) int __cxa_atexit(void (*function)(void*), void* argument,
                                                         void* dso)
{
    static CxaAtexit next;
    if (next == NULL) {
        next = (CxaAtexit)dlsym(RTLD_NEXT, "__cxa_atexit");
    }
    if (syscall(SYS_gettid) != getpid()) {
        recordRegistration();
    }
    return next != NULL ? next(function, argument, dso) : -1;
}
