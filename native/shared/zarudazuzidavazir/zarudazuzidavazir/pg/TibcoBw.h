/*
 * TIBCO BusinessWorks: the engine (bwengine), the application node (bwappnode-*) and the
 * Container Edition, named from their property files (.tra, -config, --propFile) and the
 * application archive (.ear). The engine's .tra file is also a source of JVM properties.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_TIBCOBW_H
#define ZARUDAZUZIDAVAZIR_PG_TIBCOBW_H

#include "FileAccess.h"
#include "PgIdContext.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PG_TIBCO_ENGINE = 0,
    PG_TIBCO_APP_NODE = 1,
    PG_TIBCO_CONTAINER_EDITION = 2,
    PG_TIBCO_NONE = 3,
};

/* PG_TIBCO_CONTAINER_EDITION when the command line shows one of its markers (bwce.edition in
 * the -config file, a BW_HOME below /bwce/ in the wrapper's .tra file, the edition bwcf in the
 * -ear archive's manifest), else PG_TIBCO_NONE. */
int pg_getTibcoEdition(const PgIdFileAccess* access, const char* workDir, char* const* commandLine);
/* The kind by executable name (when bw5and6Enabled), else the Container Edition markers (when
 * ceEnabled). */
int pg_getTibcoKind(const char* exePath, bool bw5and6Enabled, bool ceEnabled,
                    const PgIdFileAccess* access, const char* workDir, char* const* commandLine);

bool pg_detectTibcoBw(PgIdContext* ctx);

/* A JVM property of the .tra file (java.property.<name>, else -D<name>= inside
 * java.extended.properties); a new text the caller frees, or null. */
char* pg_readTibcoProperty(PgIdContext* ctx, const char* name, const char* traPath);
/* Makes the .tra file (a copy of the path) the context's JVM property source. */
bool pg_setTibcoPropertySource(PgIdContext* ctx, const char* traPath);

typedef struct PgTraOptions {
    size_t count;
    size_t capacity;
    char** options; /* "-Dname=value" */
} PgTraOptions;

/* The JVM properties of a .tra file as -D options, read by the path as given; an empty list
 * when the file cannot be read. Release with pg_freeTraOptions. */
PgTraOptions pg_readTraOptions(const char* path);
void pg_freeTraOptions(PgTraOptions* options);

#ifdef __cplusplus
}
#endif

#endif
