/*
 * Messages of the grouping code go to the C log; nothing is formatted while it has no listener.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_PGLOG_H
#define ZARUDAZUZIDAVAZIR_PG_PGLOG_H

#include <zq/log.h>

#define PGID_LOG(level, ...)                                                                       \
    do {                                                                                           \
        if (zq_log_isActive()) {                                                                   \
            zq_log((level), __VA_ARGS__);                                                          \
        }                                                                                          \
    } while (0)

#endif
