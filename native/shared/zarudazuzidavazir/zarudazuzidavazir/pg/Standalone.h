/*
 * Whether the process is in standalone mode: it computes and publishes its own grouping
 * because no OS agent on the host does that for it.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_STANDALONE_H
#define ZARUDAZUZIDAVAZIR_PG_STANDALONE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ZQ_STANDALONE (or ZEMBO_STANDALONE) as a boolean when it is one; else the executables
 * "sorbanixz" and "sorbanixremoteplugin"; else whether no OS agent is present. */
bool pg_isStandaloneMode(const char* exePath, char* const* environment);
/* Whether "agent.state" exists in the agent configuration directory. */
bool pg_isOsAgentPresent(void);
/* The same for the given directory. */
bool pg_isOsAgentPresentIn(const char* configDir);

#ifdef __cplusplus
}
#endif

#endif
