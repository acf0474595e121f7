#include "HostId.h"

#include "ConfValues.h"
#include "ContainerDetection.h"
#include "FileAccess.h"
#include "PgIdContext.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/env.h>
#include <zq/file.h>
#include <zq/hash.h>
#include <zq/md5.h>
#include <zq/proc.h>
#include <zq/str.h>

#include <cjson/cJSON.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* MD5 of the text folded to 8 bytes, read little-endian (pg_hashString reads them big-endian). */
static uint64_t pg_hashStringLittleEndian(const char* text)
{
    return __builtin_bswap64(pg_hashString(text));
}

uint64_t pg_hostIdFromKubernetesNode(const PgKubernetesNodeMetadata* node)
{
    if (node == NULL || node->nodeName == NULL || node->nodeName[0] == '\0' ||
        node->clusterId == NULL || node->clusterId[0] == '\0') {
        return 0;
    }
    PGID_LOG(ZQ_LOG_INFO,
             "hostId calculation: included Kubernetes node name '%s' and clusterID '%s'",
             node->nodeName, node->clusterId);
    return zq_hashCombine(pg_hashString(node->clusterId), pg_hashString(node->nodeName));
}

static char* pg_jsonText(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? zq_note_alloc(strdup(item->valuestring)) : NULL;
}

PgCloudFoundryAttributes* pg_readCloudFoundryAttributes(const char* vcapApplication)
{
    cJSON* root = vcapApplication != NULL ? cJSON_Parse(vcapApplication) : NULL;
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return NULL;
    }
    PgCloudFoundryAttributes* attributes = zq_note_alloc(calloc(1, sizeof *attributes));
    if (attributes != NULL) {
        attributes->application_name = pg_jsonText(root, "application_name");
        attributes->space_id = pg_jsonText(root, "space_id");
        attributes->space_name = pg_jsonText(root, "space_name");
        attributes->instance_id = pg_jsonText(root, "instance_id");
        attributes->application_id = pg_jsonText(root, "application_id");
        const cJSON* index = cJSON_GetObjectItemCaseSensitive(root, "instance_index");
        if (cJSON_IsNumber(index)) {
            char digits[32];
            const double number = index->valuedouble;
            if (number > -9e18 && number < 9e18) {
                snprintf(digits, sizeof digits, "%lld", (long long)number);
            } else {
                snprintf(digits, sizeof digits, "%.0f", number);
            }
            attributes->instance_index = zq_note_alloc(strdup(digits));
        }
    }
    cJSON_Delete(root);
    return attributes;
}

void pg_freeCloudFoundryAttributes(PgCloudFoundryAttributes* attributes)
{
    if (attributes != NULL) {
        free(attributes->application_name);
        free(attributes->space_id);
        free(attributes->space_name);
        free(attributes->instance_index);
        free(attributes->instance_id);
        free(attributes->application_id);
        free(attributes);
    }
}

uint64_t pg_hostIdFromCloudFoundry(char* const* environment, const PgIdSettings* settings)
{
    PgCloudFoundryAttributes* attributes =
        pg_readCloudFoundryAttributes(pg_getEnv(environment, "VCAP_APPLICATION"));
    if (attributes == NULL) {
        return 0;
    }
    char name[PG_NAME_SIZE * 4];
    zq_strlcpy(name, attributes->application_name != NULL ? attributes->application_name : "",
               sizeof name);
    if (settings == NULL || !settings->keepIdsInCloudFoundryApplicationName) {
        pg_maskIds(name);
    }
    char text[PG_NAME_SIZE * 8];
    snprintf(text, sizeof text, "%s_%s_%s", name,
             attributes->instance_index != NULL ? attributes->instance_index : "",
             attributes->space_id != NULL ? attributes->space_id : "");
    pg_freeCloudFoundryAttributes(attributes);
    PGID_LOG(ZQ_LOG_INFO, "hostId calculated: based on CloudFoundry application %s", text);
    return pg_hashString(text);
}

static char pg_cloudRunPathForTesting[ZQ_PATH_MAX];
static char pg_ecsPathForTesting[ZQ_PATH_MAX];

void pg_setPlatformFilesForTesting(const char* cloudRunPath, const char* ecsPath)
{
    zq_strlcpy(pg_cloudRunPathForTesting, cloudRunPath != NULL ? cloudRunPath : "",
               sizeof pg_cloudRunPathForTesting);
    zq_strlcpy(pg_ecsPathForTesting, ecsPath != NULL ? ecsPath : "", sizeof pg_ecsPathForTesting);
}

size_t pg_getCloudRunFilePath(char* buffer, size_t size)
{
    const int written =
        pg_cloudRunPathForTesting[0] != '\0'
            ? snprintf(buffer, buffer != NULL ? size : 0, "%s", pg_cloudRunPathForTesting)
            : snprintf(buffer, buffer != NULL ? size : 0, "%s%s_%u", "/tmp/", "cloudrun",
                       (unsigned)getpid());
    return written > 0 ? (size_t)written : 0;
}

static char* pg_ecsFilePath;
static pthread_once_t pg_ecsFilePathOnce = PTHREAD_ONCE_INIT;

static void pg_makeEcsFilePath(void)
{
    pg_ecsFilePath = pg_makeTempFilePath("ecspg", ".json", (unsigned)getpid());
}

const char* pg_getEcsFilePath(void)
{
    if (pg_ecsPathForTesting[0] != '\0') {
        return pg_ecsPathForTesting;
    }
    pthread_once(&pg_ecsFilePathOnce, pg_makeEcsFilePath);
    return pg_ecsFilePath;
}

const char* pg_hasEcsMetadataEnv(char* const* environment)
{
    const char* entry = zq_env_find(environment, "ECS_CONTAINER_METADATA_URI_V4", true, true);
    return entry != NULL ? entry
                         : zq_env_find(environment, "ECS_CONTAINER_METADATA_URI", true, true);
}

int pg_readCloudRunValues(pg_ConfQuery* queries, size_t count)
{
    char path[ZQ_PATH_MAX];
    const size_t length = pg_getCloudRunFilePath(path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return ENAMETOOLONG;
    }
    /* Checked on the open descriptor: a check by name could be answered by another file than
     * the one read after it. */
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    struct stat info;
    int result = EPERM;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
        result = pg_readConfValuesFromFd(fd, '\0', queries, count);
    }
    close(fd);
    return result;
}

static bool pg_hostIdFromCloudRun(char* const* environment, uint64_t* hostId)
{
    if (pg_getEnv(environment, "K_SERVICE") == NULL ||
        pg_getEnv(environment, "K_REVISION") == NULL) {
        return false;
    }
    pg_ConfQuery query = {"[cloudrun]", "instanceId", NULL};
    const int status = pg_readCloudRunValues(&query, 1);
    if (status == ENAMETOOLONG) {
        PGID_LOG(ZQ_LOG_WARNING, "hostId calculation: could not get Cloud Run file path");
    }
    if (query.value == NULL) {
        pg_freeConfValues(&query, 1);
        return false;
    }
    PGID_LOG(ZQ_LOG_INFO, "hostId calculation: included Cloud Run instanceId %s", query.value);
    *hostId = pg_hashString(query.value);
    pg_freeConfValues(&query, 1);
    return true;
}

static const char* pg_ecsLabel(const cJSON* labels, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(labels, name);
    if (!cJSON_IsString(item)) {
        PGID_LOG(ZQ_LOG_WARNING, "hostId calculation: cJSON_GetObjectItem failed for `%s`", name);
        return NULL;
    }
    return item->valuestring;
}

static bool pg_hostIdFromEcs(char* const* environment, const PgIdSettings* settings,
                             uint64_t* hostId)
{
    if (settings == NULL || !settings->enableFargateHostIDCalc ||
        pg_hasEcsMetadataEnv(environment) == NULL) {
        return false;
    }
    const char* path = pg_getEcsFilePath();
    if (path == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "hostId calculation: get ECS filepath failed");
        return false;
    }
    char* content = zq_readFileContent(path);
    cJSON* root = content != NULL ? cJSON_Parse(content) : NULL;
    free(content);
    if (root == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "hostId calculation: parsing ECS file failed");
        return false;
    }
    const cJSON* labels = cJSON_GetObjectItemCaseSensitive(root, "Labels");
    const char* cluster = pg_ecsLabel(labels, "com.amazonaws.ecs.cluster");
    const char* family = pg_ecsLabel(labels, "com.amazonaws.ecs.task-definition-family");
    const bool found = cluster != NULL && family != NULL;
    if (found) {
        const char* slash = strrchr(cluster, '/');
        cluster = slash != NULL ? slash + 1 : cluster;
        PGID_LOG(ZQ_LOG_INFO, "hostId calculation: included ecs.cluster %s", cluster);
        PGID_LOG(ZQ_LOG_INFO, "hostId calculation: included ecs.task-definition-family %s", family);
        *hostId = zq_hashCombine(pg_hashString(cluster), pg_hashString(family));
    }
    cJSON_Delete(root);
    return found;
}

/* The pod uid and container name of the first mountinfo line that holds
 * ".../pods/<uid>/containers/<name>/...", hashed; 0 when there is none. */
static uint64_t pg_hashPodAndContainer(const char* mountinfoPath)
{
    const char* path = mountinfoPath != NULL ? mountinfoPath : "/proc/self/mountinfo";
    char* content = zq_readFileContent(path);
    if (content == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "hostId calculation: could not open '%s'", path);
        return 0;
    }
    uint64_t value = 0;
    bool found = false;
    for (char* line = content; line != NULL && *line != '\0' && !found;) {
        char* end = strchr(line, '\n');
        if (end != NULL) {
            *end = '\0';
        }
        const char* pods = strstr(line, "/pods/");
        const char* containers = pods != NULL ? strstr(pods + 6, "/containers/") : NULL;
        const char* slash = containers != NULL ? strchr(containers + 12, '/') : NULL;
        if (slash != NULL) {
            const char* uid = pods + 6;
            const char* name = containers + 12;
            char* text = zq_note_alloc(strndup(uid, (size_t)(slash - uid)));
            if (text != NULL) {
                PGID_LOG(ZQ_LOG_INFO, "hostId calculation: included Pod UID '%.*s'",
                         (int)(containers - uid), uid);
                PGID_LOG(ZQ_LOG_INFO, "hostId calculation: included container name '%.*s'",
                         (int)(slash - name), name);
                value = pg_hashString(text);
                free(text);
            }
            found = true;
        }
        line = end != NULL ? end + 1 : NULL;
    }
    free(content);
    if (!found) {
        PGID_LOG(ZQ_LOG_WARNING, "hostId calculation: no Pod UID and container name found");
    }
    return value;
}

uint64_t pg_calculateHostId(const PgKubernetesNodeMetadata* node, const char* hostName,
                            char* const* environment, const char* mountinfoPath,
                            const PgIdSettings* settings, int* status)
{
    int dummy = 0;
    status = status != NULL ? status : &dummy;
    *status = 0;
    uint64_t hostId = 0;
    if (node != NULL) {
        hostId = pg_hostIdFromKubernetesNode(node);
        if (hostId != 0) {
            return hostId;
        }
        PGID_LOG(ZQ_LOG_WARNING, "hostId calculation: failed for KubernetesNodeMetadata");
    } else {
        if ((hostId = pg_hostIdFromCloudFoundry(environment, settings)) != 0 ||
            pg_hostIdFromCloudRun(environment, &hostId) ||
            pg_hostIdFromEcs(environment, settings, &hostId)) {
            return hostId;
        }
    }
    zq_ProcText systemName = {0};
    if (hostName == NULL) {
        systemName = zq_proc_getHostName();
        hostName = systemName.data;
    }
    if (hostName != NULL && hostName[0] != '\0') {
        hostId = pg_hashStringLittleEndian(hostName);
        PGID_LOG(ZQ_LOG_INFO, "hostId calculation: included hostname %s", hostName);
    } else {
        PGID_LOG(ZQ_LOG_WARNING, "hostId calculation: no hostname was detected");
        hostId = 0;
        *status = 1;
    }
    free(systemName.data);
    if (settings != NULL && settings->addKubernetesPodUIDAndContainerNameToHostID) {
        hostId = zq_hashCombine(hostId, pg_hashPodAndContainer(mountinfoPath));
    }
    return hostId;
}

uint64_t pg_calculateHostIdForInput(const PgIdSettings* settings, char* const* environment)
{
    PgKubernetesNodeMetadata* node = NULL;
    char confPath[ZQ_PATH_MAX];
    if (pg_getContainerConfPath(confPath, sizeof confPath) != NULL && zq_file_size(confPath) >= 0) {
        node = pg_readKubernetesNodeMetadata(confPath);
    }
    const uint64_t hostId = pg_calculateHostId(node, NULL, environment, NULL, settings, NULL);
    pg_freeKubernetesNodeMetadata(node);
    return hostId;
}
