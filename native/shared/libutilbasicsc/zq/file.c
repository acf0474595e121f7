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

/* The whole-file readers open with O_NONBLOCK and read regular files only: they read files of
 * other processes and containers, where a FIFO would block the open or the reads for ever and a
 * device (/dev/zero) would never end. /proc and /sys files are regular (of size 0) and read as
 * usual; the size cap guards against their being endless. */

/* The descriptor of the regular file, opened without blocking, or -1 (errno EISDIR for a
 * directory, EINVAL for anything else that is no regular file). */
static int openRegular(const char* path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        zq_file_close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        zq_file_close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return fd;
}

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
    const int fd = openRegular(path);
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
    const int fd = openRegular(path);
    if (fd < 0) {
        const int error = errno;
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_WARNING, "Failed to open file \"%s\": %i", path, error);
        }
        errno = error;
        return NULL;
    }

    /* Room for the data, one more chunk and the terminator, kept zeroed. The room doubles when
     * it runs out, so that a long file costs no more than twice its length in copying. */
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
        if (length >= ZQ_FILE_CONTENT_MAX) {
            if (zq_log_isActive()) {
                zq_log(ZQ_LOG_WARNING, "Refused \"%s\": %zu bytes or longer", path,
                       (size_t)ZQ_FILE_CONTENT_MAX);
            }
            free(buffer);
            zq_file_close(fd);
            errno = EFBIG;
            return NULL;
        }
        /* A full chunk: more may follow. */
        if (length + READ_CHUNK + 1 > capacity) {
            const size_t larger = capacity * 2;
            char* grown = (char*)zq_note_alloc(calloc(1, larger));
            if (grown != NULL) {
                memcpy(grown, buffer, length);
                capacity = larger;
            }
            free(buffer);
            buffer = grown;
        }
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
    reader->continued = reader->partial;
    reader->partial = 0;
    return start;
}

/* Hands out all unconsumed data, moved to the start of the buffer, as one line or piece. */
static char* handOutAll(char* buffer, zq_LineReader* reader, int piece)
{
    buffer[reader->filled] = '\0';
    reader->saved = '\0';
    reader->consumed = reader->filled;
    reader->continued = reader->partial;
    reader->partial = piece;
    return buffer;
}

/* Drops `length` bytes from the unconsumed data: (the rest of) a line with a zero byte. The
 * caller's view of the line ends here, so the next text returned starts a line. */
static void dropLine(zq_LineReader* reader, size_t length)
{
    reader->consumed += length;
    reader->partial = 0;
}

static int holdsZeroByte(const char* data, size_t length)
{
    return memchr(data, '\0', length) != NULL;
}

char* zq_file_readLine(char* buffer, size_t size, int fd, zq_LineReader* reader)
{
    if (size <= 2 || buffer == NULL || reader == NULL || reader->done) {
        return NULL;
    }
    const size_t capacity = size - 1; /* room for the terminator */

    /* Put back the byte that the terminator behind the previous line overwrote. */
    if (reader->consumed < reader->filled) {
        buffer[reader->consumed] = reader->saved;
    }
    /* No line feed lies before this offset. */
    size_t searched = reader->consumed;
    for (;;) {
        char* start = buffer + reader->consumed;
        char* newline = (char*)memchr(buffer + searched, '\n', reader->filled - searched);
        if (newline != NULL) {
            const size_t length = (size_t)(newline + 1 - start);
            const int drop = reader->skipping || holdsZeroByte(start, length);
            reader->skipping = 0;
            if (!drop) {
                return handOutLine(buffer, reader, start, newline);
            }
            dropLine(reader, length);
            searched = reader->consumed;
            continue;
        }

        /* No whole line: keep the partial one, at the start of the buffer, and read on. */
        const size_t rest = reader->filled - reader->consumed;
        memmove(buffer, start, rest);
        reader->filled = rest;
        reader->consumed = 0;
        searched = rest;
        if (rest == capacity) {
            /* A line longer than the buffer comes in pieces. */
            if (!reader->skipping && !holdsZeroByte(buffer, rest)) {
                return handOutAll(buffer, reader, 1);
            }
            reader->skipping = 1;
            dropLine(reader, rest);
            continue;
        }

        ssize_t n;
        do {
            n = read(fd, buffer + reader->filled, capacity - reader->filled);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            reader->error = errno;
            reader->done = 1;
            return NULL;
        }
        if (n == 0) {
            /* The end of the file ends the last line, line feed or not. */
            reader->done = 1;
            if (reader->filled == 0 || reader->skipping || holdsZeroByte(buffer, reader->filled)) {
                return NULL;
            }
            return handOutAll(buffer, reader, 0);
        }
        reader->filled += (size_t)n;
    }
}

ssize_t zq_file_readLink(const char* path, char* buffer)
{
    return readlink(path, buffer, ZQ_PATH_MAX - 1);
}
