#include <zarudazuzidavazir/pg/ConfValues.h>

#include <zq/MutableStringView.h>
#include <zq/kvfile.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

int pg_readConfValues(const char* path, pg_ConfQuery* queries, size_t count)
{
    if (path == NULL || (queries == NULL && count > 0)) {
        return EINVAL;
    }
    if (count == 0) {
        return 0;
    }
    zq_kv_Entry* entries = calloc(count, sizeof *entries);
    if (entries == NULL) {
        return ENOMEM;
    }
    for (size_t i = 0; i < count; ++i) {
        /* The reader only compares section and key; it never writes through them. */
        entries[i].section = zq_msv_fromCString((char*)queries[i].section);
        entries[i].key = zq_msv_fromCString((char*)queries[i].key);
    }
    zq_kv_Reader reader;
    memset(&reader, 0, sizeof reader);
    reader.sections = true;
    reader.delimiter = '=';
    reader.firstWins = false;
    reader.entries = entries;
    reader.entryCount = count;

    int result = zq_kv_readFile(path, &reader);
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].value.begin == NULL) {
            continue;
        }
        zq_MutableStringView value = zq_msv_unquote(entries[i].value);
        value = zq_msv_unescape(value, '\\', "\\\\::");
        const size_t length = zq_msv_length(value);
        char* copy = malloc(length + 1);
        if (copy == NULL) {
            result = ENOMEM;
            continue;
        }
        memcpy(copy, value.begin, length);
        copy[length] = '\0';
        free(queries[i].value);
        queries[i].value = copy;
    }
    zq_kv_destroy(&reader);
    free(entries);
    return result;
}

void pg_freeConfValues(pg_ConfQuery* queries, size_t count)
{
    for (size_t i = 0; queries != NULL && i < count; ++i) {
        free(queries[i].value);
        queries[i].value = NULL;
    }
}
