/*
 * The low-level log: a printf-style log that fans each message out to up to 16 registered
 * listeners. The agent log registers one and maps these levels onto its own. Levels used by
 * this layer: 1 error, 2 warning, 3 information, 4 debugging.
 *
 * Callers test zq_log_isActive() first and skip building the arguments while nobody listens.
 * A listener that logs from inside its write function is not re-entered (the nested call does
 * nothing); it must not register or remove listeners from there either, which would wait for
 * its own shared hold of the table.
 */
#ifndef ZQ_LOG_H
#define ZQ_LOG_H

#include <zq/cdefs.h>

#include <stdbool.h>

ZQ_BEGIN_DECLS

#define ZQ_LOG_MAX_LISTENERS 16
/* Formatted messages are cut to this many characters. */
#define ZQ_LOG_MAX_MESSAGE 1023

enum { ZQ_LOG_ERROR = 1, ZQ_LOG_WARNING = 2, ZQ_LOG_INFO = 3, ZQ_LOG_DEBUG = 4 };

/* Whether the listener wants messages of this level; a null accept function wants all. */
typedef bool (*zq_LogAcceptFn)(unsigned int level, void* user);
typedef void (*zq_LogWriteFn)(unsigned int level, const char* text, void* user);

/* 1 while at least one listener may be registered. */
extern int zq_log_active;

static inline bool zq_log_isActive(void)
{
    return __atomic_load_n(&zq_log_active, __ATOMIC_RELAXED) != 0;
}

/* Formats (at most once, and only when a listener accepts the level) and delivers. */
void zq_log(unsigned int level, const char* format, ...) ZQ_PRINTF(2, 3);
/* Delivers a ready text of any length the same way. */
void zq_log_text(unsigned int level, const char* text);

/* The new listener's id (never 0), or 0 when all slots are used. A listener without write
 * function never receives anything. */
int zq_log_addListener(zq_LogAcceptFn accept, zq_LogWriteFn write, void* user);
/* False for id 0 or an id that is not registered. */
bool zq_log_updateListener(int id, zq_LogAcceptFn accept, zq_LogWriteFn write, void* user);
bool zq_log_removeListener(int id);

/* Forgets every listener and frees the table lock whoever holds it. Only for a child process
 * right after fork, where no listener of the parent may be called. */
void zq_log_resetListeners(void);

ZQ_END_DECLS

#endif
