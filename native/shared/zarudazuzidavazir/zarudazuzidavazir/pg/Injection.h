/*
 * Whether a code module of each agent type is to be injected into the process, and why: the
 * decision code and the id it refers to (a group id, an agent type, a rule id).
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_INJECTION_H
#define ZARUDAZUZIDAVAZIR_PG_INJECTION_H

#include "PgIdSettings.h"
#include "ProcessGroupIdResult.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PG_INJECTION_GROUP_ID_ON = 1,
    PG_INJECTION_GROUP_ID_OFF = 2,
    PG_INJECTION_AGENT_TYPE_ON = 3,
    PG_INJECTION_AGENT_TYPE_OFF = 4,
    PG_INJECTION_AGENT_PROCESS = 5,
    PG_INJECTION_SETTINGS_RULE_INCLUDE = 6,
    PG_INJECTION_SETTINGS_RULE_EXCLUDE = 7,
    PG_INJECTION_DISABLED = 8,
    PG_INJECTION_GROUP_ID_DEFAULT_ON = 9,
    PG_INJECTION_GROUP_ID_DEFAULT_OFF = 10,
    PG_INJECTION_ENV_RULE_INCLUDE = 11,
    PG_INJECTION_ENV_RULE_EXCLUDE = 12,
    PG_INJECTION_DISCOVERY_MODE = 14,
    PG_INJECTION_OVERRIDE_ON = 15,
    PG_INJECTION_OVERRIDE_OFF = 16,
    PG_INJECTION_DECLARATIVE_REPORTING = 17,
};

/* The facts the decisions read besides the result's ids, type and injection rule outcome. */
typedef struct PgInjectionFacts {
    char* const* environment; /* of the described process (ZQ_AGENT_TYPE_OVERRIDE) */
    char* const* commandLine; /* PHP's built-in web server */
    int ruleSource;           /* 1 settings, 2 environment */
    bool declarativeMatched;
} PgInjectionFacts;

/* Fills shouldInject, injectionDecision and injectionDecisionId of all 27 agent types (element
 * 0 of shouldInject also ORs them all). settings may be null. */
void pg_decideInjection(ProcessGroupIdResult* result, const PgIdSettings* settings,
                        const PgInjectionFacts* facts);

/* Whether the store carries the results of this agent type. */
bool pg_isPublishedAgentType(int type);

#ifdef __cplusplus
}
#endif

#endif
