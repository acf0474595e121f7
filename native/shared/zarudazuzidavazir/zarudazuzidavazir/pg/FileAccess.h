/*
 * Access to the files of a described process: every name is taken relative to the process's
 * root directory (sysroot, "/proc/<pid>/root/" for another process, empty for the own one) and
 * its working directory. Under another process's root the path is resolved inside that root,
 * so that neither ".." nor a symbolic link of the process leads out of it into the caller's
 * own files.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_FILEACCESS_H
#define ZARUDAZUZIDAVAZIR_PG_FILEACCESS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PG_SYSROOT_SIZE 104

typedef struct PgIdFileAccess PgIdFileAccess;

struct PgIdFileAccess {
    char sysroot[PG_SYSROOT_SIZE];
    const char* workDir;
    FILE* (*fopen)(const PgIdFileAccess* access, const char* name, const char* mode);
    /* A descriptor or -1, with the error number in *outErrno (when not null). */
    int (*open)(const PgIdFileAccess* access, const char* name, int flags, mode_t mode,
                int* outErrno);
    /* A minizip unzFile, or null. */
    void* (*unzOpen)(const PgIdFileAccess* access, const char* name);
    int64_t (*getFileSize)(const PgIdFileAccess* access, const char* name);
    bool (*isFileInRoot)(const PgIdFileAccess* access, const char* name);
    /* The path resolved inside the root (relative to it, starting with "/") into output
     * (4096 bytes); null when it cannot be resolved. */
    char* (*resolvePathInRoot)(const PgIdFileAccess* access, const char* name, char* output);
};

/* Empty sysroot, the own working directory, the pg_ operations below. */
const PgIdFileAccess* pg_getDefaultFileAccess(void);
/* The default operations with the given root and working directory. */
void pg_initFileAccess(PgIdFileAccess* access, const char* sysroot, const char* workDir);

FILE* pg_fopen(const PgIdFileAccess* access, const char* name, const char* mode);
int pg_open(const PgIdFileAccess* access, const char* name, int flags, mode_t mode, int* outErrno);
void* pg_unzOpen(const PgIdFileAccess* access, const char* name);
int64_t pg_getFileSize(const PgIdFileAccess* access, const char* name);
bool pg_isFileInRoot(const PgIdFileAccess* access, const char* name);
char* pg_resolvePathInRoot(const PgIdFileAccess* access, const char* name, char* output);

/*
 * The whole content of a regular file of the process, terminated (the terminator not counted
 * in *length), in a new allocation; null when the file cannot be opened, is no regular file (a
 * FIFO would block), holds more than maxBytes, or cannot be read.
 */
char* pg_readWholeFile(const PgIdFileAccess* access, const char* name, size_t maxBytes,
                       size_t* length);

/* Takes the path of kernels without openat2 (resolution below the root first), for tests. */
void pg_setOpenat2UnavailableForTesting(bool unavailable);

#ifdef __cplusplus
}
#endif

#endif
