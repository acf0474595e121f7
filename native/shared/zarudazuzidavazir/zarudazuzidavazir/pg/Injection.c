#include "Injection.h"

#include "DetectorSupport.h"
#include "PgIdContext.h"
#include "PgLog.h"
#include "WebServerDetectors.h"

#include <stdlib.h>
#include <string.h>

enum { PG_P_UNDECIDED = 0, PG_P_NO = 1, PG_P_YES = 2 };

typedef struct PgDecision {
    int p;
    int32_t code;
    int64_t id;
} PgDecision;

bool pg_isPublishedAgentType(int type)
{
    static const bool published[PG_AGENT_TYPES] = {
        [0] = true,  [1] = true,  [2] = true,  [3] = true,  [5] = true,  [6] = true,
        [9] = true,  [10] = true, [11] = true, [12] = true, [15] = true, [16] = true,
        [17] = true, [19] = true, [21] = true, [23] = true,
    };
    return type >= 0 && type < PG_AGENT_TYPES && published[type];
}

/* ZQ_AGENT_TYPE_OVERRIDE: "name=on|off" parts separated by ","; the last part naming the type
 * wins. A name that is no agent type counts as type 0. */
static bool pg_overrideDecision(char* const* environment, int type, PgDecision* decision)
{
    const char* value = pg_getPrefixedEnv(environment, "AGENT_TYPE_OVERRIDE", false);
    if (value == NULL) {
        return false;
    }
    char* copy = strdup(value);
    if (copy == NULL) {
        return false;
    }
    bool decided = false;
    char* save = NULL;
    for (char* part = strtok_r(copy, ",", &save); part != NULL; part = strtok_r(NULL, ",", &save)) {
        char* equals = strchr(part, '=');
        if (equals == NULL) {
            continue;
        }
        *equals = '\0';
        if (pg_getAgentTypeByName(part) != type) {
            continue;
        }
        if (strcmp(equals + 1, "on") == 0) {
            *decision = (PgDecision){PG_P_YES, PG_INJECTION_OVERRIDE_ON, type};
            decided = true;
        } else if (strcmp(equals + 1, "off") == 0) {
            *decision = (PgDecision){PG_P_NO, PG_INJECTION_OVERRIDE_OFF, type};
            decided = true;
        }
    }
    free(copy);
    return decided;
}

static bool pg_groupIdDecision(const ProcessGroupIdResult* result, const PgIdSettings* settings,
                               int setting, PgDecision* decision)
{
    for (int32_t i = 0; i < settings->groupIdEntryCount; ++i) {
        const PgIdGroupIdEntry* entry = &settings->groupIdEntries[i];
        if (entry->groupId != result->groupId) {
            continue;
        }
        const int64_t id = (int64_t)result->groupId;
        switch (entry->mode) {
        case PG_SETTING_OFF:
            *decision = (PgDecision){PG_P_NO, PG_INJECTION_GROUP_ID_OFF, id};
            return true;
        case PG_SETTING_ON:
            *decision = (PgDecision){PG_P_YES, PG_INJECTION_GROUP_ID_ON, id};
            return true;
        case PG_SETTING_DEFAULT:
            if (setting == PG_SETTING_ON || setting == PG_SETTING_NOT_GLOBAL) {
                *decision = (PgDecision){PG_P_YES, PG_INJECTION_GROUP_ID_DEFAULT_ON, id};
            } else {
                *decision = (PgDecision){setting, PG_INJECTION_GROUP_ID_DEFAULT_OFF, id};
            }
            return true;
        default:
            return false;
        }
    }
    return false;
}

static PgDecision pg_decideAgentType(const ProcessGroupIdResult* result,
                                     const PgIdSettings* settings, const PgInjectionFacts* facts,
                                     int type)
{
    PgDecision decision = {PG_P_UNDECIDED, 0, 0};
    const int setting = settings->agentType[type];
    if (result->processGroupType == PG_TYPE_ZEMBO) {
        return (PgDecision){PG_P_NO, PG_INJECTION_AGENT_PROCESS, 0};
    }
    if (pg_overrideDecision(facts->environment, type, &decision) ||
        pg_groupIdDecision(result, settings, setting, &decision)) {
        return decision;
    }
    if (result->injectionRuleMatched) {
        if (setting < PG_SETTING_ON) {
            return (PgDecision){PG_P_NO, PG_INJECTION_AGENT_TYPE_OFF, type};
        }
        const int base = facts->ruleSource == 2 ? 13 : 8;
        const bool include = result->injectionRuleInclude != 0;
        return (PgDecision){include ? PG_P_YES : PG_P_NO, base - (include ? 2 : 1),
                            (int64_t)result->injectionRuleId};
    }
    if (settings->disableAgentTypeBasedInjection) {
        return (PgDecision){PG_P_NO, PG_INJECTION_DISABLED, type};
    }
    int r = setting;
    if (result->processGroupType == PG_TYPE_PHP_CLI && type == 10) {
        if (!pg_isPhpBuiltinServer(facts->commandLine) ||
            !settings->enablePhpCliServerInstrumentation) {
            return (PgDecision){PG_P_NO, PG_INJECTION_DISABLED, 10};
        }
        r = settings->agentType[10];
    }
    if (r == PG_SETTING_NOT_GLOBAL) {
        return (PgDecision){PG_P_NO, PG_INJECTION_AGENT_TYPE_OFF, type};
    }
    if (r == PG_SETTING_ON) {
        return (PgDecision){PG_P_YES, PG_INJECTION_AGENT_TYPE_ON, type};
    }
    return (PgDecision){r, PG_INJECTION_AGENT_TYPE_OFF, type};
}

void pg_decideInjection(ProcessGroupIdResult* result, const PgIdSettings* settings,
                        const PgInjectionFacts* facts)
{
    static const PgIdSettings noSettings;
    static const PgInjectionFacts noFacts;
    if (result == NULL) {
        return;
    }
    settings = settings != NULL ? settings : &noSettings;
    facts = facts != NULL ? facts : &noFacts;
    const bool discovery = settings->agentMonitoringMode != NULL &&
                           strcmp(settings->agentMonitoringMode, "DISCOVERY") == 0 &&
                           !settings->agentInjectionInDiscoveryMode;
    const bool reportingOnly = facts->declarativeMatched && result->reportingType == 2;
    result->shouldInject[0] = 0;
    for (int type = 0; type < PG_AGENT_TYPES; ++type) {
        PgDecision decision = pg_decideAgentType(result, settings, facts, type);
        if (reportingOnly) {
            decision = (PgDecision){PG_P_NO, PG_INJECTION_DECLARATIVE_REPORTING, decision.code};
        } else if (decision.p == PG_P_YES && discovery) {
            decision = (PgDecision){PG_P_NO, PG_INJECTION_DISCOVERY_MODE, decision.code};
        }
        const uint8_t inject = decision.p == PG_P_YES ? 1 : 0;
        result->shouldInject[type] = inject;
        result->injectionDecision[type] = decision.code;
        result->injectionDecisionId[type] = decision.id;
        result->shouldInject[0] |= inject;
        PGID_LOG(ZQ_LOG_DEBUG,
                 "agentType %s: shouldInject=%i, injectionDecision=%i, injectionDecisionId=%li",
                 pg_getInjectionAgentTypeName(type), (int)inject, (int)decision.code,
                 (long)decision.id);
    }
}
