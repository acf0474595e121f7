/*
 * The detection step of the calculation: which technology detector runs (the one of a type the
 * OS agent detected before, else each in a fixed order until one recognises the process), and
 * the executable items every process carries afterwards.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_DETECTIONSTEP_H
#define ZARUDAZUZIDAVAZIR_PG_DETECTIONSTEP_H

#include "PgIdContext.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs once per calculation, after the input was validated and the process root chosen. True
 * when a detector recognised the process; otherwise it is named after its executable. */
bool pg_detectTechnology(PgIdContext* ctx);

/* Frees and forgets the names of the OS agent's id method (a detector that declined may have
 * left them). */
void pg_clearOsAgentNames(PgIdContext* ctx);

#ifdef __cplusplus
}
#endif

#endif
