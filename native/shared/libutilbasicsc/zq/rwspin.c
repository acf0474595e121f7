#include <zq/rwspin.h>

#include <zq/backoff.h>

#include <sched.h>

static bool casRwspinWord(zq_rwspin* word, int32_t expected, int32_t desired)
{
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

void zq_rwspin_pause(uint8_t attempt)
{
    if (attempt == 128) {
        sched_yield();
    } else {
        zq_cpu_relax();
    }
}

void zq_rwspin_lockShared(zq_rwspin* word, bool waitForWaitingWriter)
{
    uint8_t attempt = 0;
    for (;;) {
        const int32_t value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        const bool blocked =
            waitForWaitingWriter ? (value & ZQ_RWSPIN_WRITER) != 0 : value == ZQ_RWSPIN_WRITER;
        if (!blocked && casRwspinWord(word, value, value + ZQ_RWSPIN_READER)) {
            return;
        }
        zq_rwspin_pause(attempt++);
    }
}

void zq_rwspin_lockRead(zq_rwspin* word)
{
    zq_rwspin_lockShared(word, true);
}

void zq_rwspin_unlockRead(zq_rwspin* word)
{
    uint8_t attempt = 0;
    for (;;) {
        const int32_t value = __atomic_load_n(word, __ATOMIC_RELAXED);
        if (casRwspinWord(word, value, value - ZQ_RWSPIN_READER)) {
            return;
        }
        zq_rwspin_pause(attempt++);
    }
}

void zq_rwspin_lock(zq_rwspin* word)
{
    uint8_t attempt = 0;
    for (;;) {
        const int32_t value = __atomic_load_n(word, __ATOMIC_RELAXED);
        if ((value & ZQ_RWSPIN_WRITER) == 0 &&
            casRwspinWord(word, value, value | ZQ_RWSPIN_WRITER)) {
            break;
        }
        zq_rwspin_pause(attempt++);
    }
    /* New readers stay out once the bit is set; wait for those already inside. */
    attempt = 0;
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != ZQ_RWSPIN_WRITER) {
        zq_rwspin_pause(attempt++);
    }
}

void zq_rwspin_unlock(zq_rwspin* word)
{
    uint8_t attempt = 0;
    for (;;) {
        const int32_t value = __atomic_load_n(word, __ATOMIC_RELAXED);
        if (casRwspinWord(word, value, value & ~ZQ_RWSPIN_WRITER)) {
            return;
        }
        zq_rwspin_pause(attempt++);
    }
}
