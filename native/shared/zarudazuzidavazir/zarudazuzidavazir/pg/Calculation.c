#include "Calculation.h"

#include "ContainerDetection.h"
#include "Detection.h"
#include "DetectionStep.h"
#include "DetectorSupport.h"
#include "Injection.h"
#include "PgIdRules.h"
#include "PgLog.h"
#include "PlatformNaming.h"
#include "ResultStore.h"

#include <zq/alloc.h>
#include <zq/argmask.h>
#include <zq/hash.h>
#include <zq/md5.h>
#include <zq/str.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* ---- item hashing for the id methods ---- */

static void pg_feedBigEndian64(MD5_CTX* md5, uint64_t value)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = (unsigned char)(value >> (56 - 8 * i));
    }
    MD5Update(md5, bytes, 8);
}

static void pg_feedBigEndian32(MD5_CTX* md5, uint32_t value)
{
    const unsigned char bytes[4] = {(unsigned char)(value >> 24), (unsigned char)(value >> 16),
                                    (unsigned char)(value >> 8), (unsigned char)value};
    MD5Update(md5, bytes, 4);
}

static uint64_t pg_finishDigest(MD5_CTX* md5)
{
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(md5, digest);
    return pg_foldDigest(digest);
}

static int pg_compareUnified(const void* left, const void* right)
{
    const PgIdItem* a = *(const PgIdItem* const*)left;
    const PgIdItem* b = *(const PgIdItem* const*)right;
    if (a->key != b->key) {
        return a->key < b->key ? -1 : 1;
    }
    return strcmp(a->text, b->text);
}

uint64_t pg_hashUnifiedItems(const PgIdItemList* list)
{
    const PgIdItem* items[MAX_ITEM_ENTRIES];
    size_t count = 0;
    for (uint64_t i = 0; i < list->count && i < MAX_ITEM_ENTRIES; ++i) {
        const PgIdItem* item = &list->items[i];
        if (item->ignored || item->text == NULL || item->text[0] == '\0') {
            continue;
        }
        items[count++] = item;
    }
    if (list->count > MAX_ITEM_ENTRIES) {
        PGID_LOG(ZQ_LOG_WARNING,
                 "UnifiedID calculation: number of input parameters has exceeded "
                 "MAX_ITEM_ENTRIES.");
        return 0;
    }
    qsort(items, count, sizeof items[0], pg_compareUnified);
    MD5_CTX md5;
    MD5Init(&md5);
    for (size_t i = 0; i < count; ++i) {
        size_t length = strlen(items[i]->text);
        while (items[i]->isPath && length > 1 && items[i]->text[length - 1] == '/') {
            --length;
        }
        pg_feedBigEndian32(&md5, items[i]->key);
        pg_feedBigEndian32(&md5, (uint32_t)length);
        MD5Update(&md5, items[i]->text, (int)length);
    }
    const uint64_t fold = pg_finishDigest(&md5);
    return fold != 0 ? fold : 1;
}

/* ---- container group ids ---- */

void pg_calculateContainerGroupIds(PgIdContext* ctx, const PgIdSettings* settings, int mode)
{
    ProcessGroupIdResult* result = ctx->result;
    result->cgId = pg_hashItems(result->cgItems.count, result->cgItems.items);
    const uint64_t cgi = pg_hashItems(result->cgiItems.count, result->cgiItems.items);
    if (mode == 2) {
        result->cgiId = cgi;
        const PgKubernetesMetadata* pod =
            ctx->input != NULL ? ctx->input->kubernetesMetadata : NULL;
        if (pod != NULL) {
            result->containerVarnholdexId =
                pg_calculateContainerVarnholdexId(pod->clusterId, pod->podUid, pod->containerName);
        } else {
            PGID_LOG(ZQ_LOG_WARNING, "No Kuberetes data to calculate varnholdex ID");
        }
        return;
    }
    if (mode == 1) {
        result->cgiId = zq_hashCombine(cgi, result->hostId);
    } else {
        result->cgiId = zq_hashCombine(cgi, result->cgId);
        if (settings == NULL || !settings->disableAddingHostIDToCGI) {
            result->cgiId = zq_hashCombine(result->cgiId, result->hostId);
        }
    }
    result->containerVarnholdexId = result->cgiId;
}

/* ---- the three id methods ---- */

static void pg_standardIds(PgIdContext* ctx)
{
    ProcessGroupIdResult* result = ctx->result;
    result->groupId = pg_hashItems(result->groupItems.count, result->groupItems.items);
    result->nodeId = pg_hashItems(result->nodeItems.count, result->nodeItems.items);
    if (result->groupId == 0 && !ctx->osAgent) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DUMMY, "avoid-empty-groupid");
        result->groupId = pg_hashItems(result->groupItems.count, result->groupItems.items);
    }
    if (result->nodeId != 0 && (result->nodeId == result->groupId || result->nodeId == result->hostId)) {
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_DUMMY, "avoid-collision");
        result->nodeId = pg_hashItems(result->nodeItems.count, result->nodeItems.items);
    }
    result->groupInstanceId = result->groupId == result->hostId
                                  ? result->groupId ^ result->nodeId
                                  : result->groupId ^ result->nodeId ^ result->hostId;
}

/* The last non-ignored item of the key with text, or null. */
static const PgIdItem* pg_lastItemWithText(const PgIdItemList* list, uint32_t key)
{
    const PgIdItem* found = NULL;
    for (uint64_t i = 0; i < list->count && i < MAX_ITEM_ENTRIES; ++i) {
        const PgIdItem* item = &list->items[i];
        if (item->key == key && !item->ignored && item->text != NULL && item->text[0] != '\0') {
            found = item;
        }
    }
    return found;
}

static void pg_hashContainerItems(MD5_CTX* md5, const PgPickedContainerItems* picked,
                                  const PgIdSettings* settings)
{
    const PgIdItem* items[] = {settings->fixDockerContainerAndImageNameInPGI ? NULL
                                                                             : picked->imageName,
                               picked->containerName, picked->containerId};
    const PgIdItem* all[] = {picked->imageName, picked->containerName, picked->containerId};
    for (size_t i = 0; i < 3; ++i) {
        if (all[i] != NULL) {
            /* The picked items belong to the result's lists. */
            ((PgIdItem*)all[i])->ignored = 0;
        }
    }
    for (size_t i = 0; i < 3; ++i) {
        if (items[i] != NULL) {
            pg_hashItem(md5, items[i]);
        }
    }
}

static void pg_osAgentIds(PgIdContext* ctx, const PgIdSettings* settings)
{
    ProcessGroupIdResult* result = ctx->result;
    PgIdItemList* group = &result->groupItems;
    PgIdItemList* node = &result->nodeItems;
    result->nodeId = 0;
    if (settings->enablePgBoundaries && !settings->addContainerImageNametoPG) {
        for (uint64_t i = 0; i < group->count && i < MAX_ITEM_ENTRIES; ++i) {
            if (group->items[i].key == PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME &&
                group->items[i].index == 0) {
                group->items[i].ignored = 1;
            }
        }
    }
    MD5_CTX md5;
    MD5Init(&md5);
    if (pg_lastItemWithText(group, PG_ID_CALC_INPUT_KEY_ZEMBO_CLUSTER_ID) == NULL &&
        ctx->osAgentGroupIdName != NULL) {
        MD5Update(&md5, ctx->osAgentGroupIdName, (int)strlen(ctx->osAgentGroupIdName));
        PGID_LOG(ZQ_LOG_DEBUG, "hashed item OSAGENT_ID_CALC_PGID_STR: \"%s\"",
                 ctx->osAgentGroupIdName);
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_OSAGENT_GROUPID_NAME, ctx->osAgentGroupIdName);
    }
    pg_hashGroupItemsOrdered(group->count, group->items, &md5, (int)result->processGroupType);
    result->groupId = pg_finishDigest(&md5);

    const bool cluster = pg_lastItemWithText(group, PG_ID_CALC_INPUT_KEY_ZEMBO_CLUSTER_ID) != NULL;
    const bool nodeOverride = pg_lastItemWithText(node, PG_ID_CALC_INPUT_KEY_ZEMBO_NODE_ID) != NULL;
    PgPickedContainerItems picked = {NULL, NULL, NULL};
    pg_pickContainerItems(group, node, &picked);
    MD5Init(&md5);
    bool instanceNameFed = false;
    if (!nodeOverride) {
        if (!cluster && ctx->osAgentInstanceIdName != NULL) {
            MD5Update(&md5, ctx->osAgentInstanceIdName, (int)strlen(ctx->osAgentInstanceIdName));
            PGID_LOG(ZQ_LOG_DEBUG, "hashed item OSAGENT_ID_CALC_PGIID_STR: \"%s\"",
                     ctx->osAgentInstanceIdName);
            instanceNameFed = true;
        }
        pg_hashGroupItemsOrdered(group->count, group->items, &md5, (int)result->processGroupType);
    } else if (cluster) {
        pg_hashGroupItemsOrdered(group->count, group->items, &md5, (int)result->processGroupType);
    }
    pg_hashItemList(&md5, node->count, node->items);
    pg_feedBigEndian64(&md5, ctx->input->hostId);
    pg_hashContainerItems(&md5, &picked, settings);
    if (instanceNameFed) {
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_OSAGENT_INSTANCEID_NAME,
                         ctx->osAgentInstanceIdName);
    }
    result->groupInstanceId = pg_finishDigest(&md5);
}

static void pg_unifiedIds(PgIdContext* ctx)
{
    ProcessGroupIdResult* result = ctx->result;
    if (ctx->declarativeDetection != NULL && ctx->declarativeDetection->standaloneRule) {
        pg_resetGroupIdItems(ctx);
        pg_resetNodeIdItems(ctx);
    }
    result->nodeId = 0;
    const uint64_t g = pg_hashUnifiedItems(&result->groupItems);
    const uint64_t n = pg_hashUnifiedItems(&result->nodeItems);
    if (g == 0 || n == 0) {
        result->groupId = 0;
        result->groupInstanceId = 0;
        return;
    }
    MD5_CTX md5;
    MD5Init(&md5);
    pg_feedBigEndian64(&md5, g);
    pg_feedBigEndian64(&md5, result->hostId);
    pg_feedBigEndian64(&md5, n);
    result->groupId = g;
    result->groupInstanceId = pg_finishDigest(&md5);
    PGID_LOG(ZQ_LOG_DEBUG,
             "UnifiedID calculation results: groupId: %016lx (%lu, %lu), groupInstanceId: %016lx, "
             "nodeId: %016lx, hostId: %016lx",
             (unsigned long)g, (unsigned long)g, (unsigned long)__builtin_bswap64(g),
             (unsigned long)result->groupInstanceId, (unsigned long)n,
             (unsigned long)result->hostId);
}

/* ---- pipeline steps ---- */

static bool pg_isOwnProcess(int pid)
{
    return pid == (int)getpid();
}

/* The process root becomes the file access's sysroot; status 3 when another process's root
 * cannot be opened. */
static void pg_chooseSysroot(PgIdContext* ctx, PgIdFileAccess* access)
{
    const int pid = ctx->input->pid;
    char root[PG_SYSROOT_SIZE];
    const bool own = pg_isOwnProcess(pid);
    if (own) {
        long tid = syscall(SYS_gettid);
        snprintf(root, sizeof root, "/proc/%i/task/%i/root/", pid, tid > 0 ? (int)tid : pid);
    } else {
        snprintf(root, sizeof root, "/proc/%i/root/", pid);
    }
    root[99] = '\0';
    const int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    } else if (own) {
        root[0] = '\0';
    } else {
        ctx->result->status = PG_RESULT_STATUS_ROOT_NOT_ACCESSIBLE;
        PGID_LOG(ZQ_LOG_DEBUG, "processgroupid_calculate() could not access %s, error %i", root,
                 errno);
    }
    memcpy(access->sysroot, root, strlen(root) + 1);
    PGID_LOG(ZQ_LOG_DEBUG, "processgroupid_calculate() - sysroot: %s", access->sysroot);
}

static bool pg_isValidInput(const PgIdInput* input)
{
    return input->exePath != NULL && input->workDir != NULL && input->commandLine != NULL &&
           input->containerId != NULL && input->containerName != NULL &&
           input->containerImageName != NULL && input->exePath[0] != '\0' &&
           input->workDir[0] != '\0' && input->commandLine[0] != NULL;
}

static void pg_applyAwsLambda(PgIdContext* ctx)
{
    const char* region = pg_processEnv(ctx, "AWS_REGION");
    const char* function = pg_processEnv(ctx, "AWS_LAMBDA_FUNCTION_NAME");
    if (region != NULL && function != NULL) {
        pg_resetGroupIdItems(ctx);
        pg_resetNodeIdItems(ctx);
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_AWS_REGION, region);
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_AWS_LAMBDA_FUNCTION_NAME, function);
        ctx->result->groupName[0] = '\0';
        ctx->pendingGroupNamePart[0] = '\0';
        pg_appendGroupName(ctx, false, "AWS Lambda");
        pg_appendGroupName(ctx, false, function);
    } else if (region != NULL || function != NULL) {
        /* Which of the two is set; values of the process's variables are not logged. */
        PGID_LOG(ZQ_LOG_INFO, "AWS_REGION: %s, AWS_LAMBDA_FUNCTION_NAME: %s",
                 region != NULL ? "(set)" : "NULL", function != NULL ? "(set)" : "NULL");
    }
}

static void pg_addCommandLineItem(PgIdContext* ctx)
{
    /* The item is stored, sent and logged but never hashed: it holds the line with its secrets
     * hidden. Without memory for the masked copy there is no item. */
    char** masked = zq_argmask_copy(ctx->input->commandLine);
    if (masked == NULL) {
        return;
    }
    char* const* arguments = masked;
    char* text = NULL;
    if (strcmp(pg_exeFileName(ctx), "sorbanixdynamizer") == 0) {
        const char* target = pg_processPrefixedEnv(ctx, "DYNAMIZER_TARGET_EXE");
        char* rest = pg_joinCommandLine(arguments[0] != NULL ? arguments + 1 : arguments);
        if (target != NULL && rest != NULL && rest[0] != '\0') {
            const size_t length = strlen(target) + 1 + strlen(rest) + 1;
            text = zq_note_alloc(malloc(length));
            if (text != NULL) {
                snprintf(text, length, "%s %s", target, rest);
            }
            free(rest);
        } else {
            text = rest;
        }
    } else {
        text = pg_joinCommandLine(arguments);
    }
    pg_addNodeIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_COMMAND_LINE_ARGS, text, false, true);
    free(text);
    free(masked);
}

static void pg_applyHostOverride(PgIdContext* ctx, const char* environmentId)
{
    char name[128];
    const char* hostValue = pg_getPrefixedEnv(ctx->input->environment, "HOST_ID", true);
    ProcessGroupIdResult* result = ctx->result;
    if (hostValue != NULL) {
        const uint64_t hostId = strncmp(hostValue, "0x", 2) == 0
                                    ? strtoull(hostValue + 2, NULL, 16)
                                    : pg_hashString(hostValue);
        /* The variable's value is left out of the log. */
        PGID_LOG(ZQ_LOG_DEBUG, "%s is set: overriding hostId (%016lx) with (%016lx)",
                 pg_getPrefixedEnvName(ctx->input->environment, "HOST_ID", name),
                 (unsigned long)result->hostId, (unsigned long)hostId);
        result->hostId = hostId;
    }
    if (ctx->input->standalone && environmentId != NULL) {
        result->hostId ^= pg_hashString(environmentId);
        PGID_LOG(ZQ_LOG_DEBUG, "%s is set - standalone mode: adding to hostId",
                 pg_getPrefixedEnvName(ctx->input->environment, "ENVIRONMENT_ID", name));
    }
}

static void pg_applyClusterAndNodeOverrides(PgIdContext* ctx, const char* environmentId)
{
    char* const* environment = ctx->input->environment;
    const char* clusterId = pg_getPrefixedEnv(environment, "CLUSTER_ID", true);
    const char* nodeId = pg_getPrefixedEnv(environment, "NODE_ID", true);
    const DpgDetection* detection = ctx->declarativeDetection;
    char clusterName[128];
    char nodeName[128];
    if (detection != NULL && detection->standaloneRule) {
        if (clusterId != NULL || nodeId != NULL) {
            PGID_LOG(ZQ_LOG_WARNING,
                     "Ignoring process environment variables: '%s', '%s' - process matched to a "
                     "standalone grouping rule",
                     clusterId != NULL ? pg_getPrefixedEnvName(environment, "CLUSTER_ID", clusterName)
                                       : "",
                     nodeId != NULL ? pg_getPrefixedEnvName(environment, "NODE_ID", nodeName) : "");
        }
        return;
    }
    const bool keep = detection != NULL;
    if (clusterId != NULL) {
        if (!keep) {
            pg_resetGroupIdItems(ctx);
        }
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_ZEMBO_CLUSTER_ID, clusterId);
        if (environmentId != NULL) {
            pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID, environmentId);
        }
        if (!keep) {
            ctx->result->groupName[0] = '\0';
            ctx->pendingGroupNamePart[0] = '\0';
        }
        pg_appendGroupName(ctx, false, clusterId);
        PGID_LOG(ZQ_LOG_DEBUG, "%s is set: overriding calculated groupId",
                 pg_getPrefixedEnvName(environment, "CLUSTER_ID", clusterName));
    }
    if (nodeId != NULL) {
        if (!keep) {
            pg_resetNodeIdItems(ctx);
        }
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_ZEMBO_NODE_ID, nodeId);
        if (!keep) {
            pg_clearNodeName(ctx);
        }
        pg_appendNodeName(ctx, false, nodeId);
        PGID_LOG(ZQ_LOG_DEBUG, "%s is set: overriding calculated nodeId",
                 pg_getPrefixedEnvName(environment, "NODE_ID", nodeName));
    }
}

static bool pg_injectionRuleTypeTest(const char* typeName, void* context)
{
    const PgIdContext* ctx = context;
    return pg_matchesProcessGroupType(typeName, (int)ctx->result->processGroupType);
}

static void pg_evaluateInjection(PgIdContext* ctx, const PgIdSettings* settings)
{
    PgInjectionRuleOutcome outcome = {false, 0, false};
    const char* envRules = pg_getPrefixedEnv(ctx->input->environment, "INJECTION_RULES", false);
    ctx->injectionRuleSource = 0;
    if (envRules != NULL) {
        pg_evaluateInjectionRules(&outcome, envRules, pg_injectionRuleTypeTest, pg_lookupRuleValue,
                                  ctx);
        ctx->injectionRuleSource = outcome.matched ? 2 : 0;
    }
    if (!outcome.matched && settings->injectionRules != NULL) {
        pg_evaluateInjectionRules(&outcome, settings->injectionRules, pg_injectionRuleTypeTest,
                                  pg_lookupRuleValue, ctx);
        ctx->injectionRuleSource = outcome.matched ? 1 : 0;
    }
    ctx->result->injectionRuleMatched = outcome.matched;
    ctx->result->injectionRuleId = outcome.matched ? outcome.id : 0;
    ctx->result->injectionRuleInclude = outcome.matched && outcome.include;
}

static int pg_containerMode(const ProcessGroupIdResult* result)
{
    bool fullPodName = false;
    for (uint64_t i = 0; i < result->cgiItems.count && i < MAX_ITEM_ENTRIES; ++i) {
        if (result->cgiItems.items[i].key == PG_ID_CALC_INPUT_KEY_KUBERNETES_CLUSTER_ID) {
            return 2;
        }
        fullPodName = fullPodName ||
                      result->cgiItems.items[i].key == PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME;
    }
    return fullPodName ? 1 : 0;
}

static void pg_stripExePathSlash(PgIdItemList* list)
{
    for (uint64_t i = 0; i < list->count && i < MAX_ITEM_ENTRIES; ++i) {
        PgIdItem* item = &list->items[i];
        if (item->key != PG_ID_CALC_INPUT_KEY_EXE_PATH || item->value == NULL) {
            continue;
        }
        const size_t length = strlen(item->value);
        if (length < 2 || item->value[length - 1] != '/') {
            continue;
        }
        char* copy = zq_note_alloc(strndup(item->value, length - 1));
        if (copy == NULL) {
            continue;
        }
        if (item->text == item->value) {
            item->text = copy;
        }
        free(item->value);
        item->value = copy;
    }
}

static void pg_runPipeline(PgIdContext* ctx, const PgIdSettings* settings)
{
    ProcessGroupIdResult* result = ctx->result;
    const PgIdInput* input = ctx->input;
    pg_detectTechnology(ctx);

    const char* aspNetPath = pg_processEnv(ctx, "ASPNETCORE_APPL_PATH");
    pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_ASPNETCORE_APPL_PATH, aspNetPath, false, true);
    pg_applyContainerNaming(ctx);
    pg_applyAwsLambda(ctx);
    pg_detectAppEngine(ctx);
    handleAwsEcsFile(ctx);
    pg_detectAzure(ctx);
    pg_detectCloudRun(ctx);
    pg_detectAem(ctx);
    pg_applyHerokuNames(ctx);
    pg_addCommandLineItem(ctx);

    const char* environmentId = pg_getPrefixedEnv(input->environment, "ENVIRONMENT_ID", true);
    if (environmentId != NULL && pg_getPrefixedEnv(input->environment, "CLUSTER_ID", true) == NULL) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID, environmentId);
    }
    if (settings->hostGroup != NULL && settings->hostGroup[0] != '\0') {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_HOST_GROUP, settings->hostGroup);
        zq_strlcpy(result->hostGroup, settings->hostGroup, sizeof result->hostGroup);
    }
    if (!settings->disableDeclarativeProcessGrouping) {
        pg_applyDeclarativeGrouping(ctx);
    }
    if (!ctx->declarativeMatched) {
        pg_addEnvVarItems(ctx, settings->groupIdEnvVars, settings->nodeIdEnvVars,
                          input->environment, settings->groupIdEnvVarsTechTypeFilter);
    }
    pg_applyHostOverride(ctx, environmentId);
    pg_applyClusterAndNodeOverrides(ctx, environmentId);
    if (!ctx->osAgentStyleIds && !ctx->declarativeMatched) {
        pg_applyGroupIdRules(ctx, settings->groupIdRules, pg_lookupRuleValue, ctx);
    }
    pg_appendPendingNames(ctx);
    pg_evaluateInjection(ctx, settings);

    pg_calculateContainerGroupIds(ctx, settings, pg_containerMode(result));
    if (ctx->declarativeMatched) {
        pg_unifiedIds(ctx);
    } else if (ctx->osAgentStyleIds) {
        pg_osAgentIds(ctx, settings);
    } else {
        pg_standardIds(ctx);
    }
    if (!settings->disableExePathParamsNormalization) {
        pg_stripExePathSlash(&result->nodeItems);
        pg_stripExePathSlash(&result->groupItems);
    }
    PGID_LOG(ZQ_LOG_DEBUG,
             "result: groupId: %016lx, groupInstanceId: %016lx, nodeId: %016lx, "
             "processGroupType: %i, groupName: \"%s\", nodeName: \"%s\"",
             (unsigned long)result->groupId, (unsigned long)result->groupInstanceId,
             (unsigned long)result->nodeId, (int)result->processGroupType, result->groupName,
             result->nodeName);
    const PgInjectionFacts facts = {input->environment, input->commandLine,
                                    ctx->injectionRuleSource, ctx->declarativeMatched};
    pg_decideInjection(result, settings, &facts);
}

void processgroupid_calculate0_with_custom_file_access(ProcessGroupIdResult* out,
                                                       const PgIdInput* input,
                                                       const PgIdSettings* settings,
                                                       const PgIdFileAccess* fileAccess)
{
    static const PgIdSettings dummySettings;
    if (out == NULL) {
        return;
    }
    zq_alloc_clearFailed();
    ProcessGroupIdResult* result = calloc(1, sizeof *result);
    if (result == NULL) {
        memset(out, 0, sizeof *out);
        out->status = PG_RESULT_STATUS_ALLOCATION_FAILURE;
        return;
    }
    if (fileAccess == NULL) {
        PGID_LOG(ZQ_LOG_ERROR,
                 "processgroupid_calculate0_with_custom_file_access() - fileAccess is NULL");
        result->status = PG_RESULT_STATUS_INVALID_INPUT;
        *out = *result;
        free(result);
        return;
    }
    PgIdContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.result = result;
    result->status = PG_RESULT_STATUS_OK;
    if (settings == NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "processgroupid_calculate() - settings is NULL, using dummy");
        settings = &dummySettings;
    }
    ctx.settings = settings;
    PgIdFileAccess access = *fileAccess;
    if (input == NULL) {
        PGID_LOG(ZQ_LOG_ERROR, "processgroupid_calculate() - input data is NULL");
        result->status = PG_RESULT_STATUS_INVALID_INPUT;
    } else {
        access.workDir = input->workDir;
        const bool invalid = !pg_isValidInput(input);
        processgroupid_getGroupId(invalid, input);
        if (invalid) {
            PGID_LOG(ZQ_LOG_ERROR, "processgroupid_calculate() - invalid input data");
            result->status = PG_RESULT_STATUS_INVALID_INPUT;
        }
    }
    if (result->status == PG_RESULT_STATUS_OK) {
        ctx.input = input;
        ctx.fileAccess = &access;
        result->configRevision = settings->revision;
        result->hostId = input->hostId;
        result->standalone = input->standalone;
        pg_chooseSysroot(&ctx, &access);
        pg_runPipeline(&ctx, settings);
    }
    pg_clearOsAgentNames(&ctx);
    pg_clearPropertySource(&ctx);
    pg_clearDeclarativeMatch(&ctx);
    if (result->status == PG_RESULT_STATUS_OK && zq_alloc_failed()) {
        result->status = PG_RESULT_STATUS_ALLOCATION_FAILURE;
        PGID_LOG(ZQ_LOG_ERROR, "group id calculation failed due to failed allocation");
    }
    *out = *result;
    free(result);
}

void processgroupid_calculate0(ProcessGroupIdResult* result, const PgIdInput* input,
                               const PgIdSettings* settings)
{
    processgroupid_calculate0_with_custom_file_access(result, input, settings,
                                                      pg_getDefaultFileAccess());
}
