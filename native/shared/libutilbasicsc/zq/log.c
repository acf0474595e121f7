#include <zq/log.h>

#include <zq/rwspin.h>

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

typedef struct Listener {
    int id; /* 0 ends the used part of the table */
    zq_LogAcceptFn accept;
    zq_LogWriteFn write;
    void* user;
} Listener;

int zq_log_active;

static Listener s_listeners[ZQ_LOG_MAX_LISTENERS];
static zq_rwspin s_tableLock;
static int s_lastId; /* changed only under the exclusive lock */

/* A listener that logs through the same entry point is not re-entered. */
static _Thread_local int t_inLog;
static _Thread_local int t_inLogText;

static bool accepts(const Listener* listener, unsigned int level)
{
    return listener->write != NULL &&
           (listener->accept == NULL || listener->accept(level, listener->user));
}

/* The one place where this layer formats printf-style text. */
static void formatMessage(char* buffer, size_t size, const char* format, va_list args)
{
    vsnprintf(buffer, size, format, args);
}

void zq_log(unsigned int level, const char* format, ...)
{
    if (t_inLog != 0) {
        return;
    }
    t_inLog = 1;
    zq_rwspin_lockRead(&s_tableLock);

    char text[ZQ_LOG_MAX_MESSAGE + 2];
    bool formatted = false;
    for (size_t i = 0; i < ZQ_LOG_MAX_LISTENERS && s_listeners[i].id != 0; ++i) {
        const Listener* listener = &s_listeners[i];
        if (!accepts(listener, level)) {
            continue;
        }
        if (!formatted) {
            va_list args;
            va_start(args, format);
            formatMessage(text, ZQ_LOG_MAX_MESSAGE + 1, format, args);
            va_end(args);
            formatted = true;
        }
        listener->write(level, text, listener->user);
    }

    zq_rwspin_unlockRead(&s_tableLock);
    --t_inLog;
}

void zq_log_text(unsigned int level, const char* text)
{
    if (t_inLogText != 0) {
        return;
    }
    t_inLogText = 1;
    zq_rwspin_lockRead(&s_tableLock);

    for (size_t i = 0; i < ZQ_LOG_MAX_LISTENERS && s_listeners[i].id != 0; ++i) {
        const Listener* listener = &s_listeners[i];
        if (accepts(listener, level)) {
            listener->write(level, text, listener->user);
        }
    }

    zq_rwspin_unlockRead(&s_tableLock);
    --t_inLogText;
}

static Listener* findListener(int id)
{
    for (size_t i = 0; i < ZQ_LOG_MAX_LISTENERS && s_listeners[i].id != 0; ++i) {
        if (s_listeners[i].id == id) {
            return &s_listeners[i];
        }
    }
    return NULL;
}

static int nextId(void)
{
    for (;;) {
        /* Wraps past -1 to 1: 0 marks a free slot and is never handed out. */
        int id = (int)((unsigned int)s_lastId + 1u);
        if (id == 0) {
            id = 1;
        }
        s_lastId = id;
        if (findListener(id) == NULL) {
            return id;
        }
    }
}

int zq_log_addListener(zq_LogAcceptFn accept, zq_LogWriteFn write, void* user)
{
    zq_rwspin_lock(&s_tableLock);
    const int id = nextId();
    Listener* slot = NULL;
    for (size_t i = 0; i < ZQ_LOG_MAX_LISTENERS; ++i) {
        if (s_listeners[i].id == 0) {
            slot = &s_listeners[i];
            break;
        }
    }
    if (slot == NULL) {
        zq_rwspin_unlock(&s_tableLock);
        return 0;
    }
    __atomic_store_n(&zq_log_active, 1, __ATOMIC_RELAXED);
    slot->accept = accept;
    slot->write = write;
    slot->user = user;
    slot->id = id;
    zq_rwspin_unlock(&s_tableLock);
    return id;
}

bool zq_log_updateListener(int id, zq_LogAcceptFn accept, zq_LogWriteFn write, void* user)
{
    if (id == 0) {
        return false;
    }
    zq_rwspin_lock(&s_tableLock);
    Listener* listener = findListener(id);
    if (listener != NULL) {
        listener->accept = accept;
        listener->write = write;
        listener->user = user;
    }
    zq_rwspin_unlock(&s_tableLock);
    return listener != NULL;
}

bool zq_log_removeListener(int id)
{
    if (id == 0) {
        return false;
    }
    zq_rwspin_lock(&s_tableLock);
    Listener* listener = findListener(id);
    if (listener != NULL) {
        const size_t index = (size_t)(listener - s_listeners);
        memmove(&s_listeners[index], &s_listeners[index + 1],
                (ZQ_LOG_MAX_LISTENERS - index - 1) * sizeof(Listener));
        memset(&s_listeners[ZQ_LOG_MAX_LISTENERS - 1], 0, sizeof(Listener));
        __atomic_store_n(&zq_log_active, s_listeners[0].id != 0 ? 1 : 0, __ATOMIC_RELAXED);
    }
    zq_rwspin_unlock(&s_tableLock);
    return listener != NULL;
}

void zq_log_resetListeners(void)
{
    memset(s_listeners, 0, sizeof s_listeners);
    __atomic_store_n(&zq_log_active, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s_tableLock, 0, __ATOMIC_SEQ_CST);
}
