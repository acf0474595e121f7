#define _GNU_SOURCE
#include <zq/str.h>

#include <zq/alloc.h>
#include <zq/charclass.h>

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

char* zq_strlcpy(char* dest, const char* src, size_t size)
{
    /* Size 0 has no room even for the terminator. */
    if (dest == NULL || size == 0) {
        return dest;
    }
    if (src == NULL) {
        dest[0] = '\0';
        return dest;
    }
    const size_t n = strnlen(src, size - 1);
    memmove(dest, src, n);
    dest[n] = '\0';
    return dest;
}

char* zq_strlcat(char* dest, size_t size, const char* src)
{
    if (dest == NULL) {
        return dest;
    }
    const size_t length = strnlen(dest, size);
    if (length + 1 < size) {
        zq_strlcpy(dest + length, src, size - length);
    }
    return dest;
}

char* zq_stpcpy_bounded(char* dest, const char* src, size_t size)
{
    if (size == 0) {
        return dest;
    }
    const size_t n = src == NULL ? 0 : strnlen(src, size - 1);
    if (n > 0) {
        memmove(dest, src, n);
    }
    dest[n] = '\0';
    return dest + n;
}

char* zq_strncpy_bounded(char* dest, size_t destSize, const char* src, size_t srcLength)
{
    if (dest == NULL || destSize == 0) {
        return dest;
    }
    if (src == NULL) {
        dest[0] = '\0';
        return dest;
    }
    const size_t limit = srcLength < destSize - 1 ? srcLength : destSize - 1;
    const size_t n = strnlen(src, limit);
    memmove(dest, src, n);
    dest[n] = '\0';
    return dest;
}

void zq_str_replace(char** target, const char* text)
{
    if (text == NULL) {
        return;
    }
    /* Copy before freeing: text may be the old string itself. */
    char* copy = (char*)zq_note_alloc(strdup(text));
    free(*target);
    *target = copy;
}

void zq_str_prepend(const char* word, char* buffer, size_t size)
{
    if (word == NULL || word[0] == '\0' || buffer == NULL || size == 0) {
        return;
    }
    const size_t wordLength = strlen(word);
    if (buffer[0] == '\0' || wordLength >= size - 1) {
        zq_strlcpy(buffer, word, size);
        return;
    }
    /* Room left for the old text behind word and blank, keeping the terminator inside. */
    const size_t room = size - 1 - wordLength - 1;
    const size_t oldLength = strnlen(buffer, size - 1);
    const size_t keep = oldLength < room ? oldLength : room;
    memmove(buffer + wordLength + 1, buffer, keep);
    buffer[wordLength + 1 + keep] = '\0';
    memcpy(buffer, word, wordLength);
    buffer[wordLength] = ' ';
}

char* zq_str_trim(char* str)
{
    if (str == NULL) {
        return NULL;
    }
    while (*str != '\0' && (unsigned char)*str <= ' ') {
        ++str;
    }
    size_t length = strlen(str);
    while (length > 0 && (unsigned char)str[length - 1] <= ' ') {
        --length;
    }
    str[length] = '\0';
    return str;
}

char* zq_str_reverseDup(const char* str)
{
    if (str == NULL) {
        return NULL;
    }
    const size_t length = strlen(str);
    char* copy = (char*)zq_malloc(length + 1);
    if (copy == NULL) {
        return NULL;
    }
    for (size_t i = 0; i < length; ++i) {
        copy[i] = str[length - 1 - i];
    }
    copy[length] = '\0';
    return copy;
}

char* zq_itoa(int value, char* buffer)
{
    char digits[12];
    size_t count = 0;
    /* Unsigned magnitude, so INT_MIN needs no special case. */
    unsigned int magnitude = value < 0 ? 0u - (unsigned int)value : (unsigned int)value;
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);

    char* out = buffer;
    if (value < 0) {
        *out++ = '-';
    }
    while (count > 0) {
        *out++ = digits[--count];
    }
    *out = '\0';
    return buffer;
}

static int foldC(char c)
{
    return tolower((unsigned char)c);
}

bool zq_str_iequals(const char* a, const char* b)
{
    if (a == NULL || b == NULL) {
        return a == b;
    }
    for (;; ++a, ++b) {
        if (foldC(*a) != foldC(*b)) {
            return false;
        }
        if (*a == '\0') {
            return true;
        }
    }
}

static bool endsWith(const char* str, const char* suffix, bool ignoreCase)
{
    if (str == NULL || suffix == NULL) {
        return false;
    }
    const size_t length = strlen(str);
    const size_t suffixLength = strlen(suffix);
    if (suffixLength > length) {
        return false;
    }
    const char* tail = str + length - suffixLength;
    return ignoreCase ? strcasecmp(tail, suffix) == 0 : memcmp(tail, suffix, suffixLength) == 0;
}

bool zq_str_endsWith(const char* str, const char* suffix)
{
    return endsWith(str, suffix, false);
}

bool zq_str_iendsWith(const char* str, const char* suffix)
{
    return endsWith(str, suffix, true);
}

bool zq_str_istartsWith(const char* str, const char* prefix)
{
    if (str == NULL || prefix == NULL) {
        return false;
    }
    return strncasecmp(str, prefix, strlen(prefix)) == 0;
}

/* Case-insensitive search with the given character fold. */
static const char* findFolded(const char* haystack, const char* needle, int (*fold)(char))
{
    if (haystack == NULL || needle == NULL) {
        return NULL;
    }
    for (const char* start = haystack;; ++start) {
        const char* h = start;
        const char* n = needle;
        while (*n != '\0' && fold(*h) == fold(*n)) {
            ++h;
            ++n;
        }
        if (*n == '\0') {
            return start;
        }
        if (*start == '\0') {
            return NULL;
        }
    }
}

static int foldAscii(char c)
{
    return zq_char_toLowerAscii(c);
}

const char* zq_str_istrstr(const char* haystack, const char* needle)
{
    return findFolded(haystack, needle, foldC);
}

const char* zq_strcasestr(const char* haystack, const char* needle)
{
    return findFolded(haystack, needle, foldAscii);
}

const void* zq_memmem(const void* haystack, size_t haystackLength, const void* needle,
                      size_t needleLength)
{
    if (haystack == NULL || (needle == NULL && needleLength != 0)) {
        return NULL;
    }
    if (needleLength == 0) {
        return haystack;
    }
    if (needleLength > haystackLength) {
        return NULL;
    }
    const unsigned char* h = (const unsigned char*)haystack;
    const unsigned char first = *(const unsigned char*)needle;
    const unsigned char* last = h + (haystackLength - needleLength);
    for (const unsigned char* p = h; p <= last; ++p) {
        p = (const unsigned char*)memchr(p, first, (size_t)(last - p) + 1);
        if (p == NULL) {
            return NULL;
        }
        if (memcmp(p, needle, needleLength) == 0) {
            return p;
        }
    }
    return NULL;
}

const void* zq_memrmem(const void* haystack, size_t haystackLength, const void* needle,
                       size_t needleLength)
{
    if (haystack == NULL || needle == NULL || needleLength == 0 || haystackLength == 0 ||
        needleLength > haystackLength) {
        return NULL;
    }
    const unsigned char* h = (const unsigned char*)haystack;
    for (size_t offset = haystackLength - needleLength + 1; offset-- > 0;) {
        if (memcmp(h + offset, needle, needleLength) == 0) {
            return h + offset;
        }
    }
    return NULL;
}
