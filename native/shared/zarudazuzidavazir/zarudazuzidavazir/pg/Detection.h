/*
 * What the technology detectors share: the name operations, path items, the executable items
 * every process carries, the JVM property source, and the application of a declarative
 * grouping match to the calculation.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_DETECTION_H
#define ZARUDAZUZIDAVAZIR_PG_DETECTION_H

#include "DeclarativeGrouping.h"
#include "PgIdContext.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each appends after a blank when the target is not empty, masked when mask and the settings'
 * removeIdsFromPaths are on, cut at 99 characters; a null or empty text is ignored. */
void pg_appendNodeName(PgIdContext* ctx, bool mask, const char* text);
void pg_clearNodeName(PgIdContext* ctx);
void pg_appendPendingGroupName(PgIdContext* ctx, bool mask, const char* text);
void pg_appendPendingNodeName(PgIdContext* ctx, bool mask, const char* text);
void pg_clearPendingNodeName(PgIdContext* ctx);
/* The pending parts onto the group and node names (without masking). */
void pg_appendPendingNames(PgIdContext* ctx);
/* An empty text only adds the blank. */
void pg_appendCgName(PgIdContext* ctx, bool mask, const char* text);
void pg_appendCgiName(PgIdContext* ctx, bool mask, const char* text);

/* Path items (the path flag set); a null path adds nothing. */
void pg_addGroupIdPathItem(PgIdContext* ctx, uint32_t key, const char* path, bool ignored);
void pg_addNodeIdPathItem(PgIdContext* ctx, uint32_t key, const char* path, bool ignored);

/* EXE_NAME (group) and EXE_PATH (node) items of the executable unless there are some; ignored
 * unless generic, which also names the group after the executable. */
void pg_addGenericExeItems(PgIdContext* ctx, bool generic);

/* Answers JVM properties from a private copy of the options ("-Dname=value"); frees the source
 * installed before. */
bool pg_setJvmOptionsPropertySource(PgIdContext* ctx, char* const* options);
/* Frees the installed source's data. */
void pg_clearPropertySource(PgIdContext* ctx);

/* Matches the settings' declarative configuration and applies a match: the declarative items,
 * the names, reportingType, technologyName and the configuration's revision. The match stays in
 * ctx->declarativeMatch (freed with pg_clearDeclarativeMatch). */
void pg_applyDeclarativeGrouping(PgIdContext* ctx);
void pg_clearDeclarativeMatch(PgIdContext* ctx);

/* Whether the text is one of the 27 agent type names (exact). */
bool pg_isAgentTypeName(const char* text);

#ifdef __cplusplus
}
#endif

#endif
