/*
 * The calculation's result in the in-process store: publishing it (the OS agent's keys, in one
 * transaction where the store has them), reading it back into a result record, and the
 * standalone calculation that computes and publishes the own process's result.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_RESULTSTORE_H
#define ZARUDAZUZIDAVAZIR_PG_RESULTSTORE_H

#include "PgIdContext.h"

#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/Items.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Item counts above MAX_ITEM_ENTRIES in a store. */
#define PG_RESULT_ERR_ITEM_COUNT 1001

/* The type word of a stored item: (key - 1) | index << 16 | ignored << 32 | isPath << 33 |
 * boundary << 34 | idsMasked << 35; and back. */
uint64_t pg_packItemType(const PgIdItem* item);
void pg_unpackItemType(uint64_t word, PgIdItem* item);

/* Writes count items at indexes 0.. of the two keys; a count of 2^32 or more writes nothing. */
void writePgIdItems(ips2_accessor* accessor, const PgIdItem* items, uint64_t count,
                    uint32_t typeKey, uint32_t textKey);
/* Field by field: ids, names, items and decisions only for status 1; host and container facts
 * always. */
void pg_writeResultToStore(ips2_accessor* accessor, const ProcessGroupIdResult* result,
                           const PgIdInput* input);
/* In a transaction of its own when the accessor has none open and can open one. */
void copyPgiResultToInprocStore(ips2_accessor* accessor, const ProcessGroupIdResult* result,
                                const PgIdInput* input);

/* Zeroes record, then reads it: 0, an ips2 code of the first failing mandatory read, 7 for a
 * null parameter, 1001 for an item count above 32, 21 when a masked copy cannot be made.
 * allocator null: malloc/free. */
int readPgiResultFromAccessor(const ips2_accessor* accessor, ProcessGroupIdResult* record,
                              const ips2_allocator* allocator);
/* The record in the store of process pid (status 1), or a record of status 2. */
ProcessGroupIdResult processgroupid_calculateForProcessFromInProcStore(int pid);

/* Computes the own process's result and publishes it through accessor; the caller releases
 * the result's items. */
void processgroupid_calculateForStandalone(ProcessGroupIdResult* result,
                                           const PgIdSettings* settings, ips2_accessor* accessor);

/* The container's entity id from its Kubernetes cluster id, pod uid and container name. */
uint64_t pg_calculateContainerVarnholdexId(const char* clusterId, const char* podUid,
                                           const char* containerName);

#ifdef __cplusplus
}
#endif

#endif
