#include "PgIdRules.h"

#include "AgentPaths.h"
#include "DeclarativeGrouping.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/env.h>
#include <zq/str.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Splits text in place at separator into at most max parts, the last taking the rest. */
static size_t pg_splitParts(char* text, char separator, char** parts, size_t max)
{
    size_t count = 0;
    char* part = text;
    while (count < max) {
        parts[count++] = part;
        if (count == max) {
            break;
        }
        char* end = strchr(part, separator);
        if (end == NULL) {
            break;
        }
        *end = '\0';
        part = end + 1;
    }
    return count;
}

static const char* const pg_matchTypes[] = {
    "UNKNOWN",  "STARTS",       "NOT_STARTS", "ENDS",       "NOT_ENDS",
    "CONTAINS", "NOT_CONTAINS", "EQUALS",     "NOT_EQUALS", "ALL",
};

static int pg_matchTypeOf(const char* name)
{
    for (int type = 0; type < (int)(sizeof pg_matchTypes / sizeof pg_matchTypes[0]); ++type) {
        if (zq_str_iequals(pg_matchTypes[type], name)) {
            return type;
        }
    }
    return -1;
}

bool pg_evaluateRuleCondition(const char* condition, PgRuleLookup lookup, void* context)
{
    char* copy = condition != NULL ? zq_note_alloc(strdup(condition)) : NULL;
    if (copy == NULL) {
        return false;
    }
    char* parts[3];
    if (pg_splitParts(copy, ',', parts, 3) < 3) {
        PGID_LOG(ZQ_LOG_WARNING, "invalid rule condition \"%s\"", condition);
        free(copy);
        return false;
    }
    const int type = pg_matchTypeOf(parts[0]);
    if (type == PG_RULE_MATCH_ALL) {
        free(copy);
        return true;
    }
    const char* pattern = parts[2];
    char* value = lookup != NULL ? lookup(parts[1], context) : NULL;
    bool holds = false;
    if (value == NULL) {
        holds = type == PG_RULE_MATCH_NOT_CONTAINS && pattern[0] == '\0';
    } else {
        switch (type) {
        case PG_RULE_MATCH_STARTS:
        case PG_RULE_MATCH_NOT_STARTS:
            holds = zq_str_istartsWith(value, pattern) == (type == PG_RULE_MATCH_STARTS);
            break;
        case PG_RULE_MATCH_ENDS:
        case PG_RULE_MATCH_NOT_ENDS:
            holds = zq_str_iendsWith(value, pattern) == (type == PG_RULE_MATCH_ENDS);
            break;
        case PG_RULE_MATCH_CONTAINS:
        case PG_RULE_MATCH_NOT_CONTAINS:
            holds = (zq_str_istrstr(value, pattern) != NULL) == (type == PG_RULE_MATCH_CONTAINS);
            break;
        case PG_RULE_MATCH_EQUALS:
        case PG_RULE_MATCH_NOT_EQUALS:
            holds = zq_str_iequals(value, pattern) == (type == PG_RULE_MATCH_EQUALS);
            break;
        default:
            PGID_LOG(ZQ_LOG_WARNING, "unknown rule condition \"%s\"", parts[0]);
            break;
        }
    }
    free(value);
    free(copy);
    return holds;
}

char* pg_extractBetween(const char* value, const char* after, const char* before, bool maskIds)
{
    if (value == NULL) {
        return NULL;
    }
    after = after != NULL ? after : "";
    before = before != NULL ? before : "";
    const char* start = zq_str_istrstr(value, after);
    if (start == NULL) {
        return NULL;
    }
    start += strlen(after);
    const char* end = before[0] == '\0' ? start + strlen(start) : zq_str_istrstr(start, before);
    if (end == NULL) {
        return NULL;
    }
    char* result = zq_note_alloc(strndup(start, (size_t)(end - start)));
    if (result != NULL && maskIds) {
        pg_maskIds(result);
    }
    return result;
}

char* pg_evaluateRuleStatement(const char* statement, PgRuleLookup lookup, void* context)
{
    char* copy = statement != NULL ? zq_note_alloc(strdup(statement)) : NULL;
    if (copy == NULL) {
        return NULL;
    }
    char* parts[5];
    char* result = NULL;
    if (pg_splitParts(copy, ',', parts, 5) < 5) {
        free(copy);
        return NULL;
    }
    if (!zq_str_iequals(parts[0], "substring")) {
        PGID_LOG(ZQ_LOG_WARNING, "unknown rule statement \"%s\"", statement);
        free(copy);
        return NULL;
    }
    char* value = lookup != NULL ? lookup(parts[1], context) : NULL;
    result = pg_extractBetween(value, parts[2], parts[3], zq_str_iequals(parts[4], "true"));
    free(value);
    free(copy);
    return result;
}

void pg_evaluateInjectionRules(PgInjectionRuleOutcome* outcome, const char* rules,
                               PgRuleTypeTest typeTest, PgRuleLookup lookup, void* context)
{
    if (outcome == NULL) {
        return;
    }
    *outcome = (PgInjectionRuleOutcome){0};
    char* copy = rules != NULL ? zq_note_alloc(strdup(rules)) : NULL;
    if (copy == NULL) {
        return;
    }
    PGID_LOG(ZQ_LOG_DEBUG, "checking rules \"%s\"", rules);
    char* next = copy;
    while (next != NULL) {
        char* rule = next;
        char* end = strchr(rule, ';');
        next = end != NULL ? end + 1 : NULL;
        if (end != NULL) {
            *end = '\0';
        }
        char original[1024];
        zq_strlcpy(original, rule, sizeof original);
        char* parts[4];
        if (pg_splitParts(rule, ':', parts, 4) < 4) {
            PGID_LOG(ZQ_LOG_WARNING, "invalid rule \"%s\"", original);
            continue;
        }
        if (parts[1][0] != '\0' && (typeTest == NULL || !typeTest(parts[1], context))) {
            continue;
        }
        if (!pg_evaluateRuleCondition(parts[3], lookup, context)) {
            continue;
        }
        PGID_LOG(ZQ_LOG_DEBUG, "using rule \"%s\"", original);
        if (strcmp(parts[2], "INCLUDE") == 0 || strcmp(parts[2], "EXCLUDE") == 0) {
            outcome->matched = true;
            outcome->id = strtoull(parts[0], NULL, 10);
            outcome->include = strcmp(parts[2], "INCLUDE") == 0;
        } else {
            PGID_LOG(ZQ_LOG_WARNING, "unknown rule type \"%s\"", parts[2]);
        }
        break;
    }
    free(copy);
}

static bool pg_listsSplit(const char* options)
{
    if (options == NULL) {
        return false;
    }
    const char* option = options;
    while (true) {
        const char* end = strchr(option, ',');
        const size_t length = end != NULL ? (size_t)(end - option) : strlen(option);
        if (length == 5 && strncasecmp(option, "SPLIT", 5) == 0) {
            return true;
        }
        if (end == NULL) {
            return false;
        }
        option = end + 1;
    }
}

/* Splitting keeps the name and appends the pending part; replacing empties both. */
static void pg_settleName(char* name, char* pendingPart, bool split)
{
    if (split) {
        pg_appendName(name, false, false, pendingPart);
    } else {
        name[0] = '\0';
    }
    pendingPart[0] = '\0';
}

static void pg_applyRule(PgIdContext* ctx, bool split, int typeRestricted, const char* groupText,
                         const char* nodeStatement, PgRuleLookup lookup, void* context)
{
    ProcessGroupIdResult* result = ctx->result;
    if (!split) {
        pg_resetGroupIdItems(ctx);
    }
    pg_settleName(result->groupName, ctx->pendingGroupNamePart, split);
    if (typeRestricted >= 0) {
        char dummy[32];
        snprintf(dummy, sizeof dummy, "groupType: %i", typeRestricted);
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DUMMY, dummy);
    }
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_RULE_RESULT, groupText);
    pg_appendName(result->groupName, false, false, groupText);
    if (nodeStatement == NULL) {
        return;
    }
    char* nodeText = pg_evaluateRuleStatement(nodeStatement, lookup, context);
    if (!split) {
        pg_resetNodeIdItems(ctx);
    }
    pg_settleName(result->nodeName, ctx->pendingNodeNamePart, split);
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_RULE_RESULT, nodeText);
    pg_appendName(result->nodeName, false, false, nodeText);
    free(nodeText);
}

void pg_applyGroupIdRules(PgIdContext* ctx, const char* rules, PgRuleLookup lookup, void* context)
{
    char* copy = ctx != NULL && rules != NULL ? zq_note_alloc(strdup(rules)) : NULL;
    if (copy == NULL) {
        return;
    }
    char* next = copy;
    while (next != NULL) {
        char* rule = next;
        char* end = strchr(rule, ';');
        next = end != NULL ? end + 1 : NULL;
        if (end != NULL) {
            *end = '\0';
        }
        char* parts[5] = {NULL, NULL, NULL, NULL, NULL};
        const size_t count = pg_splitParts(rule, ':', parts, 5);
        if (count < 2) {
            continue;
        }
        int typeRestricted = -1;
        if (count >= 4 && parts[3][0] != '\0') {
            const int type = (int)ctx->result->processGroupType;
            if (!pg_matchesProcessGroupType(parts[3], type)) {
                continue;
            }
            typeRestricted = type;
        }
        if (!pg_evaluateRuleCondition(parts[0], lookup, context)) {
            continue;
        }
        char* groupText = pg_evaluateRuleStatement(parts[1], lookup, context);
        if (groupText == NULL || groupText[0] == '\0') {
            free(groupText);
            continue;
        }
        pg_applyRule(ctx, count >= 5 && pg_listsSplit(parts[4]), typeRestricted, groupText,
                     count >= 3 ? parts[2] : NULL, lookup, context);
        free(groupText);
        break;
    }
    free(copy);
}

static char* pg_firstItemValue(const PgIdItemList* list, int key)
{
    for (uint64_t i = 0; i < list->count && i < MAX_ITEM_ENTRIES; ++i) {
        if ((int)list->items[i].key == key && list->items[i].value != NULL) {
            return zq_note_alloc(strdup(list->items[i].value));
        }
    }
    return NULL;
}

char* pg_lookupRuleValue(const char* operand, void* context)
{
    PgIdContext* ctx = context;
    if (operand == NULL || ctx == NULL) {
        return NULL;
    }
    if (strncmp(operand, "ENV_VAR ", 8) == 0) {
        const char* value =
            ctx->input != NULL ? zq_env_get(ctx->input->environment, operand + 8) : NULL;
        return value != NULL ? zq_note_alloc(strdup(value)) : NULL;
    }
    if (strncmp(operand, "PROPERTY ", 9) == 0) {
        return ctx->propertyReader != NULL
                   ? ctx->propertyReader(ctx->propertyReaderData, operand + 9)
                   : NULL;
    }
    const int key = pg_getGroupIdItemKeyByName(operand);
    if (key < 0 || ctx->result == NULL) {
        return NULL;
    }
    char* value = pg_firstItemValue(&ctx->result->groupItems, key);
    return value != NULL ? value : pg_firstItemValue(&ctx->result->nodeItems, key);
}

/* Whether a filter entry names the type, or names no known type. */
static bool pg_filterAllows(const char* name, int type)
{
    return pg_matchesProcessGroupType(name, type) ||
           (pg_getProcessGroupTypeByName(name) == 0 &&
            !zq_str_iequals(name, pg_getProcessGroupTypeName(0)));
}

static size_t pg_countParts(const char* text)
{
    if (text == NULL) {
        return 0;
    }
    size_t count = 1;
    for (const char* c = text; *c != '\0'; ++c) {
        count += *c == ',' ? 1 : 0;
    }
    return count;
}

static void pg_addEnvVarList(PgIdContext* ctx, const char* variables, bool* allowed,
                             char* const* environment, bool group)
{
    char* copy = variables != NULL ? zq_note_alloc(strdup(variables)) : NULL;
    if (copy == NULL) {
        return;
    }
    bool named = false;
    char* name = copy;
    for (size_t i = 0; name != NULL; ++i) {
        char* end = strchr(name, ',');
        if (end != NULL) {
            *end = '\0';
        }
        if (name[0] == '\0') {
            allowed[i] = true;
        } else if (allowed[i]) {
            const char* value = zq_env_get(environment, name);
            allowed[i] = value != NULL;
            if (value != NULL) {
                const size_t length = strlen(name) + strlen(value) + 2;
                char* entry = zq_note_alloc(malloc(length));
                if (entry != NULL) {
                    snprintf(entry, length, "%s=%s", name, value);
                    pg_addItem(group ? &ctx->result->groupItems : &ctx->result->nodeItems,
                               group ? "groupid" : "nodeid", PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY,
                               entry, false, false, false);
                    free(entry);
                }
                char* target = group ? ctx->result->groupName : ctx->result->nodeName;
                if (!named) {
                    target[0] = '\0';
                    named = true;
                }
                pg_appendName(target, false, false, value);
            }
        }
        name = end != NULL ? end + 1 : NULL;
    }
    free(copy);
}

void pg_addEnvVarItems(PgIdContext* ctx, const char* groupVars, const char* nodeVars,
                       char* const* environment, const char* typeFilter)
{
    if (ctx == NULL || ctx->result == NULL) {
        return;
    }
    const size_t groupCount = pg_countParts(groupVars);
    const size_t nodeCount = pg_countParts(nodeVars);
    const size_t positions = groupCount > nodeCount ? groupCount : nodeCount;
    if (positions == 0) {
        return;
    }
    bool* allowed = zq_note_alloc(malloc(positions * sizeof *allowed));
    if (allowed == NULL) {
        return;
    }
    for (size_t i = 0; i < positions; ++i) {
        allowed[i] = true;
    }
    char* filter = typeFilter != NULL ? zq_note_alloc(strdup(typeFilter)) : NULL;
    if (filter != NULL) {
        const int type = (int)ctx->result->processGroupType;
        char* entry = filter;
        for (size_t i = 0; entry != NULL && i < positions; ++i) {
            char* end = strchr(entry, ',');
            if (end != NULL) {
                *end = '\0';
            }
            allowed[i] = pg_filterAllows(entry, type);
            entry = end != NULL ? end + 1 : NULL;
        }
        free(filter);
    }
    pg_addEnvVarList(ctx, groupVars, allowed, environment, true);
    pg_addEnvVarList(ctx, nodeVars, allowed, environment, false);
    free(allowed);
}

PgIdSettings* pg_loadGroupIdSettings(void)
{
    PgIdSettings* settings = pg_loadGroupIdSettingsFile(pg_getAgentProcConfPath());
    if (settings != NULL && !settings->disableDeclarativeProcessGrouping) {
        settings->declarativeConfig = pg_loadDeclarativeConfig();
    }
    return settings;
}
