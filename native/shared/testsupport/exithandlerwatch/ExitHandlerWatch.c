/* Preloaded into agent processes by the Python harness; test support only. Two watches:
 *
 * Exit handlers: records every exit handler that a thread other than the process's first
 * registers (__cxa_atexit, which atexit and the destructors of function-local statics go
 * through). Such a registration holds the C library's exit lock for a moment; a fork in that
 * moment leaves the lock held in the child, whose exit then waits for ever. The record (pid,
 * thread and the calling frames) goes to the file that ZQ_TEST_EXIT_HANDLER_LOG names.
 *
 * Loaded objects' pages: records every call that gives back, unmaps, moves, maps over or
 * re-protects pages of a loaded object (the program, a shared library: mappings the loader
 * made, whose private pages hold the relocations) - madvise with an advice that may drop or
 * change pages, munmap, mremap, mprotect, mmap with MAP_FIXED. A private page given back
 * reverts to the file's bytes (a swapped-out relocated page among them), so the agent keeps
 * its hands off them. The record goes to the file that ZQ_TEST_MAPPING_LOG names. The loader's
 * own calls (dlopen, dlclose, RELRO) do not pass through here. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*CxaAtexit)(void (*)(void*), void*, void*);

/* Appends the line and the calling frames to the file the variable names (if it names one). */
static void record(const char* variable, const char* line)
{
    const char* path = getenv(variable);
    if (path == NULL || path[0] == '\0') {
        return;
    }
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    if (write(fd, line, strlen(line)) < 0) {
        /* nothing to do: the record is best effort */
    }
    void* frames[16];
    const int count = backtrace(frames, 16);
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
}

static void recordRegistration(void)
{
    char line[96];
    snprintf(line, sizeof line, "exit handler registered: pid %d thread %ld\n", (int)getpid(),
             (long)syscall(SYS_gettid));
    record("ZQ_TEST_EXIT_HANDLER_LOG", line);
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

/* The loaded object with a loadable segment in [start, end), if any. */
struct Overlap {
    uintptr_t start;
    uintptr_t end;
    int found;
    char name[256];
};

static int findOverlap(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    struct Overlap* overlap = data;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD || segment->p_memsz == 0) {
            continue;
        }
        const uintptr_t begin = (info->dlpi_addr + segment->p_vaddr) / page * page;
        const uintptr_t end =
            (info->dlpi_addr + segment->p_vaddr + segment->p_memsz + page - 1) / page * page;
        if (begin < overlap->end && overlap->start < end) {
            const char* name = info->dlpi_name != NULL && info->dlpi_name[0] != '\0'
                                   ? info->dlpi_name
                                   : "the program";
            snprintf(overlap->name, sizeof overlap->name, "%s", name);
            overlap->found = 1;
            return 1;
        }
    }
    return 0;
}

/* A thread inside the record (backtrace may map its unwinder) passes its own calls on. */
static __thread int t_recording;

/* dl_iterate_phdr holds the loader's object-list lock, which fork does not make anew: a parent
 * thread inside it at a fork would leave the child's own mapping calls (its exit unmaps) waiting
 * for ever. The watch's walks therefore never span a fork: the last fork handler to prepare
 * waits for the walk in progress. Recursive, since a prepare handler of another library may
 * itself map or unmap. */
static pthread_mutex_t g_walkLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static void holdWalks(void)
{
    pthread_mutex_lock(&g_walkLock);
}

static void releaseWalks(void)
{
    pthread_mutex_unlock(&g_walkLock);
}

/* The child's thread is not the owner the lock records (another thread id): made anew. */
static void renewWalkLock(void)
{
    pthread_mutexattr_t recursive;
    pthread_mutexattr_init(&recursive);
    pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_walkLock, &recursive);
    pthread_mutexattr_destroy(&recursive);
}

/* Registered first of all handlers (a preloaded object's constructor), so it prepares last. */
__attribute__((constructor)) static void registerForkHandlers(void)
{
    pthread_atfork(holdWalks, releaseWalks, renewWalkLock);
}

static void checkMappingCall(const char* call, const void* address, size_t length, long argument)
{
    if (t_recording || length == 0) {
        return;
    }
    const char* path = getenv("ZQ_TEST_MAPPING_LOG");
    if (path == NULL || path[0] == '\0') {
        return;
    }
    struct Overlap overlap = {(uintptr_t)address, (uintptr_t)address + length, 0, {0}};
    holdWalks();
    dl_iterate_phdr(findOverlap, &overlap);
    releaseWalks();
    if (!overlap.found) {
        return;
    }
    t_recording = 1;
    char line[512];
    snprintf(line, sizeof line,
             "mapping call on a loaded object: pid %d thread %ld %s(%p, %zu, %ld) in %s\n",
             (int)getpid(), (long)syscall(SYS_gettid), call, address, length, argument,
             overlap.name);
    record("ZQ_TEST_MAPPING_LOG", line);
    t_recording = 0;
}

/* Pure hints: the pages and their contents stay as they are. */
static int keepsPages(int advice)
{
    return advice == MADV_NORMAL || advice == MADV_RANDOM || advice == MADV_SEQUENTIAL ||
           advice == MADV_WILLNEED || advice == MADV_HUGEPAGE || advice == MADV_NOHUGEPAGE ||
           advice == MADV_DONTDUMP || advice == MADV_DODUMP;
}

#define NEXT(name, type)                                                                           \
    static type next;                                                                              \
    if (next == NULL) {                                                                            \
        next = (type)dlsym(RTLD_NEXT, name);                                                       \
    }

typedef int (*Madvise)(void*, size_t, int);
typedef int (*Munmap)(void*, size_t);
typedef int (*Mprotect)(void*, size_t, int);
typedef void* (*Mmap)(void*, size_t, int, int, int, off_t);
typedef void* (*Mremap)(void*, size_t, size_t, int, ...);

__attribute__((visibility("default"))) int madvise(void* address, size_t length, int advice)
{
    NEXT("madvise", Madvise);
    if (!keepsPages(advice)) {
        checkMappingCall("madvise", address, length, advice);
    }
    return next != NULL ? next(address, length, advice) : -1;
}

__attribute__((visibility("default"))) int munmap(void* address, size_t length)
{
    NEXT("munmap", Munmap);
    checkMappingCall("munmap", address, length, 0);
    return next != NULL ? next(address, length) : -1;
}

__attribute__((visibility("default"))) int mprotect(void* address, size_t length, int protection)
{
    NEXT("mprotect", Mprotect);
    checkMappingCall("mprotect", address, length, protection);
    return next != NULL ? next(address, length, protection) : -1;
}

__attribute__((visibility("default"))) void* mmap(void* address, size_t length, int protection,
                                                  int flags, int fd, off_t offset)
{
    NEXT("mmap", Mmap);
    if ((flags & MAP_FIXED) != 0) {
        checkMappingCall("mmap", address, length, flags);
    }
    return next != NULL ? next(address, length, protection, flags, fd, offset) : MAP_FAILED;
}

__attribute__((visibility("default"))) void* mremap(void* address, size_t length, size_t newLength,
                                                    int flags, ...)
{
    NEXT("mremap", Mremap);
    void* newAddress = NULL;
    if ((flags & MREMAP_FIXED) != 0) {
        va_list rest;
        va_start(rest, flags);
        newAddress = va_arg(rest, void*);
        va_end(rest);
        checkMappingCall("mremap to", newAddress, newLength, flags);
    }
    checkMappingCall("mremap", address, length, flags);
    if (next == NULL) {
        return MAP_FAILED;
    }
    return (flags & MREMAP_FIXED) != 0 ? next(address, length, newLength, flags, newAddress)
                                       : next(address, length, newLength, flags);
}
