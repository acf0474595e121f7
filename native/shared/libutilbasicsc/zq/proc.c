#define _GNU_SOURCE
#include <zq/proc.h>

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/log.h>
#include <zq/str.h>
#include <zq/strarray.h>
#include <zq/threadid.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define STAT_MAX 4095
#define SELF_CMDLINE_MAX 4096
#define ARGV_AREA_SIZE 131072
#define HOSTNAME_MAX 256
#define CHECK_CHUNK 512
#define DELETED_MARK " (deleted)"

zq_ProcBlockFn zq_proc_environHook = zq_proc_getEnviron;
zq_ProcBlockFn zq_proc_argvHook = zq_proc_getSelfArgv;

static zq_StackInfo s_selfStack;
static char s_workdir[ZQ_PATH_MAX];
static char s_exe[ZQ_PATH_MAX];
static char s_selfCmdLine[SELF_CMDLINE_MAX + 1];
static char** s_selfArgv;
static _Alignas(char*) char s_argvArea[ARGV_AREA_SIZE];

/* ---- stack information ------------------------------------------------------------------ */

static zq_StackInfo* clearStackInfo(zq_StackInfo* info)
{
    info->startStack = 0;
    info->argStart = 0;
    info->argEnd = 0;
    return info;
}

zq_StackInfo* getStackInfo(zq_StackInfo* info, pid_t pid)
{
    if (pid == 0 && s_selfStack.startStack != 0) {
        *info = s_selfStack;
        return info;
    }
    clearStackInfo(info);

    char path[20] = "/proc/self/stat";
    if (pid != 0) {
        snprintf(path, sizeof(path), "/proc/%i/stat", (int)pid);
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (zq_log_isActive()) {
            zq_log(errno == ENOENT ? ZQ_LOG_INFO : ZQ_LOG_ERROR,
                   "getStackInfo(%i): failed to open stat file: %i", (int)pid, errno);
        }
        return info;
    }
    char text[STAT_MAX + 1];
    const ssize_t n = zq_file_readFully(fd, text, STAT_MAX);
    zq_file_close(fd);
    if (n <= 0) {
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_ERROR, "getStackInfo(%i): failed to read stat file", (int)pid);
        }
        return info;
    }
    text[n] = '\0';

    /* The command name (field 2) may itself hold ')' and blanks: count from its last ')'. */
    const char* p = strrchr(text, ')');
    if (p == NULL) {
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_ERROR, "getStackInfo(%i): failed to find end of name: %s", (int)pid,
                   text);
        }
        return info;
    }
    int field = 2;
    for (; *p != '\0'; ++p) {
        if (*p != ' ') {
            continue;
        }
        ++field;
        uint64_t* target = field == 28   ? &info->startStack
                           : field == 48 ? &info->argStart
                           : field == 49 ? &info->argEnd
                                         : NULL;
        if (target == NULL) {
            continue;
        }
        *target = strtoull(p + 1, NULL, 10);
        if (pid == 0) {
            uint64_t* cached = field == 28   ? &s_selfStack.startStack
                               : field == 48 ? &s_selfStack.argStart
                                             : &s_selfStack.argEnd;
            *cached = *target;
        }
        if (field == 49) {
            break;
        }
    }
    return info;
}

/* ---- command lines ---------------------------------------------------------------------- */

static const zq_ProcText NO_TEXT = {NULL, 0};

static bool readWord(int fd, int wide, uint64_t* word)
{
    if (wide) {
        uint64_t value = 0;
        if (zq_file_readFully(fd, &value, sizeof(value)) != (ssize_t)sizeof(value)) {
            return false;
        }
        *word = value;
    } else {
        uint32_t value = 0;
        if (zq_file_readFully(fd, &value, sizeof(value)) != (ssize_t)sizeof(value)) {
            return false;
        }
        *word = value;
    }
    return true;
}

/* Finds the argument bounds on the initial stack: argc, then the argument pointers, a null,
 * and the environment pointers, whose first one ends the argument strings. */
static bool walkInitialStack(int fd, int wide, zq_StackInfo* info)
{
    const uint64_t wordSize = wide ? 8 : 4;
    uint64_t argc = 0;
    uint64_t argStart = 0;
    uint64_t argEnd = 0;
    if (zq_file_seek(fd, (off_t)info->startStack) < 0 || !readWord(fd, wide, &argc) ||
        !readWord(fd, wide, &argStart) || argStart < info->startStack) {
        return false;
    }
    if (zq_file_seek(fd, (off_t)(info->startStack + wordSize * (argc + 2))) < 0 ||
        !readWord(fd, wide, &argEnd) || argEnd < argStart) {
        return false;
    }
    info->argStart = argStart;
    info->argEnd = argEnd;
    return true;
}

zq_ProcText zq_proc_readCmdLine(pid_t pid, int wide, zq_StackInfo info)
{
    if (info.startStack == 0) {
        return NO_TEXT;
    }
    char path[64];
    if (pid != 0) {
        snprintf(path, sizeof(path), "/proc/%i/mem", (int)pid);
    } else {
        snprintf(path, sizeof(path), "/proc/self/task/%i/mem", (int)zq_proc_gettid());
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_INFO, "getCmdLine(%i, %i): failed to open \"%s\"", (int)pid, wide, path);
        }
        return NO_TEXT;
    }

    zq_ProcText result = NO_TEXT;
    if ((info.argStart == 0 || info.argEnd == 0) && !walkInitialStack(fd, wide, &info)) {
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_INFO, "getCmdLine(%i, %i): did not find start/end of cmdline", (int)pid,
                   wide);
        }
        zq_file_close(fd);
        return result;
    }
    const size_t length = (size_t)(info.argEnd - info.argStart);
    if (zq_log_isActive()) {
        zq_log(ZQ_LOG_DEBUG, "getCmdLine(%i, %i): cmdLineLength: %lu, argStart: %lx, argEnd: %lx",
               (int)pid, wide, (unsigned long)length, (unsigned long)info.argStart,
               (unsigned long)info.argEnd);
    }
    const off_t seeked = zq_file_seek(fd, (off_t)info.argStart);

    if (pid != 0) {
        result.length = length;
        char* buffer = seeked < 0 ? NULL : (char*)zq_note_alloc(malloc(length));
        if (buffer != NULL) {
            if (zq_file_readFully(fd, buffer, length) == (ssize_t)length) {
                result.data = buffer;
            } else {
                free(buffer);
                result.length = 0;
                if (zq_log_isActive()) {
                    zq_log(ZQ_LOG_INFO, "getCmdLine(%i, %i): failed to read cmdline", (int)pid,
                           wide);
                }
            }
        }
        zq_file_close(fd);
        return result;
    }

    /* The own argument area is mapped here already: only prove that all of it is readable. */
    if (seeked < 0) {
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_INFO, "getCmdLine(%i, %i): failed seek to cmdline", 0, wide);
        }
        zq_file_close(fd);
        return result;
    }
    char chunk[CHECK_CHUNK];
    for (size_t done = 0; done < length;) {
        const size_t want = length - done < CHECK_CHUNK ? length - done : CHECK_CHUNK;
        if (zq_file_readFully(fd, chunk, want) != (ssize_t)want) {
            if (zq_log_isActive()) {
                zq_log(ZQ_LOG_INFO, "getCmdLine(%i, %i): read check failed", 0, wide);
            }
            zq_file_close(fd);
            return result;
        }
        done += want;
    }
    zq_file_close(fd);
    result.data = (char*)(uintptr_t)info.argStart;
    result.length = length;
    return result;
}

zq_ProcText getCmdLine(pid_t pid, int wide)
{
    zq_StackInfo info;
    getStackInfo(&info, pid);
    return zq_proc_readCmdLine(pid, wide, info);
}

const char* zq_proc_getSelfCmdLine(size_t* length)
{
    ssize_t n = -1;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        n = zq_file_readFully(fd, s_selfCmdLine, SELF_CMDLINE_MAX);
        zq_file_close(fd);
    }
    if (n > 0 && n < SELF_CMDLINE_MAX) {
        s_selfCmdLine[n] = '\0';
        if (length != NULL) {
            *length = (size_t)n;
        }
        return s_selfCmdLine;
    }
    /* Unreadable, empty, or possibly cut: the process's memory holds all of it. */
    const zq_ProcText fromMemory = getCmdLine(0, 1);
    if (fromMemory.data != NULL && fromMemory.length != 0) {
        if (length != NULL) {
            *length = fromMemory.length;
        }
        return fromMemory.data;
    }
    const size_t got = n > 0 ? (size_t)n : 0;
    s_selfCmdLine[got] = '\0';
    if (length != NULL) {
        *length = got;
    }
    return s_selfCmdLine;
}

char** zq_proc_getSelfArgv(void)
{
    if (s_selfArgv != NULL) {
        return s_selfArgv;
    }
    size_t length = 0;
    const char* text = zq_proc_getSelfCmdLine(&length);
    char** argv = zq_str_splitNulInto(s_argvArea, sizeof(s_argvArea), text, length);
    if (argv != NULL) {
        s_selfArgv = argv;
    }
    return argv;
}

char** zq_proc_getArgv(void)
{
    return zq_proc_argvHook();
}

/* ---- host, ids ------------------------------------------------------------------------- */

zq_ProcText zq_proc_getHostName(void)
{
    zq_ProcText result = NO_TEXT;
    char text[HOSTNAME_MAX + 1];
    const ssize_t n = zq_file_readInto("/proc/sys/kernel/hostname", text, HOSTNAME_MAX);
    if (n < 0) {
        return result;
    }
    text[n] = '\0';
    char* copy = (char*)zq_note_alloc(strdup(zq_str_trim(text)));
    if (copy != NULL) {
        result.data = copy;
        result.length = strlen(copy);
    }
    return result;
}

pid_t zq_proc_gettid(void)
{
    return (pid_t)zq_thread_gettid();
}

pid_t zq_proc_getpid(void)
{
    return (pid_t)syscall(SYS_getpid);
}

/* ---- working directory and executable --------------------------------------------------- */

/* Reads the link /proc/self/<name>, or the calling thread's one; null when both fail. */
static char* readSelfLink(const char* name, char* output)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/%s", name);
    ssize_t n = zq_file_readLink(path, output);
    if (n <= 0) {
        snprintf(path, sizeof(path), "/proc/self/task/%i/%s", (int)zq_proc_gettid(), name);
        n = zq_file_readLink(path, output);
    }
    if (n <= 0) {
        output[0] = '\0';
        return NULL;
    }
    output[n] = '\0';
    return output;
}

char* zq_paths_find_workdir(char* output)
{
    if (getcwd(output, ZQ_PATH_MAX) != NULL) {
        return output;
    }
    output[0] = '\0';
    if (zq_log_isActive()) {
        zq_log(ZQ_LOG_DEBUG, "zq_paths_get_workdir(): getcwd failed: %i", errno);
    }
    if (readSelfLink("cwd", output) == NULL) {
        return NULL;
    }
    if (zq_str_iendsWith(output, DELETED_MARK)) {
        output[strlen(output) - strlen(DELETED_MARK)] = '\0';
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_WARNING,
                   "zq_paths_get_workdir(): process has a deleted working directory: %s", output);
        }
    }
    return output;
}

const char* zq_paths_get_workdir(void)
{
    if (s_workdir[0] != '\0') {
        return s_workdir;
    }
    return zq_paths_find_workdir(s_workdir);
}

const char* zq_paths_get_exe(void)
{
    if (s_exe[0] == '\0') {
        readSelfLink("exe", s_exe);
    }
    return s_exe;
}

/* ---- environment ----------------------------------------------------------------------- */

extern char** environ __attribute__((weak));

char** zq_proc_getEnvironFromStack(void)
{
    zq_StackInfo info;
    getStackInfo(&info, 0);
    if (info.startStack == 0) {
        return NULL;
    }
    const uint64_t* words = (const uint64_t*)(uintptr_t)info.startStack;
    const uint64_t argc = words[0];
    return (char**)(uintptr_t)(info.startStack + 8 * (argc + 2));
}

char** zq_proc_getEnviron(void)
{
    if (&environ != NULL && environ != NULL) {
        return environ;
    }
    return zq_proc_getEnvironFromStack();
}

char** zq_proc_getEnvironBlock(void)
{
    return zq_proc_environHook();
}
