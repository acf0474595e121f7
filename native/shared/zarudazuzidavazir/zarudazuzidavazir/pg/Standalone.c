/*
 * Settles standalone mode from three sources in falling order of precedence: a prefixed
 * environment variable, the base name of the executable, and the absence of the agent.state file.
 * The first source that gives an answer ends the search. The one piece of state shared between
 * calls is a flag that limits a log message.
 */
#include "Standalone.h"

#include "AgentPaths.h"
#include "PgIdContext.h"
#include "PgLog.h"

#include <zq/boolean.h>
#include <zq/file.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

bool pg_isOsAgentPresentIn(const char* configDir)
{
    if (configDir == NULL) {
        return false;
    }
    PGID_LOG(ZQ_LOG_DEBUG,
             "isOsAgentPresent - search for '%s' file in '%s' to detect if OS Agent is installed",
             "agent.state", configDir);
    char path[ZQ_PATH_MAX];
    const int written = snprintf(path, sizeof path, "%s/%s", configDir, "agent.state");
    struct stat info;
    /* A cut-off path could name a different file, so it counts as absent. */
    return written >= 0 && (size_t)written < sizeof path && stat(path, &info) == 0;
}

bool pg_isOsAgentPresent(void)
{
    return pg_isOsAgentPresentIn(pg_getAgentConfigDir());
}

static atomic_bool pg_standaloneVariableLogged;

bool pg_isStandaloneMode(const char* exePath, char* const* environment)
{
    const char* value = pg_getPrefixedEnv(environment, "STANDALONE", false);
    if (value != NULL) {
        /* The exchange returns the previous value, so among concurrent callers just the first one
           logs. */
        if (!atomic_exchange(&pg_standaloneVariableLogged, true)) {
            char name[128];
            PGID_LOG(ZQ_LOG_INFO,
                     "Standalone mode detection - Attention: Environment Variable '%s' is set (to "
                     "'%s')",
                     pg_getPrefixedEnvName(environment, "STANDALONE", name), value);
        }
        /* A value that is no boolean settles nothing and falls through to the checks below. */
        const int parsed = zq_parseBooleanC(value);
        if (parsed != ZQ_BOOL_INVALID) {
            return parsed == ZQ_BOOL_TRUE;
        }
    }
    const char* slash = exePath != NULL ? strrchr(exePath, '/') : NULL;
    const char* exeName = slash != NULL ? slash + 1 : exePath;
    if (exeName != NULL &&
        (strcmp(exeName, "sorbanixz") == 0 || strcmp(exeName, "sorbanixremoteplugin") == 0)) {
        return true;
    }
    return !pg_isOsAgentPresent();
}
