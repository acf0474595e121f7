#include <zq/strarray.h>

#include <stdalign.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Length of the text to split; for a terminated NUL-separated list it includes the NUL that
 * ends the last element (but not the one closing the list). */
static size_t splitLength(const char* text, size_t length, char separator)
{
    if (length != 0) {
        return length;
    }
    if (separator != '\0') {
        return strlen(text);
    }
    size_t i = 0;
    while (text[i] != '\0' || text[i + 1] != '\0') {
        ++i;
    }
    return i + 1;
}

char** zq_str_splitInto(const char* text, size_t length, void* buffer, size_t bufferSize,
                        char separator)
{
    if (text == NULL || buffer == NULL || (uintptr_t)buffer % alignof(char*) != 0) {
        return NULL;
    }
    const size_t n = splitLength(text, length, separator);

    size_t pieces = 1;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (text[i] == separator) {
            ++pieces;
        }
    }
    if (pieces + 1 > bufferSize / sizeof(char*) || (pieces + 1) * sizeof(char*) >= bufferSize) {
        return NULL;
    }

    char** array = (char**)buffer;
    char* const base = (char*)buffer;
    size_t offset = (pieces + 1) * sizeof(char*);
    size_t start = 0;
    for (size_t piece = 0; piece < pieces; ++piece) {
        size_t end = start;
        while (end < n && text[end] != separator) {
            ++end;
        }
        const size_t pieceLength = end - start;
        if (pieceLength >= bufferSize - offset) {
            return NULL;
        }
        memcpy(base + offset, text + start, pieceLength);
        base[offset + pieceLength] = '\0';
        array[piece] = base + offset;
        offset += pieceLength + 1;
        start = end + 1;
    }
    array[pieces] = NULL;
    return array;
}

char** zq_str_splitWith(const char* text, size_t length, char separator, zq_Allocator allocator)
{
    if (text == NULL) {
        return NULL;
    }
    size_t textSize = splitLength(text, length, separator);
    if (length == 0 && separator == '\0') {
        ++textSize; /* the NUL closing the list */
    }
    /* Worst case: every byte a separator, one pointer and one terminator per piece. */
    if (textSize > (SIZE_MAX - 18) / 9) {
        return NULL;
    }
    const size_t bufferSize = 9 * textSize + 18;
    void* buffer = allocator.alloc(bufferSize, allocator.user);
    if (buffer == NULL) {
        return NULL;
    }
    char** array = zq_str_splitInto(text, length, buffer, bufferSize, separator);
    if (array == NULL) {
        free(buffer);
    }
    return array;
}

char** zq_str_split(const char* text, size_t length, char separator)
{
    zq_Allocator allocator;
    zq_allocator_default(&allocator);
    return zq_str_splitWith(text, length, separator, allocator);
}

char** zq_str_splitNul(const char* text, size_t length, zq_Allocator allocator)
{
    return zq_str_splitWith(text, length, '\0', allocator);
}

char** zq_str_splitNulInto(void* buffer, size_t bufferSize, const char* text, size_t length)
{
    if (buffer != NULL) {
        return zq_str_splitInto(text, length, buffer, bufferSize, '\0');
    }
    zq_Allocator allocator;
    zq_allocator_default(&allocator);
    return zq_str_splitNul(text, length, allocator);
}

char** zq_strarray_dup(char* const* array)
{
    if (array == NULL) {
        return NULL;
    }
    size_t count = 0;
    size_t bytes = 0;
    for (; array[count] != NULL; ++count) {
        bytes += strlen(array[count]) + 1;
    }
    const size_t pointerBytes = (count + 1) * sizeof(char*);
    char** copy = (char**)zq_malloc(pointerBytes + bytes);
    if (copy == NULL) {
        return NULL;
    }
    char* out = (char*)copy + pointerBytes;
    for (size_t i = 0; i < count; ++i) {
        const size_t size = strlen(array[i]) + 1;
        memcpy(out, array[i], size);
        copy[i] = out;
        out += size;
    }
    copy[count] = NULL;
    return copy;
}

const char* zq_strarray_valueAfter(char* const* array, const char* key)
{
    if (array == NULL || key == NULL) {
        return NULL;
    }
    for (size_t i = 0; array[i] != NULL; ++i) {
        if (strcmp(array[i], key) == 0) {
            return array[i + 1];
        }
    }
    return NULL;
}

const char* zq_strarray_valueAfterLast(char* const* array, const char* key)
{
    if (array == NULL || key == NULL) {
        return NULL;
    }
    const char* value = NULL;
    for (size_t i = 0; array[i] != NULL; ++i) {
        if (strcmp(array[i], key) == 0) {
            value = array[i + 1];
        }
    }
    return value;
}

const char* zq_strarray_findPrefixed(char* const* array, const char* prefix, bool caseSensitive)
{
    if (array == NULL || prefix == NULL) {
        return NULL;
    }
    const size_t prefixLength = strlen(prefix);
    for (size_t i = 0; array[i] != NULL; ++i) {
        const int rc = caseSensitive ? strncmp(array[i], prefix, prefixLength)
                                     : strncasecmp(array[i], prefix, prefixLength);
        if (rc == 0) {
            return array[i] + prefixLength;
        }
    }
    return NULL;
}

const char* zq_strarray_findPrefixedExact(char* const* array, const char* prefix)
{
    return zq_strarray_findPrefixed(array, prefix, true);
}
