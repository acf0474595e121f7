#include "PlatformNaming.h"

#include "ConfValues.h"
#include "Detection.h"
#include "DetectorSupport.h"
#include "PgLog.h"

#include <zq/file.h>
#include <zq/str.h>

#include <cjson/cJSON.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static bool pg_isStandalone(const PgIdContext* ctx)
{
    return ctx->input != NULL && ctx->input->standalone;
}

/* The platform's container-group switch, or the one for all containers. */
#define PG_CG_SWITCH(ctx, name)                                                                    \
    ((ctx)->settings != NULL &&                                                                    \
     ((ctx)->settings->name || (ctx)->settings->enableCGForAllContainers))

static const char* pg_orNullText(const char* text)
{
    return text != NULL ? text : "NULL";
}

/* A container-group item and a group item with the same key and value. */
static void pg_addCgAndGroupItem(PgIdContext* ctx, uint32_t key, const char* value)
{
    pg_addCgIdItem(ctx, key, value);
    pg_addGroupIdItem(ctx, key, value);
}

/* A container-group-instance item and a node item with the same key and value. */
static void pg_addCgiAndNodeItem(PgIdContext* ctx, uint32_t key, const char* value)
{
    pg_addCgiIdItem(ctx, key, value);
    pg_addNodeIdItem(ctx, key, value);
}

/* ---- AWS ECS ---------------------------------------------------------------------------- */

static const char* pg_jsonString(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) && item->valuestring[0] != '\0' ? item->valuestring : NULL;
}

typedef struct PgEcsTask {
    const char* cluster;
    const char* name;
    const char* family;
    const char* version;
    const char* taskArn;
    const char* dockerName;
    const char* containerArn;
    const char* dockerId;
} PgEcsTask;

static void pg_applyEcsTask(PgIdContext* ctx, const PgEcsTask* task, bool containerGroup)
{
    ProcessGroupIdResult* result = ctx->result;
    pg_addItem(&result->groupItems, "groupid", PG_ID_CALC_INPUT_KEY_AWS_ECS_CLUSTER, task->cluster,
               false, false, !containerGroup);
    pg_addItem(&result->groupItems, "groupid", PG_ID_CALC_INPUT_KEY_AWS_ECS_CONTAINERNAME,
               task->name, false, false, !containerGroup);
    pg_addItem(&result->groupItems, "groupid", PG_ID_CALC_INPUT_KEY_AWS_ECS_FAMILY, task->family,
               false, false, !containerGroup);
    pg_appendPendingGroupName(ctx, false, task->family);
    pg_appendPendingGroupName(ctx, false, task->name);
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_AWS_ECS_REVISION, task->version);
    pg_appendPendingNodeName(ctx, false, "Rev.");
    pg_appendPendingNodeName(ctx, false, task->version);
    if (!containerGroup) {
        return;
    }
    pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_AWS_ECS_CLUSTER, task->cluster);
    pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_AWS_ECS_FAMILY, task->family);
    pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_AWS_ECS_DOCKER_NAME, task->dockerName);
    pg_appendCgName(ctx, false, task->name);
    pg_appendCgName(ctx, false, task->family);
    pg_appendCgiName(ctx, false, task->dockerName);
    if (task->containerArn != NULL) {
        pg_addCgiAndNodeItem(ctx, PG_ID_CALC_INPUT_KEY_AWS_ECS_CONTAINER_ARN, task->containerArn);
        const char* slash = strrchr(task->containerArn, '/');
        if (slash != NULL) {
            pg_appendCgiName(ctx, false, slash + 1);
        }
    } else {
        pg_addCgiAndNodeItem(ctx, PG_ID_CALC_INPUT_KEY_AWS_ECS_DOCKER_ID, task->dockerId);
        pg_appendCgiName(ctx, false, task->dockerId);
    }
}

void handleAwsEcsFile(PgIdContext* ctx)
{
    if (ctx == NULL || !pg_isStandalone(ctx) ||
        pg_hasEcsMetadataEnv(ctx->input->environment) == NULL) {
        return;
    }
    const char* path = pg_getEcsFilePath();
    if (path == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "handleAwsEcsFile: getting ECS file path failed");
        return;
    }
    char* content = zq_readFileContent(path);
    cJSON* root = content != NULL ? cJSON_Parse(content) : NULL;
    free(content);
    if (!cJSON_IsObject(root)) {
        PGID_LOG(ZQ_LOG_WARNING, "handleAwsEcsFile: parsing ECS file `%s` failed", path);
        cJSON_Delete(root);
        return;
    }
    const cJSON* labels = cJSON_GetObjectItemCaseSensitive(root, "Labels");
    const PgEcsTask task = {
        .cluster = pg_jsonString(labels, "com.amazonaws.ecs.cluster"),
        .name = pg_jsonString(root, "Name"),
        .family = pg_jsonString(labels, "com.amazonaws.ecs.task-definition-family"),
        .version = pg_jsonString(labels, "com.amazonaws.ecs.task-definition-version"),
        .taskArn = pg_jsonString(labels, "com.amazonaws.ecs.task-arn"),
        .dockerName = pg_jsonString(root, "DockerName"),
        .containerArn = pg_jsonString(root, "ContainerARN"),
        .dockerId = pg_jsonString(root, "DockerId"),
    };
    const bool complete = task.cluster != NULL && task.name != NULL && task.family != NULL &&
                          task.version != NULL;
    const bool containerGroup = PG_CG_SWITCH(ctx, enableCGForAWSECS);
    const bool usable =
        complete && (!containerGroup || (task.taskArn != NULL &&
                                         (task.containerArn != NULL || task.dockerId != NULL)));
    if (usable) {
        pg_applyEcsTask(ctx, &task, containerGroup);
    } else {
        PGID_LOG(ZQ_LOG_WARNING, "handleAwsEcsFile: missing ECS properties");
    }
    cJSON_Delete(root);
}

/* ---- Azure ------------------------------------------------------------------------------ */

static bool pg_azureAppService(PgIdContext* ctx)
{
    const char* instance = pg_processEnv(ctx, "WEBSITE_INSTANCE_ID");
    const char* owner = pg_processEnv(ctx, "WEBSITE_OWNER_NAME");
    const char* site = pg_processEnv(ctx, "WEBSITE_SITE_NAME");
    if (instance == NULL || owner == NULL || site == NULL) {
        return false;
    }
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_APP_SERVICE_WEBSITE_OWNER_NAME, owner);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_APP_SERVICE_WEBSITE_SITE_NAME, site);
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_APP_SERVICE_WEBSITE_INSTANCE_ID, instance);
    pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_APP_SERVICE_WEBSITE_OWNER_NAME, owner);
    pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_APP_SERVICE_WEBSITE_SITE_NAME, site);
    pg_addCgiIdItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_APP_SERVICE_WEBSITE_INSTANCE_ID, instance);
    pg_appendCgName(ctx, false, site);
    pg_appendCgiName(ctx, false, site);
    pg_appendCgiName(ctx, false, pg_processEnv(ctx, "COMPUTERNAME"));
    return true;
}

static bool pg_azureContainerApp(PgIdContext* ctx)
{
    const char* replica = pg_processEnv(ctx, "CONTAINER_APP_REPLICA_NAME");
    const char* app = pg_processEnv(ctx, "CONTAINER_APP_NAME");
    const char* dnsSuffix = pg_processEnv(ctx, "CONTAINER_APP_ENV_DNS_SUFFIX");
    if (replica == NULL || app == NULL || dnsSuffix == NULL) {
        return false;
    }
    pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_CONTAINER_APP_NAME, app);
    pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_CONTAINER_APP_ENV_DNS_SUFFIX, dnsSuffix);
    pg_appendCgName(ctx, false, app);
    pg_addCgiAndNodeItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_CONTAINER_APP_REPLICA_NAME, replica);
    pg_appendCgiName(ctx, false, replica);
    return true;
}

static bool pg_azureServiceFabricService(PgIdContext* ctx)
{
    const char* instance = pg_processEnv(ctx, "Fabric_InstanceId");
    const char* replica = pg_processEnv(ctx, "Fabric_ReplicaId");
    const char* package = pg_processEnv(ctx, "Fabric_ServicePackageName");
    const char* codePackage = pg_processEnv(ctx, "Fabric_CodePackageName");
    const char* application = pg_processEnv(ctx, "Fabric_ApplicationId");
    if ((instance == NULL && replica == NULL) || package == NULL || codePackage == NULL ||
        application == NULL) {
        return false;
    }
    pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_SERVICEPACKAGENAME,
                         package);
    pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_CODEPACKAGENAME,
                         codePackage);
    pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_APPLICATIONID,
                         application);
    if (instance != NULL) {
        pg_addCgiAndNodeItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_INSTANCEID, instance);
    } else {
        pg_addCgiAndNodeItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_REPLICAID, replica);
    }
    pg_appendCgName(ctx, false, package);
    pg_appendCgName(ctx, false, codePackage);
    pg_appendCgName(ctx, false, application);
    pg_appendCgiName(ctx, false, application);
    pg_appendCgiName(ctx, false, instance != NULL ? instance : replica);
    return true;
}

static bool pg_azureServiceFabricApplication(PgIdContext* ctx)
{
    const char* codePackage = pg_processEnv(ctx, "Fabric_CodePackageName");
    const char* application = pg_processEnv(ctx, "Fabric_ApplicationName");
    if (codePackage == NULL || application == NULL) {
        return false;
    }
    pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_CODEPACKAGENAME,
                         codePackage);
    pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_SERVICE_FABRIC_APPLICATIONNAME,
                         application);
    pg_appendCgName(ctx, false, codePackage);
    pg_appendCgiName(ctx, false, codePackage);
    return true;
}

static bool pg_azureSpringApps(PgIdContext* ctx)
{
    const char* application = pg_processEnv(ctx, "SPRING_APPLICATION_NAME");
    const char* configUri = pg_processEnv(ctx, "SPRING_CLOUD_CONFIG_URI");
    const char* pod = pg_processEnv(ctx, "POD_NAME");
    if (application == NULL || configUri == NULL || pod == NULL) {
        return false;
    }
    pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_SPRING_APPLICATION_NAME, application);
    pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_AZURE_SPRING_CLOUD_CONFIG_URI, configUri);
    pg_addCgiAndNodeItem(ctx, PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, pod);
    pg_appendCgName(ctx, false, application);
    pg_appendCgiName(ctx, false, pod);
    return true;
}

void pg_detectAzure(PgIdContext* ctx)
{
    if (ctx == NULL || !pg_isStandalone(ctx) || !PG_CG_SWITCH(ctx, enableCGForAzure)) {
        return;
    }
    /* The first form whose variables are all there wins. */
    (void)(pg_azureAppService(ctx) || pg_azureContainerApp(ctx) ||
           pg_azureServiceFabricService(ctx) || pg_azureServiceFabricApplication(ctx) ||
           pg_azureSpringApps(ctx));
}

bool pg_isAzureAppServicePlatform(char* const* environment)
{
    (void)environment;
    return false;
}

/* ---- Google Cloud Run and App Engine ---------------------------------------------------- */

void pg_detectCloudRun(PgIdContext* ctx)
{
    if (ctx == NULL || !pg_isStandalone(ctx)) {
        return;
    }
    const bool containerGroup = PG_CG_SWITCH(ctx, enableCGForGoogle);
    const char* service = pg_processEnv(ctx, "K_SERVICE");
    const char* revision = pg_processEnv(ctx, "K_REVISION");
    uint32_t nameKey = PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_SERVICE;
    uint32_t instanceKey = PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_REVISION;
    const char* name = service;
    const char* instance = revision;
    if (service == NULL && revision == NULL) {
        name = pg_processEnv(ctx, "CLOUD_RUN_JOB");
        instance = pg_processEnv(ctx, "CLOUD_RUN_EXECUTION");
        /* Jobs only count for container groups, and only where the job says it is one. */
        if (!containerGroup || (name == NULL && instance == NULL)) {
            return;
        }
        nameKey = PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_JOB;
        instanceKey = PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_EXECUTION;
    }
    pg_ConfQuery queries[] = {{"[cloudrun]", "instanceRegion", NULL},
                              {"[cloudrun]", "projectId", NULL}};
    if (pg_readCloudRunValues(queries, 2) == ENAMETOOLONG) {
        PGID_LOG(ZQ_LOG_WARNING, "Could not get Cloud Run file path");
    }
    const char* regionPath = queries[0].value;
    const char* slash = regionPath != NULL ? strrchr(regionPath, '/') : NULL;
    const char* region = slash != NULL && slash[1] != '\0' ? slash + 1 : NULL;
    const char* project = queries[1].value != NULL && queries[1].value[0] != '\0'
                              ? queries[1].value
                              : NULL;
    if (name == NULL || project == NULL || region == NULL ||
        (containerGroup && instance == NULL)) {
        PGID_LOG(ZQ_LOG_INFO,
                 "Google Cloud Run missing metadata service|job: %s, revison|execution: %s, "
                 "instanceRegion: %s, projectId: %s",
                 pg_orNullText(name), pg_orNullText(instance), pg_orNullText(region),
                 pg_orNullText(project));
        pg_freeConfValues(queries, 2);
        return;
    }
    pg_addGroupIdItem(ctx, nameKey, name);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_PROJECT, project);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_INSTANCE_REGION, region);
    char groupPart[PG_NAME_SIZE];
    snprintf(groupPart, sizeof groupPart, "%s in %s (%s)", name, project, region);
    pg_appendPendingGroupName(ctx, false, groupPart);
    if (containerGroup) {
        pg_addCgIdItem(ctx, nameKey, name);
        pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_PROJECT, project);
        pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_INSTANCE_REGION, region);
        pg_addCgiAndNodeItem(ctx, instanceKey, instance);
        pg_appendCgName(ctx, false, name);
        pg_appendCgiName(ctx, false, instance);
        pg_appendPendingNodeName(ctx, false, instance);
    }
    pg_freeConfValues(queries, 2);
}

void pg_detectAppEngine(PgIdContext* ctx)
{
    if (ctx == NULL || ctx->input == NULL) {
        return;
    }
    const char* project = pg_processEnv(ctx, "GOOGLE_CLOUD_PROJECT");
    const char* service = pg_processEnv(ctx, "GAE_SERVICE");
    const char* instance = pg_processEnv(ctx, "GAE_INSTANCE");
    if (project == NULL && service == NULL && instance == NULL) {
        return;
    }
    const bool containerGroup = PG_CG_SWITCH(ctx, enableCGForGoogle);
    const char* version = pg_processEnv(ctx, "GAE_VERSION");
    if (project == NULL || service == NULL || instance == NULL ||
        (containerGroup && version == NULL)) {
        PGID_LOG(ZQ_LOG_INFO,
                 "Google App Engine missing environment GOOGLE_CLOUD_PROJECT: %s, GAE_SERVICE: "
                 "%s, GAE_INSTANCE: %s, GAE_VERSION: %s",
                 pg_orNullText(project), pg_orNullText(service), pg_orNullText(instance),
                 pg_orNullText(version));
        return;
    }
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_PROJECT, project);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_GAE_SERVICE, service);
    pg_appendPendingGroupName(ctx, false, project);
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_GAE_INSTANCE, instance);
    pg_appendPendingNodeName(ctx, false, instance);
    if (containerGroup) {
        pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_PROJECT, project);
        pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_GAE_SERVICE, service);
        pg_addCgAndGroupItem(ctx, PG_ID_CALC_INPUT_KEY_GAE_VERSION, version);
        pg_addCgiIdItem(ctx, PG_ID_CALC_INPUT_KEY_GAE_INSTANCE, instance);
        pg_appendCgName(ctx, false, service);
        pg_appendCgiName(ctx, false, instance);
    }
}

/* ---- Adobe Experience Manager ----------------------------------------------------------- */

void pg_detectAem(PgIdContext* ctx)
{
    if (ctx == NULL || ctx->input == NULL) {
        return;
    }
    const char* service = pg_processEnv(ctx, "AEM_SERVICE");
    const char* environmentType = pg_processEnv(ctx, "AEM_ENV_TYPE");
    const char* tier = pg_processEnv(ctx, "AEM_TIER");
    if (service == NULL || environmentType == NULL || tier == NULL) {
        return;
    }
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_AEM_SERVICE, service);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_AEM_ENV_TYPE, environmentType);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_AEM_TIER, tier);
    pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_AEM_PROGRAM, pg_processEnv(ctx, "AEM_PROGRAM"),
                        false, true);
    ProcessGroupIdResult* result = ctx->result;
    result->groupName[0] = '\0';
    result->nodeName[0] = '\0';
    ctx->pendingGroupNamePart[0] = '\0';
    ctx->pendingNodeNamePart[0] = '\0';
    snprintf(result->groupName, PG_NAME_SIZE, "aem-%s-%s", tier, environmentType);
}
