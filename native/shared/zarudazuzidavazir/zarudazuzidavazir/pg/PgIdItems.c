#include "PgIdContext.h"

#include "Kubernetes.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/argmask.h>
#include <zq/env.h>
#include <zq/str.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* pg_orNull(const char* text)
{
    return text != NULL ? text : "(null)";
}

void processgroupid_freeInput(PgIdInput* input)
{
    if (input == NULL) {
        return;
    }
    free(input->exePath);
    free(input->workDir);
    free(input->containerId);
    free(input->containerName);
    free(input->containerImageName);
    free(input->exeName);
    char** vectors[] = {input->commandLine, input->environment};
    for (size_t v = 0; v < 2; ++v) {
        for (char** entry = vectors[v]; entry != NULL && *entry != NULL; ++entry) {
            free(*entry);
        }
        free(vectors[v]);
    }
    pg_freeKubernetesMetadata(input->kubernetesMetadata);
    free(input);
}

void processgroupid_getGroupId(bool invalid, const PgIdInput* input)
{
    if (!zq_log_isActive() || input == NULL) {
        return;
    }
    const unsigned level = invalid ? ZQ_LOG_ERROR : ZQ_LOG_DEBUG;
    zq_log(level, "processgroupid_getGroupId - pid: %i, hostId: %016lx, exePath: \"%s\"",
           input->pid, (unsigned long)input->hostId, pg_orNull(input->exePath));
    zq_log(level, "    workDir \"%s\", containerId \"%s\"", pg_orNull(input->workDir),
           pg_orNull(input->containerId));
    zq_log(level, "    containerName \"%s\", containerImageName \"%s\"",
           pg_orNull(input->containerName), pg_orNull(input->containerImageName));
    /* One line per argument, masked with the whole line in view: an option may name the
     * secret that the next argument holds. */
    char** commandLine = zq_argmask_copy(input->commandLine);
    for (int i = 0; commandLine != NULL && commandLine[i] != NULL; ++i) {
        zq_log(level, "commandLine[%i]: \"%s\"", i, commandLine[i]);
    }
    if (commandLine == NULL && input->commandLine != NULL) {
        zq_log(level, "commandLine: (not shown, out of memory)");
    }
    free(commandLine);
    if (input->environment == NULL) {
        zq_log(level, "environment is NULL");
        return;
    }
    /* Names only: the values of the environment often carry credentials. */
    for (int i = 0; input->environment[i] != NULL; ++i) {
        const char* entry = input->environment[i];
        const char* equals = strchr(entry, '=');
        const int nameLength = equals != NULL ? (int)(equals - entry) : (int)strlen(entry);
        zq_log(level, "environment[%i]: \"%.*s\"", i, nameLength, entry);
    }
}

char* pg_joinCommandLine(char* const* arguments)
{
    if (arguments == NULL) {
        return NULL;
    }
    size_t length = 1;
    for (char* const* argument = arguments; *argument != NULL; ++argument) {
        for (const char* c = *argument; *c != '\0'; ++c) {
            length += *c == ' ' ? 2 : 1;
        }
        ++length;
    }
    char* joined = zq_note_alloc(malloc(length));
    if (joined == NULL) {
        return NULL;
    }
    char* out = joined;
    for (char* const* argument = arguments; *argument != NULL; ++argument) {
        if (argument != arguments) {
            *out++ = ' ';
        }
        for (const char* c = *argument; *c != '\0'; ++c) {
            if (*c == ' ') {
                *out++ = '\\';
            }
            *out++ = *c;
        }
    }
    *out = '\0';
    return joined;
}

const char* pg_getPrefixedEnv(char* const* environment, const char* name, bool emptyIsUnset)
{
    return zq_env_getPrefixed(environment, name, emptyIsUnset);
}

char* pg_getPrefixedEnvName(char* const* environment, const char* name, char* buffer)
{
    return zq_env_getPrefixedName(environment, name, buffer, ZQ_ENV_NAME_MAX);
}

const char* pg_getEnv(char* const* environment, const char* name)
{
    return zq_env_get(environment, name);
}

static void pg_addItemCopy(PgIdItem* items, uint64_t* count, const char* listName, uint32_t key,
                           const char* value, bool ignored, bool isPath, bool maskIds)
{
    if (value == NULL || value[0] == '\0') {
        return;
    }
    char* text = zq_note_alloc(strdup(value));
    if (text == NULL) {
        PGID_LOG(ZQ_LOG_ERROR, "Failed to duplicate PGI item content");
        return;
    }
    if (maskIds) {
        pg_maskIds(text);
    }
    if (text[0] == '\0') {
        free(text);
        return;
    }
    char nameBuffer[128];
    uint16_t index = 0;
    for (uint64_t i = 0; i < *count && i < MAX_ITEM_ENTRIES; ++i) {
        index += items[i].key == key ? 1 : 0;
    }
    if (*count >= MAX_ITEM_ENTRIES) {
        const char* name = pg_getGroupIdItemName(key, index, nameBuffer);
        PGID_LOG(ZQ_LOG_WARNING, "%s item count exceeded",
                 name != NULL ? name : "itemName == NULL");
        free(text);
        return;
    }
    char* copy = text;
    if (strcmp(text, value) != 0) {
        copy = zq_note_alloc(strdup(value));
        if (copy == NULL) {
            PGID_LOG(ZQ_LOG_ERROR, "Failed to duplicate PGI item content");
            free(text);
            return;
        }
    }
    PgIdItem* item = &items[*count];
    *item = (PgIdItem){.key = key,
                       .index = index,
                       .text = text,
                       .value = copy,
                       .ignored = ignored,
                       .isPath = isPath,
                       .idsMasked = maskIds};
    ++*count;
    if (zq_log_isActive()) {
        const char* name = pg_getGroupIdItemName(key, index, nameBuffer);
        zq_log(ZQ_LOG_DEBUG, "added item %s to %s: \"%s\"%s%s", pg_orNull(name), listName, text,
               ignored ? " (ignored)" : "", maskIds ? " (removeIds)" : "");
    }
}

void pg_addItem(PgIdItemList* list, const char* listName, uint32_t key, const char* value,
                bool ignored, bool isPath, bool maskIds)
{
    pg_addItemCopy(list->items, &list->count, listName, key, value, ignored, isPath, maskIds);
}

static bool pg_removeIds(const PgIdContext* ctx)
{
    return ctx->settings != NULL && ctx->settings->removeIdsFromPaths;
}

void pg_addGroupIdItem(PgIdContext* ctx, uint32_t key, const char* value)
{
    pg_addItem(&ctx->result->groupItems, "groupid", key, value, false, false, false);
}

void pg_addGroupIdItemEx(PgIdContext* ctx, uint32_t key, const char* value, bool isPath,
                         bool ignored)
{
    pg_addItem(&ctx->result->groupItems, "groupid", key, value, ignored, isPath,
               isPath && pg_removeIds(ctx));
}

void pg_addNodeIdItem(PgIdContext* ctx, uint32_t key, const char* value)
{
    pg_addItem(&ctx->result->nodeItems, "nodeid", key, value, false, false, false);
}

void pg_addNodeIdItemEx(PgIdContext* ctx, uint32_t key, const char* value, bool isPath,
                        bool ignored)
{
    pg_addItem(&ctx->result->nodeItems, "nodeid", key, value, ignored, isPath,
               isPath && pg_removeIds(ctx));
}

void pg_addCgIdItem(PgIdContext* ctx, uint32_t key, const char* value)
{
    pg_addItem(&ctx->result->cgItems, "cgid", key, value, false, false, false);
}

void pg_addCgIdItemIgnored(PgIdContext* ctx, uint32_t key, const char* value, bool ignored)
{
    pg_addItem(&ctx->result->cgItems, "cgid", key, value, ignored, false, false);
}

void pg_addCgIdItemMasked(PgIdContext* ctx, uint32_t key, const char* value, bool ignored,
                          bool maskIds)
{
    pg_addItem(&ctx->result->cgItems, "cgid", key, value, ignored, false, maskIds);
}

void pg_addCgiIdItem(PgIdContext* ctx, uint32_t key, const char* value)
{
    pg_addItem(&ctx->result->cgiItems, "cgiid", key, value, false, false, false);
}

void pg_addCgiIdItemIgnored(PgIdContext* ctx, uint32_t key, const char* value, bool ignored)
{
    pg_addItem(&ctx->result->cgiItems, "cgiid", key, value, ignored, false, false);
}

void pg_addGroupIdItemTo(PgIdItem* items, uint64_t* count, uint32_t key, const char* value,
                         bool ignored, bool maskIds)
{
    pg_addItemCopy(items, count, "groupid", key, value, ignored, false, maskIds);
}

void pg_addNodeIdItemTo(PgIdItem* items, uint64_t* count, uint32_t key, const char* value,
                        bool ignored)
{
    pg_addItemCopy(items, count, "nodeid", key, value, ignored, false, false);
}

void pg_appendName(char* name, bool maskIds, bool removeIdsFromPaths, const char* text)
{
    if (name == NULL || text == NULL || text[0] == '\0') {
        return;
    }
    char masked[PG_NAME_SIZE];
    if (maskIds && removeIdsFromPaths) {
        zq_strlcpy(masked, text, sizeof masked);
        text = pg_maskIds(masked);
    }
    if (name[0] != '\0') {
        zq_strlcat(name, PG_NAME_SIZE, " ");
    }
    zq_strlcat(name, PG_NAME_SIZE, text);
}

void pg_appendGroupName(PgIdContext* ctx, bool maskIds, const char* text)
{
    pg_appendName(ctx->result->groupName, maskIds, pg_removeIds(ctx), text);
}

bool pg_isBoundaryItem(const PgIdSettings* settings, uint32_t key)
{
    const PgIdSettings none = {0};
    const PgIdSettings* s = settings != NULL ? settings : &none;
    switch (key) {
    case PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME:
    case PG_ID_CALC_INPUT_KEY_CONTAINER_NAME:
    case PG_ID_CALC_INPUT_KEY_CONTAINER_ID:
    case PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_VERSION:
        return s->enableDockerPgBoundaries || s->enablePgBoundaries;
    case PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME:
    case PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_SPACE_ID:
    case PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_SPACE_NAME:
    case PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_INSTANCE_INDEX:
    case PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APPLICATION_ID:
        return s->enableCloudFoundryPgBoundaries || s->enablePgBoundaries;
    case PG_ID_CALC_INPUT_KEY_KUBERNETES_NAMESPACE:
    case PG_ID_CALC_INPUT_KEY_KUBERNETES_CONTAINERNAME:
    case PG_ID_CALC_INPUT_KEY_KUBERNETES_BASEPODNAME:
    case PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME:
    case PG_ID_CALC_INPUT_KEY_KUBERNETES_PODUID:
    case PG_ID_CALC_INPUT_KEY_KUBERNETES_RULE_RESULT:
    case PG_ID_CALC_INPUT_KEY_KUBERNETES_CLUSTER_ID:
        return s->enableKubernetesPgBoundaries || s->enablePgBoundaries;
    case PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_PROJECT:
    case PG_ID_CALC_INPUT_KEY_GAE_SERVICE:
    case PG_ID_CALC_INPUT_KEY_GAE_INSTANCE:
    case PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_INSTANCE_REGION:
    case PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_SERVICE:
        return s->enableCGForGoogle || s->enableCGForAllContainers;
    case PG_ID_CALC_INPUT_KEY_AZURE_CONTAINER_APP_NAME:
    case PG_ID_CALC_INPUT_KEY_AZURE_CONTAINER_APP_ENV_DNS_SUFFIX:
        return true;
    default:
        return (key >= PG_ID_CALC_INPUT_KEY_AWS_ECS_CONTAINER_ARN &&
                key <= PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_APPLICATIONNAME) ||
               (key >= PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_INSTANCEID &&
                key <= PG_ID_CALC_INPUT_KEY_HEROKU_RELEASE_VERSION);
    }
}

static void pg_resetItems(const PgIdSettings* settings, PgIdItemList* list, bool keepHostGroup)
{
    for (uint64_t i = 0; i < list->count && i < MAX_ITEM_ENTRIES; ++i) {
        PgIdItem* item = &list->items[i];
        if (item->key == PG_ID_CALC_INPUT_KEY_DECLARATIVE_ID ||
            (keepHostGroup && item->key == PG_ID_CALC_INPUT_KEY_HOST_GROUP)) {
            continue;
        }
        if (!item->ignored && pg_isBoundaryItem(settings, item->key)) {
            item->boundary = 1;
        } else {
            item->ignored = 1;
        }
    }
}

void pg_resetGroupIdItems(PgIdContext* ctx)
{
    pg_resetItems(ctx->settings, &ctx->result->groupItems, true);
}

void pg_resetNodeIdItems(PgIdContext* ctx)
{
    pg_resetItems(ctx->settings, &ctx->result->nodeItems, false);
}

uint64_t pg_foldDigest(const unsigned char digest[ZQ_MD5_DIGEST_LENGTH])
{
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) {
        id = (id << 8) | (uint64_t)(digest[i] ^ digest[i + 8]);
    }
    return id;
}

uint64_t pg_hashString(const char* text)
{
    MD5_CTX md5;
    MD5Init(&md5);
    if (text != NULL) {
        MD5Update(&md5, text, (int)strlen(text));
    }
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&md5, digest);
    return pg_foldDigest(digest);
}

static void pg_feed(MD5_CTX* md5, const char* name, const char* text, size_t length)
{
    /* No separator and no length between items: published ids depend on it. */
    MD5Update(md5, text, (int)length);
    PGID_LOG(ZQ_LOG_DEBUG, "hashed item %s: \"%.*s\"", name, (int)length, text);
}

bool pg_hashItem(MD5_CTX* md5, const PgIdItem* item)
{
    if (item == NULL || item->ignored || item->text == NULL) {
        return false;
    }
    size_t length = strlen(item->text);
    if (item->isPath && length > 1 && item->text[length - 1] == '/') {
        --length;
    }
    char nameBuffer[128];
    const char* name =
        zq_log_isActive() ? pg_getGroupIdItemName(item->key, item->index, nameBuffer) : NULL;
    pg_feed(md5, pg_orNull(name), item->text, length);
    return true;
}

size_t pg_hashItemList(MD5_CTX* md5, uint64_t count, const PgIdItem* items)
{
    size_t fed = 0;
    for (uint64_t i = 0; i < count && i < MAX_ITEM_ENTRIES; ++i) {
        fed += pg_hashItem(md5, &items[i]) ? 1 : 0;
    }
    return fed;
}

uint64_t pg_hashItems(uint64_t count, const PgIdItem* items)
{
    MD5_CTX md5;
    MD5Init(&md5);
    if (pg_hashItemList(&md5, count, items) == 0) {
        return 0;
    }
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&md5, digest);
    return pg_foldDigest(digest);
}

size_t pg_hashGroupItemsOrdered(uint64_t count, PgIdItem* items, MD5_CTX* md5, int processGroupType)
{
    PgIdItem* osAgentName = NULL;
    PgIdItem* clusterId = NULL;
    PgIdItem* hostGroup = NULL;
    PgIdItem* exePath = NULL;
    if (count > MAX_ITEM_ENTRIES) {
        count = MAX_ITEM_ENTRIES;
    }
    for (uint64_t i = 0; i < count; ++i) {
        PgIdItem* item = &items[i];
        if (item->ignored || item->text == NULL) {
            continue;
        }
        switch (item->key) {
        case PG_ID_CALC_INPUT_KEY_OSAGENT_GROUPID_NAME:
            osAgentName = item;
            break;
        case PG_ID_CALC_INPUT_KEY_ZEMBO_CLUSTER_ID:
            clusterId = item;
            break;
        case PG_ID_CALC_INPUT_KEY_HOST_GROUP:
            hostGroup = item;
            break;
        case PG_ID_CALC_INPUT_KEY_EXE_PATH:
            exePath = item;
            break;
        default:
            break;
        }
    }
    size_t fed = 0;
    PgIdItem* marked[4] = {NULL, NULL, NULL, NULL};
    size_t markedCount = 0;
    PgIdItem* firstTwo[2] = {exePath, hostGroup};
    for (size_t i = 0; i < 2; ++i) {
        if (firstTwo[i] != NULL) {
            fed += pg_hashItem(md5, firstTwo[i]) ? 1 : 0;
            firstTwo[i]->ignored = 1;
            marked[markedCount++] = firstTwo[i];
        }
    }
    const char* suffix = pg_getProcessGroupTypeClusterSuffix(processGroupType);
    if (clusterId != NULL && suffix != NULL) {
        const size_t length = strlen(clusterId->text) + strlen(suffix) + 1;
        char* text = zq_note_alloc(malloc(length));
        if (text != NULL) {
            snprintf(text, length, "%s%s", clusterId->text, suffix);
            pg_feed(md5, "CLUSTER_ID (with process group type)", text, length - 1);
            ++fed;
            free(text);
        }
        clusterId->ignored = 1;
        marked[markedCount++] = clusterId;
    }
    if (osAgentName != NULL) {
        osAgentName->ignored = 1;
        marked[markedCount++] = osAgentName;
    }
    fed += pg_hashItemList(md5, count, items);
    for (size_t i = 0; i < markedCount; ++i) {
        marked[i]->ignored = 0;
    }
    return fed;
}

static void pg_freeList(PgIdItemList* list)
{
    for (uint64_t i = 0; i < list->count && i < MAX_ITEM_ENTRIES; ++i) {
        PgIdItem* item = &list->items[i];
        if (item->text != item->value) {
            free(item->text);
        }
        free(item->value);
        item->text = NULL;
        item->value = NULL;
    }
    list->count = 0;
}

void processgroupid_freeResultItems(ProcessGroupIdResult* result)
{
    if (result == NULL) {
        return;
    }
    pg_freeList(&result->groupItems);
    pg_freeList(&result->nodeItems);
    pg_freeList(&result->cgItems);
    pg_freeList(&result->cgiItems);
}

static bool pg_cloneList(PgIdItemList* list)
{
    bool ok = true;
    for (uint64_t i = 0; i < list->count && i < MAX_ITEM_ENTRIES; ++i) {
        PgIdItem* item = &list->items[i];
        const bool shared = item->text == item->value;
        char* value = item->value != NULL ? zq_note_alloc(strdup(item->value)) : NULL;
        char* text =
            shared ? value : (item->text != NULL ? zq_note_alloc(strdup(item->text)) : NULL);
        if ((item->value != NULL && value == NULL) || (item->text != NULL && text == NULL)) {
            if (text != value) {
                free(text);
            }
            free(value);
            value = NULL;
            text = NULL;
            ok = false;
        }
        item->value = value;
        item->text = text;
    }
    return ok;
}

void processgroupid_cloneResult(ProcessGroupIdResult* target, const ProcessGroupIdResult* source,
                                bool* failed)
{
    if (target == NULL || source == NULL) {
        return;
    }
    *target = *source;
    bool ok = pg_cloneList(&target->groupItems);
    ok = pg_cloneList(&target->nodeItems) && ok;
    ok = pg_cloneList(&target->cgItems) && ok;
    ok = pg_cloneList(&target->cgiItems) && ok;
    if (!ok) {
        PGID_LOG(ZQ_LOG_ERROR, "could not clone group id result due to failed allocation");
        if (target->status == PG_RESULT_STATUS_OK) {
            target->status = PG_RESULT_STATUS_ALLOCATION_FAILURE;
        }
    }
    if (failed != NULL) {
        *failed = !ok;
    }
}
