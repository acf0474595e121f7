#define _GNU_SOURCE
#include <zq/file.h>

#include <zq/alloc.h>
#include <zq/log.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define READ_CHUNK 2048

void zq_file_close(int fd)
{
    close(fd);
}

off_t zq_file_seek(int fd, off_t offset)
{
    return lseek(fd, offset, SEEK_SET);
}

ssize_t zq_file_readFully(int fd, void* buffer, size_t count)
{
    size_t total = 0;
    while (total < count) {
        const ssize_t n = read(fd, (char*)buffer + total, count - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        total += (size_t)n;
    }
    return (ssize_t)total;
}

ssize_t zq_file_readInto(const char* path, void* buffer, size_t size)
{
    if (path == NULL) {
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t n = zq_file_readFully(fd, buffer, size);
    zq_file_close(fd);
    return n;
}

char* zq_readFileContent(const char* path)
{
    if (path == NULL) {
        return NULL;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_WARNING, "Failed to open file \"%s\": %i", path, errno);
        }
        return NULL;
    }

    /* Room for the data, one more chunk and the terminator, kept zeroed. */
    size_t capacity = READ_CHUNK + 1;
    size_t length = 0;
    char* buffer = (char*)zq_note_alloc(calloc(1, capacity));
    while (buffer != NULL) {
        const ssize_t n = zq_file_readFully(fd, buffer + length, READ_CHUNK);
        if (n < 0) {
            if (zq_log_isActive()) {
                zq_log(ZQ_LOG_WARNING, "Failed to read file \"%s\"", path);
            }
            free(buffer);
            zq_file_close(fd);
            return NULL;
        }
        length += (size_t)n;
        if (n < READ_CHUNK) {
            if (zq_log_isActive()) {
                zq_log(ZQ_LOG_DEBUG, "Content of \"%s\": %zu bytes", path, length);
            }
            zq_file_close(fd);
            return buffer;
        }
        /* A full chunk: more may follow. */
        char* larger = (char*)zq_note_alloc(calloc(1, capacity + READ_CHUNK));
        if (larger != NULL) {
            memcpy(larger, buffer, length);
            capacity += READ_CHUNK;
        }
        free(buffer);
        buffer = larger;
    }
    if (zq_log_isActive()) {
        zq_log(ZQ_LOG_WARNING, "Failed to allocate buffer to read file \"%s\"", path);
    }
    zq_file_close(fd);
    return NULL;
}

int64_t zq_file_size(const char* path)
{
    struct stat st;
    if (path == NULL || stat(path, &st) != 0) {
        return -1;
    }
    return (int64_t)st.st_size;
}

char* zq_file_readLineUnbuffered(char* buffer, size_t size, int fd)
{
    if (buffer == NULL || size == 0) {
        return NULL;
    }
    size_t n = 0;
    while (n + 1 < size) {
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        buffer[n++] = c;
        if (c == '\n') {
            break;
        }
    }
    if (n == 0) {
        return NULL;
    }
    buffer[n] = '\0';
    return buffer;
}

/* Hands out the line from start up to and including the line feed at newline. */
static char* handOutLine(char* buffer, zq_LineReader* reader, char* start, char* newline)
{
    char* after = newline + 1;
    reader->saved = *after;
    *after = '\0';
    reader->consumed = (size_t)(after - buffer);
    return start;
}

/* Hands out all unconsumed data from the start of the buffer as one line. */
static char* handOutAll(char* buffer, zq_LineReader* reader)
{
    buffer[reader->filled] = '\0';
    reader->saved = '\0';
    reader->consumed = reader->filled;
    return buffer;
}

char* zq_file_readLine(char* buffer, size_t size, int fd, zq_LineReader* reader)
{
    if (size <= 2 || buffer == NULL || reader == NULL || reader->done) {
        return NULL;
    }

    if (reader->filled > 0) {
        if (reader->consumed >= reader->filled) {
            reader->filled = 0;
            reader->consumed = 0;
        } else {
            buffer[reader->consumed] = reader->saved;
            char* start = buffer + reader->consumed;
            char* newline = strchr(start, '\n');
            if (newline != NULL) {
                return handOutLine(buffer, reader, start, newline);
            }
            const size_t rest = strlen(start);
            memmove(buffer, start, rest);
            reader->filled = rest;
            reader->consumed = 0;
            buffer[rest] = '\0';
        }
    }

    const size_t space = size - 1 - reader->filled;
    if (space == 0) {
        return handOutAll(buffer, reader);
    }
    ssize_t n;
    do {
        n = read(fd, buffer + reader->filled, space);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        reader->error = errno;
        reader->done = 1;
        return NULL;
    }
    if (n == 0) {
        reader->done = 1;
        return reader->filled == 0 ? NULL : handOutAll(buffer, reader);
    }
    reader->filled += (size_t)n;
    buffer[reader->filled] = '\0';
    char* newline = strchr(buffer, '\n');
    if (newline != NULL) {
        return handOutLine(buffer, reader, buffer, newline);
    }
    return handOutAll(buffer, reader);
}

ssize_t zq_file_readLink(const char* path, char* buffer)
{
    return readlink(path, buffer, ZQ_PATH_MAX - 1);
}
