/*
 * Whether the process runs in a container, under which runtime and with which id: from
 * /proc/self/cgroup and /proc/self/mountinfo, else from the OS agent's "container.conf".
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_CONTAINERDETECTION_H
#define ZARUDAZUZIDAVAZIR_PG_CONTAINERDETECTION_H

#include "PgIdContext.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PG_CONTAINER_UNKNOWN = 0,
    PG_CONTAINER_DOCKER = 1,
    PG_CONTAINER_KUBERNETES_UNKNOWN = 2,
    PG_CONTAINER_CRIO = 3,
    PG_CONTAINER_GARDEN = 4,
    PG_CONTAINER_BPM = 5,
    PG_CONTAINER_CONTAINERD = 6,
    PG_CONTAINER_WINC = 7,
    PG_CONTAINER_PODMAN = 8,
    PG_CONTAINER_OTHER = 9, /* 9 to 11: no usable id */
    PG_CONTAINER_NONE = 10,
    PG_CONTAINER_ERROR = 11,
};

#define PG_CONTAINER_ID_SIZE 128

typedef struct PgContainerInfo {
    int32_t type;
    char id[PG_CONTAINER_ID_SIZE];
} PgContainerInfo;

/* mountinfoFd -1 skips the mountinfo pass. */
void pg_detectContainer(PgContainerInfo* info, const char* cgroup, int mountinfoFd);
/* ERROR for an unreadable or empty cgroup file. */
void pg_detectContainerFromFiles(PgContainerInfo* info, const char* cgroupPath,
                                 const char* mountinfoPath);
/* From /proc/self, and from container.conf when that gives no usable id. */
void pg_detectContainerInfo(PgContainerInfo* info);
/* "<agent configuration directory>/container.conf"; null when it does not fit. */
char* pg_getContainerConfPath(char* buffer, size_t size);
void pg_readContainerConf(PgContainerInfo* info, const char* path);
const PgContainerInfo* pg_getCachedContainerInfo(void);
/* The empty text for types 9 to 11. */
const char* pg_getContainerId(void);
int32_t pg_getContainerType(void);
const char* pg_getContainerRuntimeTypeName(int type);
/* Exact names; anything else logs a warning and gives ERROR. */
int32_t pg_getContainerRuntimeTypeByName(const char* name);
bool processgroupid_isRunningInContainer(const ProcessGroupIdResult* result);
bool processgroupid_isHeroku(void);
void pg_applyHerokuNames(PgIdContext* ctx);

/* path below the detection root ("/" but in tests) into buffer; null when it does not fit. */
char* pg_containerRootedPath(char* buffer, size_t size, const char* path);

/* Forgets the cached container info and the forced answer (tests). */
void pg_resetContainerCacheForTesting(void);
/* Detects from this root instead of "/" (a fake process root; null restores "/"). */
void pg_setContainerRootForTesting(const char* root);

#ifdef __cplusplus
}
#endif

#endif
