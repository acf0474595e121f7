/*
 * Reference-counted once-initialisation in one 32-bit word.
 *
 * The word needs no set-up: zero in static storage means "not initialised", so it can guard
 * initialisers that run while the library is being loaded or unloaded.
 *   0                      not initialised
 *   -1                     an initialisation or finalisation is running
 *   0x10000000 + n         initialised, n + 1 users (up to 0xEFFFFFFF)
 *   0xF2F2F2F2             the initialisation failed; it is not tried again
 */
#ifndef ZQ_REFINIT_H
#define ZQ_REFINIT_H

#include <zq/cdefs.h>

#include <stdbool.h>
#include <stdint.h>

ZQ_BEGIN_DECLS

typedef int32_t zq_refinit;

#define ZQ_REFINIT_BUSY ((int32_t)-1)
#define ZQ_REFINIT_ONE_USER ((int32_t)0x10000000)
#define ZQ_REFINIT_MAX_USERS ((int32_t)0xEFFFFFFFu)
#define ZQ_REFINIT_FAILED ((int32_t)0xF2F2F2F2u)

enum {
    ZQ_REFINIT_ADDED = 1001,       /* a user was added to an initialised word */
    ZQ_REFINIT_REMOVED = 1002,     /* a user was removed and others remain */
    ZQ_REFINIT_FINALIZED = 1003,   /* the last user was removed, the finaliser ran */
    ZQ_REFINIT_E_FULL = -1001,     /* the user count is at its maximum */
    ZQ_REFINIT_E_FAILED = -1002,   /* an earlier initialisation failed */
    ZQ_REFINIT_E_NOT_INIT = -1101, /* release without (successful) initialisation */
    ZQ_REFINIT_E_INVALID = -1102   /* the word holds an invalid value */
};

typedef struct zq_RefinitResult {
    bool ran; /* this call ran the initialise function; code is then its result */
    int code;
} zq_RefinitResult;

typedef int (*zq_RefinitInitFn)(void* arg);
typedef void (*zq_RefinitFiniFn)(void* arg);

/* The initialise function's result decides the word: above 0 one user, 0 "try again later",
 * below 0 failed for good. Callers that did not run it treat a negative code as failure. */
zq_RefinitResult zq_refinit_acquire(zq_refinit* word, zq_RefinitInitFn init, void* arg);

/* Returns ZQ_REFINIT_REMOVED, ZQ_REFINIT_FINALIZED (fini ran), or a negative code. */
int zq_refinit_release(zq_refinit* word, zq_RefinitFiniFn fini, void* arg);

/* Spins while an initialisation or finalisation runs; returns the first other value. */
int32_t zq_refinit_wait(zq_refinit* word);

ZQ_END_DECLS

#endif
