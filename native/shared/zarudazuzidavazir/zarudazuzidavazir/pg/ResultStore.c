#include "ResultStore.h"

#include "Calculation.h"
#include "HostId.h"
#include "Kubernetes.h"
#include "PgLog.h"

#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Snapshot.h>

#include <zq/hash.h>

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "Injection.h"

/* ---- item words ---- */

uint64_t pg_packItemType(const PgIdItem* item)
{
    return (uint64_t)((item->key - 1) & 0xFFFFu) | (uint64_t)item->index << 16 |
           (uint64_t)(item->ignored != 0) << 32 | (uint64_t)(item->isPath != 0) << 33 |
           (uint64_t)(item->boundary != 0) << 34 | (uint64_t)(item->idsMasked != 0) << 35;
}

void pg_unpackItemType(uint64_t word, PgIdItem* item)
{
    item->key = (uint32_t)(word & 0xFFFFu) + 1;
    item->index = (uint16_t)(word >> 16);
    item->ignored = (word >> 32) & 1;
    item->isPath = (word >> 33) & 1;
    item->boundary = (word >> 34) & 1;
    item->idsMasked = (word >> 35) & 1;
}

/* ---- writing ---- */

static void pg_setText(ips2_accessor* accessor, uint32_t key, uint32_t index, const char* text)
{
    if (text != NULL) {
        ips2_accessor_set_blob(accessor, key, index, text, strlen(text) + 1);
    }
}

void writePgIdItems(ips2_accessor* accessor, const PgIdItem* items, uint64_t count,
                    uint32_t typeKey, uint32_t textKey)
{
    if (count >= ((uint64_t)1 << 32)) {
        PGID_LOG(ZQ_LOG_WARNING, "%s invalid item count %lu -> not writing items",
                 "writePgIdItems", (unsigned long)count);
        return;
    }
    for (uint64_t i = 0; i < count && i < MAX_ITEM_ENTRIES; ++i) {
        ips2_accessor_set_uint64(accessor, typeKey, (uint32_t)i, pg_packItemType(&items[i]));
        pg_setText(accessor, textKey, (uint32_t)i,
                   items[i].value != NULL ? items[i].value : items[i].text);
    }
}

static void pg_writeItemList(ips2_accessor* accessor, const PgIdItemList* list, uint32_t countKey,
                             uint32_t typeKey, uint32_t textKey)
{
    ips2_accessor_set_uint64(accessor, countKey, 0, list->count);
    writePgIdItems(accessor, list->items, list->count, typeKey, textKey);
}

static void pg_writeIdentity(ips2_accessor* accessor, const ProcessGroupIdResult* result)
{
    ips2_accessor_set_uint64(accessor, IPS2_KEY_CONFIG_REVISION, 0, result->configRevision);
    ips2_accessor_set_uint64(accessor, IPS2_KEY_PGID, 0, result->groupId);
    pg_setText(accessor, IPS2_KEY_PG_NAME, 0, result->groupName);
    ips2_accessor_set_uint64(accessor, IPS2_KEY_PGIID, 0, result->groupInstanceId);
    ips2_accessor_set_uint64(accessor, IPS2_KEY_NODEID, 0, result->nodeId);
    ips2_accessor_set_uint64(accessor, IPS2_KEY_PGTYPE, 0, result->processGroupType);
    pg_setText(accessor, IPS2_KEY_NODE_NAME, 0, result->nodeName);
    pg_setText(accessor, IPS2_KEY_HOST_GROUP, 0, result->hostGroup);
    pg_writeItemList(accessor, &result->groupItems, IPS2_KEY_GROUP_ID_ITEM_COUNT,
                     IPS2_KEY_GROUP_ID_ITEM_TYPE, IPS2_KEY_GROUP_ID_ITEM);
    pg_writeItemList(accessor, &result->nodeItems, IPS2_KEY_NODE_ID_ITEM_COUNT,
                     IPS2_KEY_NODE_ID_ITEM_TYPE, IPS2_KEY_NODE_ID_ITEM);
    for (uint32_t type = 0; type < PG_AGENT_TYPES; ++type) {
        if (!pg_isPublishedAgentType((int)type)) {
            continue;
        }
        ips2_accessor_set_uint64(accessor, IPS2_KEY_GROUP_ID_RESULT_SHOULD_INJECT, type,
                                 result->shouldInject[type]);
        ips2_accessor_set_uint64(accessor, IPS2_KEY_GROUP_ID_RESULT_INJECTION_DECISION, type,
                                 (uint64_t)(uint32_t)result->injectionDecision[type]);
        ips2_accessor_set_uint64(accessor, IPS2_KEY_GROUP_ID_RESULT_INJECTION_DECISION_ID, type,
                                 (uint64_t)result->injectionDecisionId[type]);
    }
    ips2_accessor_set_uint64(accessor, IPS2_KEY_GROUP_ID_RESULT_RULE_MATCHED, 0,
                             result->injectionRuleMatched);
    ips2_accessor_set_uint64(accessor, IPS2_KEY_GROUP_ID_RESULT_RULE_ID, 0, result->injectionRuleId);
    ips2_accessor_set_uint64(accessor, IPS2_KEY_GROUP_ID_RESULT_RULE_RESULT, 0,
                             result->injectionRuleInclude);
    ips2_accessor_set_uint64(accessor, IPS2_KEY_PGR_REPORTING_TYPE, 0, result->reportingType);
    if (result->technologyName[0] != '\0') {
        pg_setText(accessor, IPS2_KEY_PGR_TECHNOLOGY_NAME, 0, result->technologyName);
    }
    ips2_accessor_set_uint64(accessor, IPS2_KEY_PGR_CONFIG_REVISION, 0,
                             result->declarativeConfigRevision);
}

void pg_writeResultToStore(ips2_accessor* accessor, const ProcessGroupIdResult* result,
                           const PgIdInput* input)
{
    if (accessor == NULL || result == NULL) {
        return;
    }
    if (result->status == PG_RESULT_STATUS_OK) {
        pg_writeIdentity(accessor, result);
    }
    ips2_accessor_set_uint64(accessor, IPS2_KEY_HOSTID, 0, result->hostId);
    if (input != NULL) {
        pg_setText(accessor, IPS2_KEY_CONTAINER_ID, 0, input->containerId);
        pg_setText(accessor, IPS2_KEY_CONTAINER_NAME, 0, input->containerName);
        pg_setText(accessor, IPS2_KEY_CONTAINER_IMAGE_NAME, 0, input->containerImageName);
        pg_setText(accessor, IPS2_KEY_EXE_PATH, 0, input->exePath);
        pg_setText(accessor, IPS2_KEY_WORKDIR, 0, input->workDir);
        const PgKubernetesMetadata* pod = input->kubernetesMetadata;
        if (pod != NULL) {
            pg_setText(accessor, IPS2_KEY_KUBERNETES_POD_CONTAINER_NAME, 0, pod->containerName);
            pg_setText(accessor, IPS2_KEY_KUBERNETES_POD_NAME, 0, pod->podName);
            pg_setText(accessor, IPS2_KEY_KUBERNETES_POD_NAMESPACE, 0, pod->namespace_);
            pg_setText(accessor, IPS2_KEY_KUBERNETES_POD_UID, 0, pod->podUid);
            pg_setText(accessor, IPS2_KEY_KUBERNETES_POD_CLUSTER_ID, 0, pod->clusterId);
        }
        ips2_accessor_set_uint64(accessor, IPS2_KEY_CONTAINER_RUNTIME_TYPE, 0,
                                 (uint64_t)(uint32_t)input->containerRuntime);
    }
    ips2_accessor_set_uint64(accessor, IPS2_KEY_STANDALONE_MODE, 0, result->standalone);
    ips2_accessor_set_uint64(accessor, IPS2_KEY_CG_ID, 0, result->cgId);
    ips2_accessor_set_uint64(accessor, IPS2_KEY_CGI_ID, 0, result->cgiId);
    pg_setText(accessor, IPS2_KEY_CG_NAME, 0, result->cgName);
    pg_setText(accessor, IPS2_KEY_CGI_NAME, 0, result->cgiName);
    pg_writeItemList(accessor, &result->cgItems, IPS2_KEY_CG_ID_ITEM_COUNT, IPS2_KEY_CG_ID_ITEM_TYPE,
                     IPS2_KEY_CG_ID_ITEM);
    pg_writeItemList(accessor, &result->cgiItems, IPS2_KEY_CGI_ID_ITEM_COUNT,
                     IPS2_KEY_CGI_ID_ITEM_TYPE, IPS2_KEY_CGI_ID_ITEM);
    ips2_accessor_set_uint64(accessor, IPS2_KEY_CONTAINER_VARNHOLDEX_ID, 0,
                             result->containerVarnholdexId);
}

void copyPgiResultToInprocStore(ips2_accessor* accessor, const ProcessGroupIdResult* result,
                                const PgIdInput* input)
{
    if (accessor == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "%s ipsAccessor is NULL", "copyPgiResultToInprocStore");
        return;
    }
    uint32_t transaction = 0;
    ips2_accessor copy;
    if (ips2_accessor_get_transaction_id(accessor, &transaction) == IPS2_OK && transaction == 0 &&
        ips2_accessor_init_begin_transaction(&copy, accessor) == IPS2_OK) {
        pg_writeResultToStore(&copy, result, input);
        if (ips2_accessor_commit_and_close(&copy) != IPS2_OK) {
            PGID_LOG(ZQ_LOG_WARNING, "%s failed to commit PGI result",
                     "copyPgiResultToInprocStore");
        }
        return;
    }
    pg_writeResultToStore(accessor, result, input);
}

/* ---- reading ---- */

static const ips2_allocator* pg_allocatorOrDefault(const ips2_allocator* allocator)
{
    return allocator != NULL ? allocator : &ips2_default_allocator;
}

static int pg_readFlag(const ips2_accessor* accessor, uint32_t key, uint32_t index, uint8_t* out)
{
    uint64_t value = 0;
    const int rc = ips2_accessor_get_uint64(accessor, key, index, &value);
    *out = rc == IPS2_OK && value != 0 ? 1 : 0;
    return rc;
}

static int pg_readText(const ips2_accessor* accessor, uint32_t key, char* buffer, size_t size)
{
    const int rc = ips2_accessor_get_blob(accessor, key, 0, buffer, size, NULL);
    if (rc != IPS2_OK) {
        memset(buffer, 0, size);
    }
    return rc;
}

/* The items of a list whose count was read before. */
static int pg_readItems(const ips2_accessor* accessor, PgIdItemList* list, uint32_t typeKey,
                        uint32_t textKey, const ips2_allocator* allocator)
{
    const uint64_t count = list->count;
    list->count = 0;
    for (uint64_t i = 0; i < count; ++i) {
        PgIdItem* item = &list->items[i];
        uint64_t word = 0;
        int rc = ips2_accessor_get_uint64(accessor, typeKey, (uint32_t)i, &word);
        char* text = NULL;
        size_t length = 0;
        if (rc == IPS2_OK) {
            rc = ips2_accessor_get_blob_alloc(accessor, textKey, (uint32_t)i, &text, &length,
                                              allocator);
        }
        if (rc != IPS2_OK) {
            return rc;
        }
        memset(item, 0, sizeof *item);
        pg_unpackItemType(word, item);
        item->value = text;
        item->text = text;
        list->count = i + 1;
        if (item->idsMasked) {
            length = strlen(text);
            char* masked = allocator->allocate(length + 1);
            if (masked == NULL) {
                return IPS2_ERR_OUT_OF_MEMORY;
            }
            memcpy(masked, text, length + 1);
            pg_maskIds(masked);
            if (strcmp(masked, text) != 0) {
                item->text = masked;
            } else {
                allocator->free(masked);
            }
        }
    }
    return IPS2_OK;
}

#define PG_READ_OR_ABORT(call)                                                                     \
    do {                                                                                           \
        const int rc_ = (call);                                                                    \
        if (rc_ != IPS2_OK) {                                                                      \
            return rc_;                                                                            \
        }                                                                                          \
    } while (0)

static int pg_readRecord(const ips2_accessor* accessor, ProcessGroupIdResult* record,
                         const ips2_allocator* allocator)
{
    PG_READ_OR_ABORT(ips2_accessor_get_uint64(accessor, IPS2_KEY_CONFIG_REVISION, 0,
                                              &record->configRevision));
    PG_READ_OR_ABORT(ips2_accessor_get_uint64(accessor, IPS2_KEY_HOSTID, 0, &record->hostId));
    PG_READ_OR_ABORT(ips2_accessor_get_uint64(accessor, IPS2_KEY_PGID, 0, &record->groupId));
    PG_READ_OR_ABORT(ips2_accessor_get_uint64(accessor, IPS2_KEY_NODEID, 0, &record->nodeId));
    PG_READ_OR_ABORT(
        ips2_accessor_get_uint64(accessor, IPS2_KEY_PGIID, 0, &record->groupInstanceId));
    PG_READ_OR_ABORT(ips2_accessor_get_uint64(accessor, IPS2_KEY_GROUP_ID_ITEM_COUNT, 0,
                                              &record->groupItems.count));
    PG_READ_OR_ABORT(ips2_accessor_get_uint64(accessor, IPS2_KEY_NODE_ID_ITEM_COUNT, 0,
                                              &record->nodeItems.count));
    if (record->groupItems.count > MAX_ITEM_ENTRIES || record->nodeItems.count > MAX_ITEM_ENTRIES) {
        record->groupItems.count = 0;
        record->nodeItems.count = 0;
        return PG_RESULT_ERR_ITEM_COUNT;
    }
    uint64_t value = 0;
    PG_READ_OR_ABORT(ips2_accessor_get_uint64(accessor, IPS2_KEY_PGTYPE, 0, &value));
    record->processGroupType = (uint32_t)value;
    const uint64_t nodeCount = record->nodeItems.count;
    record->nodeItems.count = 0;
    PG_READ_OR_ABORT(pg_readItems(accessor, &record->groupItems, IPS2_KEY_GROUP_ID_ITEM_TYPE,
                                  IPS2_KEY_GROUP_ID_ITEM, allocator));
    record->nodeItems.count = nodeCount;
    PG_READ_OR_ABORT(pg_readItems(accessor, &record->nodeItems, IPS2_KEY_NODE_ID_ITEM_TYPE,
                                  IPS2_KEY_NODE_ID_ITEM, allocator));
    PG_READ_OR_ABORT(pg_readText(accessor, IPS2_KEY_PG_NAME, record->groupName, PG_NAME_SIZE));
    PG_READ_OR_ABORT(pg_readText(accessor, IPS2_KEY_NODE_NAME, record->nodeName, PG_NAME_SIZE));
    PG_READ_OR_ABORT(pg_readText(accessor, IPS2_KEY_HOST_GROUP, record->hostGroup, PG_NAME_SIZE));
    PG_READ_OR_ABORT(pg_readFlag(accessor, IPS2_KEY_STANDALONE_MODE, 0, &record->standalone));

    for (uint32_t type = 0; type < PG_AGENT_TYPES; ++type) {
        if (!pg_isPublishedAgentType((int)type)) {
            continue;
        }
        pg_readFlag(accessor, IPS2_KEY_GROUP_ID_RESULT_SHOULD_INJECT, type,
                    &record->shouldInject[type]);
        value = 0;
        ips2_accessor_get_uint64(accessor, IPS2_KEY_GROUP_ID_RESULT_INJECTION_DECISION, type,
                                 &value);
        record->injectionDecision[type] = (int32_t)(uint32_t)value;
        value = 0;
        ips2_accessor_get_uint64(accessor, IPS2_KEY_GROUP_ID_RESULT_INJECTION_DECISION_ID, type,
                                 &value);
        record->injectionDecisionId[type] = (int64_t)value;
    }
    pg_readFlag(accessor, IPS2_KEY_GROUP_ID_RESULT_RULE_MATCHED, 0, &record->injectionRuleMatched);
    ips2_accessor_get_uint64(accessor, IPS2_KEY_GROUP_ID_RESULT_RULE_ID, 0,
                             &record->injectionRuleId);
    pg_readFlag(accessor, IPS2_KEY_GROUP_ID_RESULT_RULE_RESULT, 0, &record->injectionRuleInclude);
    ips2_accessor_get_uint64(accessor, IPS2_KEY_CG_ID, 0, &record->cgId);
    ips2_accessor_get_uint64(accessor, IPS2_KEY_CGI_ID, 0, &record->cgiId);
    pg_readText(accessor, IPS2_KEY_CG_NAME, record->cgName, PG_NAME_SIZE);
    pg_readText(accessor, IPS2_KEY_CGI_NAME, record->cgiName, PG_NAME_SIZE);
    uint64_t cgCount = 0;
    uint64_t cgiCount = 0;
    ips2_accessor_get_uint64(accessor, IPS2_KEY_CG_ID_ITEM_COUNT, 0, &cgCount);
    ips2_accessor_get_uint64(accessor, IPS2_KEY_CGI_ID_ITEM_COUNT, 0, &cgiCount);
    ips2_accessor_get_uint64(accessor, IPS2_KEY_CONTAINER_VARNHOLDEX_ID, 0,
                             &record->containerVarnholdexId);
    if (cgCount > MAX_ITEM_ENTRIES || cgiCount > MAX_ITEM_ENTRIES) {
        return PG_RESULT_ERR_ITEM_COUNT;
    }
    record->cgItems.count = cgCount;
    PG_READ_OR_ABORT(pg_readItems(accessor, &record->cgItems, IPS2_KEY_CG_ID_ITEM_TYPE,
                                  IPS2_KEY_CG_ID_ITEM, allocator));
    record->cgiItems.count = cgiCount;
    PG_READ_OR_ABORT(pg_readItems(accessor, &record->cgiItems, IPS2_KEY_CGI_ID_ITEM_TYPE,
                                  IPS2_KEY_CGI_ID_ITEM, allocator));
    pg_readText(accessor, IPS2_KEY_TENANT, record->tenant, PG_NAME_SIZE);
    value = 0;
    ips2_accessor_get_uint64(accessor, IPS2_KEY_PGR_REPORTING_TYPE, 0, &value);
    record->reportingType = (uint32_t)value;
    pg_readText(accessor, IPS2_KEY_PGR_TECHNOLOGY_NAME, record->technologyName,
                PG_TECHNOLOGY_NAME_SIZE);
    ips2_accessor_get_uint64(accessor, IPS2_KEY_PGR_CONFIG_REVISION, 0,
                             &record->declarativeConfigRevision);
    return IPS2_OK;
}

int readPgiResultFromAccessor(const ips2_accessor* accessor, ProcessGroupIdResult* record,
                              const ips2_allocator* allocator)
{
    if (record == NULL || accessor == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(record, 0, sizeof *record);
    return pg_readRecord(accessor, record, pg_allocatorOrDefault(allocator));
}

ProcessGroupIdResult processgroupid_calculateForProcessFromInProcStore(int pid)
{
    ProcessGroupIdResult record;
    memset(&record, 0, sizeof record);
    ips2_accessor* accessor = NULL;
    bool ok = ips2_accessor_create_with_snapshot_from_process(&accessor, pid, 0) == IPS2_OK &&
              readPgiResultFromAccessor(accessor, &record, NULL) == IPS2_OK;
    ips2_accessor_destroy(accessor);
    record.status = ok ? PG_RESULT_STATUS_OK : PG_RESULT_STATUS_NOT_AVAILABLE;
    PGID_LOG(ZQ_LOG_DEBUG, "%s(%ld) was %s", "processgroupid_calculateForProcessFromInProcStore",
             (long)pid, ok ? "successful" : "not successful");
    return record;
}

/* ---- the standalone calculation ---- */

/* The NUL-separated texts of a store blob as a NULL-terminated vector of new texts. */
static char** pg_readTextVector(const ips2_accessor* accessor, uint32_t key)
{
    char* blob = NULL;
    size_t length = 0;
    if (ips2_accessor_get_blob_alloc(accessor, key, 0, &blob, &length,
                                     &ips2_default_allocator) != IPS2_OK) {
        return NULL;
    }
    size_t count = 0;
    for (size_t i = 0; i < length; i += strlen(blob + i) + 1) {
        ++count;
    }
    char** vector = calloc(count + 1, sizeof(char*));
    bool failed = vector == NULL;
    size_t n = 0;
    for (size_t i = 0; !failed && i < length; i += strlen(blob + i) + 1) {
        vector[n] = strdup(blob + i);
        failed = vector[n++] == NULL;
    }
    free(blob);
    if (failed) {
        for (size_t i = 0; vector != NULL && i < n; ++i) {
            free(vector[i]);
        }
        free(vector);
        return NULL;
    }
    return vector;
}

static void pg_freeTextVector(char** vector)
{
    for (size_t i = 0; vector != NULL && vector[i] != NULL; ++i) {
        free(vector[i]);
    }
    free(vector);
}

static bool pg_overrideInputFromStore(PgIdInput* input, const PgIdSettings* settings,
                                      const ips2_accessor* accessor)
{
    if (input == NULL || accessor == NULL) {
        return false;
    }
    char** environment = pg_readTextVector(accessor, IPS2_KEY_ENVIRONMENT);
    if (environment == NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "Failed to retrieve environ from the inproc store,aborting "
                               "override and using current data for PG(I) ID calc");
        return false;
    }
    char** commandLine = pg_readTextVector(accessor, IPS2_KEY_CMDLINE);
    if (commandLine == NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "Failed to retrieve cmd line from the inproc store,aborting "
                               "override and using current data for PG(I) ID calc");
        pg_freeTextVector(environment);
        return false;
    }
    pg_freeTextVector(input->environment);
    pg_freeTextVector(input->commandLine);
    input->environment = environment;
    input->commandLine = commandLine;
    PGID_LOG(ZQ_LOG_DEBUG, "Successfully replaced cmd line and environ with inproc store values");
    if (settings == NULL || settings->hostID == 0) {
        const uint64_t hostId = pg_calculateHostIdForInput(settings, environment);
        if (hostId != input->hostId) {
            PGID_LOG(ZQ_LOG_DEBUG, "Overriding hostID %016lu with %016lu",
                     (unsigned long)input->hostId, (unsigned long)hostId);
            input->hostId = hostId;
        }
    }
    return true;
}

void processgroupid_calculateForStandalone(ProcessGroupIdResult* result,
                                           const PgIdSettings* settings, ips2_accessor* accessor)
{
    if (result == NULL) {
        return;
    }
    PgIdInput* input = processgroupid_createInput(settings);
    if (settings != NULL && settings->usePgInputOverride) {
        const bool overridden = pg_overrideInputFromStore(input, settings, accessor);
        PGID_LOG(ZQ_LOG_DEBUG, "Attempting to override PG(I) ID input values was %s",
                 overridden ? "successful" : "not successful");
    }
    processgroupid_calculate0(result, input, settings);
    copyPgiResultToInprocStore(accessor, result, input);
    processgroupid_freeInput(input);
}

uint64_t pg_calculateContainerVarnholdexId(const char* clusterId, const char* podUid,
                                           const char* containerName)
{
    const char* texts[] = {clusterId != NULL ? clusterId : "", podUid != NULL ? podUid : "",
                           containerName != NULL ? containerName : "", NULL};
    return zq_hash_labelled("CONTAINER", UINT64_C(0xB6D7B923AD47A294), texts);
}
