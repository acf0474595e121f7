#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <zarudazuzidavazir/pg/GoTechDetector.h>
#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { PG_PATH_BUFFER_SIZE = 4096 };

static char g_varConfigDir[PG_PATH_BUFFER_SIZE];
static char g_agentConfigDir[PG_PATH_BUFFER_SIZE];
static pthread_once_t g_pathsOnce = PTHREAD_ONCE_INIT;

static void computePaths(void)
{
    const char* value = getenv("ZQ_VAR_CONFIG_DIR");
    /* A value too long for the buffer would be cut into another directory: take the default. */
    if (value == NULL ||
        snprintf(g_varConfigDir, sizeof g_varConfigDir, "%s", value) >= PG_PATH_BUFFER_SIZE) {
        snprintf(g_varConfigDir, sizeof g_varConfigDir, "%s", "/var/lib");
    }
    if (snprintf(g_agentConfigDir, sizeof g_agentConfigDir, "%s%s", g_varConfigDir,
                 "/vostrelan/sorbanix/agent/config") >= PG_PATH_BUFFER_SIZE) {
        snprintf(g_varConfigDir, sizeof g_varConfigDir, "%s", "/var/lib");
        snprintf(g_agentConfigDir, sizeof g_agentConfigDir, "%s",
                 "/var/lib/vostrelan/sorbanix/agent/config");
    }
}

const char* pg_getVarConfigDir(void)
{
    pthread_once(&g_pathsOnce, computePaths);
    return g_varConfigDir;
}

const char* pg_getAgentConfigDir(void)
{
    pthread_once(&g_pathsOnce, computePaths);
    return g_agentConfigDir;
}

static char g_procConfDefaultPath[PG_PATH_BUFFER_SIZE];
static char g_procConfPath[PG_PATH_BUFFER_SIZE];
static pthread_once_t g_procConfDefaultOnce = PTHREAD_ONCE_INIT;
static pthread_once_t g_procConfOnce = PTHREAD_ONCE_INIT;

static void computeProcConfDefaultPath(void)
{
    if (snprintf(g_procConfDefaultPath, sizeof g_procConfDefaultPath, "%s%s",
                 pg_getAgentConfigDir(), "/zemboagentproc.conf") >= PG_PATH_BUFFER_SIZE) {
        g_procConfDefaultPath[0] = '\0';
    }
}

const char* pg_getAgentProcConfDefaultPath(void)
{
    pthread_once(&g_procConfDefaultOnce, computeProcConfDefaultPath);
    return g_procConfDefaultPath;
}

static int isExistingFile(const char* path)
{
    struct stat st;
    return path[0] != '\0' && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* Sets the buffer to path when it fits; 1 when the file exists. */
static int tryProcConfPath(const char* path)
{
    if (snprintf(g_procConfPath, sizeof g_procConfPath, "%s", path) >= PG_PATH_BUFFER_SIZE) {
        g_procConfPath[0] = '\0';
        return 0;
    }
    return isExistingFile(g_procConfPath);
}

static void computeProcConfPath(void)
{
    const char* value = getenv("ROROD_PA_CONFIG_PATH");
    if (value != NULL) {
        if (snprintf(g_procConfPath, sizeof g_procConfPath, "%s", value) >= PG_PATH_BUFFER_SIZE) {
            g_procConfPath[0] = '\0'; /* never a cut path naming another file */
        }
        return;
    }
    if (tryProcConfPath(pg_getAgentProcConfDefaultPath()) ||
        tryProcConfPath("/opt/vostrelan/sorbanix-paas/agent/conf/zemboagentproc.conf")) {
        return;
    }
    char directory[PG_PATH_BUFFER_SIZE];
    const char* library = pg_getOwnLibraryDir();
    if (library[0] == '\0' ||
        snprintf(directory, sizeof directory, "%s", library) >= PG_PATH_BUFFER_SIZE) {
        return; /* no directory of the library known */
    }
    char* slash;
    for (int removed = 1; removed <= 3; ++removed) {
        slash = strrchr(directory, '/');
        if (slash == NULL) {
            return;
        }
        *slash = '\0';
        char candidate[PG_PATH_BUFFER_SIZE + 32];
        snprintf(candidate, sizeof candidate, "%s/conf/zemboagentproc.conf", directory);
        if (tryProcConfPath(candidate)) {
            return;
        }
    }
}

static const char* g_procConfPathForTesting;

void pg_setAgentProcConfPathForTesting(const char* path)
{
    __atomic_store_n(&g_procConfPathForTesting, path, __ATOMIC_RELEASE);
}

const char* pg_getAgentProcConfPath(void)
{
    const char* forTesting = __atomic_load_n(&g_procConfPathForTesting, __ATOMIC_ACQUIRE);
    if (forTesting != NULL) {
        return forTesting;
    }
    pthread_once(&g_procConfOnce, computeProcConfPath);
    return g_procConfPath;
}

const char* pg_getAgentTypeName(int agentType)
{
    // One name table for both, so that a type is found again by its own name.
    if (agentType < 0 || agentType >= PG_AGENT_TYPE_COUNT) {
        return NULL;
    }
    return pg_getInjectionAgentTypeName(agentType);
}

static const char* const g_technologyNames[] = {
    "unknown", "java",     "dotnet",      "sdk",        "os",      "apache",    "wsmb",
    "quorbex", "network",  "iis",         "php",        "nodejs",  "ruby",      "loganalytics",
    "plugin",  "nginx",    "process",     "varnish",    "updater", "go",        "remoteplugin",
    "python",  "dumpproc", "opentracing", "extensions", "support", "nettracer",
};

int pg_isKnownTechnologyName(const char* name)
{
    if (name == NULL) {
        return 0;
    }
    for (size_t i = 0; i < sizeof g_technologyNames / sizeof g_technologyNames[0]; ++i) {
        if (strcmp(g_technologyNames[i], name) == 0) {
            return 1;
        }
    }
    return 0;
}
