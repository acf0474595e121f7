#include <zq/utctime.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

enum { SECONDS_PER_DAY = 86400, DAYS_PER_ERA = 146097, EPOCH_FROM_MARCH_0000 = 719468 };

/* Rounded down and never negative, for a positive divisor; neither overflows. */
static int64_t floorDiv(int64_t value, int64_t divisor)
{
    return value / divisor - (value % divisor < 0);
}

static int64_t floorMod(int64_t value, int64_t divisor)
{
    const int64_t rest = value % divisor;
    return rest < 0 ? rest + divisor : rest;
}

/* Days since 1970-01-01 of a proleptic Gregorian date; month 1..12. Counted in eras of 400
 * years from 0000-03-01, so that a leap day ends each year of the count. */
static int64_t daysFromCivil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2;
    const int64_t era = floorDiv(year, 400);
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * DAYS_PER_ERA + dayOfEra - EPOCH_FROM_MARCH_0000;
}

bool zq_time_utcFields(int64_t seconds, struct tm* out)
{
    const int64_t days = floorDiv(seconds, SECONDS_PER_DAY);
    const int64_t secondOfDay = floorMod(seconds, SECONDS_PER_DAY);
    /* days stays far from the overflow: |seconds| / 86400 < 2^47. */
    const int64_t shifted = days + EPOCH_FROM_MARCH_0000;
    const int64_t era = floorDiv(shifted, DAYS_PER_ERA);
    const int64_t dayOfEra = shifted - era * DAYS_PER_ERA;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2);
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX) {
        return false;
    }
    memset(out, 0, sizeof *out);
    out->tm_year = (int)(year - 1900);
    out->tm_mon = (int)(month - 1);
    out->tm_mday = (int)day;
    out->tm_hour = (int)(secondOfDay / 3600);
    out->tm_min = (int)(secondOfDay % 3600 / 60);
    out->tm_sec = (int)(secondOfDay % 60);
    /* 1970-01-01 was a Thursday. */
    out->tm_wday = (int)floorMod(days + 4, 7);
    out->tm_yday = (int)(days - daysFromCivil(year, 1, 1));
    out->tm_isdst = 0;
    out->tm_gmtoff = 0;
    out->tm_zone = "GMT";
    return true;
}

int64_t zq_time_utcSeconds(const struct tm* fields)
{
    const int64_t months = (int64_t)fields->tm_mon;
    const int64_t year = (int64_t)fields->tm_year + 1900 + floorDiv(months, 12);
    const int64_t month = floorMod(months, 12) + 1;
    const int64_t days = daysFromCivil(year, month, 1) + (int64_t)fields->tm_mday - 1;
    return days * SECONDS_PER_DAY + (int64_t)fields->tm_hour * 3600 + (int64_t)fields->tm_min * 60 +
           (int64_t)fields->tm_sec;
}

static char s_compactUtc[70];

const char* zq_time_compactUtc(bool refresh)
{
    if (!refresh && s_compactUtc[0] != '\0') {
        return s_compactUtc;
    }
    struct timespec now;
    struct tm utc;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || !zq_time_utcFields(now.tv_sec, &utc)) {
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
