/*
 * Whether the process runs in a Kubernetes pod, its namespace, and the pod and node facts the
 * OS agent writes into "container.conf".
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_KUBERNETES_H
#define ZARUDAZUZIDAVAZIR_PG_KUBERNETES_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The in-cluster file that names the pod's namespace. */
#define PG_KUBERNETES_NAMESPACE_FILE "/var/run/secrets/kubernetes.io/serviceaccount/namespace"
#define PG_KUBERNETES_NAMESPACE_SIZE 255

/* Five owned texts, none null once built. */
struct PgKubernetesMetadata {
    char* containerName;
    char* podName;
    char* namespace_;
    char* podUid;
    char* clusterId;
};
typedef struct PgKubernetesMetadata PgKubernetesMetadata;

typedef struct PgKubernetesNodeMetadata {
    char* nodeName;
    char* clusterId;
} PgKubernetesNodeMetadata;

/* POD_NAMESPACE is set, or the namespace file (below the detection root) is no directory. */
bool pg_isKubernetesEnvironment(char* const* environment);
/* POD_NAMESPACE (at most 254 characters), else the namespace file's content (at most 254
 * bytes), in a new buffer of PG_KUBERNETES_NAMESPACE_SIZE bytes; null when neither is there. */
char* pg_getKubernetesNamespace(char* const* environment);
/* The whole entry whose name equals name ignoring case (followed by "="), or null. */
const char* pg_findEnvEntry(char* const* environment, const char* name);

/* "[container]" "k8s_node_name" and "k8s_cluster_id"; null when either is missing. */
PgKubernetesNodeMetadata* pg_readKubernetesNodeMetadata(const char* containerConfPath);
void pg_freeKubernetesNodeMetadata(PgKubernetesNodeMetadata* metadata);
void pg_freeKubernetesMetadata(PgKubernetesMetadata* metadata);

#ifdef __cplusplus
}
#endif

#endif
