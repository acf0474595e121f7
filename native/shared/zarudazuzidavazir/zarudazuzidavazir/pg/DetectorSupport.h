/*
 * Lookups that the technology detectors share: the process-group types they set, the
 * executable's file name, the arguments and environment of the described process, and paths
 * of that process taken inside its root (never the caller's own files).
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_DETECTORSUPPORT_H
#define ZARUDAZUZIDAVAZIR_PG_DETECTORSUPPORT_H

#include "FileAccess.h"
#include "PgIdContext.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Process-group types as the detectors set them (the index of pg_getProcessGroupTypeName). */
enum {
    PG_TYPE_DEFAULT = 0,
    PG_TYPE_JAVA = 1,
    PG_TYPE_ZEMBO = 2,
    PG_TYPE_TOMCAT = 3,
    PG_TYPE_WEBSPHERE_AS = 4,
    PG_TYPE_GLASSFISH = 5,
    PG_TYPE_WEBLOGIC = 6,
    PG_TYPE_JBOSS = 7,
    PG_TYPE_APACHE = 8,
    PG_TYPE_IIS = 9,
    PG_TYPE_NODEJS = 10,
    PG_TYPE_RUBY = 11,
    PG_TYPE_RUBY_WEBSERVER = 12,
    PG_TYPE_PHP_FPM = 13,
    PG_TYPE_VARNISH = 14,
    PG_TYPE_NGINX = 15,
    PG_TYPE_DOTNET = 16,
    PG_TYPE_COLDFUSION = 17,
    PG_TYPE_GO = 18,
    PG_TYPE_IIB = 19,
    PG_TYPE_PHP_CLI = 20,
    PG_TYPE_PHP_CGI = 26,
    PG_TYPE_ROROD = 27,
    PG_TYPE_ENVOY = 29,
    PG_TYPE_PYTHON = 30,
};

/* Sets the result's process-group type. */
void pg_setProcessGroupType(PgIdContext* ctx, int type);

/* The process's file access; the default one (own process) when the context has none. */
const PgIdFileAccess* pg_detectorFileAccess(const PgIdContext* ctx);

/* The executable's file name: the input's exeName, else the last component of exePath; ""
 * without an executable path. */
const char* pg_exeFileName(const PgIdContext* ctx);

/* The command line (NULL-terminated; an empty array when there is none), its length, and
 * element index (null beyond the end). */
char* const* pg_arguments(const PgIdContext* ctx);
size_t pg_argumentCount(const PgIdContext* ctx);
const char* pg_argument(const PgIdContext* ctx, size_t index);

/* The argument behind the first (last) argument equal to key, or null. */
const char* pg_argValueAfter(const PgIdContext* ctx, const char* key);
const char* pg_argLastValueAfter(const PgIdContext* ctx, const char* key);
/* The rest of the first argument that begins with prefix, or null. */
const char* pg_argAttachedValue(const PgIdContext* ctx, const char* prefix);
/* Whether some argument equals text. */
bool pg_hasArgument(const PgIdContext* ctx, const char* text);

/* A variable of the described process (name ignoring case), or null; the prefixed form tries
 * ZQ_ then ZEMBO_. */
const char* pg_processEnv(const PgIdContext* ctx, const char* name);
const char* pg_processPrefixedEnv(const PgIdContext* ctx, const char* name);

/* Whether the calculation may read below the process root (false when it said it cannot). */
bool pg_isRootAccessible(const PgIdContext* ctx);

/*
 * The path of a file of the process to be opened by name, as the caller sees it: the path
 * (relative ones below the working directory) resolved with links inside the process root and
 * put below that root, so that a link of another process never reaches the caller's own files.
 * When the root cannot be accessed, the plain normalised path. output holds ZQ_PATH_MAX
 * bytes; false when the path cannot be resolved or does not fit.
 */
bool pg_pathBelowRoot(const PgIdContext* ctx, const char* path, char* output);

/*
 * The path joined to the working directory and resolved with links inside the process root,
 * as the process sees it (without the root). On failure output receives the lexical form and
 * false is returned. output holds ZQ_PATH_MAX bytes; a path that does not fit gives "" and
 * false.
 */
bool pg_resolveProcessPath(const PgIdContext* ctx, const char* path, char* output);
/* The lexical form of the path below the working directory ("." and ".." taken out). */
bool pg_normalizeProcessPath(const PgIdContext* ctx, const char* path, char* output);

/* Whether the path names an existing regular file of the process (inside its root). */
bool pg_isProcessFile(const PgIdContext* ctx, const char* path);

/* The settings' property lists (comma-separated JVM property names) over the context's JVM
 * property source: each property with a value adds a CUSTOM_ENTRY item holding the value (the
 * group list for groupList, the node list for nodeList) and appends the value to the group or
 * node name. */
void pg_applyPropertyListItems(PgIdContext* ctx, const char* groupList, const char* nodeList);

/* Whether the first length characters (all of them for SIZE_MAX) are digits and dots only;
 * true for an empty range. */
bool pg_isDigitsAndDots(const char* text, size_t length);

#ifdef __cplusplus
}
#endif

#endif
