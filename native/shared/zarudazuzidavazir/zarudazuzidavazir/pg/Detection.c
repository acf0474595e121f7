#include "Detection.h"

#include "JavaCommandLine.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/paths.h>
#include <zq/str.h>

#include <stdlib.h>
#include <string.h>

static bool pg_removeIdsOn(const PgIdContext* ctx)
{
    return ctx->settings != NULL && ctx->settings->removeIdsFromPaths;
}

void pg_appendNodeName(PgIdContext* ctx, bool mask, const char* text)
{
    pg_appendName(ctx->result->nodeName, mask, pg_removeIdsOn(ctx), text);
}

void pg_clearNodeName(PgIdContext* ctx)
{
    ctx->result->nodeName[0] = '\0';
}

void pg_appendPendingGroupName(PgIdContext* ctx, bool mask, const char* text)
{
    pg_appendName(ctx->pendingGroupNamePart, mask, pg_removeIdsOn(ctx), text);
}

void pg_appendPendingNodeName(PgIdContext* ctx, bool mask, const char* text)
{
    pg_appendName(ctx->pendingNodeNamePart, mask, pg_removeIdsOn(ctx), text);
}

void pg_clearPendingNodeName(PgIdContext* ctx)
{
    ctx->pendingNodeNamePart[0] = '\0';
}

void pg_appendPendingNames(PgIdContext* ctx)
{
    pg_appendName(ctx->result->groupName, false, false, ctx->pendingGroupNamePart);
    pg_appendName(ctx->result->nodeName, false, false, ctx->pendingNodeNamePart);
}

void pg_appendCgName(PgIdContext* ctx, bool mask, const char* text)
{
    if (text != NULL && text[0] == '\0') {
        /* The container-group name takes an empty part as its blank alone. */
        if (ctx->result->cgName[0] != '\0') {
            zq_strlcat(ctx->result->cgName, PG_NAME_SIZE, " ");
        }
        return;
    }
    pg_appendName(ctx->result->cgName, mask, pg_removeIdsOn(ctx), text);
}

void pg_appendCgiName(PgIdContext* ctx, bool mask, const char* text)
{
    pg_appendName(ctx->result->cgiName, mask, pg_removeIdsOn(ctx), text);
}

void pg_addGroupIdPathItem(PgIdContext* ctx, uint32_t key, const char* path, bool ignored)
{
    if (path != NULL) {
        pg_addGroupIdItemEx(ctx, key, path, true, ignored);
    }
}

void pg_addNodeIdPathItem(PgIdContext* ctx, uint32_t key, const char* path, bool ignored)
{
    if (path != NULL) {
        pg_addNodeIdItemEx(ctx, key, path, true, ignored);
    }
}

static bool pg_hasItem(const PgIdItemList* list, uint32_t key)
{
    for (uint64_t i = 0; i < list->count && i < MAX_ITEM_ENTRIES; ++i) {
        if (list->items[i].key == key) {
            return true;
        }
    }
    return false;
}

void pg_addGenericExeItems(PgIdContext* ctx, bool generic)
{
    const char* exePath = ctx->input != NULL ? ctx->input->exePath : NULL;
    if (exePath == NULL) {
        return;
    }
    /* Normalised without following links: the process's own view of its executable. */
    char path[ZQ_PATH_MAX];
    zq_paths_normalize(NULL, ctx->input->workDir, exePath, path, sizeof path, false);
    const char* name = zq_paths_basename(path);
    if (!pg_hasItem(&ctx->result->groupItems, PG_ID_CALC_INPUT_KEY_EXE_NAME)) {
        pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_EXE_NAME, name, true, !generic);
    }
    if (!pg_hasItem(&ctx->result->nodeItems, PG_ID_CALC_INPUT_KEY_EXE_PATH)) {
        pg_addNodeIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_EXE_PATH, path, true, !generic);
    }
    if (generic) {
        pg_appendGroupName(ctx, true, name);
    }
}

static char* pg_readJvmOption(void* data, const char* name)
{
    const char* value = pg_getJvmProperty(data, name);
    return value != NULL ? zq_note_alloc(strdup(value)) : NULL;
}

void pg_clearPropertySource(PgIdContext* ctx)
{
    if (ctx->propertyReaderFree != NULL) {
        ctx->propertyReaderFree(ctx->propertyReaderData);
    }
    ctx->propertyReader = NULL;
    ctx->propertyReaderData = NULL;
    ctx->propertyReaderFree = NULL;
}

bool pg_setJvmOptionsPropertySource(PgIdContext* ctx, char* const* options)
{
    pg_clearPropertySource(ctx);
    char** copy = pg_copyJvmOptions(options);
    if (copy == NULL) {
        return false;
    }
    ctx->propertyReader = pg_readJvmOption;
    ctx->propertyReaderData = copy;
    ctx->propertyReaderFree = free;
    return true;
}

/* text in front of name (after a blank), or in place of it; cut at 99 characters. */
static void pg_prefixName(char* name, bool replace, const char* text)
{
    char combined[PG_NAME_SIZE];
    zq_strlcpy(combined, text, sizeof combined);
    if (!replace && name[0] != '\0') {
        zq_strlcat(combined, sizeof combined, " ");
        zq_strlcat(combined, sizeof combined, name);
    }
    zq_strlcpy(name, combined, PG_NAME_SIZE);
}

void pg_clearDeclarativeMatch(PgIdContext* ctx)
{
    if (ctx->declarativeMatch != NULL) {
        dpg_freeMatch(ctx->declarativeMatch);
        free(ctx->declarativeMatch);
        ctx->declarativeMatch = NULL;
    }
    ctx->declarativeDetection = NULL;
}

void pg_applyDeclarativeGrouping(PgIdContext* ctx)
{
    const DpgConfig* config = ctx->settings != NULL ? ctx->settings->declarativeConfig : NULL;
    if (config == NULL) {
        return;
    }
    pg_clearDeclarativeMatch(ctx);
    ctx->result->declarativeConfigRevision = config->revision;
    DpgMatch* match = zq_note_alloc(malloc(sizeof *match));
    if (match == NULL) {
        return;
    }
    *match = dpg_findMatch(config, ctx);
    ctx->declarativeMatch = match;
    ctx->declarativeMatched = dpg_isMatched(match);
    if (!ctx->declarativeMatched) {
        return;
    }
    const DpgDetection* detection = match->detection;
    ctx->declarativeDetection = detection;
    ctx->result->reportingType = (uint32_t)detection->report;
    zq_strlcpy(ctx->result->technologyName, match->technology->name,
               sizeof ctx->result->technologyName);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DECLARATIVE_ID, match->groupIdText);
    pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_DECLARATIVE_CONFIG_RULE_ID,
                        match->technology->objectId, false, true);
    if (match->instanceIdText != NULL) {
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_DECLARATIVE_ID, match->instanceIdText);
    }
    const char* groupName =
        detection->pgName[0] != '\0' ? detection->pgName : match->groupIdDisplayText;
    if (groupName == NULL || groupName[0] == '\0') {
        return;
    }
    pg_prefixName(ctx->result->groupName, detection->standaloneRule, groupName);
    if (match->instanceIdDisplayText != NULL) {
        pg_prefixName(ctx->result->nodeName, detection->standaloneRule,
                      match->instanceIdDisplayText);
    }
}

bool pg_isAgentTypeName(const char* text)
{
    if (text == NULL) {
        return false;
    }
    for (int type = 0; type < PG_AGENT_TYPE_COUNT; ++type) {
        if (strcmp(pg_getInjectionAgentTypeName(type), text) == 0) {
            return true;
        }
    }
    return false;
}
