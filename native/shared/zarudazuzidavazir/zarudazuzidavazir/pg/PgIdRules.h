/*
 * The small rule language of the grouping settings: conditions, substring statements, group-id
 * rules, injection rules, and the environment-variable items.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_PGIDRULES_H
#define ZARUDAZUZIDAVAZIR_PG_PGIDRULES_H

#include "PgIdContext.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value of a rule operand as a new text the caller frees, or null. */
typedef char* (*PgRuleLookup)(const char* operand, void* context);
/* Whether a process-group type name (of an injection rule) names the calculation's type. */
typedef bool (*PgRuleTypeTest)(const char* typeName, void* context);

enum {
    PG_RULE_MATCH_UNKNOWN,
    PG_RULE_MATCH_STARTS,
    PG_RULE_MATCH_NOT_STARTS,
    PG_RULE_MATCH_ENDS,
    PG_RULE_MATCH_NOT_ENDS,
    PG_RULE_MATCH_CONTAINS,
    PG_RULE_MATCH_NOT_CONTAINS,
    PG_RULE_MATCH_EQUALS,
    PG_RULE_MATCH_NOT_EQUALS,
    PG_RULE_MATCH_ALL,
};

typedef struct PgInjectionRuleOutcome {
    bool matched;
    uint64_t id;
    bool include;
} PgInjectionRuleOutcome;

/* "matchType,operand,pattern". */
bool pg_evaluateRuleCondition(const char* condition, PgRuleLookup lookup, void* context);
/* The text after the first occurrence of after (from the start when empty) up to the first
 * occurrence of before behind it (to the end when empty), compared ignoring case, ids masked
 * when maskIds; null when value is null or after or before is missing. */
char* pg_extractBetween(const char* value, const char* after, const char* before, bool maskIds);
/* "substring,operand,after,before,removeIds": a new text or null. */
char* pg_evaluateRuleStatement(const char* statement, PgRuleLookup lookup, void* context);
/* "id:processGroupType:INCLUDE|EXCLUDE:condition" rules separated by ";". */
void pg_evaluateInjectionRules(PgInjectionRuleOutcome* outcome, const char* rules,
                               PgRuleTypeTest typeTest, PgRuleLookup lookup, void* context);
/* "condition:groupStatement[:nodeStatement[:processGroupType[:options]]]" rules separated by
 * ";"; the first that holds and yields a group text is applied. */
void pg_applyGroupIdRules(PgIdContext* ctx, const char* rules, PgRuleLookup lookup, void* context);
/* ENV_VAR name, PROPERTY name, or an item key name; context is the PgIdContext. */
char* pg_lookupRuleValue(const char* operand, void* context);
/* The environment variables named by the settings as group and node items. typeFilter holds
 * one process-group type name per position (","-separated); a position whose name is another
 * known type is left out. */
void pg_addEnvVarItems(PgIdContext* ctx, const char* groupVars, const char* nodeVars,
                       char* const* environment, const char* typeFilter);

/* The settings of the OS agent's process configuration; null when it cannot be read. */
PgIdSettings* pg_loadGroupIdSettings(void);

#ifdef __cplusplus
}
#endif

#endif
