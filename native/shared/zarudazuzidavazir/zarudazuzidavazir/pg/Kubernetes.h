/*
 * Whether the process runs in a Kubernetes pod, its namespace, and the pod and node facts the
 * OS agent writes into "container.conf".
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_KUBERNETES_H
#define ZARUDAZUZIDAVAZIR_PG_KUBERNETES_H

#include "PgIdContext.h"

#include <stdbool.h>
#include <stdint.h>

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

/* Names derived from the metadata under the settings. */
typedef struct PgKubernetesNames {
    char* containerName; /* ids masked unless keepIdsInKubernetesContainerName */
    char* basePodName;   /* pg_getBasePodName */
    char* namespace_;    /* ids masked with stripIdsFromKubernetesNamespace */
    uint8_t containerNameMasked;
    uint8_t namespaceMasked;
} PgKubernetesNames;

typedef struct PgKubernetesRuleResult {
    uint8_t ignoreContainerName;
    uint8_t ignoreBasePodName;
    uint8_t ignoreNamespace;
    char* ruleResult; /* owned, or null */
    char* groupName;  /* owned, or null */
} PgKubernetesRuleResult;

/* "container_pod_namespace_uid[_...]" into four new texts (the container cut at its first
 * "."); false when it has fewer than four fields. */
bool pg_splitKubernetesContainerName(const char* name, char* parts[4]);
/* The pod name without the suffixes its workload generated, ids masked (a ReplicaSet suffix is
 * cut without masking when keepIds); a new text. */
char* pg_getBasePodName(bool keepIds, const char* name);

/* From container.conf, the container name, or the host name in a pod (first that gives a
 * result); logLevel 0 is silent. */
PgKubernetesMetadata* pg_readKubernetesMetadata(char* const* environment, const char* containerName,
                                                const char* containerConfPath, int logLevel);
/* The settings' kubernetesPGRules for the namespace; the outcome's texts are freed with
 * pg_freeKubernetesRuleResult. */
void pg_evaluateKubernetesPGRules(PgKubernetesRuleResult* outcome, const char* namespace_,
                                  const char* rules, char* const* environment,
                                  const char* basePodName);
void pg_freeKubernetesRuleResult(PgKubernetesRuleResult* outcome);
/* The Kubernetes items of the four lists and the names of the metadata. */
void pg_applyKubernetesNames(PgIdContext* ctx, const PgKubernetesMetadata* metadata);

/* "[container]" "k8s_node_name" and "k8s_cluster_id"; null when either is missing. */
PgKubernetesNodeMetadata* pg_readKubernetesNodeMetadata(const char* containerConfPath);
void pg_freeKubernetesNodeMetadata(PgKubernetesNodeMetadata* metadata);
void pg_freeKubernetesMetadata(PgKubernetesMetadata* metadata);

#ifdef __cplusplus
}
#endif

#endif
