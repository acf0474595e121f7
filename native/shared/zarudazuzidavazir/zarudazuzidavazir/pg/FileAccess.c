#include <zarudazuzidavazir/pg/FileAccess.h>

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/log.h>
#include <zq/paths.h>
#include <zq/proc.h>

#include <unzip.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PG_INFO(...)                                                                               \
    do {                                                                                           \
        if (zq_log_isActive()) {                                                                   \
            zq_log(ZQ_LOG_INFO, __VA_ARGS__);                                                      \
        }                                                                                          \
    } while (0)

static bool isUsableName(const PgIdFileAccess* access, const char* name)
{
    return name != NULL && (access->workDir != NULL || zq_paths_isAbsolute(name));
}

/* The process's path: working directory and name, without the root. */
static bool processPath(const PgIdFileAccess* access, const char* name, char* output)
{
    const size_t needed =
        strlen(name) + (access->workDir != NULL ? strlen(access->workDir) : 0) + 2;
    if (needed > ZQ_PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    zq_paths_join3(NULL, zq_paths_isAbsolute(name) ? NULL : access->workDir, name, output,
                   ZQ_PATH_MAX);
    return true;
}

static int openRootDirectory(const PgIdFileAccess* access)
{
    return open(access->sysroot, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

static int g_withoutOpenat2;

void pg_setOpenat2UnavailableForTesting(bool unavailable)
{
    __atomic_store_n(&g_withoutOpenat2, unavailable ? 1 : 0, __ATOMIC_RELAXED);
}

/* Opens the process's path inside its root: openat2 keeps "..", absolute names and link
 * targets inside the root; where the kernel lacks it, the path is resolved below the root
 * first and its last component opened without following a link. */
static int openInRoot(const PgIdFileAccess* access, const char* path, int flags, mode_t mode)
{
    const int root = openRootDirectory(access);
    if (root < 0) {
        return -1;
    }
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (uint64_t)(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const char* relative = path;
    while (*relative == '/') {
        ++relative;
    }
    int fd = -1;
    if (__atomic_load_n(&g_withoutOpenat2, __ATOMIC_RELAXED)) {
        errno = ENOSYS;
    } else {
        fd = (int)syscall(SYS_openat2, root, *relative != '\0' ? relative : ".", &how, sizeof how);
    }
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        char resolved[ZQ_PATH_MAX];
        if (zq_paths_resolve_in_root(access->sysroot, "/", path, resolved) == NULL) {
            const int error = errno;
            close(root);
            errno = error;
            return -1;
        }
        const char* inside = resolved;
        while (*inside == '/') {
            ++inside;
        }
        fd = openat(root, *inside != '\0' ? inside : ".", flags | O_CLOEXEC | O_NOFOLLOW, mode);
    }
    const int error = errno;
    close(root);
    errno = error;
    return fd;
}

static int openPath(const PgIdFileAccess* access, const char* name, int flags, mode_t mode)
{
    char path[ZQ_PATH_MAX];
    if (!processPath(access, name, path)) {
        return -1;
    }
    if (access->sysroot[0] == '\0') {
        return open(path, flags | O_CLOEXEC, mode);
    }
    return openInRoot(access, path, flags, mode);
}

static const char* orNull(const char* text)
{
    return text != NULL ? text : "null";
}

FILE* pg_fopen(const PgIdFileAccess* access, const char* name, const char* mode)
{
    if (access == NULL || mode == NULL || !isUsableName(access, name)) {
        PG_INFO("[pg_fopen] Invalid filename: %s or working directory: %s", orNull(name),
                orNull(access != NULL ? access->workDir : NULL));
        return NULL;
    }
    int flags = O_RDONLY;
    if (mode[0] == 'w') {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (mode[0] == 'a') {
        flags = O_WRONLY | O_CREAT | O_APPEND;
    }
    if (strchr(mode, '+') != NULL) {
        flags = (flags & ~(O_WRONLY | O_RDONLY)) | O_RDWR;
    }
    const int fd = openPath(access, name, flags, 0600);
    if (fd < 0) {
        return NULL;
    }
    FILE* file = fdopen(fd, mode);
    if (file == NULL) {
        close(fd);
    }
    return file;
}

int pg_open(const PgIdFileAccess* access, const char* name, int flags, mode_t mode, int* outErrno)
{
    if (access == NULL || name == NULL) {
        PG_INFO("[pg_open] Invalid filename: (null)");
        if (outErrno != NULL) {
            *outErrno = EFAULT;
        }
        return -1;
    }
    if (!isUsableName(access, name)) {
        PG_INFO("Filename is not an absolute path: %s or working directory invalid: %s", name,
                orNull(access->workDir));
        if (outErrno != NULL) {
            *outErrno = ENOENT;
        }
        return -1;
    }
    const int fd = openPath(access, name, flags, mode);
    if (fd < 0) {
        const int error = errno;
        char path[ZQ_PATH_MAX];
        zq_paths_join3(access->sysroot, zq_paths_isAbsolute(name) ? NULL : access->workDir, name,
                       path, sizeof path);
        PG_INFO("Failed to open file: %s (errno: %d)", path, error);
        if (outErrno != NULL) {
            *outErrno = error;
        }
    }
    return fd;
}

void* pg_unzOpen(const PgIdFileAccess* access, const char* name)
{
    if (access == NULL || !isUsableName(access, name)) {
        PG_INFO("[pg_unzOpen] Invalid filename: %s or working directory: %s", orNull(name),
                orNull(access != NULL ? access->workDir : NULL));
        return NULL;
    }
    /* Without waiting: a FIFO named like an archive would block the calculation. */
    const int fd = openPath(access, name, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        return NULL;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        PG_INFO("[pg_unzOpen] Not a regular file: %s", name);
        close(fd);
        return NULL;
    }
    /* minizip opens by name: the descriptor's own link names exactly the file resolved above. */
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    unzFile zip = unzOpen64(path);
    close(fd);
    return zip;
}

int64_t pg_getFileSize(const PgIdFileAccess* access, const char* name)
{
    if (access == NULL || !isUsableName(access, name)) {
        PG_INFO("[pg_getFileSize] Invalid filename: %s or working directory: %s", orNull(name),
                orNull(access != NULL ? access->workDir : NULL));
        return -1;
    }
    const int fd = openPath(access, name, O_PATH, 0);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        PG_INFO("stat() failed for file: %s (errno: %d)", name, error);
        return -1;
    }
    close(fd);
    return (int64_t)info.st_size;
}

char* pg_resolvePathInRoot(const PgIdFileAccess* access, const char* name, char* output)
{
    if (access == NULL || output == NULL || !isUsableName(access, name)) {
        return NULL;
    }
    char path[ZQ_PATH_MAX];
    if (!processPath(access, name, path)) {
        return NULL;
    }
    return zq_paths_resolve_in_root(access->sysroot[0] != '\0' ? access->sysroot : "/", "/", path,
                                    output);
}

bool pg_isFileInRoot(const PgIdFileAccess* access, const char* name)
{
    const int fd =
        access != NULL && isUsableName(access, name) ? openPath(access, name, O_PATH, 0) : -1;
    struct stat info;
    const bool isFile = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (fd >= 0) {
        close(fd);
    }
    return isFile;
}

void pg_initFileAccess(PgIdFileAccess* access, const char* sysroot, const char* workDir)
{
    memset(access, 0, sizeof *access);
    if (sysroot != NULL && strlen(sysroot) < sizeof access->sysroot) {
        strcpy(access->sysroot, sysroot);
    }
    access->workDir = workDir;
    access->fopen = pg_fopen;
    access->open = pg_open;
    access->unzOpen = pg_unzOpen;
    access->getFileSize = pg_getFileSize;
    access->isFileInRoot = pg_isFileInRoot;
    access->resolvePathInRoot = pg_resolvePathInRoot;
}

static PgIdFileAccess g_defaultAccess;
static pthread_once_t g_defaultOnce = PTHREAD_ONCE_INIT;

static void initDefaultAccess(void)
{
    pg_initFileAccess(&g_defaultAccess, "", zq_paths_get_workdir());
}

const PgIdFileAccess* pg_getDefaultFileAccess(void)
{
    pthread_once(&g_defaultOnce, initDefaultAccess);
    return &g_defaultAccess;
}

char* pg_readWholeFile(const PgIdFileAccess* access, const char* name, size_t maxBytes,
                       size_t* length)
{
    if (access == NULL || access->open == NULL) {
        return NULL;
    }
    const int fd = access->open(access, name, O_RDONLY | O_NONBLOCK, 0, NULL);
    if (fd < 0) {
        return NULL;
    }
    struct stat info;
    char* content = NULL;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (uint64_t)info.st_size <= maxBytes) {
        /* One byte more than the size: a file that grew meanwhile is refused, not cut. */
        const size_t size = (size_t)info.st_size;
        content = zq_note_alloc(malloc(size + 2));
        const ssize_t read = content != NULL ? zq_file_readFully(fd, content, size + 1) : -1;
        if (read < 0 || (size_t)read > size) {
            free(content);
            content = NULL;
        } else {
            content[read] = '\0';
            if (length != NULL) {
                *length = (size_t)read;
            }
        }
    }
    close(fd);
    return content;
}
