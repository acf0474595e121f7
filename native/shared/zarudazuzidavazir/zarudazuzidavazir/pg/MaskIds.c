#include "PgIdContext.h"

#include <stdbool.h>
#include <string.h>

static bool pg_isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static bool pg_isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool pg_isDigitOrStar(char c)
{
    return (c >= '0' && c <= '9') || c == '*';
}

/* Hex words of at least 4 characters not ended by a letter become one "*". */
static void pg_maskHexWords(char* text)
{
    char* out = text;
    const char* in = text;
    while (*in != '\0') {
        const bool starts =
            pg_isHex(*in) && (in == text || (!pg_isLetter(in[-1]) && !pg_isHex(in[-1])) ||
                              in[-1] == 'x' || in[-1] == 'X');
        if (!starts) {
            *out++ = *in++;
            continue;
        }
        const char* end = in;
        while (pg_isHex(*end)) {
            ++end;
        }
        if (end - in >= 4 && !pg_isLetter(*end)) {
            *out++ = '*';
        } else {
            memmove(out, in, (size_t)(end - in));
            out += end - in;
        }
        in = end;
        if (*in != '\0') {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

/* Runs of digits and "*" (with "." between them) become one "*". */
static void pg_maskDigitRuns(char* text)
{
    char* out = text;
    const char* in = text;
    while (*in != '\0') {
        if (!pg_isDigitOrStar(*in)) {
            *out++ = *in++;
            continue;
        }
        while (pg_isDigitOrStar(*in) || (*in == '.' && pg_isDigitOrStar(in[1]))) {
            ++in;
        }
        *out++ = '*';
    }
    *out = '\0';
}

char* pg_maskIds(char* text)
{
    if (text != NULL) {
        pg_maskHexWords(text);
        pg_maskDigitRuns(text);
    }
    return text;
}
