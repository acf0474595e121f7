/* Identity of the calling thread. */
#ifndef ZQ_THREADID_H
#define ZQ_THREADID_H

#include <zq/cdefs.h>

#include <pthread.h>
#include <stdint.h>

ZQ_BEGIN_DECLS

pthread_t zq_thread_self(void);

/* The kernel thread id; the process id when the thread-id call fails; -1 with errno set when
 * both fail. */
int64_t zq_thread_gettid(void);

ZQ_END_DECLS

#endif
