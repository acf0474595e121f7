/* Back-off for spin loops and sleeping that survives signals. */
#ifndef ZQ_BACKOFF_H
#define ZQ_BACKOFF_H

#include <zq/cdefs.h>

#include <stdbool.h>
#include <stdint.h>

ZQ_BEGIN_DECLS

/* One processor pause: tells the core that this is a spin-wait loop. */
static inline void zq_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

/* One step of waiting in a spin loop whose caller counts attempts from 0: attempts 0 to 31
 * pause the processor, 32 to 39 yield it, and from 40 on each attempt sleeps a millisecond. */
void zq_spin_backoff(unsigned int attempt);

/* sched_yield. */
void zq_yield(void);

/* Sleeps at least the given time, however many signals arrive meanwhile; 0 or negative
 * returns at once. */
void zq_sleep_us(int64_t micros);

/* One sleep: false only when a signal cut it short, true otherwise (also for 0 or less). */
bool zq_sleep_us_once(int64_t micros);

ZQ_END_DECLS

#endif
