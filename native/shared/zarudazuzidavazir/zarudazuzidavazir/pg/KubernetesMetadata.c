#include "Kubernetes.h"

#include "ConfValues.h"
#include "Detection.h"
#include "PgIdRules.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/proc.h>
#include <zq/str.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

bool pg_splitKubernetesContainerName(const char* name, char* parts[4])
{
    parts[0] = parts[1] = parts[2] = parts[3] = NULL;
    if (name == NULL) {
        return false;
    }
    const char* start = name;
    for (int i = 0; i < 4; ++i) {
        const char* end = strchr(start, '_');
        if (end == NULL && i < 3) {
            for (int j = 0; j < i; ++j) {
                free(parts[j]);
                parts[j] = NULL;
            }
            return false;
        }
        if (end == NULL) {
            end = start + strlen(start);
        }
        size_t length = (size_t)(end - start);
        if (i == 0) {
            const char* dot = memchr(start, '.', length);
            length = dot != NULL ? (size_t)(dot - start) : length;
        }
        parts[i] = zq_note_alloc(strndup(start, length));
        start = end + (*end != '\0' ? 1 : 0);
    }
    if (parts[0] == NULL || parts[1] == NULL || parts[2] == NULL || parts[3] == NULL) {
        for (int i = 0; i < 4; ++i) {
            free(parts[i]);
            parts[i] = NULL;
        }
        return false;
    }
    return true;
}

static bool pg_isReplicaSetCharacter(char c)
{
    return c != '\0' && strchr("bcdfghjklmnpqrstvwxz2456789", c) != NULL;
}

static bool pg_isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* The length without a ReplicaSet suffix ("-<hash>-<5 characters>"), or 0 when there is none. */
static size_t pg_withoutReplicaSetSuffix(const char* name, size_t length)
{
    if (length <= 17 || name[length - 6] != '-') {
        return 0;
    }
    for (size_t i = length - 5; i < length; ++i) {
        if (!pg_isReplicaSetCharacter(name[i])) {
            return 0;
        }
    }
    for (size_t i = length - 12; i < length - 6; ++i) {
        if (!pg_isReplicaSetCharacter(name[i])) {
            return 0;
        }
    }
    size_t at = length - 12;
    while (at > 0 && pg_isReplicaSetCharacter(name[at - 1])) {
        --at;
    }
    /* name[at - 1] ends the alphabet run: a "-" at position 3 or later is the cut. */
    return at >= 4 && name[at - 1] == '-' ? at - 1 : 0;
}

char* pg_getBasePodName(bool keepIds, const char* name)
{
    if (name == NULL) {
        return NULL;
    }
    size_t length = strlen(name);
    if (keepIds) {
        const size_t cut = pg_withoutReplicaSetSuffix(name, length);
        if (cut > 0) {
            return zq_note_alloc(strndup(name, cut));
        }
    }
    bool lastFiveAlnum = length >= 5;
    for (size_t i = length >= 5 ? length - 5 : 0; lastFiveAlnum && i < length; ++i) {
        lastFiveAlnum = pg_isAlnum(name[i]);
    }
    if (lastFiveAlnum && length >= 6 && name[length - 6] == '-') {
        length -= 6;
    } else if (lastFiveAlnum && length == 63) {
        length -= 5;
    }
    char* base = zq_note_alloc(strndup(name, length));
    return base != NULL ? pg_maskIds(base) : NULL;
}

static char* pg_dupOrEmpty(const char* text)
{
    return zq_note_alloc(strdup(text != NULL ? text : ""));
}

static PgKubernetesMetadata* pg_newMetadata(const char* container, const char* pod,
                                            const char* namespace_, const char* uid,
                                            const char* clusterId)
{
    PgKubernetesMetadata* metadata = zq_note_alloc(calloc(1, sizeof *metadata));
    if (metadata == NULL) {
        return NULL;
    }
    metadata->containerName = pg_dupOrEmpty(container);
    metadata->podName = pg_dupOrEmpty(pod);
    metadata->namespace_ = pg_dupOrEmpty(namespace_);
    metadata->podUid = pg_dupOrEmpty(uid);
    metadata->clusterId = pg_dupOrEmpty(clusterId);
    if (metadata->containerName == NULL || metadata->podName == NULL ||
        metadata->namespace_ == NULL || metadata->podUid == NULL || metadata->clusterId == NULL) {
        pg_freeKubernetesMetadata(metadata);
        return NULL;
    }
    return metadata;
}

static PgKubernetesMetadata* pg_metadataFromConf(const char* path)
{
    pg_ConfQuery queries[] = {{"[container]", "k8s_fullpodname", NULL},
                              {"[container]", "k8s_namespace", NULL},
                              {"[container]", "k8s_containername", NULL},
                              {"[container]", "k8s_poduid", NULL},
                              {"[container]", "k8s_cluster_id", NULL}};
    (void)pg_readConfValues(path, queries, 5);
    PgKubernetesMetadata* metadata = NULL;
    if (queries[0].value != NULL && queries[1].value != NULL) {
        metadata = pg_newMetadata(queries[2].value, queries[0].value, queries[1].value,
                                  queries[3].value, queries[4].value);
    }
    pg_freeConfValues(queries, 5);
    return metadata;
}

static PgKubernetesMetadata* pg_metadataFromName(const char* name)
{
    char* parts[4];
    if (!pg_splitKubernetesContainerName(name, parts)) {
        return NULL;
    }
    PgKubernetesMetadata* metadata = pg_newMetadata(parts[0], parts[1], parts[2], parts[3], "");
    for (int i = 0; i < 4; ++i) {
        free(parts[i]);
    }
    return metadata;
}

static void pg_logAttempt(int level, const char* source, const char* detail,
                          const PgKubernetesMetadata* metadata)
{
    if (level == 0) {
        return;
    }
    PGID_LOG(level, "Kubernetes metadata detection by %s (%s)%s", source,
             detail != NULL ? detail : "nullptr", metadata != NULL ? "" : " was not successful");
    if (metadata != NULL) {
        PGID_LOG(level,
                 "Kubernetes metadata: {\"container\":\"%s\",\"pod\":\"%s\",\"namespace\":\"%s\","
                 "\"uid\":\"%s\",\"cluster id\":\"%s\"}",
                 metadata->containerName, metadata->podName, metadata->namespace_, metadata->podUid,
                 metadata->clusterId);
    }
}

PgKubernetesMetadata* pg_readKubernetesMetadata(char* const* environment, const char* containerName,
                                                const char* containerConfPath, int logLevel)
{
    PgKubernetesMetadata* metadata = NULL;
    if (containerConfPath != NULL && containerConfPath[0] != '\0') {
        metadata = pg_metadataFromConf(containerConfPath);
        pg_logAttempt(logLevel, "container.conf", containerConfPath, metadata);
        if (metadata != NULL) {
            return metadata;
        }
    }
    if (containerName != NULL && strncmp(containerName, "k8s_", 4) == 0) {
        metadata = pg_metadataFromName(containerName + 4);
        pg_logAttempt(logLevel, "Docker containername", containerName, metadata);
        if (metadata == NULL) {
            PGID_LOG(ZQ_LOG_WARNING, "failed to parse k8s container name: %s", containerName);
        }
        return metadata;
    }
    if (!pg_isKubernetesEnvironment(environment)) {
        return NULL;
    }
    if (containerName != NULL && containerName[0] != '\0') {
        metadata = pg_metadataFromName(containerName);
        pg_logAttempt(logLevel, "Non-Docker containername", containerName, metadata);
        if (metadata != NULL) {
            return metadata;
        }
    }
    zq_ProcText hostName = zq_proc_getHostName();
    char* namespace_ = pg_getKubernetesNamespace(environment);
    if (hostName.data != NULL) {
        metadata = pg_newMetadata("", hostName.data, namespace_, "", "");
    }
    pg_logAttempt(logLevel, "hostname", hostName.data, metadata);
    free(namespace_);
    free(hostName.data);
    return metadata;
}

void pg_freeKubernetesRuleResult(PgKubernetesRuleResult* outcome)
{
    if (outcome != NULL) {
        free(outcome->ruleResult);
        free(outcome->groupName);
        memset(outcome, 0, sizeof *outcome);
    }
}

/* The operand of a Kubernetes rule's condition is the namespace itself. */
static char* pg_literalOperand(const char* operand, void* context)
{
    (void)context;
    return operand != NULL ? zq_note_alloc(strdup(operand)) : NULL;
}

static int pg_compareTexts(const void* a, const void* b)
{
    return strcmp(*(const char* const*)a, *(const char* const*)b);
}

#define PG_K8S_ENV_PARAMETERS_MAX 4

/* The value of a collected "name=value" entry, or null. */
static const char* pg_collectedValue(char* const* collected, size_t count, const char* name)
{
    const size_t length = strlen(name);
    for (size_t i = 0; i < count; ++i) {
        if (strncasecmp(collected[i], name, length) == 0 && collected[i][length] == '=') {
            return collected[i] + length + 1;
        }
    }
    return NULL;
}

/* Applies one rule's parameters ("PROPERTY <name>" and "ENV_VAR <name>", ","-separated). */
static void pg_applyKubernetesParameters(PgKubernetesRuleResult* outcome, char* parameters,
                                         char* const* environment, const char* basePodName)
{
    outcome->ignoreContainerName = outcome->ignoreBasePodName = outcome->ignoreNamespace = 1;
    const char* collected[PG_K8S_ENV_PARAMETERS_MAX];
    size_t count = 0;
    size_t envParameters = 0;
    for (char* next = parameters; next != NULL;) {
        char* parameter = next;
        char* comma = strchr(parameter, ',');
        next = comma != NULL ? comma + 1 : NULL;
        if (comma != NULL) {
            *comma = '\0';
        }
        if (zq_str_istartsWith(parameter, "PROPERTY ")) {
            const char* property = parameter + 9;
            if (zq_str_iequals(property, "KUBERNETES_CONTAINERNAME")) {
                outcome->ignoreContainerName = 0;
                continue;
            }
            if (zq_str_iequals(property, "KUBERNETES_BASEPODNAME")) {
                outcome->ignoreBasePodName = 0;
                continue;
            }
            if (zq_str_iequals(property, "KUBERNETES_NAMESPACE")) {
                outcome->ignoreNamespace = 0;
                continue;
            }
        } else if (zq_str_istartsWith(parameter, "ENV_VAR ") &&
                   envParameters < PG_K8S_ENV_PARAMETERS_MAX) {
            ++envParameters;
            const char* entry = pg_findEnvEntry(environment, parameter + 8);
            if (entry == NULL && zq_str_iequals(parameter + 8, "ZQ_RELEASE_PRODUCT")) {
                entry = basePodName;
            }
            if (entry != NULL) {
                collected[count++] = entry;
            }
            continue;
        }
        PGID_LOG(ZQ_LOG_WARNING, "invalid pg_parameter \"%s\"", parameter);
        outcome->ignoreContainerName = outcome->ignoreBasePodName = outcome->ignoreNamespace = 0;
        break;
    }
    qsort(collected, count, sizeof collected[0], pg_compareTexts);
    size_t resultLength = 0;
    for (size_t i = 0; i < count; ++i) {
        resultLength += strlen(collected[i]) + 1;
    }
    if (count > 0 && (outcome->ruleResult = zq_note_alloc(malloc(resultLength))) != NULL) {
        outcome->ruleResult[0] = '\0';
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) {
                strcat(outcome->ruleResult, ";");
            }
            strcat(outcome->ruleResult, collected[i]);
        }
    }
    const char* podPart = outcome->ignoreBasePodName ? "" : basePodName;
    if (outcome->ignoreContainerName && outcome->ignoreBasePodName && outcome->ignoreNamespace &&
        count == 0) {
        outcome->ignoreContainerName = outcome->ignoreBasePodName = outcome->ignoreNamespace = 0;
        podPart = basePodName;
    }
    const char* product = pg_collectedValue((char* const*)collected, count, "ZQ_RELEASE_PRODUCT");
    for (size_t i = 0; i < count; ++i) {
        if (strchr(collected[i], '=') == NULL) {
            product = collected[i];
        }
    }
    const char* stage = pg_collectedValue((char* const*)collected, count, "ZQ_RELEASE_STAGE");
    const char* pieces[] = {product, stage, podPart};
    char name[3 * PG_NAME_SIZE] = "";
    for (size_t i = 0; i < 3; ++i) {
        if (pieces[i] != NULL && pieces[i][0] != '\0') {
            if (name[0] != '\0') {
                zq_strlcat(name, sizeof name, " ");
            }
            zq_strlcat(name, sizeof name, pieces[i]);
        }
    }
    if (name[0] != '\0') {
        outcome->groupName = zq_note_alloc(strdup(name));
    }
}

void pg_evaluateKubernetesPGRules(PgKubernetesRuleResult* outcome, const char* namespace_,
                                  const char* rules, char* const* environment,
                                  const char* basePodName)
{
    if (outcome == NULL) {
        return;
    }
    memset(outcome, 0, sizeof *outcome);
    char* copy = rules != NULL && rules[0] != '\0' ? zq_note_alloc(strdup(rules)) : NULL;
    for (char* next = copy; next != NULL;) {
        char* rule = next;
        char* end = strchr(rule, ';');
        next = end != NULL ? end + 1 : NULL;
        if (end != NULL) {
            *end = '\0';
        }
        if (rule[0] == '\0') {
            PGID_LOG(ZQ_LOG_WARNING, "invalid kubernetesPGRule (empty)");
            break;
        }
        char* pattern = rule;
        char* matchType = strchr(pattern, ':');
        char* parameters = matchType != NULL ? strchr(matchType + 1, ':') : NULL;
        if (parameters == NULL || matchType == pattern || parameters == matchType + 1) {
            PGID_LOG(ZQ_LOG_WARNING, "invalid kubernetesPGRule \"%s\"", rule);
            break;
        }
        *matchType++ = '\0';
        *parameters++ = '\0';
        char condition[141];
        snprintf(condition, sizeof condition, "%s,%s,%s", matchType,
                 namespace_ != NULL ? namespace_ : "", pattern);
        if (pg_evaluateRuleCondition(condition, pg_literalOperand, NULL)) {
            pg_applyKubernetesParameters(outcome, parameters, environment,
                                         basePodName != NULL ? basePodName : "");
            break;
        }
    }
    free(copy);
}

static void pg_deriveNames(PgKubernetesNames* names, const PgKubernetesMetadata* metadata,
                           const PgIdSettings* settings)
{
    const PgIdSettings none = {0};
    settings = settings != NULL ? settings : &none;
    names->containerNameMasked = !settings->keepIdsInKubernetesContainerName;
    names->namespaceMasked = settings->stripIdsFromKubernetesNamespace;
    names->containerName = zq_note_alloc(strdup(metadata->containerName));
    if (names->containerName != NULL && names->containerNameMasked) {
        pg_maskIds(names->containerName);
    }
    names->basePodName =
        pg_getBasePodName(settings->keepIdsInKubernetesBasePodName, metadata->podName);
    names->namespace_ = zq_note_alloc(strdup(metadata->namespace_));
    if (names->namespace_ != NULL && names->namespaceMasked) {
        pg_maskIds(names->namespace_);
    }
}

void pg_applyKubernetesNames(PgIdContext* ctx, const PgKubernetesMetadata* metadata)
{
    if (ctx == NULL || metadata == NULL) {
        return;
    }
    PgKubernetesNames names = {0};
    pg_deriveNames(&names, metadata, ctx->settings);
    if (names.namespace_ == NULL || names.namespace_[0] == '\0' || names.basePodName == NULL ||
        names.basePodName[0] == '\0') {
        PGID_LOG(ZQ_LOG_WARNING, "could not handle KubernetesMetadata");
    } else {
        PgKubernetesRuleResult rule;
        pg_evaluateKubernetesPGRules(
            &rule, metadata->namespace_,
            ctx->settings != NULL ? ctx->settings->kubernetesPGRules : NULL,
            ctx->input != NULL ? ctx->input->environment : NULL, names.basePodName);
        ProcessGroupIdResult* r = ctx->result;
        PgIdItemList* lists[] = {&r->groupItems, &r->cgItems};
        const char* listNames[] = {"groupid", "cgid"};
        for (int i = 0; i < 2; ++i) {
            pg_addItem(lists[i], listNames[i], PG_ID_CALC_INPUT_KEY_KUBERNETES_CONTAINERNAME,
                       metadata->containerName, rule.ignoreContainerName, false,
                       names.containerNameMasked);
            pg_addItem(lists[i], listNames[i], PG_ID_CALC_INPUT_KEY_KUBERNETES_BASEPODNAME,
                       names.basePodName, rule.ignoreBasePodName, false, false);
            pg_addItem(lists[i], listNames[i], PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE,
                       metadata->namespace_, rule.ignoreNamespace, false, names.namespaceMasked);
            pg_addItem(lists[i], listNames[i], PG_ID_CALC_INPUT_KEY_KUBERNETES_RULE_RESULT,
                       rule.ruleResult, false, false, false);
        }
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, metadata->namespace_);
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, metadata->podName);
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_CONTAINERNAME,
                         metadata->containerName);
        pg_addNodeIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_PODUID, metadata->podUid, false,
                           true);
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_CLUSTER_ID, metadata->clusterId);
        pg_addCgiIdItem(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_CLUSTER_ID, metadata->clusterId);
        pg_addCgiIdItem(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE, metadata->namespace_);
        pg_addCgiIdItem(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, metadata->podName);
        pg_addCgiIdItem(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_CONTAINERNAME,
                        metadata->containerName);
        pg_addCgiIdItemIgnored(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_PODUID, metadata->podUid, true);

        const char* groupName = rule.groupName != NULL ? rule.groupName : names.basePodName;
        pg_appendPendingNodeName(ctx, false, metadata->podName);
        pg_appendPendingGroupName(ctx, false, groupName);
        pg_appendCgiName(ctx, false, metadata->podName);
        pg_appendCgiName(ctx, false, names.containerName);
        pg_appendCgName(ctx, false, groupName);
        pg_freeKubernetesRuleResult(&rule);
    }
    free(names.containerName);
    free(names.basePodName);
    free(names.namespace_);
}

#undef PG_K8S_ENV_PARAMETERS_MAX
