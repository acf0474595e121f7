/*
 * Facts about the running process (and other processes) read straight from /proc with raw
 * system calls: stack and argument-area addresses, command lines, host name, ids, working
 * directory, executable and the environment block. Nothing here throws or takes a lock; the
 * per-process caches are filled without synchronisation (racing threads write the same text)
 * and are read-only to callers. Diagnostics go to zq_log.
 */
#ifndef ZQ_PROC_H
#define ZQ_PROC_H

#include <zq/cdefs.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

ZQ_BEGIN_DECLS

/* Fields 28, 48 and 49 of a process's stat file; all zero when unreadable. */
typedef struct zq_StackInfo {
    uint64_t startStack; /* the address of argc on the initial stack */
    uint64_t argStart;   /* bounds of the argument strings in that process's memory */
    uint64_t argEnd;
} zq_StackInfo;

/* A text and its length in bytes. */
typedef struct zq_ProcText {
    char* data;
    size_t length;
} zq_ProcText;

typedef char** (*zq_ProcBlockFn)(void);

/* Return the environment block and the own argument vector; replaceable. */
extern zq_ProcBlockFn zq_proc_environHook;
extern zq_ProcBlockFn zq_proc_argvHook;

/* Fills and returns info for the process (0: the own one, whose values are cached after the
 * first successful read). */
zq_StackInfo* getStackInfo(zq_StackInfo* info, pid_t pid);

/*
 * The command line (arguments separated and ended by NUL bytes) of the process (0: the own
 * one), read through its memory file. Where the kernel does not show the argument bounds they
 * are found by walking the initial stack in words of 8 bytes (wide set) or 4 bytes.
 *
 * Another process: a new allocation the caller frees; (null, length) when the bounds were
 * found but the memory could not be copied; (null, 0) otherwise. Own process: a pointer into
 * the process's own argument area, not to be freed; (null, 0) on failure.
 */
zq_ProcText getCmdLine(pid_t pid, int wide);

/* getCmdLine with stack information the caller read; zero argument bounds make it walk the
 * initial stack. */
zq_ProcText zq_proc_readCmdLine(pid_t pid, int wide, zq_StackInfo info);

/* The own command line, from /proc/self/cmdline, or from the process's memory when that is
 * unreadable or 4,096 bytes or longer. A length of 4,096 means the text may be cut. */
const char* zq_proc_getSelfCmdLine(size_t* length);
/* The own arguments as a null-terminated array (cached); null on failure. */
char** zq_proc_getSelfArgv(void);
/* zq_proc_argvHook(). */
char** zq_proc_getArgv(void);

/* The host name, trimmed, in a new allocation the caller frees; (null, 0) on failure. */
zq_ProcText zq_proc_getHostName(void);

/* The kernel thread id (the process id when that is unavailable), and the process id; -1 with
 * errno on failure. */
pid_t zq_proc_gettid(void);
pid_t zq_proc_getpid(void);

/* The working directory, determined once per process (a later change of directory is not
 * seen), without the " (deleted)" mark of a removed directory; null on failure. */
const char* zq_paths_get_workdir(void);
/* The working directory into output (ZQ_PATH_MAX bytes), uncached; null on failure. */
char* zq_paths_find_workdir(char* output);
/* The executable's path, cached; empty on failure. */
const char* zq_paths_get_exe(void);

/* The environment block on the initial stack, behind the argument pointers; null when the
 * stack's address is unknown. */
char** zq_proc_getEnvironFromStack(void);
/* The C library's environ when it is there, else zq_proc_getEnvironFromStack(). */
char** zq_proc_getEnviron(void);
/* zq_proc_environHook(). */
char** zq_proc_getEnvironBlock(void);

ZQ_END_DECLS

#endif
