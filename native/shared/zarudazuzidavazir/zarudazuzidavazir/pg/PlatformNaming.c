#include "PlatformNaming.h"

#include "ContainerDetection.h"
#include "Detection.h"
#include "DetectorSupport.h"
#include "Kubernetes.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/paths.h>
#include <zq/str.h>

#include <stdlib.h>
#include <string.h>

/* ---- the agent's own processes ---------------------------------------------------------- */

static bool pg_hasFileName(const char* path, const char* name)
{
    return path != NULL && strcmp(zq_paths_basename(path), name) == 0;
}

bool pg_isOsAgentExe(const char* path)
{
    return pg_hasFileName(path, "sorbanixos");
}

bool pg_isLogAnalyticsExe(const char* path)
{
    return pg_hasFileName(path, "sorbanixloganalytics");
}

typedef struct PgSourceProcess {
    const char* prefix;
    const char* suffix;
    const char* displayName;
    bool hasMonitoringConfigId;
} PgSourceProcess;

/* Grouped by prefix, in the order the prefixes are tried. */
static const PgSourceProcess pg_sourceProcesses[] = {
    {"sorbanixsource", "statsd", "Vostrelan Sorbanix Source StatsD", false},
    {"sorbanixsource", "prometheus", "Vostrelan Sorbanix Source Prometheus", true},
    {"zqsource", "statsd", "Vostrelan Sorbanix Source StatsD", false},
    {"vostrelansource", "snmptraps", "Vostrelan Pylonquard Source SNMP Traps", false},
    {"vostrelansource", "snmp", "Vostrelan Pylonquard Source SNMP", true},
    {"vostrelansource", "statsd", "Vostrelan Pylonquard Source StatsD", false},
    {"vostrelansource", "prometheus", "Vostrelan Pylonquard Source Prometheus", true},
};

#define PG_SOURCE_PROCESS_COUNT (sizeof pg_sourceProcesses / sizeof pg_sourceProcesses[0])

const char* pg_getSourceProcessName(const char* name)
{
    if (name == NULL) {
        return NULL;
    }
    /* The first prefix that fits decides; the rest must then be one of its suffixes. */
    const char* prefix = NULL;
    for (size_t i = 0; i < PG_SOURCE_PROCESS_COUNT; ++i) {
        const PgSourceProcess* process = &pg_sourceProcesses[i];
        if (prefix == NULL) {
            if (strncmp(name, process->prefix, strlen(process->prefix)) != 0) {
                continue;
            }
            prefix = process->prefix;
        } else if (strcmp(prefix, process->prefix) != 0) {
            break;
        }
        if (strcmp(name + strlen(prefix), process->suffix) == 0) {
            return process->displayName;
        }
    }
    return NULL;
}

const char* pg_getMonitoringConfigId(const char* displayName, char* const* commandLine)
{
    static const char option[] = "--monitoring_config_id=";
    bool carriesId = false;
    for (size_t i = 0; displayName != NULL && i < PG_SOURCE_PROCESS_COUNT; ++i) {
        carriesId = carriesId || (pg_sourceProcesses[i].hasMonitoringConfigId &&
                                  strcmp(pg_sourceProcesses[i].displayName, displayName) == 0);
    }
    for (char* const* argument = commandLine; carriesId && *argument != NULL; ++argument) {
        if (strncmp(*argument, option, sizeof option - 1) == 0) {
            return *argument + sizeof option - 1;
        }
    }
    return NULL;
}

bool pg_detectZAdirov(PgIdContext* ctx)
{
    if (strcmp(pg_exeFileName(ctx), "sorbanixz") != 0) {
        return false;
    }
    pg_addGenericExeItems(ctx, true);
    ctx->result->groupName[0] = '\0';
    pg_appendGroupName(ctx, false, "Sorbanix zAdirov");
    pg_setProcessGroupType(ctx, PG_TYPE_ROROD);
    return true;
}

/* ---- containers ------------------------------------------------------------------------- */

PgIdSettings pg_containerSettingsView(const PgIdContext* ctx)
{
    PgIdSettings view = {0};
    const PgIdSettings* settings = ctx->settings;
    if (ctx->input != NULL && ctx->input->containerRuntime == PG_CONTAINER_PODMAN) {
        view.enablePgBoundaries = settings != NULL ? settings->enablePgBoundaries : 0;
        view.removeContainerIDfromPGI = 1;
        view.addContainerImageNametoPG = 1;
        view.stripVersionFromImageName = 1;
    } else if (settings != NULL) {
        view = *settings;
    }
    return view;
}

/* The tag starts behind the last ':' that no '/' follows; "@sha256" ends the name part. */
size_t pg_imageTag(const char* image, const char** tag)
{
    const char* tagStart = NULL;
    const char* end = image;
    for (; *end != '\0'; ++end) {
        if (*end == '/') {
            tagStart = NULL;
        } else if (*end == ':') {
            tagStart = end + 1;
        } else if (strncmp(end, "@sha256", 7) == 0) {
            break;
        }
    }
    *tag = tagStart != NULL ? tagStart : end;
    return tagStart != NULL ? (size_t)(end - tagStart) : 0;
}

char* pg_stripImageVersion(const char* image)
{
    char* copy = zq_note_alloc(strdup(image));
    if (copy == NULL) {
        return NULL;
    }
    const char* tag = NULL;
    const size_t tagLength = pg_imageTag(copy, &tag);
    if (tagLength > 0) {
        copy[tag - 1 - copy] = '\0';
    } else {
        char* digest = strstr(copy, "@sha256");
        if (digest != NULL) {
            *digest = '\0';
        }
    }
    return copy;
}

void pg_addImageVersionItem(PgIdItemList* list, const char* listName, const char* image)
{
    if (image == NULL) {
        return;
    }
    const char* tag = NULL;
    const size_t length = pg_imageTag(image, &tag);
    if (length == 0) {
        return;
    }
    if (length > PG_IMAGE_VERSION_MAX) {
        PGID_LOG(ZQ_LOG_WARNING,
                 "ignoring container.image.version as it exceeds the 128 characters limit");
        return;
    }
    char version[PG_IMAGE_VERSION_MAX + 1];
    memcpy(version, tag, length);
    version[length] = '\0';
    pg_addItem(list, listName, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_VERSION, version, true, false,
               false);
}

/* The image item as the switch says: without its version, or as it stands. */
static void pg_addImageNameItem(PgIdItemList* list, const char* listName, const char* image,
                                bool stripVersion)
{
    char* stripped = stripVersion ? pg_stripImageVersion(image) : NULL;
    if (stripVersion && stripped == NULL) {
        return;
    }
    pg_addItem(list, listName, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME,
               stripped != NULL ? stripped : image, false, false, false);
    free(stripped);
}

static bool pg_hasText(const char* text)
{
    return text != NULL && text[0] != '\0';
}

void pg_addContainerItems(PgIdItemList* first, PgIdItemList* second, const PgIdSettings* view,
                          const PgContainerRecord* container, bool containerGroup)
{
    const char* firstName = containerGroup ? "cgid" : "groupid";
    const char* secondName = containerGroup ? "cgiid" : "nodeid";
    pg_addImageVersionItem(first, firstName, container->imageName);
    if ((view->enablePgBoundaries || view->addContainerImageNametoPG) &&
        pg_hasText(container->imageName)) {
        pg_addImageNameItem(first, firstName, container->imageName,
                            view->stripVersionFromImageName);
    }
    if (pg_hasText(container->containerName)) {
        pg_addItem(second, secondName, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME,
                   container->containerName, !view->addContainerNameToPGI, false, false);
    }
    if (!view->removeContainerIDfromPGI) {
        pg_addItem(second, secondName, PG_ID_CALC_INPUT_KEY_CONTAINER_ID, container->containerId,
                   false, false, false);
    }
}

/* Registry host names of Amazon ECR: "<account>.dkr.ecr.<region>.amazonaws.com/<image>". */
#define PG_ECR_MARKER ".dkr.ecr."
#define PG_ECR_SUFFIX ".amazonaws.com/"

/* The image behind an ECR registry (its account and region become ignored items), else the
 * image as it stands. */
static const char* pg_takeEcrRegistry(PgIdContext* ctx, const char* image)
{
    const char* marker = strstr(image, PG_ECR_MARKER);
    const char* region = marker != NULL ? marker + strlen(PG_ECR_MARKER) : NULL;
    const char* suffix = region != NULL ? strstr(region, PG_ECR_SUFFIX) : NULL;
    if (suffix == NULL) {
        return image;
    }
    char* account = zq_note_alloc(strndup(image, (size_t)(marker - image)));
    char* regionName = zq_note_alloc(strndup(region, (size_t)(suffix - region)));
    pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_AWS_ECR_ACCOUNT_ID, account, false, true);
    pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_AWS_ECR_REGION, regionName, false, true);
    free(account);
    free(regionName);
    return suffix + strlen(PG_ECR_SUFFIX);
}

static const char* pg_orEmpty(const char* text)
{
    return text != NULL ? text : "";
}

/* With Kubernetes metadata, the container items of the OS-agent id method (node list). */
static void pg_addOsAgentStyleContainerItems(PgIdContext* ctx, const PgIdSettings* settings)
{
    const PgIdInput* input = ctx->input;
    if (settings->addContainerImageNametoPG && pg_hasText(input->containerImageName)) {
        const char* image = input->containerImageName;
        if (strncmp(image, "sha256:", 7) == 0) {
            image += 7;
        }
        pg_addImageNameItem(&ctx->result->nodeItems, "nodeid", image,
                            settings->stripVersionFromImageName);
    }
    if (settings->addContainerNameToPGI) {
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME, input->containerName);
    }
    if (!settings->removeContainerIDfromPGI) {
        pg_addNodeIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_CONTAINER_ID, input->containerId, false,
                           true);
    }
}

static bool pg_applyCloudFoundryFromEnvironment(PgIdContext* ctx)
{
    PgCloudFoundryAttributes* app =
        pg_readCloudFoundryAttributes(pg_processEnv(ctx, "VCAP_APPLICATION"));
    const bool applied = pg_applyCloudFoundryAppName(ctx, app);
    pg_freeCloudFoundryAttributes(app);
    return applied;
}

void pg_applyContainerNaming(PgIdContext* ctx)
{
    if (ctx == NULL || ctx->input == NULL || ctx->result == NULL) {
        return;
    }
    const PgIdInput* input = ctx->input;
    const PgIdSettings none = {0};
    const PgIdSettings* settings = ctx->settings != NULL ? ctx->settings : &none;
    if (settings->fixDockerContainerAndImageNameInPGI && pg_applyCloudFoundryFromEnvironment(ctx)) {
        return;
    }
    ProcessGroupIdResult* result = ctx->result;
    const char* inputImage = pg_orEmpty(input->containerImageName);
    if (input->kubernetesMetadata != NULL) {
        pg_addImageVersionItem(&result->groupItems, "groupid", inputImage);
        pg_applyKubernetesNames(ctx, input->kubernetesMetadata);
        if (ctx->osAgentStyleIds && !settings->fixDockerContainerAndImageNameInPGI) {
            pg_addOsAgentStyleContainerItems(ctx, settings);
        }
    } else {
        const PgIdSettings view = pg_containerSettingsView(ctx);
        const PgContainerRecord container = {pg_takeEcrRegistry(ctx, inputImage),
                                             pg_orEmpty(input->containerName),
                                             pg_orEmpty(input->containerId)};
        pg_addContainerItems(&result->groupItems, &result->nodeItems, &view, &container, false);
        pg_addContainerItems(&result->cgItems, &result->cgiItems, &view, &container, true);
        if (container.containerName[0] != '\0' && view.addContainerNameToPGI) {
            if (result->nodeName[0] != '\0') {
                pg_appendNodeName(ctx, false, ",");
            }
            pg_appendPendingNodeName(ctx, false, "running in");
            pg_appendPendingNodeName(ctx, false, container.containerName);
        }
        if (inputImage[0] != '\0') {
            pg_appendCgiName(ctx, false, inputImage);
            pg_appendCgName(ctx, false, inputImage);
        }
    }
    pg_applyCloudFoundryFromEnvironment(ctx);
}

bool pg_applyCloudFoundryAppName(PgIdContext* ctx, const PgCloudFoundryAttributes* app)
{
    if (ctx == NULL || app == NULL) {
        return false;
    }
    const bool keepIds = ctx->settings != NULL && ctx->settings->keepIdsInCloudFoundryApplicationName;
    char name[PG_NAME_SIZE];
    zq_strlcpy(name, pg_orEmpty(app->application_name), sizeof name);
    if (!keepIds) {
        pg_maskIds(name);
    }
    ProcessGroupIdResult* result = ctx->result;
    pg_addItem(&result->groupItems, "groupid", PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME,
               app->application_name, false, false, !keepIds);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_SPACE_ID, app->space_id);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_SPACE_NAME, app->space_name);
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_INSTANCE_INDEX, app->instance_index);
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APPLICATION_ID, app->application_id);
    PGID_LOG(ZQ_LOG_DEBUG, "overriding calculated groupName (%s) with cloud foundry app name (%s)",
             result->groupName, name);
    pg_appendPendingGroupName(ctx, false, name);
    pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME, name);
    pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_SPACE_ID, app->space_id);
    pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_SPACE_NAME, app->space_name);
    pg_appendCgName(ctx, false, name);
    pg_addCgiIdItem(ctx, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_INSTANCE_INDEX, app->instance_index);
    pg_addCgiIdItem(ctx, PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APPLICATION_ID, app->application_id);
    pg_appendCgiName(ctx, false, name);
    pg_appendCgiName(ctx, false, app->instance_index);
    return true;
}

static void pg_pickLast(PgIdItemList* list, uint32_t key, bool markIgnored,
                        const PgIdItem** picked)
{
    for (uint64_t i = 0; i < list->count && i < MAX_ITEM_ENTRIES; ++i) {
        PgIdItem* item = &list->items[i];
        if (item->key == key && !item->ignored && pg_hasText(item->text)) {
            if (markIgnored) {
                item->ignored = 1;
            }
            *picked = item;
        }
    }
}

void pg_pickContainerItems(PgIdItemList* groupItems, PgIdItemList* nodeItems,
                           PgPickedContainerItems* out)
{
    if (out == NULL) {
        return;
    }
    *out = (PgPickedContainerItems){0};
    if (groupItems != NULL) {
        pg_pickLast(groupItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME, false, &out->imageName);
    }
    if (nodeItems != NULL) {
        pg_pickLast(nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_IMAGE_NAME, true, &out->imageName);
        pg_pickLast(nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_NAME, true, &out->containerName);
        pg_pickLast(nodeItems, PG_ID_CALC_INPUT_KEY_CONTAINER_ID, true, &out->containerId);
    }
}
