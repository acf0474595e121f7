#include "Kubernetes.h"

#include "ConfValues.h"
#include "ContainerDetection.h"

#include <zq/alloc.h>
#include <zq/env.h>
#include <zq/file.h>
#include <zq/str.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

const char* pg_findEnvEntry(char* const* environment, const char* name)
{
    return name != NULL ? zq_env_find(environment, name, false, true) : NULL;
}

bool pg_isKubernetesEnvironment(char* const* environment)
{
    if (zq_env_get(environment, "POD_NAMESPACE") != NULL) {
        return true;
    }
    char path[ZQ_PATH_MAX];
    struct stat info;
    return pg_containerRootedPath(path, sizeof path, PG_KUBERNETES_NAMESPACE_FILE) != NULL &&
           stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

char* pg_getKubernetesNamespace(char* const* environment)
{
    const char* value = zq_env_get(environment, "POD_NAMESPACE");
    char path[ZQ_PATH_MAX];
    if (value == NULL &&
        pg_containerRootedPath(path, sizeof path, PG_KUBERNETES_NAMESPACE_FILE) == NULL) {
        return NULL;
    }
    char* buffer = zq_note_alloc(calloc(1, PG_KUBERNETES_NAMESPACE_SIZE));
    if (buffer == NULL) {
        return NULL;
    }
    if (value != NULL) {
        zq_strlcpy(buffer, value, PG_KUBERNETES_NAMESPACE_SIZE);
        return buffer;
    }
    /* The file belongs to the pod: a regular file, at most 254 bytes taken. */
    const ssize_t length = zq_file_readInto(path, buffer, PG_KUBERNETES_NAMESPACE_SIZE - 1);
    if (length <= 0) {
        free(buffer);
        return NULL;
    }
    buffer[length] = '\0';
    return buffer;
}

PgKubernetesNodeMetadata* pg_readKubernetesNodeMetadata(const char* containerConfPath)
{
    pg_ConfQuery queries[] = {{"[container]", "k8s_node_name", NULL},
                              {"[container]", "k8s_cluster_id", NULL}};
    (void)pg_readConfValues(containerConfPath, queries, 2);
    PgKubernetesNodeMetadata* metadata = NULL;
    if (queries[0].value != NULL && queries[1].value != NULL) {
        metadata = zq_note_alloc(calloc(1, sizeof *metadata));
        if (metadata != NULL) {
            metadata->nodeName = queries[0].value;
            metadata->clusterId = queries[1].value;
            queries[0].value = NULL;
            queries[1].value = NULL;
        }
    }
    pg_freeConfValues(queries, 2);
    return metadata;
}

void pg_freeKubernetesNodeMetadata(PgKubernetesNodeMetadata* metadata)
{
    if (metadata != NULL) {
        free(metadata->nodeName);
        free(metadata->clusterId);
        free(metadata);
    }
}

void pg_freeKubernetesMetadata(PgKubernetesMetadata* metadata)
{
    if (metadata != NULL) {
        free(metadata->containerName);
        free(metadata->podName);
        free(metadata->namespace_);
        free(metadata->podUid);
        free(metadata->clusterId);
        free(metadata);
    }
}
