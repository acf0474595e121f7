/*
 * Values of the OS agent's key-value configuration files ("[section]" lines, then
 * "key = value" lines), several keys read in one pass.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_CONFVALUES_H
#define ZARUDAZUZIDAVAZIR_PG_CONFVALUES_H

#include <stddef.h>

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
void pg_freeConfValues(pg_ConfQuery* queries, size_t count);

#ifdef __cplusplus
}
#endif

#endif
