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
/* The name of agent type 0 to 26 ("python" for 21); null for any other number. */
const char* pg_getAgentTypeName(int agentType);

#ifdef __cplusplus
}
#endif

#endif
