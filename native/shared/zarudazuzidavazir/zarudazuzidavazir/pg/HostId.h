/*
 * The host id: the 64-bit identity of the machine, or of the platform instance that plays its
 * role (a Kubernetes node, a Cloud Foundry application instance, a Cloud Run instance, an ECS
 * task), else of the host name.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_HOSTID_H
#define ZARUDAZUZIDAVAZIR_PG_HOSTID_H

#include "ConfValues.h"
#include "Kubernetes.h"
#include "PgIdSettings.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Owned texts, each null when absent; instance_index written in decimal. */
typedef struct PgCloudFoundryAttributes {
    char* application_name;
    char* space_id;
    char* space_name;
    char* instance_index;
    char* instance_id;
    char* application_id;
} PgCloudFoundryAttributes;

/* With the node metadata of "container.conf" when that file exists, the system host name and
 * the own mountinfo. */
uint64_t pg_calculateHostIdForInput(const PgIdSettings* settings, char* const* environment);
/* status (when not null) is 0 when a source gave the id. mountinfoPath null: the own one. */
uint64_t pg_calculateHostId(const PgKubernetesNodeMetadata* node, const char* hostName,
                            char* const* environment, const char* mountinfoPath,
                            const PgIdSettings* settings, int* status);
/* 0 when the metadata lacks the node name or the cluster id. */
uint64_t pg_hostIdFromKubernetesNode(const PgKubernetesNodeMetadata* node);
/* 0 when VCAP_APPLICATION holds no JSON object. */
uint64_t pg_hostIdFromCloudFoundry(char* const* environment, const PgIdSettings* settings);

/* Null for a text that is no JSON object, or when memory is short. */
PgCloudFoundryAttributes* pg_readCloudFoundryAttributes(const char* vcapApplication);
void pg_freeCloudFoundryAttributes(PgCloudFoundryAttributes* attributes);

/* "/tmp/cloudrun_<own pid>", written by the agent's standalone configuration, into buffer (cut
 * to size); the path's length (a null buffer only measures), 0 on failure. */
size_t pg_getCloudRunFilePath(char* buffer, size_t size);
/*
 * Fills the queries (keys of the "[cloudrun]" section, key and value split at white space) from
 * the Cloud Run metadata file. The file lies in the shared temporary directory under a name
 * anyone can guess: only a regular file owned by this user is read, opened without following a
 * link and without waiting on a FIFO. 0, or an errno-style number (EPERM for a file that is not
 * ours).
 */
int pg_readCloudRunValues(pg_ConfQuery* queries, size_t count);
/* The ECS metadata file for the own process (made once, empty, below the temporary directory);
 * null when it cannot be made. */
const char* pg_getEcsFilePath(void);
/* The entry ECS_CONTAINER_METADATA_URI_V4, else ECS_CONTAINER_METADATA_URI, or null. */
const char* pg_hasEcsMetadataEnv(char* const* environment);
/* Reads these files instead (null restores the defaults), for tests. */
void pg_setPlatformFilesForTesting(const char* cloudRunPath, const char* ecsPath);

#ifdef __cplusplus
}
#endif

#endif
