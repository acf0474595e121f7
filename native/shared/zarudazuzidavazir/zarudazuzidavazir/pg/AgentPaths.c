#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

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

static const char* const g_agentTypeNames[] = {
    "unknown",      "java",         "dotnet",    "sdk",
    "os",           "apache",       "wsmb",      "z",
    "net",          "iis",          "php",       "nodejs",
    "ruby",         "loganalytics", "plugin",    "nginx",
    "process",      "varnish",      "updater",   "go",
    "remoteplugin", "python",       "dumpproc",  "opentracingnative",
    "extensions",   "support",      "nettracer",
};

const char* pg_getAgentTypeName(int agentType)
{
    if (agentType < 0 ||
        (size_t)agentType >= sizeof g_agentTypeNames / sizeof g_agentTypeNames[0]) {
        return NULL;
    }
    return g_agentTypeNames[agentType];
}
