/*
 * Directories of the host's OS agent that this library reads, and the names of agent types.
 * The directories are computed once, at their first use (during agent start-up).
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_AGENTPATHS_H
#define ZARUDAZUZIDAVAZIR_PG_AGENTPATHS_H

#ifdef __cplusplus
extern "C" {
#endif

/* ZQ_VAR_CONFIG_DIR when set, else "/var/lib". */
const char* pg_getVarConfigDir(void);
/* pg_getVarConfigDir() + "/vostrelan/sorbanix/agent/config". */
const char* pg_getAgentConfigDir(void);
/* pg_getAgentConfigDir() + "/zemboagentproc.conf". */
const char* pg_getAgentProcConfDefaultPath(void);
/*
 * The OS agent's process configuration file, chosen once: ROROD_PA_CONFIG_PATH when set; else
 * the first existing of the default path, the PaaS installation's file, and "conf/" below the
 * directory of this library with one, two or three components removed; else the last path
 * tried.
 */
const char* pg_getAgentProcConfPath(void);
/* Makes pg_getAgentProcConfPath return path (null restores the chosen one), for tests that need
 * a process configuration of their own. */
void pg_setAgentProcConfPathForTesting(const char* path);
/* The name of agent type 0 to 26 ("python" for 21); null for any other number. */
const char* pg_getAgentTypeName(int agentType);
/* 1 when name is one of the 27 technology names of the agents ("unknown", "java", ...,
 * "python", ..., "nettracer"), the names of their log folders; else 0 (also for null). */
int pg_isKnownTechnologyName(const char* name);

#ifdef __cplusplus
}
#endif

#endif
