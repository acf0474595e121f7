#include "WebServerDetectors.h"

#include "Detection.h"
#include "DetectorReaders.h"
#include "DetectorSupport.h"
#include "PgLog.h"

#include <zq/file.h>
#include <zq/paths.h>
#include <zq/str.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>

/* ---- Apache ---- */

/* Arguments of a run that only prints information or tests the configuration. */
static bool pg_apacheIsInformationRun(const PgIdContext* ctx)
{
    static const char* const options[] = {"-h", "-l", "-L", "-M", "-S", "-t", "-v", "-V"};
    for (char* const* argument = pg_arguments(ctx); *argument != NULL; ++argument) {
        for (size_t i = 0; i < sizeof options / sizeof options[0]; ++i) {
            if (strcmp(*argument, options[i]) == 0) {
                return true;
            }
        }
    }
    return false;
}

/* The value of -X: the last value after it, else its attached value; non-empty and shorter
 * than a path buffer. */
static const char* pg_apacheOptionValue(const PgIdContext* ctx, const char* option)
{
    const char* value = pg_argLastValueAfter(ctx, option);
    if (value == NULL) {
        value = pg_argAttachedValue(ctx, option);
    }
    return value != NULL && value[0] != '\0' && strlen(value) < ZQ_PATH_MAX ? value : NULL;
}

/* A value compiled into the executable: the text between the quotes behind marker=. */
static bool pg_apacheCompiledValue(const PgIdContext* ctx, const char* marker, char* output)
{
    char executable[ZQ_PATH_MAX];
    return pg_pathBelowRoot(ctx, ctx->input->exePath, executable) &&
           pg_findTextInFile(executable, marker, output, ZQ_PATH_MAX, pg_extractToQuote) &&
           output[0] != '\0';
}

/* The configuration file as the process sees it, resolved inside its root; false when none
 * can be determined. */
static bool pg_apacheConfigPath(const PgIdContext* ctx, char* output)
{
    char config[ZQ_PATH_MAX];
    const char* given = pg_apacheOptionValue(ctx, "-f");
    const char* oracleInstance = pg_processEnv(ctx, "ORACLE_INSTANCE");
    const char* componentConfig = pg_processEnv(ctx, "COMPONENT_CONFIG_PATH");
    if (given != NULL) {
        zq_strlcpy(config, given, sizeof config);
    } else if (oracleInstance != NULL && componentConfig != NULL) {
        if (snprintf(config, sizeof config, "%s/httpd.conf", componentConfig) >=
            (int)sizeof config) {
            return false;
        }
    } else if (!pg_apacheCompiledValue(ctx, "SERVER_CONFIG_FILE=\"", config)) {
        return false;
    }

    char path[ZQ_PATH_MAX];
    if (zq_paths_isAbsolute(config)) {
        zq_strlcpy(path, config, sizeof path);
    } else {
        char root[ZQ_PATH_MAX];
        const char* serverRoot = pg_apacheOptionValue(ctx, "-d");
        if (serverRoot != NULL) {
            zq_strlcpy(root, serverRoot, sizeof root);
        } else if (!pg_apacheCompiledValue(ctx, "HTTPD_ROOT=\"", root)) {
            return false;
        }
        if (snprintf(path, sizeof path, "%s/%s", root, config) >= (int)sizeof path) {
            return false;
        }
    }
    pg_resolveProcessPath(ctx, path, output);
    return output[0] != '\0';
}

bool pg_detectApache(PgIdContext* ctx)
{
    const char* name = pg_exeFileName(ctx);
    if (strncasecmp(name, "apache2", 7) != 0 && strncasecmp(name, "httpd", 5) != 0) {
        return false;
    }
    pg_setProcessGroupType(ctx, PG_TYPE_APACHE);
    pg_appendGroupName(ctx, false, "Apache Web Server");
    if (pg_apacheIsInformationRun(ctx)) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_EXE_PATH, ctx->input->exePath);
        return true;
    }

    char config[ZQ_PATH_MAX];
    if (!pg_apacheConfigPath(ctx, config)) {
        PGID_LOG(ZQ_LOG_DEBUG, "Apache configuration file of %s not found",
                 ctx->input->exePath != NULL ? ctx->input->exePath : "(null)");
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DUMMY, "config-file-not-found");
        return true;
    }
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_APACHE_CONFIG_PATH, config, false);

    /* The site is named after the directory that holds the configuration, above conf/. */
    if (zq_paths_cut_last_component(config)) {
        const char* directory = zq_paths_basename(config);
        if (strcasecmp(directory, "conf") == 0 || strcasecmp(directory, "config") == 0) {
            zq_paths_cut_last_component(config);
        }
        pg_appendGroupName(ctx, true, zq_paths_basename(config));
    }
    return true;
}

/* ---- nginx, Envoy ---- */

static bool pg_isNginxName(const char* name)
{
    if (strcmp(name, "openresty") == 0 || strcmp(name, "nginx-debug") == 0 ||
        strcmp(name, ".nginx.bin") == 0) {
        return true;
    }
    if (strncmp(name, "nginx", 5) != 0) {
        return false;
    }
    /* nginx, optionally "-", then a version of digits and dots. */
    const char* rest = name + 5;
    if (*rest == '-') {
        return rest[1] != '\0' && pg_isDigitsAndDots(rest + 1, SIZE_MAX);
    }
    return pg_isDigitsAndDots(rest, SIZE_MAX);
}

/* A version text compiled into the executable (under 50 characters up to the line's end). */
static bool pg_hasNginxVersionText(const char* executable)
{
    char version[50];
    return pg_findTextInFile(executable, "nginx version: ", version, sizeof version,
                             pg_extractToLineEnd) ||
           pg_findTextInFile(executable, "Tengine version: ", version, sizeof version,
                             pg_extractToLineEnd);
}

bool pg_detectNginx(PgIdContext* ctx)
{
    if (!pg_isNginxName(pg_exeFileName(ctx))) {
        return false;
    }
    char executable[ZQ_PATH_MAX];
    if (!pg_pathBelowRoot(ctx, ctx->input->exePath, executable) ||
        !pg_hasNginxVersionText(executable)) {
        return false;
    }
    pg_addGenericExeItems(ctx, true);
    pg_setProcessGroupType(ctx, PG_TYPE_NGINX);
    return true;
}

bool pg_detectEnvoy(PgIdContext* ctx)
{
    if (strcmp(pg_exeFileName(ctx), "envoy") != 0) {
        return false;
    }
    pg_addGenericExeItems(ctx, true);
    pg_setProcessGroupType(ctx, PG_TYPE_ENVOY);
    return true;
}

/* ---- Varnish ---- */

bool pg_detectVarnish(PgIdContext* ctx)
{
    const char* name = pg_exeFileName(ctx);
    const char* groupName = NULL;
    if (strncasecmp(name, "varnishd", 8) == 0) {
        groupName = "Varnish Cache";
    } else if (strncasecmp(name, "vinyld", 6) == 0) {
        groupName = "Vinyl Cache";
    } else {
        return false;
    }
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_EXE_NAME, name, false);
    pg_setProcessGroupType(ctx, PG_TYPE_VARNISH);
    pg_appendGroupName(ctx, false, groupName);

    const char* instance = pg_argValueAfter(ctx, "-n");
    if (instance == NULL || strlen(instance) >= ZQ_PATH_MAX) {
        return true;
    }
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_VARNISH_INSTANCE_NAME, instance);
    char label[ZQ_PATH_MAX];
    zq_strlcpy(label, instance, sizeof label);
    if (label[0] == '/' && label[1] != '\0') {
        /* An instance directory is named by its last component, also with a trailing '/'. */
        zq_paths_stripTrailingSlash(label);
        memmove(label, zq_paths_basename(label), strlen(zq_paths_basename(label)) + 1);
    }
    pg_appendGroupName(ctx, true, label);
    return true;
}

/* ---- PHP ---- */

bool pg_isPhpSapiName(const char* fileName, const char* word)
{
    if (fileName == NULL || word == NULL || word[0] == '\0' || strncmp(fileName, "php", 3) != 0) {
        return false;
    }
    const char* afterPhp = fileName + 3;
    const char* found = strstr(afterPhp, word);
    if (found == NULL || found == afterPhp || found[-1] != '-') {
        return false;
    }
    const char* rest = found + strlen(word);
    if (*rest == '-') {
        return rest[1] != '\0' && pg_isDigitsAndDots(rest + 1, SIZE_MAX);
    }
    const size_t between = (size_t)(found - 1 - afterPhp);
    return pg_isDigitsAndDots(afterPhp, between) && pg_isDigitsAndDots(rest, SIZE_MAX);
}

static bool pg_detectPhpSapi(PgIdContext* ctx, const char* word, const char* groupName, int type)
{
    if (!pg_isPhpSapiName(pg_exeFileName(ctx), word)) {
        return false;
    }
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_EXE_PATH, ctx->input->exePath, false);
    pg_appendGroupName(ctx, false, groupName);
    pg_setProcessGroupType(ctx, type);
    return true;
}

bool pg_detectPhpFpm(PgIdContext* ctx)
{
    return pg_detectPhpSapi(ctx, "fpm", "PHP-FPM", PG_TYPE_PHP_FPM);
}

bool pg_detectPhpCgi(PgIdContext* ctx)
{
    return pg_detectPhpSapi(ctx, "cgi", "PHP-CGI", PG_TYPE_PHP_CGI);
}

static bool pg_isPhpCliName(const char* name)
{
    return strcmp(name, "php") == 0 || strcmp(name, "php.bin") == 0 ||
           (strncmp(name, "php", 3) == 0 && name[3] >= '0' && name[3] <= '9');
}

/* The script of a PHP command line, or null when an option says there is none. */
static const char* pg_phpCliScript(char* const* arguments)
{
    if (arguments[0] == NULL) {
        return NULL;
    }
    for (char* const* argument = arguments + 1; *argument != NULL; ++argument) {
        const char* text = *argument;
        if (text[0] == '\0') {
            continue;
        }
        if (text[0] != '-') {
            return text;
        }
        if (strcmp(text, "-d") == 0 || strcmp(text, "-c") == 0 || strcmp(text, "-z") == 0) {
            if (argument[1] == NULL) {
                return NULL;
            }
            ++argument;
        } else if (strcmp(text, "-e") != 0 && strcmp(text, "-H") != 0 && strcmp(text, "-f") != 0 &&
                   strstr("-a-i-l-m-r-B-R-F-E-S-t-s-w", text) != NULL) {
            /* Interactive, informational, server and code-running modes run no script. */
            return NULL;
        }
    }
    return NULL;
}

bool pg_detectPhpCli(PgIdContext* ctx)
{
    if (!pg_isPhpCliName(pg_exeFileName(ctx))) {
        return false;
    }
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_EXE_PATH, ctx->input->exePath, false);
    pg_appendGroupName(ctx, false, "PHP-CLI");
    pg_setProcessGroupType(ctx, PG_TYPE_PHP_CLI);
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_PHP_CLI_SCRIPT_PATH,
                          pg_phpCliScript(pg_arguments(ctx)), false);
    pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_PHP_CLI_WORKING_DIR, ctx->input->workDir,
                         false);
    return true;
}

bool pg_isPhpBuiltinServer(char* const* commandLine)
{
    if (commandLine == NULL || commandLine[0] == NULL) {
        return false;
    }
    for (char* const* argument = commandLine + 1; *argument != NULL; ++argument) {
        if ((*argument)[0] != '-') {
            continue;
        }
        if (strstr("-i-m-h-v", *argument) != NULL) {
            return false;
        }
        if (strcmp(*argument, "-S") == 0) {
            return true;
        }
    }
    return false;
}

/* ---- Integration servers ---- */

bool pg_detectIib(PgIdContext* ctx)
{
    if (strcmp(pg_exeFileName(ctx), "DataFlowEngine") != 0 || pg_argumentCount(ctx) < 4) {
        return false;
    }
    const char* broker = pg_argument(ctx, 1);
    const char* executionGroup = pg_argument(ctx, 3);
    pg_appendGroupName(ctx, false, "IIB");
    pg_appendGroupName(ctx, false, executionGroup);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_IIB_EXECUTION_GROUP_NAME, executionGroup);
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_IIB_BROKER_NAME, broker);
    pg_appendNodeName(ctx, false, broker);
    pg_setProcessGroupType(ctx, PG_TYPE_IIB);
    return true;
}

/* A file of the product beside the executable, or the server's name in its first MiB. */
static bool pg_isIntegrationServerExecutable(const char* exePath)
{
    static const char* const siblings[] = {"DataFlowEngine", "bipBroker", "bipService"};
    char directory[ZQ_PATH_MAX];
    zq_strlcpy(directory, exePath, sizeof directory);
    if (strlen(exePath) < sizeof directory && zq_paths_cut_last_component(directory)) {
        for (size_t i = 0; i < sizeof siblings / sizeof siblings[0]; ++i) {
            if (zq_paths_isNonDirectory(NULL, directory, siblings[i], true)) {
                return true;
            }
        }
    }
    static const char marker[] = "ImbIntegrationServer";
    return pg_fileContainsText(exePath, marker, sizeof marker - 1, (size_t)1 << 20);
}

bool pg_detectZov(PgIdContext* ctx)
{
    if (strcmp(pg_exeFileName(ctx), "IntegrationServer") != 0 || ctx->input->exePath == NULL ||
        !pg_isIntegrationServerExecutable(ctx->input->exePath)) {
        return false;
    }
    pg_appendGroupName(ctx, false, "ZOV");
    const char* serverName = pg_argValueAfter(ctx, "--name");
    char workDirName[ZQ_PATH_MAX];
    if (serverName == NULL) {
        const char* workDir = pg_argValueAfter(ctx, "--work-dir");
        if (workDir != NULL) {
            zq_strlcpy(workDirName, zq_paths_basename(workDir), sizeof workDirName);
            serverName = workDirName;
        }
    }
    if (serverName != NULL && serverName[0] != '\0') {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_IIB_EXECUTION_GROUP_NAME, serverName);
        pg_appendGroupName(ctx, false, serverName);
    }
    pg_setProcessGroupType(ctx, PG_TYPE_IIB);
    return true;
}
