#include "PgIdContext.h"

#include "ConfValues.h"
#include "ContainerDetection.h"
#include "HostId.h"
#include "Kubernetes.h"
#include "PgLog.h"
#include "Standalone.h"

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/proc.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* A vector whose entries are allocated one by one, as processgroupid_freeInput frees them. */
static char** pg_copyVector(char* const* vector)
{
    size_t count = 0;
    while (vector != NULL && vector[count] != NULL) {
        ++count;
    }
    char** copy = zq_note_alloc(calloc(count + 1, sizeof *copy));
    for (size_t i = 0; copy != NULL && i < count; ++i) {
        copy[i] = zq_note_alloc(strdup(vector[i]));
        if (copy[i] == NULL) {
            for (size_t j = 0; j < i; ++j) {
                free(copy[j]);
            }
            free(copy);
            copy = NULL;
        }
    }
    return copy;
}

static char* pg_copyText(const char* text)
{
    return zq_note_alloc(strdup(text != NULL ? text : ""));
}

/* The container facts the OS agent wrote (true when its file exists); the runtime falls back to
 * UNKNOWN when the file names none but knows the container. */
static bool pg_readContainerFacts(PgIdInput* input)
{
    char path[ZQ_PATH_MAX];
    if (pg_getContainerConfPath(path, sizeof path) == NULL) {
        return false;
    }
    pg_ConfQuery queries[] = {{"[container]", "containerName", NULL},
                              {"[container]", "imageName", NULL},
                              {"[container]", "containerRuntime", NULL}};
    const bool exists = pg_readConfValues(path, queries, 3) != ENOENT;
    if (exists) {
        input->containerName = queries[0].value;
        input->containerImageName = queries[1].value;
        queries[0].value = NULL;
        queries[1].value = NULL;
        const bool known =
            (input->containerName != NULL && input->containerName[0] != '\0') ||
            (input->containerImageName != NULL && input->containerImageName[0] != '\0') ||
            (input->containerId != NULL && input->containerId[0] != '\0');
        if (queries[2].value != NULL) {
            input->containerRuntime = pg_getContainerRuntimeTypeByName(queries[2].value);
        } else if (known) {
            input->containerRuntime = PG_CONTAINER_UNKNOWN;
        }
    }
    pg_freeConfValues(queries, 3);
    return exists;
}

PgIdInput* processgroupid_createInput(const PgIdSettings* settings)
{
    PgIdInput* input = zq_note_alloc(calloc(1, sizeof *input));
    if (input == NULL) {
        return NULL;
    }
    input->containerRuntime = PG_CONTAINER_RUNTIME_UNKNOWN;
    input->commandLine = pg_copyVector(zq_proc_getArgv());
    input->environment = pg_copyVector(zq_proc_getEnvironBlock());
    input->exePath = pg_copyText(zq_paths_get_exe());
    input->containerId = pg_copyText(pg_getContainerId());
    input->standalone = pg_isStandaloneMode(input->exePath, input->environment);
    const bool hasContainerConf = pg_readContainerFacts(input);
    if (hasContainerConf || pg_isKubernetesEnvironment(input->environment)) {
        char path[ZQ_PATH_MAX];
        input->kubernetesMetadata = pg_readKubernetesMetadata(
            input->environment, input->containerName,
            hasContainerConf ? pg_getContainerConfPath(path, sizeof path) : NULL, ZQ_LOG_INFO);
    }
    if (input->containerName == NULL) {
        input->containerName = pg_copyText("");
    }
    if (input->containerImageName == NULL) {
        input->containerImageName = pg_copyText("");
    }
    input->pid = (int32_t)getpid();
    input->hostId = settings != NULL && settings->hostID != 0
                        ? settings->hostID
                        : pg_calculateHostIdForInput(settings, input->environment);
    input->workDir = pg_copyText(zq_paths_get_workdir());
    if (input->commandLine == NULL || input->environment == NULL || input->exePath == NULL ||
        input->containerId == NULL || input->containerName == NULL ||
        input->containerImageName == NULL || input->workDir == NULL) {
        processgroupid_freeInput(input);
        return NULL;
    }
    return input;
}
