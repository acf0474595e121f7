/*
 * Values of the OS agent's key-value configuration files ("[section]" lines, then
 * "key = value" lines), several keys read in one pass.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_CONFVALUES_H
#define ZARUDAZUZIDAVAZIR_PG_CONFVALUES_H

#include <stdbool.h>
#include <stddef.h>

typedef struct PgIdFileAccess PgIdFileAccess;

#ifdef __cplusplus
extern "C" {
#endif

/* One wanted key. section is named with its brackets ("[general]"), or null for keys before
 * any section. value is null until found, then a copy that pg_freeConfValues frees. */
typedef struct pg_ConfQuery {
    const char* section;
    const char* key;
    char* value;
} pg_ConfQuery;

/*
 * Fills the value of every query whose key the file holds (keys compared ignoring case; a
 * later line wins over an earlier one), with one pair of surrounding quotes removed and the
 * escapes "\\" and "\:" turned into "\" and ":". Returns 0 or an errno-style number (ENOENT for
 * a missing file, ENOMEM, EINVAL for a null argument or a path that is no regular file); the
 * values found before a failure stay filled.
 */
int pg_readConfValues(const char* path, pg_ConfQuery* queries, size_t count);
/* The same over an open descriptor, key and value split at delimiter (0: at white space). */
int pg_readConfValuesFromFd(int fd, char delimiter, pg_ConfQuery* queries, size_t count);
void pg_freeConfValues(pg_ConfQuery* queries, size_t count);

/*
 * One value of a key-value file opened through the file access, post-processed like
 * pg_readConfValues (later lines win). delimiter 0 or white space: the key ends at white
 * space; another character (callers pass '='): at white space or that character. With a
 * caller buffer the value is written there (null when it does not fit) and the result points
 * there; otherwise the result is a new copy the caller frees. useSharedBuffer reads through one
 * module-wide 256 KiB line buffer under a mutex instead of allocating one.
 */
char* readValueFromFile0(const PgIdFileAccess* access, const char* path, const char* section,
                         char delimiter, const char* key, char* outBuffer, size_t bufferSize,
                         bool useSharedBuffer);
/* Through the default file access, split at '='. */
char* pg_readValueFromFile(const char* path, const char* section, const char* key, char* outBuffer,
                           size_t bufferSize, bool useSharedBuffer);
char* pg_readValueFromFileWithAccess(const PgIdFileAccess* access, const char* path,
                                     const char* section, char delimiter, const char* key);
/* New copies through the default file access; the second from the OS agent's process
 * configuration. */
char* pg_readConfValue(const char* path, const char* section, const char* key);
char* pg_readAgentProcConfValue(const char* section, const char* key);
/* true/yes/on/1 and false/no/off/0 (any case, blanks around ignored); anything else, or no
 * value, gives defaultValue. */
bool pg_readAgentProcConfBool(const char* section, const char* key, bool defaultValue);

/* The path when absolute or baseFile empty, else the directory of baseFile, "/" and the path.
 * Null when it does not fit into 4096 bytes. */
char* pg_resolveRelativeTo(char* out, const char* baseFile, const char* path);

/*
 * A new file for the caller, created exclusively (O_EXCL, O_NOFOLLOW, mode 0600) in a private
 * directory (mode 0700) of this process below $TMPDIR or /tmp, named "<name>_<number>_<n><suffix>"
 * with a counter n. When that fails, the same in the process configuration's log directory,
 * also created exclusively. A new 4096-byte buffer the caller frees, or null.
 */
char* pg_makeTempFilePath(const char* name, const char* suffix, unsigned number);

#ifdef __cplusplus
}
#endif

#endif
