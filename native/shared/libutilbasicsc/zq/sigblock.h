/*
 * Blocking one signal in the calling thread, and unblocking it after consuming any instance
 * that arrived meanwhile. Used to keep SIGPIPE away from socket and pipe writes:
 *
 *     bool blocked = zq_signal_blockSigpipe();
 *     ... write ...
 *     if (blocked) zq_signal_unblockSigpipe(true);   // also when the write failed
 *
 * A thread that already had SIGPIPE blocked keeps it blocked. The functions affect only the
 * calling thread's mask and pending set and never report pthread_sigmask failures.
 */
#ifndef ZQ_SIGBLOCK_H
#define ZQ_SIGBLOCK_H

#include <zq/cdefs.h>

#include <stdbool.h>

ZQ_BEGIN_DECLS

/* False, changing nothing, when the signal is already blocked; else blocks it: true. */
bool zq_signal_block(int signo);

/* False, changing nothing, when the signal is not blocked. Otherwise, when draining, consumes
 * every pending instance, then unblocks it; true when at least one instance was consumed. */
bool zq_signal_unblock(int signo, bool drain);

bool zq_signal_blockSigpipe(void);
bool zq_signal_unblockSigpipe(bool drain);

ZQ_END_DECLS

#endif
