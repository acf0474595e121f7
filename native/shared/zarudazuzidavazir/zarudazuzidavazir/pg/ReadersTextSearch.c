#include "DetectorReaders.h"

#include <zq/str.h>

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

const char* pg_extractToQuote(const char* start, const char* end)
{
    const char* quote = memchr(start, '"', (size_t)(end - start));
    return quote != NULL ? quote : end;
}

const char* pg_extractToLineEnd(const char* start, const char* end)
{
    const char* lineEnd = memchr(start, '\n', (size_t)(end - start));
    if (lineEnd == NULL) {
        lineEnd = memchr(start, '\0', (size_t)(end - start));
    }
    return lineEnd != NULL ? lineEnd : end;
}

/* Maps up to limit bytes (0: all) of a regular file of 1 to INT32_MAX bytes, read-only and
 * private; MAP_FAILED when it cannot. */
static void* pg_mapFile(const char* path, size_t limit, size_t* length)
{
    if (path == NULL) {
        return MAP_FAILED;
    }
    /* The executable of another process is named through a link of /proc: links are followed. */
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return MAP_FAILED;
    }
    struct stat info;
    void* map = MAP_FAILED;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 1 &&
        info.st_size <= INT32_MAX) {
        *length = limit != 0 && limit < (size_t)info.st_size ? limit : (size_t)info.st_size;
        map = mmap(NULL, *length, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd);
    return map;
}

bool pg_findTextInFile(const char* path, const char* marker, char* out, size_t size,
                       PgTextExtractor extractor)
{
    if (marker == NULL || out == NULL || size == 0 || extractor == NULL) {
        return false;
    }
    size_t length = 0;
    void* map = pg_mapFile(path, 0, &length);
    if (map == MAP_FAILED) {
        return false;
    }
    const char* begin = map;
    const char* end = begin + length;
    const size_t markerLength = strlen(marker);
    const char* found = zq_memmem(begin, length, marker, markerLength);
    bool copied = false;
    if (found != NULL) {
        const char* start = found + markerLength;
        const char* stop = extractor(start, end);
        if (stop >= start && stop <= end && (size_t)(stop - start) < size) {
            memcpy(out, start, (size_t)(stop - start));
            out[stop - start] = '\0';
            copied = true;
        }
    }
    munmap(map, length);
    return copied;
}

bool pg_fileContainsText(const char* path, const char* text, size_t length, size_t limit)
{
    if (text == NULL) {
        return false;
    }
    size_t mapped = 0;
    void* map = pg_mapFile(path, limit, &mapped);
    if (map == MAP_FAILED) {
        return false;
    }
    const bool found = zq_memmem(map, mapped, text, length) != NULL;
    munmap(map, mapped);
    return found;
}
