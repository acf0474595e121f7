/*
 * Compares, searches and narrows ranges of characters that belong to the caller. A view is a begin
 * pointer and an end pointer one past the last character, so results point into the caller's
 * buffer and need not end in a NUL. Unescaping rewrites the buffer, while the other functions
 * leave the characters alone. Validity is checked through ZQ_FAST_ASSERT, which does nothing while
 * switched off.
 */
#include <zq/MutableStringView.h>

#include <zq/charclass.h>
#include <zq/fastassert.h>

#include <string.h>

bool zq_msv_isValid(zq_MutableStringView sv)
{
    /* Two null pointers are a valid, empty view; a single null pointer is not. */
    if (sv.begin == NULL || sv.end == NULL) {
        return sv.begin == NULL && sv.end == NULL;
    }
    return sv.end >= sv.begin;
}

zq_MutableStringView zq_msv_fromCString(char* str)
{
    if (str == NULL) {
        return (zq_MutableStringView){NULL, NULL};
    }
    return (zq_MutableStringView){str, str + strlen(str)};
}

bool zq_msv_equals(zq_MutableStringView sv1, zq_MutableStringView sv2)
{
    ZQ_FAST_ASSERT(zq_msv_isValid(sv1));
    ZQ_FAST_ASSERT(zq_msv_isValid(sv2));
    const size_t length = zq_msv_length(sv1);
    if (length != zq_msv_length(sv2)) {
        return false;
    }
    /* Empty views end here, so memcmp never gets their possibly null pointers. */
    if (sv1.begin == sv2.begin || length == 0) {
        return true;
    }
    return memcmp(sv1.begin, sv2.begin, length) == 0;
}

bool zq_msv_iequals(zq_MutableStringView sv1, zq_MutableStringView sv2)
{
    ZQ_FAST_ASSERT(zq_msv_isValid(sv1));
    ZQ_FAST_ASSERT(zq_msv_isValid(sv2));
    const size_t length = zq_msv_length(sv1);
    if (length != zq_msv_length(sv2)) {
        return false;
    }
    if (sv1.begin == sv2.begin) {
        return true;
    }
    for (size_t i = 0; i < length; ++i) {
        if (zq_char_toLowerAscii(sv1.begin[i]) != zq_char_toLowerAscii(sv2.begin[i])) {
            return false;
        }
    }
    return true;
}

char* zq_msv_findFirstWhitespace(zq_MutableStringView sv)
{
    ZQ_FAST_ASSERT(zq_msv_isValid(sv));
    char* p = sv.begin;
    while (p < sv.end && !zq_char_isSpace(*p)) {
        ++p;
    }
    /* Without a hit this is sv.end, not null: compare with the end before reading from it. */
    return p;
}

char* zq_msv_findFirstWhitespaceOrDelimiter(zq_MutableStringView sv, char delimiter)
{
    ZQ_FAST_ASSERT(zq_msv_isValid(sv));
    char* p = sv.begin;
    while (p < sv.end && *p != delimiter && !zq_char_isSpace(*p)) {
        ++p;
    }
    return p;
}

zq_MutableStringView zq_msv_trimLeft(zq_MutableStringView sv)
{
    ZQ_FAST_ASSERT(zq_msv_isValid(sv));
    while (sv.begin < sv.end && zq_char_isSpace(*sv.begin)) {
        ++sv.begin;
    }
    return sv;
}

zq_MutableStringView zq_msv_trimRight(zq_MutableStringView sv)
{
    ZQ_FAST_ASSERT(zq_msv_isValid(sv));
    while (sv.end > sv.begin && zq_char_isSpace(sv.end[-1])) {
        --sv.end;
    }
    return sv;
}

zq_MutableStringView zq_msv_trim(zq_MutableStringView sv)
{
    return zq_msv_trimLeft(zq_msv_trimRight(sv));
}

zq_MutableStringView zq_msv_unquote(zq_MutableStringView sv)
{
    ZQ_FAST_ASSERT(zq_msv_isValid(sv));
    /* The length check keeps a lone quote from counting as both the opening and the closing one,
       which would put the end before the begin. */
    if (zq_msv_length(sv) >= 2 && sv.begin[0] == '"' && sv.end[-1] == '"') {
        return (zq_MutableStringView){sv.begin + 1, sv.end - 1};
    }
    return sv;
}

zq_MutableStringView zq_msv_unescape(zq_MutableStringView sv, char escape, const char* pairs)
{
    ZQ_FAST_ASSERT(zq_msv_isValid(sv));
    /* Writing in place works because `out` never overtakes `in`: a step reads one or two
       characters and writes one. */
    char* out = sv.begin;
    for (const char* in = sv.begin; in < sv.end; ++in) {
        char c = *in;
        if (c == escape && in + 1 < sv.end) {
            /* `pairs` lists the character after the escape, then its replacement. With escape '\'
               and the pair 'n', line feed, the four characters a\nb shrink to three. An escape
               before an unlisted character is kept. */
            for (const char* pair = pairs; pair[0] != '\0' && pair[1] != '\0'; pair += 2) {
                if (pair[0] == in[1]) {
                    c = pair[1];
                    ++in;
                    break;
                }
            }
        }
        *out++ = c;
    }
    return (zq_MutableStringView){sv.begin, out};
}
