/*
 * The result record of the process-group-id calculation, as the OS agent leaves it in the
 * in-process store. So far only its leading fields, in their final order; the item lists and
 * the injection and container fields join it with the grouping calculation.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_PROCESSGROUPIDRESULT_H
#define ZARUDAZUZIDAVAZIR_PG_PROCESSGROUPIDRESULT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PG_RESULT_STATUS_OK = 1,
    PG_RESULT_STATUS_NOT_AVAILABLE = 2,
};

typedef struct ProcessGroupIdResult {
    uint64_t configRevision;
    uint64_t hostId;
    uint64_t groupId;
    uint64_t nodeId;
    uint64_t groupInstanceId;
    uint32_t processGroupType;
    char groupName[100];
    char nodeName[100];
    uint32_t status; /* 1 valid, 2 not available */
    char hostGroup[100];
    uint8_t standalone;
} ProcessGroupIdResult;

#ifdef __cplusplus
}
#endif

#endif
