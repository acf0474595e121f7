#include <zq/env.h>

#include <zq/charclass.h>
#include <zq/str.h>

#include <string.h>

static bool namesMatch(const char* entry, const char* name, size_t length, bool caseSensitive)
{
    if (caseSensitive) {
        return strncmp(entry, name, length) == 0;
    }
    for (size_t i = 0; i < length; ++i) {
        if (entry[i] == '\0' || zq_char_toLowerAscii(entry[i]) != zq_char_toLowerAscii(name[i])) {
            return false;
        }
    }
    return true;
}

const char* zq_env_find(char* const* block, const char* name, bool caseSensitive, bool wantEntry)
{
    if (block == NULL || name == NULL) {
        return NULL;
    }
    const size_t length = strlen(name);
    for (char* const* entry = block; *entry != NULL; ++entry) {
        if (namesMatch(*entry, name, length, caseSensitive) && (*entry)[length] == '=') {
            return wantEntry ? *entry : *entry + length + 1;
        }
    }
    return NULL;
}

const char* zq_env_get(char* const* block, const char* name)
{
    return zq_env_find(block, name, false, false);
}

static const char* const PREFIXES[] = {"ZQ_", "ZEMBO_"};

static void prefixed(char* output, size_t size, const char* prefix, const char* name)
{
    zq_strlcpy(output, prefix, size);
    zq_strlcat(output, size, name);
}

const char* zq_env_getPrefixed(char* const* block, const char* name, bool rejectEmpty)
{
    char full[ZQ_ENV_NAME_MAX];
    for (size_t i = 0; i < sizeof(PREFIXES) / sizeof(PREFIXES[0]); ++i) {
        prefixed(full, sizeof(full), PREFIXES[i], name);
        const char* value = zq_env_get(block, full);
        if (value != NULL) {
            return rejectEmpty && value[0] == '\0' ? NULL : value;
        }
    }
    return NULL;
}

char* zq_env_getPrefixedName(char* const* block, const char* name, char* output, size_t size)
{
    if (output == NULL || size == 0) {
        return output;
    }
    for (size_t i = 0; i < sizeof(PREFIXES) / sizeof(PREFIXES[0]); ++i) {
        prefixed(output, size, PREFIXES[i], name);
        if (zq_env_get(block, output) != NULL) {
            return output;
        }
    }
    output[0] = '\0';
    return output;
}
