/*
 * Messages of the store code: every one starts with "IPS2 <function>: ". Nothing is formatted
 * while the C log has no listener.
 */
#ifndef ZARUDAZUZIDAVAZIR_IPS2_LOG_H
#define ZARUDAZUZIDAVAZIR_IPS2_LOG_H

#include <zq/log.h>

/* Logs under an explicit function name (for helpers that report as their caller). */
#define IPS2_LOG_AS(level, function, format, ...)                                                  \
    do {                                                                                           \
        if (zq_log_isActive()) {                                                                   \
            zq_log((level), "IPS2 %s: " format, (function), ##__VA_ARGS__);                        \
        }                                                                                          \
    } while (0)

/* Logs under the calling function's name. */
#define IPS2_LOG(level, format, ...) IPS2_LOG_AS(level, __func__, format, ##__VA_ARGS__)

#define IPS2_WARN(format, ...) IPS2_LOG(ZQ_LOG_WARNING, format, ##__VA_ARGS__)

#define IPS2_NULL_PARAMETER(name) IPS2_WARN("required parameter %s is null", (name))

#endif
