/*
 * What the process's platform adds to the grouping after the technology detection: container
 * image, name and id; the Cloud Foundry application; AWS ECS tasks; Azure; Google Cloud Run and
 * App Engine; Adobe Experience Manager. Also the recognition of the agent's own processes.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_PLATFORMNAMING_H
#define ZARUDAZUZIDAVAZIR_PG_PLATFORMNAMING_H

#include "HostId.h"
#include "PgIdContext.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the agent's own processes ---------------------------------------------------------- */

/* The file name is exactly "sorbanixos" / "sorbanixloganalytics". */
bool pg_isOsAgentExe(const char* path);
bool pg_isLogAnalyticsExe(const char* path);
/* The display name of a metric source process's executable file name, or null. */
const char* pg_getSourceProcessName(const char* name);
/* The text after "--monitoring_config_id=" of the first argument that begins with it, for the
 * source processes that carry one; null otherwise. Points into the command line. */
const char* pg_getMonitoringConfigId(const char* displayName, char* const* commandLine);
/* "sorbanixz": the executable's items, the group name "Sorbanix zAdirov", type ROROD. */
bool pg_detectZAdirov(PgIdContext* ctx);

/* ---- containers ------------------------------------------------------------------------- */

typedef struct PgContainerRecord {
    const char* imageName; /* "" when unknown, never null */
    const char* containerName;
    const char* containerId;
} PgContainerRecord;

/* The longest image tag taken as the image version item. */
#define PG_IMAGE_VERSION_MAX 128

/* The switches the container steps read: the settings, or for Podman (runtime type 8) a fixed
 * view (boundaries as set, container id out of the instance, image name in the group with its
 * version stripped). */
PgIdSettings pg_containerSettingsView(const PgIdContext* ctx);
/* The image's tag ("" when it has none) and where it ends; a registry port is no tag. */
size_t pg_imageTag(const char* image, const char** tag);
/* A new copy of the image without its tag (or, without one, its digest); null when memory is
 * short. */
char* pg_stripImageVersion(const char* image);
/* The tag as an ignored CONTAINER_IMAGE_VERSION item (tags over 128 characters are refused). */
void pg_addImageVersionItem(PgIdItemList* list, const char* listName, const char* image);
/* Image version and name into first, container name and id into second, as the view says;
 * containerGroup names the lists in the log. */
void pg_addContainerItems(PgIdItemList* first, PgIdItemList* second, const PgIdSettings* view,
                          const PgContainerRecord* container, bool containerGroup);
/* The container's items and names (with Kubernetes metadata: its items), then the Cloud Foundry
 * application. */
void pg_applyContainerNaming(PgIdContext* ctx);
/* False without an application. */
bool pg_applyCloudFoundryAppName(PgIdContext* ctx, const PgCloudFoundryAttributes* app);

/* The container items the instance id hashes last; the node list's are marked ignored there. */
typedef struct PgPickedContainerItems {
    const PgIdItem* imageName;
    const PgIdItem* containerName;
    const PgIdItem* containerId;
} PgPickedContainerItems;
void pg_pickContainerItems(PgIdItemList* groupItems, PgIdItemList* nodeItems,
                           PgPickedContainerItems* out);

/* ---- cloud platforms -------------------------------------------------------------------- */

/* Standalone processes with the ECS metadata variable: the task from the ECS metadata file. */
void handleAwsEcsFile(PgIdContext* ctx);
/* Standalone processes with a container-group switch for Azure. */
void pg_detectAzure(PgIdContext* ctx);
/* Standalone processes: a Cloud Run service or job. */
void pg_detectCloudRun(PgIdContext* ctx);
void pg_detectAppEngine(PgIdContext* ctx);
/* Replaces the group name. */
void pg_detectAem(PgIdContext* ctx);
/* Always false on this platform. */
bool pg_isAzureAppServicePlatform(char* const* environment);

#ifdef __cplusplus
}
#endif

#endif
