#include <zarudazuzidavazir/ips2/Discovery.h>

#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/Layout.h>
#include <zarudazuzidavazir/ips2/Log.h>
#include <zarudazuzidavazir/pg/ConfValues.h>
#include <zarudazuzidavazir/pg/PtraceHelper.h>

#include <zq/file.h>
#include <zq/proc.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

/* Lines of the memory map are at most this long (longer ones come in pieces and are skipped). */
#define MAPS_LINE_SIZE 4295u
#define PROC_PATH_SIZE 64u

/* Everything from here to the helper process's entry point runs in that child too: only
 * async-signal-safe calls (raw system calls, no stdio, no allocation, no log) unless `quiet` is
 * 0, which only the calling process passes. */

static char* append_text(char* out, const char* text)
{
    while (*text != '\0') {
        *out++ = *text++;
    }
    *out = '\0';
    return out;
}

static char* append_int(char* out, long value)
{
    char digits[24];
    int count = 0;
    unsigned long rest = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    do {
        digits[count++] = (char)('0' + rest % 10u);
        rest /= 10u;
    } while (rest != 0);
    if (value < 0) {
        *out++ = '-';
    }
    while (count > 0) {
        *out++ = digits[--count];
    }
    *out = '\0';
    return out;
}

/* "/proc/<pid>[/task/<tid>]/<leaf>", or with pid 0 "/proc/self/task/<tid>/<leaf>". */
static void proc_path(char* out, long pid, long tid, const char* leaf)
{
    char* end = append_text(out, "/proc/");
    end = pid == 0 ? append_text(end, "self") : append_int(end, pid);
    if (tid != 0) {
        end = append_text(end, "/task/");
        end = append_int(end, tid);
    }
    end = append_text(end, "/");
    append_text(end, leaf);
}

static int open_mem_fd(int pid)
{
    char path[PROC_PATH_SIZE];
    if (pid == getpid()) {
        const pid_t tid = zq_proc_gettid();
        proc_path(path, 0, tid > 0 ? tid : pid, "mem");
    } else {
        proc_path(path, pid, 0, "mem");
    }
    return open(path, O_RDONLY | O_CLOEXEC);
}

static int parse_hex(const char** cursor, uint64_t* out)
{
    const char* p = *cursor;
    uint64_t value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        const char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = (unsigned)(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = (unsigned)(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = (unsigned)(c - 'A' + 10);
        } else {
            break;
        }
        if (digits >= 16) {
            return 0;
        }
        value = value << 4 | digit;
    }
    *cursor = p;
    *out = value;
    return digits > 0;
}

typedef struct maps_line {
    uint64_t start;
    uint64_t end;
    char read;
    char write;
    char execute;
} maps_line;

/* "start-end rwx..." */
static int parse_maps_line(const char* text, maps_line* out)
{
    const char* p = text;
    if (!parse_hex(&p, &out->start) || *p++ != '-' || !parse_hex(&p, &out->end) || *p++ != ' ' ||
        p[0] == '\0' || p[1] == '\0' || p[2] == '\0') {
        return 0;
    }
    out->read = p[0];
    out->write = p[1];
    out->execute = p[2];
    return out->end >= out->start;
}

static int is_inverted_magic(const uint8_t* header)
{
    for (unsigned i = 0; i < IPS2_MAGIC_SIZE; ++i) {
        if ((uint8_t)(header[i] ^ 0x20u) != (uint8_t)IPS2_MAGIC[i]) {
            return 0;
        }
    }
    return 1;
}

static void set_search(ips2_mmap_search* result, int status, int error, const char* message)
{
    result->status = status;
    result->error = error;
    result->message = message;
}

static int open_maps(int pid)
{
    char path[PROC_PATH_SIZE];
    proc_path(path, pid, pid, "maps");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        proc_path(path, pid, 0, "maps");
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    return fd;
}

/* One pass over the map with the expected execute flag. 1 when the scan is over (found, or an
 * error that ends it). */
static int scan_pass(int pid, char executeFlag, int quiet, ips2_mmap_search* result,
                     int* out_executable_stack)
{
    const int fd = open_maps(pid);
    if (fd < 0) {
        set_search(result, IPS2_MMAP_NOT_FOUND, errno,
                   "searchMMapStartAddress(): Failed to open /proc/pid/maps");
        return 1;
    }
    char line[MAPS_LINE_SIZE];
    zq_LineReader reader;
    memset(&reader, 0, sizeof reader);
    maps_line previous;
    memset(&previous, 0, sizeof previous);
    int memFd = -1;
    int over = 0;
    const char* text;
    while (!over && (text = zq_file_readLine(line, sizeof line, fd, &reader)) != NULL) {
        if (reader.continued) {
            continue;
        }
        maps_line current;
        if (!parse_maps_line(text, &current)) {
            if (!quiet) {
                IPS2_LOG_AS(ZQ_LOG_INFO, "searchMMapStartAddress",
                            "with PID %i: Unexpected line while reading mappings: %s", pid, text);
            }
            memset(&previous, 0, sizeof previous);
            continue;
        }
        if (current.execute == 'x' && strstr(text, "[stack]") != NULL) {
            *out_executable_stack = 1;
        }
        const int candidate = current.end - current.start >= IPS2_STORE_SIZE &&
                              current.read == 'r' && current.write == 'w' &&
                              current.execute == executeFlag &&
                              previous.end - previous.start >= 4096u && previous.read == 'r' &&
                              previous.write == '-' && previous.execute == executeFlag;
        previous = current;
        if (!candidate) {
            continue;
        }
        if (memFd < 0) {
            memFd = open_mem_fd(pid);
            if (memFd < 0) {
                const int error = errno;
                set_search(result, error == ENOENT ? IPS2_MMAP_NOT_FOUND : IPS2_MMAP_ERROR, error,
                           "searchMMapStartAddress(): Failed to open mem file");
                over = 1;
                break;
            }
        }
        uint8_t header[IPS2_COMMON_HEADER_SIZE];
        const ssize_t got = pread(memFd, header, sizeof header, (off_t)current.start);
        if (got < 0 && errno != EIO) {
            set_search(result, IPS2_MMAP_ERROR, errno,
                       "searchMMapStartAddress(): Failed to read magic bytes");
            over = 1;
            break;
        }
        if (got != (ssize_t)sizeof header || !is_inverted_magic(header)) {
            continue; /* a mapping that cannot be read (EIO) is no store either */
        }
        uint64_t version;
        memcpy(&version, header + IPS2_OFFSET_VERSION, sizeof version);
        if (version == 2 || version == 3) {
            set_search(result, IPS2_MMAP_FOUND, 0, "address found");
            result->address = current.start;
            result->size = IPS2_STORE_SIZE;
        } else {
            set_search(result, IPS2_MMAP_NOT_FOUND, 0, "unknown version found");
        }
        over = 1;
    }
    if (memFd >= 0) {
        close(memFd);
    }
    close(fd);
    return over;
}

static int scan_maps(int pid, int quiet, ips2_mmap_search* result)
{
    memset(result, 0, sizeof *result);
    set_search(result, IPS2_MMAP_NOT_FOUND, 0, "start address not found");
    int executableStack = 0;
    if (scan_pass(pid, '-', quiet, result, &executableStack) || !executableStack) {
        return result->status;
    }
    int ignored = 0;
    scan_pass(pid, 'x', quiet, result, &ignored);
    return result->status;
}

int searchMMapStartAddress(int pid, ips2_mmap_search* result)
{
    if (result == NULL) {
        return IPS2_MMAP_ERROR;
    }
    scan_maps(pid, 0, result);
    if (result->status != IPS2_MMAP_FOUND && pid == getpid()) {
        void* address = ips2_internal_search_base_pointer_in_proc();
        if (address != NULL) {
            set_search(result, IPS2_MMAP_FOUND, 0, "address found");
            result->address = (uint64_t)(uintptr_t)address;
            result->size = IPS2_STORE_SIZE;
        } else {
            set_search(result, IPS2_MMAP_NOT_FOUND, result->error, "start address not found");
        }
    }
    return result->status;
}

/* The forked helper: attaches, finds the store, copies it into the shared buffer. Its outcome
 * goes back through the shared report; the parent logs it. */
typedef struct helper_report {
    ips2_mmap_search search;
    int step;
    int error;
} helper_report;

enum { HELPER_STEP_ATTACH = 1, HELPER_STEP_SCAN, HELPER_STEP_OPEN, HELPER_STEP_READ };

static int helper_main(int pid, uint8_t* buffer, helper_report* report)
{
    report->step = HELPER_STEP_ATTACH;
    if (ptracehelper_internal_attachAndWaitQuiet(pid) != PTRACEHELPER_ATTACHED) {
        ptracehelper_detach(pid);
        return 1;
    }
    report->step = HELPER_STEP_SCAN;
    if (scan_maps(pid, 1, &report->search) != IPS2_MMAP_FOUND) {
        ptracehelper_detach(pid);
        return 1;
    }
    report->step = HELPER_STEP_OPEN;
    char path[PROC_PATH_SIZE];
    proc_path(path, pid, 0, "mem");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report->error = errno;
        ptracehelper_detach(pid);
        return 1;
    }
    report->step = HELPER_STEP_READ;
    size_t done = 0;
    while (done < IPS2_STORE_SIZE) {
        const ssize_t got = pread(fd, buffer + done, IPS2_STORE_SIZE - done,
                                  (off_t)(report->search.address + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            report->error = got < 0 ? errno : EIO;
            buffer[0] = 0;
            break;
        }
        done += (size_t)got;
    }
    if (done == IPS2_STORE_SIZE) {
        report->step = 0;
    }
    close(fd);
    ptracehelper_detach(pid);
    return 0;
}

static bool read_with_forked_helper(int pid, ips2_discovery_result* result)
{
    void* buffer =
        mmap(NULL, IPS2_STORE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        return false;
    }
    result->buffer = buffer;
    result->buffer_size = IPS2_STORE_SIZE;
    helper_report* report =
        mmap(NULL, sizeof *report, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (report == MAP_FAILED) {
        return false;
    }
    memset(report, 0, sizeof *report);
    const pid_t child = fork();
    if (child == 0) {
        _exit(helper_main(pid, buffer, report));
    }
    bool ok = false;
    int status = 0;
    if (child > 0 && ptracehelper_waitOrKillHelperProcess(child, &status)) {
        if (report->step == HELPER_STEP_SCAN) {
            IPS2_LOG_AS(ZQ_LOG_INFO, "tryInitReading",
                        "Failed to init mmap: %s (%i): status: %i, errno %i",
                        report->search.message != NULL ? report->search.message : "", pid,
                        report->search.status, report->search.error);
        } else if (report->step == HELPER_STEP_READ) {
            IPS2_LOG_AS(ZQ_LOG_WARNING, "inproc_InternalReadIntoBuffer",
                        "Failed to read buffer: %i", report->error);
        }
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && is_inverted_magic(buffer);
    }
    munmap(report, sizeof *report);
    if (!ok) {
        return false;
    }
    result->address = 0;
    result->size = IPS2_STORE_SIZE;
    return openMemFileAt(getpid(), result, (uint64_t)(uintptr_t)buffer);
}

FILE* openProcMemFile(int pid)
{
    const int fd = open_mem_fd(pid);
    if (fd < 0) {
        return NULL;
    }
    FILE* file = fdopen(fd, "r");
    if (file == NULL) {
        close(fd);
    }
    return file;
}

bool openMemFileAt(int pid, ips2_discovery_result* result, uint64_t address)
{
    FILE* file = openProcMemFile(pid);
    int64_t offset = (int64_t)address;
    if (file == NULL && pid == getpid()) {
        /* Where the own memory file is closed to us, a stream over the memory itself. */
        file = fmemopen((void*)(uintptr_t)address, (size_t)result->size, "r");
        offset = 0;
    }
    if (file == NULL) {
        IPS2_LOG(ZQ_LOG_WARNING, "with PID %ld: Failed to open memfile: %i", (long)pid, errno);
        return false;
    }
    result->mem_file = file;
    result->mem_file_offset = offset;
    return true;
}

void ips2_discovery_result_free(int pid, ips2_discovery_result* result)
{
    if (result == NULL) {
        return;
    }
    if (result->mem_file != NULL) {
        fclose(result->mem_file);
    }
    if (result->ptrace_attached) {
        ptracehelper_detach(pid);
    }
    if (result->buffer != NULL && result->buffer != MAP_FAILED) {
        munmap(result->buffer, result->buffer_size);
    }
    free(result);
}

static void log_failed(const ips2_mmap_search* search, int pid)
{
    IPS2_LOG_AS(
        ZQ_LOG_DEBUG, "tryInitReading", "Failed to init mmap: %s (%ld): status: %i, errno %i",
        search->message != NULL ? search->message : "", (long)pid, search->status, search->error);
}

static bool read_with_ptrace(int pid, ips2_discovery_result* result, ips2_mmap_search* search)
{
    if (!ptracehelper_isEnabled()) {
        IPS2_LOG_AS(ZQ_LOG_DEBUG, "tryInitReading", "ptrace is not enabled. (pid %i)", pid);
        return false;
    }
    IPS2_LOG_AS(ZQ_LOG_DEBUG, "tryInitReading",
                "Failed to init mmap: %s (%i): status: %i, errno %i. Will ptrace and try again.",
                search->message != NULL ? search->message : "", pid, search->status, search->error);
    if (!pg_readAgentProcConfBool("[general]", "noForkBeforePtrace", false)) {
        return read_with_forked_helper(pid, result);
    }
    result->ptrace_attached = 1;
    if (ptracehelper_attachAndWait(pid) == PTRACEHELPER_ATTACHED &&
        searchMMapStartAddress(pid, search) == IPS2_MMAP_FOUND) {
        result->address = search->address;
        result->size = search->size;
        /* The target stays stopped until the result is freed. */
        return openMemFileAt(pid, result, search->address);
    }
    ptracehelper_detach(pid);
    result->ptrace_attached = 0;
    log_failed(search, pid);
    return false;
}

bool tryInitReading(int pid, ips2_discovery_result** out_result, uint32_t flags)
{
    if (out_result == NULL) {
        IPS2_NULL_PARAMETER("discovery_result");
        return false;
    }
    *out_result = NULL;
    ips2_discovery_result* result = calloc(1, sizeof *result);
    if (result == NULL) {
        return false;
    }
    const int own = pid == getpid();
    ips2_mmap_search search;
    searchMMapStartAddress(pid, &search);
    if ((flags & IPS2_DISCOVERY_FLAG_LINUX_FORCE_PTRACE) != 0) {
        if (!own) {
            if (search.status != IPS2_MMAP_ERROR) {
                IPS2_WARN("Forcing retry with ptrace for pid %ld ...", (long)pid);
            }
            search.status = IPS2_MMAP_ERROR;
        } else {
            IPS2_WARN("%s",
                      "IPS2_DISCOVERY_FLAG_LINUX_FORCE_PTRACE specified for own pid -> ignoring");
        }
    }
    bool found = false;
    if (search.status == IPS2_MMAP_FOUND) {
        result->address = search.address;
        result->size = search.size;
        found = openMemFileAt(pid, result, search.address);
    } else if (search.status == IPS2_MMAP_ERROR && !own) {
        found = read_with_ptrace(pid, result, &search);
    } else {
        log_failed(&search, pid);
    }
    if (!found) {
        ips2_discovery_result_free(pid, result);
        return false;
    }
    *out_result = result;
    return true;
}
