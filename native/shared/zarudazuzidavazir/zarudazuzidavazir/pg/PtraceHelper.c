#include <zarudazuzidavazir/pg/PtraceHelper.h>

#include <zarudazuzidavazir/pg/ConfValues.h>

#include <zq/log.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define ATTACH_ATTEMPTS 250
#define ATTACH_SLEEP_NS 20000000L
#define HELPER_WAIT_NS 5000000000LL

#define PG_LOG(level, ...)                                                                         \
    do {                                                                                           \
        if (!quiet && zq_log_isActive()) {                                                         \
            zq_log((level), __VA_ARGS__);                                                          \
        }                                                                                          \
    } while (0)

bool ptracehelper_isEnabled(void)
{
    return pg_readAgentProcConfBool("[general]", "enablePtrace", false);
}

/* Interrupted sleeps are resumed: only async-signal-safe calls. */
static void sleepNs(long ns)
{
    struct timespec remaining = {0, ns};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

static int attachAndWait(pid_t pid, int quiet)
{
    char exe[200] = "";
    if (!quiet) {
        char link[64];
        snprintf(link, sizeof link, "/proc/%i/exe", (int)pid);
        const ssize_t length = readlink(link, exe, sizeof exe - 1);
        exe[length > 0 ? length : 0] = '\0';
    }
    if (ptrace(PTRACE_ATTACH, pid, NULL, NULL) != 0) {
        const int error = errno;
        PG_LOG(ZQ_LOG_INFO, "ptracehelper_attachAndWait(%i): ptrace failed: %i (%s)", (int)pid,
               error, exe);
        return error == ESRCH ? PTRACEHELPER_GONE : PTRACEHELPER_FAILED;
    }
    for (int attempt = 0; attempt < ATTACH_ATTEMPTS; ++attempt) {
        int status = 0;
        const pid_t result = waitpid(pid, &status, WNOHANG | WUNTRACED | __WALL);
        if (result == 0) {
            sleepNs(ATTACH_SLEEP_NS);
            continue;
        }
        if (result < 0) {
            const int error = errno;
            /* The table's words: strerror translates under the C library's locale lock. */
            const char* text = strerrordesc_np(error);
            PG_LOG(error == ESRCH ? ZQ_LOG_INFO : ZQ_LOG_ERROR,
                   "ptracehelper_attachAndWait(%i): waitpid failed: %i (%s)", (int)pid, error,
                   text != NULL ? text : "Unknown error");
            return PTRACEHELPER_FAILED;
        }
        if (result != pid) {
            PG_LOG(ZQ_LOG_ERROR, "ptracehelper_attachAndWait(%i): result(%i) != pid(%i)", (int)pid,
                   (int)result, (int)pid);
            continue;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            PG_LOG(ZQ_LOG_INFO, "ptracehelper_attachAndWait(%i): exited or signaled: %i", (int)pid,
                   status);
            return PTRACEHELPER_GONE;
        }
        if (WIFSTOPPED(status)) {
            const int signal = WSTOPSIG(status);
            if (signal == SIGTRAP || signal == SIGSTOP) {
                return PTRACEHELPER_ATTACHED;
            }
            PG_LOG(ZQ_LOG_DEBUG, "ptracehelper_attachAndWait(%i): passing signal: %i", (int)pid,
                   signal);
            ptrace(PTRACE_CONT, pid, NULL, (void*)(long)signal);
        }
    }
    PG_LOG(ZQ_LOG_INFO, "ptracehelper_attachAndWait(%i): did not get SIGSTOP", (int)pid);
    return PTRACEHELPER_FAILED;
}

int ptracehelper_attachAndWait(pid_t pid)
{
    return attachAndWait(pid, 0);
}

int ptracehelper_internal_attachAndWaitQuiet(pid_t pid)
{
    return attachAndWait(pid, 1);
}

bool ptracehelper_attachIfEnabled(bool enabled, pid_t pid)
{
    if (!enabled) {
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_DEBUG, "ptracehelper_attachAndWait(%i): ptrace is not enabled.",
                   (int)pid);
        }
        return false;
    }
    return ptracehelper_attachAndWait(pid) == PTRACEHELPER_ATTACHED;
}

void ptracehelper_detach(pid_t pid)
{
    (void)ptrace(PTRACE_DETACH, pid, NULL, NULL);
}

static int waitpidNoHangAs(pid_t pid, int* out_status, const char* name)
{
    int status = 0;
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) {
        if (out_status != NULL) {
            *out_status = status;
        }
        return 0;
    }
    if (result == 0) {
        errno = ETIMEDOUT;
        return 1;
    }
    const int error = errno;
    if (zq_log_isActive()) {
        zq_log(ZQ_LOG_WARNING, "%s: waitpid PID %d failed %d", name, (int)pid, error);
    }
    errno = error;
    return 2;
}

int waitpidNoHang(pid_t pid, int* out_status)
{
    return waitpidNoHangAs(pid, out_status, __func__);
}

int ptracehelper_internal_waitpidWithTimeout(pid_t pid, int* out_status, int64_t timeout_ns)
{
    static const char name[] = "ptracehelper_internal_waitpidWithTimeout";
    if (timeout_ns <= 0) {
        return waitpidNoHangAs(pid, out_status, name);
    }
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_WARNING, "%s: clock_gettime failed %d", name, errno);
        }
        return waitpidNoHangAs(pid, out_status, name);
    }
    const int64_t deadline = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec + timeout_ns;
    long sleep = 200000L;
    for (;;) {
        const int result = waitpidNoHangAs(pid, out_status, name);
        if (result != 1) {
            return result;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((int64_t)now.tv_sec * 1000000000LL + now.tv_nsec >= deadline) {
            errno = ETIMEDOUT;
            return 1;
        }
        struct timespec pause = {0, sleep};
        while (nanosleep(&pause, &pause) != 0) {
            if (errno != EINTR) {
                if (zq_log_isActive()) {
                    zq_log(ZQ_LOG_WARNING, "%s: nanosleep failed %d", name, errno);
                }
                return waitpidNoHangAs(pid, out_status, name);
            }
        }
        sleep += sleep / 4;
        if (sleep > 50000000L) {
            sleep = 50000000L;
        }
    }
}

bool ptracehelper_waitOrKillHelperProcess0(pid_t pid, int* out_status, int64_t wait_ns,
                                           int64_t kill_ns)
{
    static const char name[] = "ptracehelper_waitOrKillHelperProcess0";
    if (pid <= 0) {
        errno = EINVAL;
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_WARNING, "%s: invalid PID %d", name, (int)pid);
        }
        return false;
    }
    if (pid == getpid()) {
        errno = EINVAL;
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_WARNING, "%s: called with own PID %d", name, (int)pid);
        }
        return false;
    }
    int result = ptracehelper_internal_waitpidWithTimeout(pid, out_status, wait_ns);
    if (result == 0) {
        return true;
    }
    if (result == 2) {
        return false;
    }
    if (zq_log_isActive()) {
        zq_log(ZQ_LOG_WARNING, "%s: timeout waiting for PID %d -> killing process...", name,
               (int)pid);
    }
    if (kill(pid, SIGKILL) != 0) {
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_WARNING, "%s: kill PID %d failed %d", name, (int)pid, errno);
        }
        return false;
    }
    result = ptracehelper_internal_waitpidWithTimeout(pid, out_status, kill_ns);
    if (result == 1 && zq_log_isActive()) {
        zq_log(ZQ_LOG_WARNING,
               "%s: timeout waiting for killed PID %d - process will remain as a zombie", name,
               (int)pid);
    }
    return false;
}

bool ptracehelper_waitOrKillHelperProcess(pid_t pid, int* out_status)
{
    return ptracehelper_waitOrKillHelperProcess0(pid, out_status, HELPER_WAIT_NS, HELPER_WAIT_NS);
}
