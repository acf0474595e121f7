#include "RuntimeDetectors.h"

#include "Detection.h"
#include "DetectorSupport.h"
#include "FileAccess.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/paths.h>
#include <zq/str.h>

#include <cjson/cJSON.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* package.json files larger than this are not read. */
#define PG_NODEJS_PACKAGE_JSON_MAX ((size_t)1 << 20)

static const char pg_nodeJsFunction[] = "buildNodeJSIds";

/* A version behind the name: optionally " ", "-" or "_" (then optionally "v"), then one to three
 * groups of one or two digits separated by dots. */
static bool pg_isNodeJsVersion(const char* rest)
{
    if (*rest == ' ' || *rest == '-' || *rest == '_') {
        ++rest;
        if (*rest == 'v' || *rest == 'V') {
            ++rest;
        }
        if (*rest == '\0') {
            return false;
        }
    }
    for (int group = 0; group < 3; ++group) {
        int digits = 0;
        while (rest[digits] >= '0' && rest[digits] <= '9') {
            ++digits;
        }
        if (digits < 1 || digits > 2) {
            return false;
        }
        rest += digits;
        if (*rest == '\0') {
            return true;
        }
        if (*rest != '.') {
            return false;
        }
        ++rest;
    }
    return false;
}

bool pg_isNodeJsExeName(const char* fileName)
{
    static const char* const prefixes[] = {"nodejs", "node", ".node.bin", "nsolid"};
    if (fileName == NULL) {
        return false;
    }
    for (size_t i = 0; i < sizeof prefixes / sizeof prefixes[0]; ++i) {
        const size_t length = strlen(prefixes[i]);
        if (strncmp(fileName, prefixes[i], length) == 0) {
            const char* rest = fileName + length;
            return *rest == '\0' || pg_isNodeJsVersion(rest);
        }
    }
    return false;
}

/* The script argument: options that take a value skip it, evaluating and interactive runs
 * have none. */
static const char* const* pg_nodeJsScriptArgument(char* const* arguments)
{
    static const char* const withValue[] = {"-r", "--require", "--import", "--loader",
                                            "--experimental-loader"};
    static const char* const noScript[] = {"-e", "--eval", "-p", "--print", "-i", "--interactive"};
    if (arguments[0] == NULL) {
        return NULL;
    }
    for (char* const* argument = arguments + 1; *argument != NULL; ++argument) {
        const char* text = *argument;
        bool skipNext = false;
        for (size_t i = 0; i < sizeof withValue / sizeof withValue[0]; ++i) {
            skipNext = skipNext || strcmp(text, withValue[i]) == 0;
        }
        if (skipNext) {
            if (argument[1] == NULL) {
                return NULL;
            }
            ++argument;
            continue;
        }
        for (size_t i = 0; i < sizeof noScript / sizeof noScript[0]; ++i) {
            if (strcmp(text, noScript[i]) == 0) {
                return NULL;
            }
        }
        if (text[0] == '-' || strcmp(text, "debug") == 0 || strcmp(text, "inspect") == 0) {
            continue;
        }
        return (const char* const*)argument;
    }
    return NULL;
}

/* The package.json of a directory of the process, parsed; null when there is none. */
static cJSON* pg_readPackageJson(const PgIdContext* ctx, const char* directory)
{
    char path[ZQ_PATH_MAX];
    if (snprintf(path, sizeof path, "%s/package.json",
                 strcmp(directory, "/") == 0 ? "" : directory) >= (int)sizeof path) {
        return NULL;
    }
    size_t length = 0;
    char* text =
        pg_readWholeFile(pg_detectorFileAccess(ctx), path, PG_NODEJS_PACKAGE_JSON_MAX, &length);
    if (text == NULL) {
        return NULL;
    }
    cJSON* json = cJSON_ParseWithLength(text, length);
    free(text);
    return json;
}

/* A file of the process: the path itself, else with ".js" appended; into output. */
static bool pg_nodeJsFileOrJs(const PgIdContext* ctx, const char* path, char* output)
{
    if (pg_isProcessFile(ctx, path)) {
        zq_strlcpy(output, path, ZQ_PATH_MAX);
        return true;
    }
    return snprintf(output, ZQ_PATH_MAX, "%s.js", path) < ZQ_PATH_MAX &&
           pg_isProcessFile(ctx, output);
}

/* The script a candidate names: a file, the file with ".js", or a package directory's main
 * entry or index.js; resolved with links into output. */
static bool pg_resolveNodeJsScript(const PgIdContext* ctx, const char* candidate, char* output)
{
    char path[ZQ_PATH_MAX];
    char found[ZQ_PATH_MAX];
    if (!pg_normalizeProcessPath(ctx, candidate, path) || path[0] == '\0') {
        return false;
    }
    bool isFound = pg_nodeJsFileOrJs(ctx, path, found);
    if (!isFound) {
        cJSON* package = pg_readPackageJson(ctx, path);
        const char* main = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(package, "main"));
        char entry[ZQ_PATH_MAX];
        if (main != NULL && main[0] != '\0' &&
            snprintf(entry, sizeof entry, "%s/%s", path, main) < (int)sizeof entry) {
            char normalized[ZQ_PATH_MAX];
            isFound = pg_normalizeProcessPath(ctx, entry, normalized) &&
                      (pg_nodeJsFileOrJs(ctx, normalized, found) ||
                       (snprintf(found, sizeof found, "%s/index.js", normalized) <
                            (int)sizeof found &&
                        pg_isProcessFile(ctx, found)));
        }
        cJSON_Delete(package);
    }
    if (!isFound) {
        isFound = snprintf(found, sizeof found, "%s/index.js", path) < (int)sizeof found &&
                  pg_isProcessFile(ctx, found);
    }
    if (!isFound) {
        return false;
    }
    pg_resolveProcessPath(ctx, found, output);
    return output[0] != '\0';
}

/* The text between the quotes that follow "key" and its colon in a JSON text. */
static bool pg_jsonStringAfterKey(const char* json, const char* key, char* output, size_t size)
{
    char quoted[64];
    if (json == NULL || snprintf(quoted, sizeof quoted, "\"%s\"", key) >= (int)sizeof quoted) {
        return false;
    }
    const char* found = strstr(json, quoted);
    const char* colon = found != NULL ? strchr(found + strlen(quoted), ':') : NULL;
    const char* open = colon != NULL ? strchr(colon, '"') : NULL;
    const char* close = open != NULL ? strchr(open + 1, '"') : NULL;
    if (close == NULL || (size_t)(close - open - 1) >= size) {
        return false;
    }
    memcpy(output, open + 1, (size_t)(close - open - 1));
    output[close - open - 1] = '\0';
    return true;
}

/* The label of a script started by the PM2 process manager: the application it runs. */
static void pg_pm2Label(const PgIdContext* ctx, const char* script, char* label)
{
    char execPath[ZQ_PATH_MAX];
    const char* path = pg_processEnv(ctx, "pm_exec_path");
    if (path == NULL) {
        const char* environment = pg_processEnv(ctx, "pm2_env");
        /* pm2_env carries the application's whole environment, secrets included: the log
         * shows only its size. */
        if (environment != NULL) {
            PGID_LOG(ZQ_LOG_DEBUG, "PM2 pm2_env : (%zu characters, not shown)",
                     strlen(environment));
        } else {
            PGID_LOG(ZQ_LOG_DEBUG, "PM2 pm2_env : %s", "(null)");
        }
        if (pg_jsonStringAfterKey(environment, "pm_exec_path", execPath, sizeof execPath)) {
            path = execPath;
        }
        PGID_LOG(ZQ_LOG_DEBUG, "PM2 pm_exec_path : %s", path != NULL ? path : "(null)");
    }
    if (path != NULL) {
        pg_resolveProcessPath(ctx, path, label);
        if (label[0] != '\0') {
            return;
        }
    }
    PGID_LOG(ZQ_LOG_DEBUG, "PM2 script : %s", script);
    zq_strlcpy(label, "bin/pm2", ZQ_PATH_MAX);
}

/* The directory of the package that holds the label: upwards from the label's directory, but
 * not above the last node_modules directory on the way. Empty when there is none. */
static void pg_findPackageDirectory(const PgIdContext* ctx, const char* label, char* directory)
{
    directory[0] = '\0';
    char current[ZQ_PATH_MAX];
    zq_strlcpy(current, label, sizeof current);
    if (strlen(label) >= sizeof current || !zq_paths_cut_last_component(current)) {
        return;
    }
    /* The boundary: the label's text up to and including its last node_modules component. */
    size_t boundary = 0;
    for (const char* found = strstr(label, "node_modules"); found != NULL;
         found = strstr(found + 1, "node_modules")) {
        const bool starts = found == label || found[-1] == '/';
        const bool ends = found[12] == '/' || found[12] == '\0';
        if (starts && ends) {
            boundary = (size_t)(found - label) + 12;
        }
    }
    for (;;) {
        const char* tested = current[0] != '\0' ? current : "/";
        char packageJson[ZQ_PATH_MAX];
        if (snprintf(packageJson, sizeof packageJson, "%s/package.json",
                     strcmp(tested, "/") == 0 ? "" : tested) < (int)sizeof packageJson &&
            pg_isProcessFile(ctx, packageJson)) {
            zq_strlcpy(directory, tested, ZQ_PATH_MAX);
            return;
        }
        if (strlen(current) <= boundary || current[0] == '\0' ||
            !zq_paths_cut_last_component(current)) {
            return;
        }
    }
}

bool buildNodeJSIds(PgIdContext* ctx)
{
    if (!pg_isNodeJsExeName(pg_exeFileName(ctx))) {
        return false;
    }
    const char* const* candidate = pg_nodeJsScriptArgument(pg_arguments(ctx));
    if (candidate == NULL) {
        return false;
    }
    char script[ZQ_PATH_MAX];
    bool resolved = false;
    if (strstr(candidate[0], "interceptor.js") != NULL && candidate[1] != NULL) {
        resolved = pg_resolveNodeJsScript(ctx, candidate[1], script);
    }
    if (!resolved && !pg_resolveNodeJsScript(ctx, candidate[0], script)) {
        return false;
    }

    char label[ZQ_PATH_MAX];
    if (strstr(script, "execjs") != NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "ExecJs script : %s", script);
        zq_strlcpy(label, "execjs", sizeof label);
    } else if (strstr(script, "/pm2/") != NULL) {
        pg_pm2Label(ctx, script, label);
    } else {
        zq_strlcpy(label, script, sizeof label);
    }

    char directory[ZQ_PATH_MAX];
    pg_findPackageDirectory(ctx, label, directory);
    char* appName = NULL;
    if (directory[0] != '\0') {
        PGID_LOG(ZQ_LOG_DEBUG, "%s: base directory \"%s\"", pg_nodeJsFunction, directory);
        cJSON* package = pg_readPackageJson(ctx, directory);
        const char* name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(package, "name"));
        if (name != NULL && name[0] != '\0') {
            appName = zq_note_alloc(strdup(name));
            PGID_LOG(ZQ_LOG_DEBUG, "%s: app name from JSON \"%s\"", pg_nodeJsFunction, name);
        }
        cJSON_Delete(package);
    }

    const bool withScriptName = ctx->settings != NULL && ctx->settings->addNodejsScriptNameToPGI;
    if (withScriptName && directory[0] != '\0') {
        const size_t length = strcmp(directory, "/") == 0 ? 0 : strlen(directory);
        if (strncmp(label, directory, length) == 0 && label[length] == '/') {
            memmove(label, label + length + 1, strlen(label + length + 1) + 1);
        }
        PGID_LOG(ZQ_LOG_DEBUG, "%s: relative script path \"%s\"", pg_nodeJsFunction, label);
    }

    pg_setProcessGroupType(ctx, PG_TYPE_NODEJS);
    if (appName != NULL) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_NODEJS_APP_NAME, appName);
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_NODEJS_SCRIPT_NAME, label, !withScriptName);
        if (withScriptName && directory[0] != '\0') {
            char part[PG_NAME_SIZE];
            /* "label (name)", cut like every name part. */
            zq_strlcpy(part, label, sizeof part);
            zq_strlcat(part, sizeof part, " (");
            zq_strlcat(part, sizeof part, appName);
            zq_strlcat(part, sizeof part, ")");
            pg_appendGroupName(ctx, false, part);
        } else {
            pg_appendGroupName(ctx, true, zq_paths_basename(appName));
        }
    } else {
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_NODEJS_SCRIPT_NAME, label, false);
        pg_appendGroupName(ctx, true, zq_paths_basename(label));
    }
    if (directory[0] != '\0') {
        pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_NODEJS_APP_BASE_DIR, directory,
                             !withScriptName);
        pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_NODEJS_SCRIPT_NAME, label, !withScriptName);
    }
    free(appName);
    return true;
}
