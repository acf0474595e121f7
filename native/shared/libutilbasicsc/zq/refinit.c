#include <zq/refinit.h>

#include <zq/backoff.h>

static bool casWord(zq_refinit* word, int32_t expected, int32_t desired)
{
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

int32_t zq_refinit_wait(zq_refinit* word)
{
    for (unsigned attempt = 0;; ++attempt) {
        const int32_t value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if (value != ZQ_REFINIT_BUSY) {
            return value;
        }
        zq_spin_backoff(attempt);
    }
}

zq_RefinitResult zq_refinit_acquire(zq_refinit* word, zq_RefinitInitFn init, void* arg)
{
    for (;;) {
        const int32_t value = zq_refinit_wait(word);
        const uint32_t u = (uint32_t)value;

        if (value == 0) {
            if (!casWord(word, 0, ZQ_REFINIT_BUSY)) {
                continue;
            }
            const int rc = init(arg);
            const int32_t next = rc > 0 ? ZQ_REFINIT_ONE_USER : rc == 0 ? 0 : ZQ_REFINIT_FAILED;
            __atomic_store_n(word, next, __ATOMIC_SEQ_CST);
            return (zq_RefinitResult){true, rc};
        }
        if (u >= (uint32_t)ZQ_REFINIT_ONE_USER && u < (uint32_t)ZQ_REFINIT_MAX_USERS) {
            if (!casWord(word, value, (int32_t)(u + 1))) {
                continue;
            }
            return (zq_RefinitResult){false, ZQ_REFINIT_ADDED};
        }
        if (value == ZQ_REFINIT_MAX_USERS) {
            return (zq_RefinitResult){false, ZQ_REFINIT_E_FULL};
        }
        if (value == ZQ_REFINIT_FAILED) {
            return (zq_RefinitResult){false, ZQ_REFINIT_E_FAILED};
        }
        return (zq_RefinitResult){false, ZQ_REFINIT_E_INVALID};
    }
}

int zq_refinit_release(zq_refinit* word, zq_RefinitFiniFn fini, void* arg)
{
    for (;;) {
        const int32_t value = zq_refinit_wait(word);
        const uint32_t u = (uint32_t)value;

        if (u > (uint32_t)ZQ_REFINIT_ONE_USER && u <= (uint32_t)ZQ_REFINIT_MAX_USERS) {
            if (!casWord(word, value, (int32_t)(u - 1))) {
                continue;
            }
            return ZQ_REFINIT_REMOVED;
        }
        if (value == ZQ_REFINIT_ONE_USER) {
            if (!casWord(word, value, ZQ_REFINIT_BUSY)) {
                continue;
            }
            fini(arg);
            __atomic_store_n(word, 0, __ATOMIC_SEQ_CST);
            return ZQ_REFINIT_FINALIZED;
        }
        if (value == 0 || value == ZQ_REFINIT_FAILED) {
            return ZQ_REFINIT_E_NOT_INIT;
        }
        return ZQ_REFINIT_E_INVALID;
    }
}
