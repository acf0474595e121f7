#include "DetectorSupport.h"

#include "Detection.h"

#include <zq/file.h>
#include <zq/paths.h>
#include <zq/str.h>
#include <zq/strarray.h>

#include <stdlib.h>
#include <string.h>

void pg_setProcessGroupType(PgIdContext* ctx, int type)
{
    ctx->result->processGroupType = (uint32_t)type;
}

const PgIdFileAccess* pg_detectorFileAccess(const PgIdContext* ctx)
{
    return ctx->fileAccess != NULL ? ctx->fileAccess : pg_getDefaultFileAccess();
}

const char* pg_exeFileName(const PgIdContext* ctx)
{
    const PgIdInput* input = ctx->input;
    if (input == NULL) {
        return "";
    }
    if (input->exeName != NULL) {
        return input->exeName;
    }
    return input->exePath != NULL ? zq_paths_basename(input->exePath) : "";
}

static char* const pg_noArguments[1] = {NULL};

char* const* pg_arguments(const PgIdContext* ctx)
{
    return ctx->input != NULL && ctx->input->commandLine != NULL ? ctx->input->commandLine
                                                                 : pg_noArguments;
}

size_t pg_argumentCount(const PgIdContext* ctx)
{
    char* const* arguments = pg_arguments(ctx);
    size_t count = 0;
    while (arguments[count] != NULL) {
        ++count;
    }
    return count;
}

const char* pg_argument(const PgIdContext* ctx, size_t index)
{
    char* const* arguments = pg_arguments(ctx);
    for (size_t i = 0; arguments[i] != NULL; ++i) {
        if (i == index) {
            return arguments[i];
        }
    }
    return NULL;
}

const char* pg_argValueAfter(const PgIdContext* ctx, const char* key)
{
    return zq_strarray_valueAfter(pg_arguments(ctx), key);
}

const char* pg_argLastValueAfter(const PgIdContext* ctx, const char* key)
{
    return zq_strarray_valueAfterLast(pg_arguments(ctx), key);
}

const char* pg_argAttachedValue(const PgIdContext* ctx, const char* prefix)
{
    return zq_strarray_findPrefixed(pg_arguments(ctx), prefix, true);
}

bool pg_hasArgument(const PgIdContext* ctx, const char* text)
{
    for (char* const* argument = pg_arguments(ctx); *argument != NULL; ++argument) {
        if (strcmp(*argument, text) == 0) {
            return true;
        }
    }
    return false;
}

const char* pg_processEnv(const PgIdContext* ctx, const char* name)
{
    return ctx->input != NULL ? pg_getEnv(ctx->input->environment, name) : NULL;
}

const char* pg_processPrefixedEnv(const PgIdContext* ctx, const char* name)
{
    return ctx->input != NULL ? pg_getPrefixedEnv(ctx->input->environment, name, false) : NULL;
}

bool pg_isRootAccessible(const PgIdContext* ctx)
{
    return ctx->result == NULL || ctx->result->status != PG_RESULT_STATUS_ROOT_NOT_ACCESSIBLE;
}

static const char* pg_workDirOf(const PgIdContext* ctx)
{
    const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
    if (access->workDir != NULL) {
        return access->workDir;
    }
    return ctx->input != NULL ? ctx->input->workDir : NULL;
}

bool pg_normalizeProcessPath(const PgIdContext* ctx, const char* path, char* output)
{
    output[0] = '\0';
    const char* workDir = pg_workDirOf(ctx);
    if (path == NULL || strlen(path) + (workDir != NULL ? strlen(workDir) : 0) + 2 > ZQ_PATH_MAX) {
        return false;
    }
    return zq_paths_normalize(NULL, workDir, path, output, ZQ_PATH_MAX, false);
}

bool pg_resolveProcessPath(const PgIdContext* ctx, const char* path, char* output)
{
    if (!pg_normalizeProcessPath(ctx, path, output)) {
        return false;
    }
    if (!pg_isRootAccessible(ctx)) {
        return false;
    }
    const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
    char resolved[ZQ_PATH_MAX];
    if (access->resolvePathInRoot == NULL ||
        access->resolvePathInRoot(access, output, resolved) == NULL) {
        return false;
    }
    zq_strlcpy(output, resolved, ZQ_PATH_MAX);
    return true;
}

bool pg_pathBelowRoot(const PgIdContext* ctx, const char* path, char* output)
{
    char inside[ZQ_PATH_MAX];
    const bool resolved = pg_resolveProcessPath(ctx, path, inside);
    if (inside[0] == '\0') {
        output[0] = '\0';
        return false;
    }
    const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
    if (!pg_isRootAccessible(ctx) || access->sysroot[0] == '\0') {
        /* The own process (or no usable root): its path is the caller's path. */
        zq_strlcpy(output, inside, ZQ_PATH_MAX);
        return true;
    }
    if (!resolved) {
        output[0] = '\0';
        return false;
    }
    if (strlen(access->sysroot) + strlen(inside) + 1 > ZQ_PATH_MAX) {
        output[0] = '\0';
        return false;
    }
    zq_paths_join3(access->sysroot, NULL, inside, output, ZQ_PATH_MAX);
    return true;
}

bool pg_isProcessFile(const PgIdContext* ctx, const char* path)
{
    const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
    return path != NULL && access->isFileInRoot != NULL && access->isFileInRoot(access, path);
}

bool pg_isDigitsAndDots(const char* text, size_t length)
{
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        if ((text[i] < '0' || text[i] > '9') && text[i] != '.') {
            return false;
        }
    }
    return true;
}

static void pg_applyPropertyList(PgIdContext* ctx, const char* list, bool group)
{
    if (list == NULL || list[0] == '\0' || ctx->propertyReader == NULL) {
        return;
    }
    char** names = zq_str_split(list, strlen(list), ',');
    for (char** name = names; name != NULL && *name != NULL; ++name) {
        const char* trimmed = zq_str_trim(*name);
        char* value = trimmed[0] != '\0' ? ctx->propertyReader(ctx->propertyReaderData, trimmed)
                                         : NULL;
        if (value != NULL && value[0] != '\0') {
            if (group) {
                pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY, value);
                pg_appendGroupName(ctx, false, value);
            } else {
                pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY, value);
                pg_appendNodeName(ctx, false, value);
            }
        }
        free(value);
    }
    free(names);
}

void pg_applyPropertyListItems(PgIdContext* ctx, const char* groupList, const char* nodeList)
{
    pg_applyPropertyList(ctx, groupList, true);
    pg_applyPropertyList(ctx, nodeList, false);
}
