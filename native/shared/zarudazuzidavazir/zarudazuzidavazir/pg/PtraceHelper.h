/*
 * Attaching to another process with ptrace (for reading its in-process store), and waiting for
 * or killing a helper process. Enabled only through the OS agent's process configuration.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_PTRACEHELPER_H
#define ZARUDAZUZIDAVAZIR_PG_PTRACEHELPER_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PTRACEHELPER_ATTACHED = 0, PTRACEHELPER_GONE = 1, PTRACEHELPER_FAILED = 2 };

/* "[general]" enablePtrace of the process configuration (default false). */
bool ptracehelper_isEnabled(void);
bool ptracehelper_attachIfEnabled(bool enabled, pid_t pid);
/* 0 attached and stopped, 1 the process is gone, 2 failure. */
int ptracehelper_attachAndWait(pid_t pid);
/* The same without any logging, memory allocation or stdio: safe in the child of a
 * multithreaded process. */
int ptracehelper_internal_attachAndWaitQuiet(pid_t pid);
void ptracehelper_detach(pid_t pid);

/* 0 reaped, 1 still running (errno ETIMEDOUT), 2 error. */
int waitpidNoHang(pid_t pid, int* out_status);
int ptracehelper_internal_waitpidWithTimeout(pid_t pid, int* out_status, int64_t timeout_ns);
/* True only when the child ended by itself within wait_ns; otherwise it is killed and waited
 * for another kill_ns. */
bool ptracehelper_waitOrKillHelperProcess0(pid_t pid, int* out_status, int64_t wait_ns,
                                           int64_t kill_ns);
bool ptracehelper_waitOrKillHelperProcess(pid_t pid, int* out_status);

#ifdef __cplusplus
}
#endif

#endif
