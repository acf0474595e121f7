/*
 * Executable inspection: whether an ELF file is a Go program (and how it was linked), which C
 * library its loader belongs to, and the C library and directory of this library itself.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_GOTECHDETECTOR_H
#define ZARUDAZUZIDAVAZIR_PG_GOTECHDETECTOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* C-library kinds of a loader path. */
enum {
    PG_LIBC_UNKNOWN = 0,
    PG_LIBC_GLIBC_32 = 1,
    PG_LIBC_GLIBC = 2,
    PG_LIBC_MUSL = 3,
    PG_LIBC_UCLIBC = 4,
    PG_LIBC_UCLIBC_64 = 5,
};

typedef struct GoTechDetectorResult {
    uint8_t isGo;
    uint8_t goSectionFound;
    uint8_t staticallyLinked;
    uint8_t positionIndependent;
    uint8_t systemLinkerSectionFound;
    uint32_t libc;
    uint32_t elfClass;
} GoTechDetectorResult;

typedef struct pg_LibcVersion {
    int major;
    int minor;
    int patch;
} pg_LibcVersion;

GoTechDetectorResult GoTechDetector(const char* path);

/* The kind of a loader path; with followLinks the chain of symbolic links is classified too,
 * and the last path that matches decides. */
uint32_t pg_getLibcTypeOfInterpreter(const char* path, bool followLinks);
uint32_t pg_getOwnLibcType(void);
/* "unknown", "glibc", "musl" or "uclibc". */
const char* pg_getLibcName(uint32_t kind);
const char* pg_getOwnLibcName(void);
pg_LibcVersion pg_getOwnLibcVersion(void);
/* The first version text of musl's loader in memory (a run of NUL-terminated strings); false
 * when there is none. */
bool pg_findMuslVersion(const char* data, size_t size, pg_LibcVersion* out);
/* The directory of the object that holds this library's code; empty when unknown. */
const char* pg_getOwnLibraryDir(void);

#ifdef __cplusplus
}
#endif

#endif
