#include "DetectorReaders.h"

#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/str.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

/* The trimmed value of a "key<separator>value" line whose trimmed key equals key, or null. The
 * line is changed in place. */
static char* pg_valueOfLine(char* line, const char* key, char separator)
{
    char* at = strchr(line, separator);
    if (at == NULL) {
        return NULL;
    }
    *at = '\0';
    return strcmp(zq_str_trim(line), key) == 0 ? zq_str_trim(at + 1) : NULL;
}

char* pg_readKeyValueFile(const PgIdFileAccess* access, const char* key, const char* path,
                          char separator)
{
    if (access == NULL || access->open == NULL || key == NULL || path == NULL) {
        return NULL;
    }
    const int fd = access->open(access, path, O_RDONLY | O_NONBLOCK, 0, NULL);
    if (fd < 0) {
        return NULL;
    }
    struct stat info;
    char* value = NULL;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[PG_KEY_VALUE_LINE_MAX + 1];
        zq_LineReader reader = {0};
        char* line;
        while (value == NULL && (line = zq_file_readLine(buffer, sizeof buffer, fd, &reader))) {
            const char* found = pg_valueOfLine(line, key, separator);
            if (found != NULL) {
                value = zq_note_alloc(strdup(found));
                break;
            }
        }
    }
    close(fd);
    return value;
}

char* pg_readPropertyFile(const PgIdFileAccess* access, const char* key, const char* path)
{
    return pg_readKeyValueFile(access, key, path, '=');
}

char* pg_readManifestFile(const PgIdFileAccess* access, const char* key, const char* path)
{
    return pg_readKeyValueFile(access, key, path, ':');
}

void* pg_openArchive(const PgIdFileAccess* access, const char* path)
{
    void* archive = access != NULL && access->unzOpen != NULL && path != NULL
                        ? access->unzOpen(access, path)
                        : NULL;
    if (archive == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "Could not open jar file %s", path != NULL ? path : "(null)");
    }
    return archive;
}

/* The current entry's content, whole, or null. Entries claim their size themselves: one above
 * the limit is not read (a compressed entry can claim gigabytes). */
static char* pg_readCurrentEntry(unzFile archive, uint64_t size, size_t* length)
{
    if (size > PG_CONFIG_FILE_MAX || unzOpenCurrentFile(archive) != UNZ_OK) {
        return NULL;
    }
    char* content = zq_note_alloc(malloc((size_t)size + 1));
    size_t done = 0;
    while (content != NULL && done < size) {
        const int read = unzReadCurrentFile(archive, content + done, (unsigned)(size - done));
        if (read <= 0) {
            break;
        }
        done += (size_t)read;
    }
    unzCloseCurrentFile(archive);
    if (content == NULL || done != size) {
        free(content);
        return NULL;
    }
    content[done] = '\0';
    if (length != NULL) {
        *length = done;
    }
    return content;
}

char* pg_readArchiveEntry(void* archive, const char* entryName, size_t* length)
{
    if (archive == NULL || entryName == NULL) {
        return NULL;
    }
    const size_t prefix = strlen(entryName);
    for (int status = unzGoToFirstFile(archive); status == UNZ_OK;
         status = unzGoToNextFile(archive)) {
        char name[ZQ_PATH_MAX];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, NULL, 0, NULL, 0) !=
            UNZ_OK) {
            continue;
        }
        if (strncmp(name, entryName, prefix) == 0) {
            return pg_readCurrentEntry(archive, info.uncompressed_size, length);
        }
    }
    return NULL;
}

static char* pg_readArchiveValue(const char* key, const char* entryName, void* archive,
                                 char separator)
{
    char* content = key != NULL ? pg_readArchiveEntry(archive, entryName, NULL) : NULL;
    char* value = NULL;
    for (char* line = content; line != NULL && value == NULL;) {
        char* end = strchr(line, '\n');
        if (end != NULL) {
            *end = '\0';
        }
        const char* found = pg_valueOfLine(line, key, separator);
        if (found != NULL) {
            value = zq_note_alloc(strdup(found));
        }
        line = end != NULL ? end + 1 : NULL;
    }
    free(content);
    return value;
}

char* pg_readArchiveProperty(const char* key, const char* entryName, void* archive)
{
    return pg_readArchiveValue(key, entryName, archive, '=');
}

char* pg_readArchiveManifestValue(const char* key, const char* entryName, void* archive)
{
    return pg_readArchiveValue(key, entryName, archive, ':');
}

char* pg_unquote(const char* text)
{
    if (text == NULL) {
        return NULL;
    }
    const size_t length = strlen(text);
    if (length > 2 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0]) {
        return zq_note_alloc(strndup(text + 1, length - 2));
    }
    return zq_note_alloc(strdup(text));
}

char* pg_copyToSlash(const char* text)
{
    const char* slash = text != NULL ? strchr(text, '/') : NULL;
    return slash != NULL ? zq_note_alloc(strndup(text, (size_t)(slash - text))) : NULL;
}

char* pg_copyComponent(const char* text)
{
    if (text == NULL || text[0] == '\0') {
        return NULL;
    }
    const char* slash = strchr(text, '/');
    return zq_note_alloc(strndup(text, slash != NULL ? (size_t)(slash - text) : strlen(text)));
}
