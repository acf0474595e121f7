/*
 * The process-group-id calculation: from the input, the grouping settings and a file access to
 * the result record (ids, names, items, container group ids, injection decisions). Reentrant:
 * calculations on several threads may run at once.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_CALCULATION_H
#define ZARUDAZUZIDAVAZIR_PG_CALCULATION_H

#include "FileAccess.h"
#include "PgIdContext.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Always fills result (the caller releases its items): status 1, or 2 for a null file access
 * or input or an invalid input, 3 when another process's root cannot be opened, 4 when an
 * allocation failed. settings may be null (all defaults). */
void processgroupid_calculate0_with_custom_file_access(ProcessGroupIdResult* result,
                                                       const PgIdInput* input,
                                                       const PgIdSettings* settings,
                                                       const PgIdFileAccess* fileAccess);
/* The same with the default file access. */
void processgroupid_calculate0(ProcessGroupIdResult* result, const PgIdInput* input,
                               const PgIdSettings* settings);

/* The container group ids; mode 0 plain, 1 a pod without cluster id, 2 a pod with one. */
void pg_calculateContainerGroupIds(PgIdContext* ctx, const PgIdSettings* settings, int mode);
/* The fold of MD5 over the list's non-ignored items with text, sorted by key and text, each fed
 * as key and length (32 bits big-endian) and text; 1 for a fold of 0, 0 above 32 such items. */
uint64_t pg_hashUnifiedItems(const PgIdItemList* list);

#ifdef __cplusplus
}
#endif

#endif
