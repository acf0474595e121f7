#include <zq/kvfile.h>

#include <zq/alloc.h>
#include <zq/charclass.h>
#include <zq/file.h>
#include <zq/log.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const zq_MutableStringView NULL_VIEW = {NULL, NULL};

bool zq_kv_bufferGrow(zq_kv_Buffer* buffer, size_t size)
{
    if (buffer->data != NULL && buffer->size >= size) {
        return true;
    }
    if (buffer->external) {
        return false;
    }
    char* grown = (char*)zq_note_alloc(realloc(buffer->data, size));
    if (grown == NULL) {
        return false; /* the old block stays valid, and so do views into it */
    }
    buffer->data = grown;
    buffer->size = size;
    return true;
}

bool zq_kv_bufferAssign(zq_kv_Buffer* buffer, zq_MutableStringView* view, const char* begin,
                        const char* end)
{
    const size_t length = (size_t)(end - begin);
    if (!zq_kv_bufferGrow(buffer, length + 1)) {
        return false;
    }
    if (length > 0) {
        memmove(buffer->data, begin, length);
    }
    buffer->data[length] = '\0';
    view->begin = buffer->data;
    view->end = buffer->data + length;
    return true;
}

static void freeBuffer(zq_kv_Buffer* buffer)
{
    if (!buffer->external) {
        free(buffer->data);
        buffer->data = NULL;
        buffer->size = 0;
    }
}

void zq_kv_freeEntry(zq_kv_Entry* entry)
{
    freeBuffer(&entry->valueBuffer);
    entry->value = NULL_VIEW;
}

void zq_kv_destroy(zq_kv_Reader* reader)
{
    for (size_t i = 0; i < reader->entryCount; ++i) {
        zq_kv_freeEntry(&reader->entries[i]);
    }
    freeBuffer(&reader->sectionBuffer);
    freeBuffer(&reader->lineBuffer);
    reader->currentSection = NULL_VIEW;
    reader->found = 0;
}

zq_kv_Line zq_kv_parseLine(zq_MutableStringView line, const zq_kv_Reader* reader)
{
    zq_kv_Line result = {NULL_VIEW, NULL_VIEW, NULL_VIEW};
    const zq_MutableStringView text = zq_msv_trim(line);
    if (text.begin == text.end || *text.begin == '#') {
        return result;
    }
    if (reader->sections && *text.begin == '[') {
        result.section = text;
        return result;
    }

    const char delimiter = reader->delimiter;
    char* keyEnd;
    char* valueBegin;
    if (delimiter == '\0' || zq_char_isSpace(delimiter)) {
        keyEnd = zq_msv_findFirstWhitespace(text);
        valueBegin = keyEnd;
    } else {
        keyEnd = zq_msv_findFirstWhitespaceOrDelimiter(text, delimiter);
        valueBegin = keyEnd;
        if (valueBegin < text.end && *valueBegin != delimiter) {
            valueBegin = zq_msv_trimLeft((zq_MutableStringView){valueBegin, text.end}).begin;
        }
        /* Only the first delimiter separates; later ones belong to the value. */
        if (valueBegin < text.end && *valueBegin == delimiter) {
            ++valueBegin;
        }
    }
    result.key = (zq_MutableStringView){text.begin, keyEnd};
    result.value = zq_msv_trimLeft((zq_MutableStringView){valueBegin, text.end});
    return result;
}

zq_kv_Entry* zq_kv_findEntry(const zq_kv_Reader* reader, const zq_kv_Line* line)
{
    for (size_t i = 0; i < reader->entryCount; ++i) {
        zq_kv_Entry* entry = &reader->entries[i];
        if (reader->sections && !zq_msv_iequals(entry->section, reader->currentSection)) {
            continue;
        }
        if (reader->firstWins && entry->value.begin != NULL) {
            continue;
        }
        if (zq_msv_iequals(entry->key, line->key)) {
            return entry;
        }
    }
    return NULL;
}

static bool allFound(const zq_kv_Reader* reader)
{
    return reader->firstWins && reader->found >= reader->entryCount;
}

int zq_kv_handleLine(zq_kv_Reader* reader, zq_MutableStringView line)
{
    if (allFound(reader)) {
        return 1;
    }
    const zq_kv_Line parsed = zq_kv_parseLine(line, reader);
    if (parsed.section.begin != NULL) {
        return zq_kv_bufferAssign(&reader->sectionBuffer, &reader->currentSection,
                                  parsed.section.begin, parsed.section.end)
                   ? 0
                   : -1;
    }
    if (parsed.key.begin == NULL) {
        return 0;
    }
    zq_kv_Entry* entry = zq_kv_findEntry(reader, &parsed);
    if (entry == NULL) {
        return 0;
    }
    const bool hadValue = entry->value.begin != NULL;
    if (!zq_kv_bufferAssign(&entry->valueBuffer, &entry->value, parsed.value.begin,
                            parsed.value.end)) {
        return -1;
    }
    if (!hadValue) {
        ++reader->found;
    }
    return allFound(reader) ? 1 : 0;
}

/* The read; `path` only names the file in the log (null for a bare descriptor). */
static int readLines(int fd, zq_kv_Reader* reader, const char* path)
{
    zq_kv_Buffer* buffer = &reader->lineBuffer;
    if (!buffer->external) {
        if (!zq_kv_bufferGrow(buffer, ZQ_KV_LINE_BUFFER_SIZE)) {
            return ENOMEM;
        }
    } else if (buffer->data == NULL || buffer->size < 3) {
        return ENOMEM; /* no room for even one byte with its line feed and terminator */
    }
    /* A section line of an earlier read must not capture the keys at the top of this file. */
    reader->currentSection = NULL_VIEW;

    zq_LineReader lines;
    memset(&lines, 0, sizeof(lines));
    size_t skipped = 0;
    char* line;
    while ((line = zq_file_readLine(buffer->data, buffer->size, fd, &lines)) != NULL) {
        const size_t length = strlen(line);
        /* A line too long to hold comes in pieces. Its later pieces could look like keys or
         * sections: skip them all, up to the piece with the line feed. */
        if (lines.partial || lines.continued) {
            if (!lines.continued) {
                ++skipped;
            }
            continue;
        }
        const int handled = zq_kv_handleLine(reader, (zq_MutableStringView){line, line + length});
        if (handled < 0) {
            return ENOMEM;
        }
        if (handled > 0) {
            break;
        }
    }
    if (skipped > 0 && zq_log_isActive()) {
        if (path != NULL) {
            zq_log(ZQ_LOG_WARNING, "Skipped %zu line(s) longer than %zu bytes in \"%s\"", skipped,
                   buffer->size - 2, path);
        } else {
            zq_log(ZQ_LOG_WARNING, "Skipped %zu line(s) longer than %zu bytes in descriptor %d",
                   skipped, buffer->size - 2, fd);
        }
    }
    return lines.error;
}

int zq_kv_readFd(int fd, zq_kv_Reader* reader)
{
    return readLines(fd, reader, NULL);
}

int zq_kv_readFile(const char* path, zq_kv_Reader* reader)
{
    if (path == NULL) {
        return EINVAL;
    }
    /* O_NONBLOCK: a FIFO planted at the path would block the open (and every read) for ever. */
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_DEBUG, "Failed to open file \"%s\": %i", path, error);
        }
        return error;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        zq_file_close(fd);
        return error;
    }
    if (!S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        zq_file_close(fd);
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_WARNING, "Refused \"%s\": not a regular file", path);
        }
        return error;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        zq_file_close(fd);
        return error;
    }
    const long long size = (long long)st.st_size;
    const int result = readLines(fd, reader, path);
    zq_file_close(fd);
    if (zq_log_isActive()) {
        /* Path and size only: the content may hold credentials. */
        if (result == 0) {
            zq_log(ZQ_LOG_DEBUG, "Read \"%s\": %lld bytes, %zu of %zu keys found", path, size,
                   reader->found, reader->entryCount);
        } else {
            zq_log(ZQ_LOG_WARNING, "Failed to read file \"%s\" (%lld bytes): %i", path, size,
                   result);
        }
    }
    return result;
}
