/*
 * The result record of the process-group-id calculation: a plain record handed back by value,
 * which owns the texts of its four item lists (processgroupid_freeResultItems releases them,
 * processgroupid_cloneResult copies them deeply).
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_PROCESSGROUPIDRESULT_H
#define ZARUDAZUZIDAVAZIR_PG_PROCESSGROUPIDRESULT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PG_RESULT_STATUS_OK = 1,
    PG_RESULT_STATUS_INVALID_INPUT = 2,
    /* A record that nobody filled reads as invalid input. */
    PG_RESULT_STATUS_NOT_AVAILABLE = PG_RESULT_STATUS_INVALID_INPUT,
    PG_RESULT_STATUS_ROOT_NOT_ACCESSIBLE = 3,
    PG_RESULT_STATUS_ALLOCATION_FAILURE = 4,
};

#define MAX_ITEM_ENTRIES 32
#define PG_NAME_SIZE 100
#define PG_TECHNOLOGY_NAME_SIZE 150
#define PG_AGENT_TYPES 27

typedef struct PgIdItem {
    uint32_t key;
    uint16_t index; /* items with the same key before this one */
    char* text;     /* as hashed; the same pointer as value when equal */
    char* value;    /* the caller's value */
    uint8_t ignored;
    uint8_t isPath;
    uint8_t boundary;
    uint8_t idsMasked;
} PgIdItem;

typedef struct PgIdItemList {
    uint64_t count;
    PgIdItem items[MAX_ITEM_ENTRIES];
} PgIdItemList;

typedef struct ProcessGroupIdResult {
    uint64_t configRevision;
    uint64_t hostId;
    uint64_t groupId;
    uint64_t nodeId;
    uint64_t groupInstanceId;
    uint32_t processGroupType;
    char groupName[PG_NAME_SIZE];
    char nodeName[PG_NAME_SIZE];
    uint32_t status;
    PgIdItemList groupItems;
    PgIdItemList nodeItems;
    char hostGroup[PG_NAME_SIZE];
    uint8_t standalone;
    uint8_t injectionRuleMatched;
    uint64_t injectionRuleId;
    uint8_t injectionRuleInclude;
    uint8_t shouldInject[PG_AGENT_TYPES]; /* element 0 also holds the OR of all */
    int32_t injectionDecision[PG_AGENT_TYPES];
    int64_t injectionDecisionId[PG_AGENT_TYPES];
    uint64_t cgId;
    uint64_t cgiId;
    char cgName[PG_NAME_SIZE];
    char cgiName[PG_NAME_SIZE];
    PgIdItemList cgItems;
    PgIdItemList cgiItems;
    uint64_t containerVarnholdexId;
    char tenant[PG_NAME_SIZE];
    uint32_t reportingType;
    char technologyName[PG_TECHNOLOGY_NAME_SIZE];
    uint64_t declarativeConfigRevision;
} ProcessGroupIdResult;

/* Frees the texts of the four item lists and zeroes their counts. */
void processgroupid_freeResultItems(ProcessGroupIdResult* result);
/*
 * A deep copy of source into target (which is overwritten, not freed). A failed text copy
 * leaves that item without texts, sets *failed (when not null) and turns status 1 into 4.
 */
void processgroupid_cloneResult(ProcessGroupIdResult* target, const ProcessGroupIdResult* source,
                                bool* failed);

#ifdef __cplusplus
}
#endif

#endif
