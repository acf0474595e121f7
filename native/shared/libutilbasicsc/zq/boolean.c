#include <zq/boolean.h>

#include <ctype.h>
#include <string.h>
#include <strings.h>

static const struct {
    const char* word;
    size_t length;
    int value;
} kWords[] = {
    {"true", 4, 1}, {"false", 5, 0}, {"yes", 3, 1}, {"no", 2, 0},
    {"on", 2, 1},   {"off", 3, 0},   {"1", 1, 1},   {"0", 1, 0},
};

int zq_parseBoolean(const char* text, size_t length)
{
    if (text == NULL || length == 0) {
        return ZQ_BOOL_INVALID;
    }
    while (length > 0 && (text[length - 1] == '\0' || isspace((unsigned char)text[length - 1]))) {
        --length;
    }
    while (length > 0 && isspace((unsigned char)*text)) {
        ++text;
        --length;
    }
    for (size_t i = 0; i < sizeof kWords / sizeof kWords[0]; ++i) {
        if (kWords[i].length == length && strncasecmp(text, kWords[i].word, length) == 0) {
            return kWords[i].value;
        }
    }
    return ZQ_BOOL_INVALID;
}

int zq_parseBooleanC(const char* text)
{
    return text == NULL ? ZQ_BOOL_INVALID : zq_parseBoolean(text, strlen(text));
}

bool zq_isTrue(const char* text, size_t length)
{
    return zq_parseBoolean(text, length) == ZQ_BOOL_TRUE;
}

bool zq_isTrueC(const char* text)
{
    return zq_parseBooleanC(text) == ZQ_BOOL_TRUE;
}
