/*
 * Reader-writer spin lock in one 32-bit word, 0 when free: bit 0 is the writer bit and each
 * reader adds 2. It needs no set-up, so it can live in zero-initialised static data.
 *
 * Not recursive and without owner: a thread must not take it twice. A thread that dies while
 * holding it leaves it held, so keep the protected regions short and unable to fail.
 */
#ifndef ZQ_RWSPIN_H
#define ZQ_RWSPIN_H

#include <zq/cdefs.h>

#include <stdbool.h>
#include <stdint.h>

ZQ_BEGIN_DECLS

typedef int32_t zq_rwspin;

#define ZQ_RWSPIN_WRITER ((int32_t)1)
#define ZQ_RWSPIN_READER ((int32_t)2)

/* Shared lock. With waitForWaitingWriter set it waits while the writer bit is set, so a
 * waiting writer is not starved; clear, it waits only while a writer actually holds the word
 * and lets readers join while a writer waits. */
void zq_rwspin_lockShared(zq_rwspin* word, bool waitForWaitingWriter);

/* Shared lock that gives way to a waiting writer. */
void zq_rwspin_lockRead(zq_rwspin* word);
void zq_rwspin_unlockRead(zq_rwspin* word);

/* Exclusive lock: claims the writer bit, then waits until all readers have left. */
void zq_rwspin_lock(zq_rwspin* word);
void zq_rwspin_unlock(zq_rwspin* word);

/* The light back-off inside the word's loops: a processor pause, except that the attempt
 * numbered 128 of every 256 yields the processor. */
void zq_rwspin_pause(uint8_t attempt);

ZQ_END_DECLS

#endif
