#include <zq/utctime.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

static char s_compactUtc[70];

const char* zq_time_compactUtc(bool refresh)
{
    if (!refresh && s_compactUtc[0] != '\0') {
        return s_compactUtc;
    }
    struct timespec now;
    struct tm utc;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || gmtime_r(&now.tv_sec, &utc) == NULL) {
        s_compactUtc[0] = '\0';
        return s_compactUtc;
    }
    /* Formatted aside: readers of the shared buffer never find it empty or unterminated
     * while it is refreshed. */
    char text[sizeof s_compactUtc];
    snprintf(text, sizeof text, "%04i%02i%02i%02i%02i%02i%06ld", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000L);
    memcpy(s_compactUtc, text, sizeof text);
    return s_compactUtc;
}
